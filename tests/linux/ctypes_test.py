"""libscribon.so called from Python through ctypes, as a foreign caller."""
import ctypes
import os
import shutil
import sqlite3
import sys
import tempfile
import threading
import unittest

LIBRARY = sys.argv.pop(1)


def wide(units: bytes) -> ctypes.Array:
    """A zero-terminated buffer of UTF-16LE units. (Not ctypes.c_wchar_p: on
    Linux wchar_t is 32 bits wide, and the library would read each text as its
    first character.)"""
    return ctypes.create_string_buffer(units + b"\0\0", len(units) + 2)


def text(s: str) -> ctypes.Array:
    return wide(s.encode("utf-16-le", "surrogatepass"))


class CtypesCaller(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = ctypes.CDLL(LIBRARY)
        cls.lib.LogInformation.argtypes = [ctypes.c_int32] * 3 + [ctypes.c_void_p] * 3
        cls.lib.LogInformation.restype = ctypes.c_int32

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="scribon-ctypes-")
        os.environ["SCRIBON_EVENTLOG_DIR"] = self.dir

    def tearDown(self):
        del os.environ["SCRIBON_EVENTLOG_DIR"]
        shutil.rmtree(self.dir)

    def call(self, source, message, log):
        return self.lib.LogInformation(0, 0, 0, source, message, log)

    def stored_messages(self):
        with sqlite3.connect(f"file:{self.dir}/eventlog.db?mode=ro", uri=True) as db:
            return [bytes(m) for (m,) in db.execute("SELECT message FROM entries ORDER BY id")]

    def test_messages_are_stored_as_the_exact_units_passed(self):
        messages = [
            "<Event><Data>caf\u00e9 &amp; \U0001F600</Data></Event>".encode("utf-16-le"),
            "first line\r\nsecond line".encode("utf-16-le"),
            b"\x00\xd8" + "lone high surrogate".encode("utf-16-le"),
            b"",
        ]
        for units in messages:
            self.assertEqual(self.call(text("Python Caller"), wide(units), text("Scribon Python")), 0)
        self.assertEqual(self.stored_messages(), messages)

    def test_failures_come_back_as_codes_and_the_next_call_succeeds(self):
        cases = [
            (text(""), text("m"), text("Scribon Python"), 87),
            (None, text("m"), text("Scribon Python"), 87),
            (text("Python Caller"), text("m"), text("Bad*Log"), 123),
            (text("Python Caller"), text("x" * 31840), text("Scribon Python"), 87),
        ]
        for source, message, log, expected in cases:
            self.assertEqual(self.call(source, message, log), expected)
            self.assertEqual(self.call(text("Python Caller"), text("ok"), text("Scribon Python")), 0)
        self.assertEqual(len(self.stored_messages()), len(cases))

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
        self.assertEqual(len(set(self.stored_messages())), 400)


if __name__ == "__main__":
    unittest.main(verbosity=2)
