#!/usr/bin/env python3
"""scribon-eventlog forward against a real rsyslogd.

Each test starts its own rsyslogd with a private configuration, ports on
127.0.0.1, a private socket and work directory, and stops it afterwards,
also when the test fails. Entries are written by the real libscribon.so
(hex_writer) into a temporary store; what arrives is read back from the
file rsyslog writes, field by field.

    forward_test.py --tool PATH --writer PATH [--daemon PATH] [unittest args]
"""
import argparse
import base64
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = WRITER = DAEMON = None
RSYSLOGD = shutil.which("rsyslogd") or "/usr/sbin/rsyslogd"
# A guard against a hang, never a measure of speed.
WAIT_SECONDS = 60
BOM = "\ufeff"
MAX_UNITS = 31839


def hexunits(text):
    return text.encode("utf-16-be", "surrogatepass").hex()


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, what):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def parse_sd(sd):
    """The params of the one SD element: {name: value} with escapes undone."""
    assert sd.startswith("[scribon@32473 ") and sd.endswith("]"), sd[:200] + " ... " + sd[-50:]
    body, params, i = sd[len("[scribon@32473 "):-1], {}, 0
    while i < len(body):
        eq = body.index("=", i)
        name = body[i:eq]
        assert body[eq + 1] == '"', sd
        j, value = eq + 2, []
        while body[j] != '"':
            if body[j] == "\\":
                j += 1
            value.append(body[j])
            j += 1
        params[name] = "".join(value)
        i = j + 2
    return params


def exact_message(received):
    """The message's exact units as a Python str (lone surrogates included)."""
    msg = received["msg"]
    assert msg.startswith(BOM), repr(msg[:10])
    if "msg-utf16le" in received["params"]:
        units = base64.b64decode(received["params"]["msg-utf16le"]).decode("utf-16-le", "surrogatepass")
        assert msg[1:] == units.encode("utf-16", "surrogatepass").decode("utf-16", "replace")
        return units
    return msg[1:]


class Rsyslog:
    """A private rsyslogd: RELP (plain, and TLS when given certificates), TCP,
    UDP and a datagram socket in, one JSON line per message out."""

    TEMPLATE = """
template(name="fields" type="list") {
  constant(value="{")
  property(name="hostname" format="jsonf" outname="host") constant(value=",")
  property(name="app-name" format="jsonf" outname="app") constant(value=",")
  property(name="procid" format="jsonf" outname="procid") constant(value=",")
  property(name="timereported" dateFormat="rfc3339" format="jsonf" outname="time") constant(value=",")
  property(name="structured-data" format="jsonf" outname="sd") constant(value=",")
  property(name="msg" format="jsonf" outname="msg") constant(value=",")
  property(name="rawmsg" format="jsonf" outname="raw")
  constant(value="}\\n")
}
"""

    def __init__(self, case, tls=None):
        self.dir = tempfile.mkdtemp(prefix="scribon-forward-rsyslog-")
        case.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        os.mkdir(os.path.join(self.dir, "work"))
        self.out = os.path.join(self.dir, "received.jsonl")
        self.socket = os.path.join(self.dir, "log.sock")
        self.relp, self.tcp, self.udp = free_port(), free_port(), free_port(socket.SOCK_DGRAM)
        self.relps = free_port() if tls else None
        conf = [
            # Messages as they are: no control-character escapes, no dropped final line feed.
            'global(maxMessageSize="256k" workDirectory="%s/work" '
            'parser.escapeControlCharactersOnReceive="off" parser.dropTrailingLFOnReception="off")' % self.dir,
            'module(load="imrelp")', 'module(load="imtcp")', 'module(load="imudp")',
            'module(load="imuxsock" SysSock.Use="off")',
            'input(type="imrelp" address="127.0.0.1" port="%d" maxDataSize="256k" ruleset="in")' % self.relp,
            'input(type="imtcp" address="127.0.0.1" port="%d" ruleset="in")' % self.tcp,
            'input(type="imudp" address="127.0.0.1" port="%d" ruleset="in")' % self.udp,
            'input(type="imuxsock" Socket="%s" UseSpecialParser="off" ParseHostname="on" '
            'IgnoreTimestamp="off" ruleset="in")' % self.socket,
        ]
        if tls:
            conf.append('input(type="imrelp" address="127.0.0.1" port="%d" maxDataSize="256k" tls="on" '
                        'tls.caCert="%s" tls.myCert="%s" tls.myPrivKey="%s" tls.authMode="certvalid" ruleset="in")'
                        % (self.relps, tls["ca"], tls["cert"], tls["key"]))
        conf.append(self.TEMPLATE)
        conf.append('ruleset(name="in") { action(type="omfile" file="%s" template="fields") }' % self.out)
        self.conf = os.path.join(self.dir, "rsyslog.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(conf) + "\n")
        self.proc = None
        self.skip = 0
        case.addCleanup(self.stop)
        self.start()

    def start(self):
        self.proc = subprocess.Popen([RSYSLOGD, "-n", "-f", self.conf, "-i", os.path.join(self.dir, "rsyslogd.pid")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def listening():
            if self.proc.poll() is not None:
                raise AssertionError("rsyslogd exited with status %d" % self.proc.returncode)
            ports = [self.relp, self.tcp] + ([self.relps] if self.relps else [])
            for port in ports:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                except OSError:
                    return False
            return os.path.exists(self.socket)
        wait_for(listening, "rsyslogd to listen")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def mark(self):
        """From now on, received() returns only what arrives later (rsyslog
        keeps its output file open, so it is never removed under it)."""
        self.skip = len(self._lines())

    def _lines(self):
        if not os.path.exists(self.out):
            return []
        with open(self.out, encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
        # rsyslog may be in the middle of writing the last line: only lines
        # that have their end are complete records.
        return text.split("\n")[:-1]

    def received(self, parse=True):
        lines = self._lines()[self.skip:]
        result = []
        for line in lines:
            r = json.loads(line)
            if parse:
                r["params"] = parse_sd(r["sd"])
            result.append(r)
        return result

    def wait_received(self, count, parse=True):
        return wait_for(lambda: (lambda r: r if len(r) >= count else None)(self.received(parse)),
                        "%d messages at rsyslogd" % count)

    def url(self, scheme):
        return {"relp": "relp://127.0.0.1:%d" % self.relp, "tcp": "tcp://127.0.0.1:%d" % self.tcp,
                "udp": "udp://127.0.0.1:%d" % self.udp, "unix": "unix:" + self.socket,
                "relps": "relps://127.0.0.1:%d" % (self.relps or 0)}[scheme]


class Store:
    def __init__(self, case):
        self.dir = tempfile.mkdtemp(prefix="scribon-forward-store-")
        case.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.env = dict(os.environ, SCRIBON_EVENTLOG_DIR=self.dir, TZ="UTC")
        self.cursor = os.path.join(self.dir, "..", os.path.basename(self.dir) + ".cursor")
        case.addCleanup(lambda: [os.path.exists(p) and os.unlink(p)
                                 for p in (self.cursor, self.cursor + ".lock", self.cursor + ".new")])

    def write(self, source, log, *messages):
        # One process per few thousand messages keeps the argument list small.
        for i in range(0, len(messages), 2000):
            chunk = messages[i:i + 2000]
            out = subprocess.run([WRITER, hexunits(source), hexunits(log)] + [hexunits(m) for m in chunk],
                                 env=self.env, capture_output=True, text=True, timeout=WAIT_SECONDS)
            if out.returncode != 0:
                raise AssertionError("writer failed: %r" % out.stderr)

    @staticmethod
    def served(p, case, message):
        p.stdin.write(hexunits(message) + "\n")
        p.stdin.flush()
        case.assertEqual(p.stdout.readline(), "0\n")

    def serve(self, case, source, log):
        p = subprocess.Popen([WRITER, "--serve", hexunits(source), hexunits(log)], env=self.env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def stop():
            p.stdin.close()
            p.wait(timeout=WAIT_SECONDS)
            p.stdout.close()
        case.addCleanup(stop)
        assert p.stdout.readline() == "ready\n"
        return p

    def tool(self, *args):
        out = subprocess.run([TOOL] + list(args), env=self.env, capture_output=True, timeout=WAIT_SECONDS)
        return out.returncode, out.stdout.decode(), out.stderr.decode()

    def entries(self):
        rc, out, err = self.tool("query", "--output", "jsonl")
        assert rc == 0, err
        entries = []
        for line in out.splitlines():
            e = json.loads(line)
            # Texts that are not valid UTF-16 come with their exact units beside.
            for name in [k for k in e if k.endswith("_units")]:
                e[name[:-len("_units")]] = "".join(map(chr, e.pop(name)))
            entries.append(e)
        return entries

    def forward(self, *args, cursor=True):
        return self.tool("forward", *(["--cursor-file", self.cursor] if cursor else []), *args)

    def start_forward(self, case, *args):
        p = subprocess.Popen([TOOL, "forward", "--cursor-file", self.cursor] + list(args), env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def stop():
            if p.poll() is None:
                p.kill()
            p.wait()
            p.stdout.close()
            p.stderr.close()
        case.addCleanup(stop)
        return p


def key(r):
    return (r["params"]["log"], int(r["params"]["record"]))


class FieldsTest(unittest.TestCase):
    """Entries of several logs and sources arrive with every field exact."""

    MESSAGES = [
        ("Billing", "Finance", ["plain", "<Event><Data>x</Data></Event>", "two\r\nlines\n", "tab\there", "",
                                'quote " bracket ] backslash \\', "caf\u00e9 \u20ac \U0001F600"]),
        ("Служба", "Finance", ["cyrillic source", "lone \ud800 high", "\udc00 lone low"]),
        ("My App [1]", "Application", ["in the default log"]),
        ("Big", "Application", ["\u20ac" * MAX_UNITS, "\udfff" * 20000]),
    ]

    def setUp(self):
        self.rsyslog = Rsyslog(self)
        self.store = Store(self)
        for source, log, messages in self.MESSAGES:
            self.store.write(source, log, *messages)
        self.expected = {(e["log"], e["record_number"]): e for e in self.store.entries()}

    def check(self, received, whole=True):
        self.assertEqual(sorted(key(r) for r in received), sorted(self.expected))
        for r in received:
            e = self.expected[key(r)]
            p = r["params"]
            self.assertEqual((p["log"], p["source"], p["uid"]), (e["log"], e["source"].encode("utf-16", "surrogatepass")
                                                                 .decode("utf-16", "replace"), str(e["uid"])))
            app = "".join(c if 33 <= ord(c) <= 126 else "_" for c in e["source"])[:48]
            self.assertEqual((r["host"], r["app"], r["procid"]), (e["host"], app, str(e["pid"])))
            self.assertEqual(r["time"], e["time"])
            self.assertTrue(p["store"])
            if whole or "truncated" not in p:
                self.assertEqual(exact_message(r), e["message"], key(r))

    def test_relp(self):
        rc, out, err = self.store.forward("--to", self.rsyslog.url("relp"))
        self.assertEqual((rc, err), (0, ""))
        self.check(self.rsyslog.wait_received(len(self.expected)))

    def test_tcp_and_local_socket(self):
        for scheme in ("tcp", "unix"):
            with self.subTest(scheme):
                rc, out, err = self.store.forward("--to", self.rsyslog.url(scheme), cursor=False)
                self.assertEqual((rc, err), (0, ""))
                received = self.rsyslog.wait_received(len(self.expected))
                self.check(received)
                self.rsyslog.mark()

    def test_udp_cuts_what_a_datagram_cannot_carry_and_says_so(self):
        rc, out, err = self.store.forward("--to", self.rsyslog.url("udp"))
        self.assertEqual(rc, 4, err)
        self.assertEqual(err.count("was cut to fit a datagram of 65507 bytes"), 2, err)
        received = self.rsyslog.wait_received(len(self.expected))
        self.check(received, whole=False)
        cut = {key(r): r for r in received if "truncated" in r["params"]}
        self.assertEqual(len(cut), 2)
        for r in cut.values():
            self.assertEqual(r["params"]["truncated"], str(len(self.expected[key(r)]["message"])))
            self.assertNotIn("msg-utf16le", r["params"])
            self.assertTrue(self.expected[key(r)]["message"].encode("utf-16", "surrogatepass").decode(
                "utf-16", "replace").startswith(r["msg"][1:]))


class LargestMessageTest(unittest.TestCase):
    def test_lone_surrogates_beyond_what_rsyslog_keeps_of_structured_data(self):
        # The exact units of 31,839 lone surrogates take more structured data
        # than rsyslog keeps; forward says so, and rsyslog's rawmsg has them.
        rsyslog, store = Rsyslog(self), Store(self)
        message = "".join(chr(0xD800 + (i % 1024)) for i in range(MAX_UNITS))  # high surrogates: never a pair
        store.write("S", "L1", message)
        rc, out, err = store.forward("--to", rsyslog.url("relp"))
        self.assertEqual(rc, 0, err)
        self.assertIn("longer than rsyslog keeps in its structured-data property", err)
        raw = rsyslog.wait_received(1, parse=False)[0]["raw"]
        start = raw.index(' msg-utf16le="') + len(' msg-utf16le="')
        units = base64.b64decode(raw[start:raw.index('"', start)]).decode("utf-16-le", "surrogatepass")
        self.assertEqual(units, message)
        self.assertEqual(raw[raw.index("] \ufeff") + 3:], "\ufffd" * MAX_UNITS)


class FiltersTest(unittest.TestCase):
    def test_logs_and_sources(self):
        rsyslog, store = Rsyslog(self), Store(self)
        store.write("A1", "LogA", "a1-1", "a1-2")
        store.write("A2", "LogA", "a2-1")
        store.write("B1", "LogB", "b1-1")
        store.write("C1", "Application", "c1-1")
        cases = [
            (["--log", "loga"], {"a1-1", "a1-2", "a2-1"}),
            (["--log", "LogB", "--log", "application"], {"b1-1", "c1-1"}),
            (["--source", "a2", "--source", "C1"], {"a2-1", "c1-1"}),
            (["--log", "LogA", "--source", "A1"], {"a1-1", "a1-2"}),
        ]
        for args, wanted in cases:
            with self.subTest(args):
                rsyslog.mark()
                rc, out, err = store.forward("--to", rsyslog.url("relp"), *args, cursor=False)
                self.assertEqual((rc, err), (0, ""))
                received = rsyslog.wait_received(len(wanted))
                time.sleep(0.2)
                self.assertEqual(sorted(exact_message(r) for r in rsyslog.received()), sorted(wanted))
        rc, out, err = store.forward("--to", rsyslog.url("relp"), "--log", "NoSuchLog", cursor=False)
        self.assertEqual(rc, 1)
        self.assertIn("no such log: NoSuchLog", err)

    def test_the_cursor_moves_past_what_the_filters_leave_out(self):
        rsyslog, store = Rsyslog(self), Store(self)
        store.write("A1", "LogA", "a1")
        store.write("B1", "LogB", "b1")
        self.assertEqual(store.forward("--to", rsyslog.url("relp"), "--log", "LogA")[0], 0)
        rsyslog.wait_received(1)
        store.write("A1", "LogA", "a2")
        self.assertEqual(store.forward("--to", rsyslog.url("relp"), "--log", "LogA")[0], 0)
        received = rsyslog.wait_received(2)
        time.sleep(0.2)
        self.assertEqual([exact_message(r) for r in rsyslog.received()], ["a1", "a2"])


class CursorTest(unittest.TestCase):
    def test_a_second_run_sends_only_what_is_new(self):
        rsyslog, store = Rsyslog(self), Store(self)
        store.write("S", "L1", "one", "two")
        self.assertEqual(store.forward("--to", rsyslog.url("relp"))[0], 0)
        store.write("S", "L1", "three")
        self.assertEqual(store.forward("--to", rsyslog.url("relp"))[0], 0)
        self.assertEqual(store.forward("--to", rsyslog.url("relp"))[0], 0)
        rsyslog.wait_received(3)
        time.sleep(0.2)
        self.assertEqual([exact_message(r) for r in rsyslog.received()], ["one", "two", "three"])
        with open(store.cursor) as f:
            self.assertTrue(f.read().startswith("scribon-forward-cursor 1\n"))

    def test_damage_is_an_error_and_nothing_is_sent_again(self):
        rsyslog, store = Rsyslog(self), Store(self)
        store.write("S", "L1", "one", "two")
        self.assertEqual(store.forward("--to", rsyslog.url("relp"))[0], 0)
        rsyslog.wait_received(2)
        with open(store.cursor, "rb") as f:
            good = f.read()
        flipped = bytearray(good)
        flipped[good.index(b"last-id ") + 8] ^= 1
        for what, damaged in [("a flipped bit", bytes(flipped)), ("cut short", good[:len(good) // 2]),
                              ("empty", b""), ("another file", b"hello\n")]:
            with self.subTest(what):
                with open(store.cursor, "wb") as f:
                    f.write(damaged)
                for follow in ([], ["--follow"]):
                    rc, out, err = store.forward("--to", rsyslog.url("relp"), *follow)
                    self.assertEqual(rc, 1, err)
                    self.assertIn("is damaged", err)
                    self.assertIn("remove it to forward the store from its beginning", err)
                with open(store.cursor, "rb") as f:
                    self.assertEqual(f.read(), damaged)
        time.sleep(0.2)
        self.assertEqual(len(rsyslog.received()), 2)

    def test_a_cursor_of_another_store_is_refused(self):
        rsyslog, store, other = Rsyslog(self), Store(self), Store(self)
        store.write("S", "L1", "one")
        other.write("S", "L1", "other")
        self.assertEqual(store.forward("--to", rsyslog.url("relp"))[0], 0)
        rc, out, err = other.tool("forward", "--cursor-file", store.cursor, "--to", rsyslog.url("relp"))
        self.assertEqual(rc, 1)
        self.assertIn("belongs to another store", err)

    def test_a_store_replaced_under_follow(self):
        rsyslog, store = Rsyslog(self), Store(self)
        store.write("S", "L1", "old")
        p = subprocess.Popen([TOOL, "forward", "--to", rsyslog.url("relp"), "--follow"], env=store.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (p.poll() is None and p.kill(), p.wait(), p.stderr.close()))
        rsyslog.wait_received(1)
        for name in os.listdir(store.dir):
            os.unlink(os.path.join(store.dir, name))
        store.write("S", "L1", "new")
        wait_for(lambda: len(rsyslog.received()) == 2, "the new store's entry")
        self.assertEqual([exact_message(r) for r in rsyslog.received()], ["old", "new"])
        self.assertNotEqual(*[r["params"]["store"] for r in rsyslog.received()])
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=WAIT_SECONDS), 0)
        self.assertIn("was replaced; forwarding the new one from its beginning", p.stderr.read().decode())

    def test_one_forwarder_per_cursor_file(self):
        rsyslog, store = Rsyslog(self), Store(self)
        store.write("S", "L1", "one")
        p = store.start_forward(self, "--to", rsyslog.url("relp"), "--follow")
        rsyslog.wait_received(1)
        rc, out, err = store.forward("--to", rsyslog.url("relp"))
        self.assertEqual(rc, 1)
        self.assertIn("another forwarder is using the cursor file", err)

    def test_unreachable_collector_fails_and_keeps_the_cursor(self):
        store = Store(self)
        store.write("S", "L1", "one")
        rc, out, err = store.forward("--to", "relp://127.0.0.1:%d" % free_port(), "--timeout", "2")
        self.assertEqual(rc, 1)
        self.assertIn("cannot connect to relp://127.0.0.1:", err)
        self.assertFalse(os.path.exists(store.cursor))


class RemovedTest(unittest.TestCase):
    def test_entries_cleared_before_they_were_forwarded_are_counted(self):
        rsyslog, store = Rsyslog(self), Store(self)
        store.write("S", "Orders", *["m%d" % i for i in range(1, 11)])
        self.assertEqual(store.forward("--to", rsyslog.url("relp"))[0], 0)
        store.write("S", "Orders", *["m%d" % i for i in range(11, 16)])
        self.assertEqual(store.tool("clear", "Orders")[0], 0)
        store.write("S", "Orders", "m16", "m17")
        rc, out, err = store.forward("--to", rsyslog.url("relp"))
        self.assertEqual(rc, 3, err)
        self.assertIn('5 entries of log "Orders" (records 11 to 15) were removed before they were forwarded', err)
        rsyslog.wait_received(12)
        # Cleared with nothing written since: found from the log's record count.
        store.write("S", "Orders", "m18", "m19")
        self.assertEqual(store.tool("clear", "Orders")[0], 0)
        rc, out, err = store.forward("--to", rsyslog.url("relp"))
        self.assertEqual(rc, 3, err)
        self.assertIn('2 entries of log "Orders" (records 18 to 19)', err)
        # Reported once: the cursor now stands past them.
        self.assertEqual(store.forward("--to", rsyslog.url("relp")), (0, "", ""))
        time.sleep(0.2)
        self.assertEqual([int(r["params"]["record"]) for r in rsyslog.received()], list(range(1, 11)) + [16, 17])


    def test_a_removed_log_is_reported_once(self):
        rsyslog, store = Rsyslog(self), Store(self)
        store.write("S", "Temp", "t1")
        self.assertEqual(store.forward("--to", rsyslog.url("relp"))[0], 0)
        store.write("S", "Temp", "t2")
        self.assertEqual(store.tool("remove-log", "Temp")[0], 0)
        rc, out, err = store.forward("--to", rsyslog.url("relp"))
        self.assertEqual(rc, 3, err)
        self.assertIn('the log "Temp" was removed; any of its entries after record 1', err)
        self.assertEqual(store.forward("--to", rsyslog.url("relp")), (0, "", ""))


class RestartTest(unittest.TestCase):
    """kill -9 of forward and restarts of the collector lose nothing."""

    def test_kill_9_at_random_moments(self):
        rsyslog, store = Rsyslog(self), Store(self)
        n, batch = 12000, 100
        store.write("S1", "Orders", *["o%d" % i for i in range(n // 2)])
        store.write("S2", "Stock", *["s%d" % i for i in range(n // 2)])
        rng = random.Random(11)
        kills = 0
        for _ in range(8):
            p = store.start_forward(self, "--to", rsyslog.url("relp"), "--batch", str(batch))
            time.sleep(rng.uniform(0.01, 0.12))
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                kills += 1
            p.wait()
        self.assertEqual(store.forward("--to", rsyslog.url("relp"), "--batch", str(batch))[0], 0)
        self.assertGreater(kills, 0)
        received = rsyslog.wait_received(n)
        time.sleep(0.3)
        received = rsyslog.received()
        seen = [key(r) for r in received]
        self.assertEqual(set(seen), {(log, i) for log in ("Orders", "Stock") for i in range(1, n // 2 + 1)})
        # Each restart sends again at most the batch that was in flight: the
        # stream only steps back at a restart, by at most one batch.
        order = [(r["params"]["store"], int(r["params"]["record"]) + (0 if key(r)[0] == "Orders" else n))
                 for r in received]
        backs = [i for i in range(1, len(order)) if order[i][1] <= order[i - 1][1]]
        self.assertLessEqual(len(backs), kills)
        self.assertLessEqual(len(seen) - len(set(seen)), kills * batch)

    def test_collector_restarted_during_follow(self):
        rsyslog, store = Rsyslog(self), Store(self)
        writer = store.serve(self, "S", "Orders")
        p = store.start_forward(self, "--to", rsyslog.url("relp"), "--follow", "--timeout", "2")
        total = 0
        for round_ in range(3):
            for _ in range(200):
                total += 1
                writer.stdin.write(hexunits("m%d" % total) + "\n")
                writer.stdin.flush()
                self.assertEqual(writer.stdout.readline(), "0\n")
            if round_ < 2:
                rsyslog.stop()
                for _ in range(50):
                    total += 1
                    writer.stdin.write(hexunits("m%d" % total) + "\n")
                    writer.stdin.flush()
                    self.assertEqual(writer.stdout.readline(), "0\n")
                time.sleep(0.5)
                rsyslog.start()
        received = rsyslog.wait_received(total)
        self.assertEqual({int(r["params"]["record"]) for r in received}, set(range(1, total + 1)))
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=WAIT_SECONDS), 0)
        err = p.stderr.read().decode()
        self.assertIn("trying again in", err)
        self.assertIn("delivering to relp://127.0.0.1:%d again" % rsyslog.relp, err)

    def test_sigterm_while_the_collector_does_not_answer(self):
        # With the longest --timeout, only the signal can end the wait.
        rsyslog, store = Rsyslog(self), Store(self)
        store.write("S", "Orders", "before")
        p = store.start_forward(self, "--to", rsyslog.url("relp"), "--follow", "--timeout", "3600")
        rsyslog.wait_received(1)
        rsyslog.proc.send_signal(signal.SIGSTOP)
        self.addCleanup(lambda: rsyslog.proc and rsyslog.proc.send_signal(signal.SIGCONT))
        store.write("S", "Orders", "while stopped")
        time.sleep(0.5)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=WAIT_SECONDS), 0)
        rsyslog.proc.send_signal(signal.SIGCONT)
        # The unanswered batch is sent again by the next run.
        self.assertEqual(store.forward("--to", rsyslog.url("relp"))[0], 0)
        received = wait_for(lambda: (lambda r: r if "while stopped" in [exact_message(m) for m in r] else None)(
            rsyslog.received()), "the entry sent while rsyslogd was stopped")
        self.assertEqual({exact_message(r) for r in received}, {"before", "while stopped"})

    def test_sigterm_while_connecting_to_a_collector_that_does_not_answer(self):
        # A listener whose queue of connections is full drops new ones
        # unanswered: connecting waits, and only the signal can end it.
        store = Store(self)
        store.write("S", "Orders", "never sent")
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        for _ in range(3):
            filler = socket.socket()
            self.addCleanup(filler.close)
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", port))
        for scheme in ("tcp", "relp"):
            with self.subTest(scheme=scheme):
                p = store.start_forward(self, "--to", "%s://127.0.0.1:%d" % (scheme, port), "--follow",
                                        "--timeout", "3600")
                time.sleep(0.5)
                p.send_signal(signal.SIGTERM)
                self.assertEqual(p.wait(timeout=WAIT_SECONDS), 0)
        # Nothing was delivered, so nothing is recorded as delivered.
        self.assertFalse(os.path.exists(store.cursor))

    def test_tcp_reconnects_after_the_collector_restarted(self):
        # TCP has no acknowledgement: what rsyslogd held when it stopped may be
        # lost, but forward connects again and what follows arrives.
        rsyslog, store = Rsyslog(self), Store(self)
        writer = store.serve(self, "S", "Orders")
        p = store.start_forward(self, "--to", rsyslog.url("tcp"), "--follow", "--timeout", "2")
        Store.served(writer, self, "first")
        rsyslog.wait_received(1)
        rsyslog.stop()
        Store.served(writer, self, "while stopped")
        time.sleep(0.5)
        rsyslog.start()
        Store.served(writer, self, "after")
        wait_for(lambda: "after" in [exact_message(r) for r in rsyslog.received()], "the entry written after the restart")
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=WAIT_SECONDS), 0)
        self.assertIn("trying again in", p.stderr.read().decode())

    def test_kill_9_during_follow(self):
        rsyslog, store = Rsyslog(self), Store(self)
        writer = store.serve(self, "S", "Orders")
        total = 0
        for _ in range(3):
            p = store.start_forward(self, "--to", rsyslog.url("relp"), "--follow", "--batch", "20")
            for _ in range(300):
                total += 1
                writer.stdin.write(hexunits("m%d" % total) + "\n")
                writer.stdin.flush()
                self.assertEqual(writer.stdout.readline(), "0\n")
            p.send_signal(signal.SIGKILL)
            p.wait()
        p = store.start_forward(self, "--to", rsyslog.url("relp"), "--follow")
        wait_for(lambda: {int(r["params"]["record"]) for r in rsyslog.received()} == set(range(1, total + 1)),
                 "every entry")
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=WAIT_SECONDS), 0)


class ServiceStoreTest(unittest.TestCase):
    """The store that scribon-eventlogd keeps forwards the same way."""

    def test_entries_written_through_the_service(self):
        if not DAEMON:
            self.skipTest("scribon-eventlogd is not built")
        rsyslog, store = Rsyslog(self), Store(self)
        sock = os.path.join(store.dir, "eventlog.sock")
        daemon = subprocess.Popen([DAEMON, "--store", store.dir, "--socket", sock, "--reader-group", ""],
                                  stderr=subprocess.DEVNULL)

        def stop():
            daemon.terminate()
            try:
                daemon.wait(timeout=WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
        self.addCleanup(stop)
        wait_for(lambda: os.path.exists(sock) or daemon.poll() is not None, "scribon-eventlogd to listen")
        self.assertIsNone(daemon.poll(), "scribon-eventlogd exited")
        through_service = dict(store.env, SCRIBON_EVENTLOG_SOCKET=sock)
        del through_service["SCRIBON_EVENTLOG_DIR"]
        out = subprocess.run([WRITER, hexunits("Svc"), hexunits("ServiceLog"), hexunits("via the service"),
                              hexunits("lone \udc00")], env=through_service, capture_output=True, text=True,
                             timeout=WAIT_SECONDS)
        self.assertEqual((out.returncode, out.stdout.split()), (0, ["0", "0"]), out.stderr)
        rc, _, err = store.tool("--store", store.dir, "forward", "--to", rsyslog.url("relp"))
        self.assertEqual((rc, err), (0, ""))
        received = rsyslog.wait_received(2)
        self.assertEqual([(r["params"]["log"], r["params"]["source"], exact_message(r)) for r in received],
                         [("ServiceLog", "Svc", "via the service"), ("ServiceLog", "Svc", "lone \udc00")])
        self.assertEqual(received[0]["params"]["uid"], str(os.getuid()))


def make_certificates(directory, name):
    """With openssl: a CA, a collector certificate for name and a client
    certificate signed by it, and a second CA that signed neither."""
    p = {k: os.path.join(directory, k + ".pem")
         for k in ("ca", "cakey", "other_ca", "other_cakey", "cert", "key", "client_cert", "client_key", "csr")}

    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=WAIT_SECONDS)
    for ca, key, subject in (("ca", "cakey", "Test CA"), ("other_ca", "other_cakey", "Other CA")):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + subject,
            "-keyout", p[key], "-out", p[ca])
    ext = os.path.join(directory, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s\n" % name)
    for cert, key, cn, extra in (("cert", "key", name, ["-extfile", ext]), ("client_cert", "client_key", "client.test", [])):
        run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + cn, "-keyout", p[key], "-out", p["csr"])
        run("x509", "-req", "-in", p["csr"], "-CA", p["ca"], "-CAkey", p["cakey"], "-CAcreateserial", "-days", "2",
            "-out", p[cert], *extra)
    return p


class TlsTest(unittest.TestCase):
    def test_the_collector_certificate_and_name_are_verified(self):
        certs_dir = tempfile.mkdtemp(prefix="scribon-forward-certs-")
        self.addCleanup(shutil.rmtree, certs_dir, ignore_errors=True)
        c = make_certificates(certs_dir, "collector.test")
        rsyslog, store = Rsyslog(self, tls=c), Store(self)
        store.write("S", "L1", "secret")
        client = ["--cert", c["client_cert"], "--key", c["client_key"], "--timeout", "5"]
        refused = [
            (["--ca", c["ca"], "--peer-name", "other.test"], "no permited name found"),
            (["--ca", c["ca"]], "no permited name found"),  # the URL's host, 127.0.0.1, is not on the certificate
            (["--ca", c["other_ca"], "--peer-name", "collector.test"], "certificate validation failed"),
        ]
        for args, needle in refused:
            with self.subTest(args):
                rc, out, err = store.forward("--to", rsyslog.url("relps"), *client, *args)
                self.assertEqual(rc, 1, err)
                self.assertIn("the collector's certificate is refused", err)
                self.assertIn(needle, err)
                self.assertFalse(os.path.exists(store.cursor))
        rc, out, err = store.forward("--to", rsyslog.url("relps"), *client, "--ca", c["ca"], "--peer-name",
                                     "collector.test")
        self.assertEqual((rc, err), (0, ""))
        received = rsyslog.wait_received(1)
        self.assertEqual([exact_message(r) for r in received], ["secret"])

    def test_tls_options_need_relps(self):
        store = Store(self)
        rc, out, err = store.forward("--to", "relp://127.0.0.1:1", "--ca", "/nonexistent")
        self.assertEqual(rc, 2)
        self.assertIn("relps:// only", err)


def main():
    global TOOL, WRITER, DAEMON
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--writer", required=True)
    parser.add_argument("--daemon")
    args, rest = parser.parse_known_args()
    TOOL, WRITER, DAEMON = args.tool, args.writer, args.daemon
    if not os.path.exists(RSYSLOGD):
        print("rsyslogd is not installed (apt-get install rsyslog rsyslog-relp)", file=sys.stderr)
        return 1
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    sys.exit(main())
