"""libscribon.so called from Python through ctypes, writing through a
scribon-eventlogd that the test starts on a private socket."""
import ctypes
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

DAEMON = sys.argv.pop(1)
LIBRARY = sys.argv.pop(1)


def wide(units: bytes) -> ctypes.Array:
    """A zero-terminated buffer of UTF-16LE units."""
    return ctypes.create_string_buffer(units + b"\0\0", len(units) + 2)


def text(s: str) -> ctypes.Array:
    return wide(s.encode("utf-16-le", "surrogatepass"))


class CtypesThroughTheService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = ctypes.CDLL(LIBRARY)
        cls.lib.LogInformation.argtypes = [ctypes.c_int32] * 3 + [ctypes.c_void_p] * 3
        cls.lib.LogInformation.restype = ctypes.c_int32

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="scribon-ctypes-service-")
        self.store = os.path.join(self.dir, "store")
        self.socket = os.path.join(self.dir, "eventlog.sock")
        self.daemon = subprocess.Popen([DAEMON, "--store", self.store, "--socket", self.socket],
                                       stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_daemon)
        deadline = time.monotonic() + 10
        while True:
            probe = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            try:
                probe.connect(self.socket)
                break
            except OSError:
                self.assertIsNone(self.daemon.poll(), "scribon-eventlogd exited")
                self.assertLess(time.monotonic(), deadline, "scribon-eventlogd did not start")
                time.sleep(0.01)
            finally:
                probe.close()
        os.environ.pop("SCRIBON_EVENTLOG_DIR", None)
        os.environ["SCRIBON_EVENTLOG_SOCKET"] = self.socket

    def stop_daemon(self):
        os.environ.pop("SCRIBON_EVENTLOG_SOCKET", None)
        self.daemon.terminate()
        try:
            self.assertEqual(self.daemon.wait(timeout=20), 0)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.daemon.wait()
            raise
        finally:
            shutil.rmtree(self.dir)

    def call(self, source, message, log):
        return self.lib.LogInformation(0, 0, 0, source, message, log)

    def stored(self):
        with sqlite3.connect(f"file:{self.store}/eventlog.db?mode=ro", uri=True) as db:
            return [(bytes(m), pid, uid) for (m, pid, uid) in db.execute("SELECT message, pid, uid FROM entries ORDER BY id")]

    def test_messages_are_stored_as_the_exact_units_passed_with_the_caller(self):
        messages = [
            "<Event><Data>caf\u00e9 &amp; \U0001F600</Data></Event>".encode("utf-16-le"),
            b"\x00\xd8" + "lone high surrogate".encode("utf-16-le"),
            b"",
            "x".encode("utf-16-le") * 31839,
        ]
        for units in messages:
            self.assertEqual(self.call(text("Python Caller"), wide(units), text("Scribon Python")), 0)
        self.assertEqual(self.stored(), [(m, os.getpid(), os.geteuid()) for m in messages])

    def test_failures_come_back_as_codes(self):
        cases = [
            (text(""), text("m"), text("Scribon Python"), 87),
            (text("Python Caller"), text("m"), text("Bad*Log"), 123),
            (text("Python Caller"), text("x" * 31840), text("Scribon Python"), 87),
        ]
        for source, message, log, expected in cases:
            self.assertEqual(self.call(source, message, log), expected)
        self.assertEqual(self.stored(), [])

    def test_threads_call_at_once(self):
        results = []

        def worker(n):
            for i in range(50):
                results.append(self.call(text("Python Threads"), text(f"{n}-{i}"), text("Scribon Python")))

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [0] * 400)
        self.assertEqual(len({m for m, _, _ in self.stored()}), 400)


if __name__ == "__main__":
    unittest.main(verbosity=2)
