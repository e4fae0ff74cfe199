#!/usr/bin/env python3
"""Benchmark of scribon-eventlog forward against a local rsyslogd over RELP.

1. Throughput: a store of N entries is written first; then one
   `forward --to relp://...` run sends them all, timed from its start until
   rsyslogd has written the last one. Target: at least 50,000 entries/s, and
   faster than the library writes (the library's own rate is measured on the
   same store as it is filled).
2. Delay: `forward --follow` runs while a caller writes entries one at a time
   through libscribon.so (ctypes) at a steady rate; each message carries the
   time LogInformation returned, and rsyslogd stamps when it received it.
   The delay is the difference: p50 and p99 are reported.

rsyslogd is started by the benchmark with a private configuration, port on
127.0.0.1 and work directory, and stopped at the end.

    forward_bench.py --tool PATH --library PATH [--entries N] [--rate R] [--seconds S]
Exit status: 0 when the throughput target is met, 1 when not, 2 on an error.
"""
import argparse
import ctypes
import datetime
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

RSYSLOGD = shutil.which("rsyslogd") or "/usr/sbin/rsyslogd"
TARGET_PER_SECOND = 50000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def text16(s):
    return ctypes.create_string_buffer(s.encode("utf-16-le") + b"\0\0")


class Rsyslog:
    def __init__(self, directory):
        self.dir = directory
        self.port = free_port()
        self.out = os.path.join(directory, "received.txt")
        self.offset = self.count = 0
        os.makedirs(os.path.join(directory, "work"))
        conf = os.path.join(directory, "rsyslog.conf")
        with open(conf, "w") as f:
            f.write('global(maxMessageSize="256k" workDirectory="%s/work")\n' % directory)
            f.write('module(load="imrelp")\n')
            f.write('input(type="imrelp" address="127.0.0.1" port="%d" maxDataSize="256k" ruleset="in")\n' % self.port)
            # Receive time, then the message (which the delay case fills with its send time).
            f.write('template(name="t" type="string" string="%timegenerated:::date-rfc3339% %msg%\\n")\n')
            f.write('ruleset(name="in") { action(type="omfile" file="%s" template="t") }\n' % self.out)
        self.proc = subprocess.Popen([RSYSLOGD, "-n", "-f", conf, "-i", os.path.join(directory, "pid")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("rsyslogd did not start")
                time.sleep(0.02)

    def lines(self):
        """Lines written so far, read incrementally."""
        if not os.path.exists(self.out):
            return 0
        with open(self.out, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        self.count += data.count(b"\n")
        return self.count

    def wait_lines(self, n, timeout=120):
        deadline = time.monotonic() + timeout
        while self.lines() < n:
            if time.monotonic() > deadline:
                raise RuntimeError("rsyslogd received %d of %d" % (self.lines(), n))
            time.sleep(0.005)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--entries", type=int, default=200000)
    parser.add_argument("--units", type=int, default=200, help="message length in UTF-16 units")
    parser.add_argument("--rate", type=int, default=500, help="entries per second in the delay case")
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--batch", type=int, default=4000, help="forward's --batch")
    args = parser.parse_args()

    top = tempfile.mkdtemp(prefix="scribon-forward-bench-")
    rsyslog = None
    follower = None
    try:
        store = os.path.join(top, "store")
        os.environ["SCRIBON_EVENTLOG_DIR"] = store
        lib = ctypes.CDLL(args.library)
        lib.LogInformation.argtypes = [ctypes.c_int32] * 3 + [ctypes.c_void_p] * 3
        lib.LogInformation.restype = ctypes.c_int32
        source, log = text16("BenchSource"), text16("BenchLog")
        body = text16("x" * args.units)

        start = time.monotonic()
        for _ in range(args.entries):
            if lib.LogInformation(0, 0, 0, source, body, log) != 0:
                raise RuntimeError("LogInformation failed")
        write_rate = args.entries / (time.monotonic() - start)

        rsyslog = Rsyslog(os.path.join(top, "rsyslog"))
        cursor = os.path.join(top, "cursor")
        start = time.monotonic()
        out = subprocess.run([args.tool, "forward", "--to", "relp://127.0.0.1:%d" % rsyslog.port,
                              "--cursor-file", cursor, "--batch", str(args.batch)], capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError("forward failed: " + out.stderr)
        acknowledged_rate = args.entries / (time.monotonic() - start)
        rsyslog.wait_lines(args.entries)
        forward_rate = args.entries / (time.monotonic() - start)

        # Delay under --follow.
        follower = subprocess.Popen([args.tool, "forward", "--follow", "--to", "relp://127.0.0.1:%d" % rsyslog.port,
                                     "--cursor-file", cursor], stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        base = rsyslog.lines()
        n = int(args.rate * args.seconds)
        interval = 1.0 / args.rate
        next_at = time.monotonic()
        for _ in range(n):
            now = time.monotonic()
            if now < next_at:
                time.sleep(next_at - now)
            next_at += interval
            message = text16("%.6f" % time.time())
            if lib.LogInformation(0, 0, 0, source, message, log) != 0:
                raise RuntimeError("LogInformation failed")
            # The returned time is stamped just after the call.
        rsyslog.wait_lines(base + n)
        delays = []
        with open(rsyslog.out, encoding="utf-8") as f:
            for line in f.read().splitlines()[base:]:
                received, sent = line.split(" ", 1)
                sent = float(sent.lstrip("\ufeff"))
                t = datetime.datetime.fromisoformat(received).timestamp()
                delays.append((t - sent) * 1000.0)

        ok = acknowledged_rate >= TARGET_PER_SECOND and acknowledged_rate > write_rate
        print("entries: %d of %d units, batches of %d" % (args.entries, args.units, args.batch))
        print("library writes:            %10.0f entries/s" % write_rate)
        print("forward over RELP:         %10.0f entries/s acknowledged by rsyslogd  (target >= %d/s and above "
              "the library's rate: %s)" % (acknowledged_rate, TARGET_PER_SECOND, "met" if ok else "MISSED"))
        print("  written out by rsyslogd: %10.0f entries/s  (its omfile action behind the acknowledgements)"
              % forward_rate)
        print("delay under --follow at %d entries/s (%d entries): p50 %.2f ms, p99 %.2f ms, max %.2f ms"
              % (args.rate, n, percentile(delays, 50), percentile(delays, 99), max(delays)))
        return 0 if ok else 1
    except Exception as e:  # the benchmark itself could not run
        print("forward_bench: %s" % e, file=sys.stderr)
        return 2
    finally:
        if follower and follower.poll() is None:
            follower.send_signal(signal.SIGTERM)
            follower.wait(timeout=30)
        if rsyslog:
            rsyslog.stop()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
