#!/usr/bin/env python3
"""scribon-eventlog against stores written through the real libscribon.so.

Entries are written by separate C processes (hex_writer, scribon_example),
each store lives in a temporary directory, and the tool runs as a separate
process exactly as a user runs it.

    tool_test.py --tool PATH --writer PATH --example PATH [unittest args]
"""
import argparse
import datetime
import json
import os
import pwd
import pty
import re
import resource
import select
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import unicodedata
import unittest

TOOL = WRITER = EXAMPLE = None
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
# The memory a query may use (RLIMIT_DATA) in the test of bounded memory.
DATA_LIMIT = 32 * 1024 * 1024
# A guard against a hang, never a measure of speed.
WAIT_SECONDS = 120


def hexunits(text):
    """The text's UTF-16 units for hex_writer; lone surrogates pass as they are."""
    data = text.encode("utf-16-be", "surrogatepass")
    return data.hex()


def units(text):
    return text.encode("utf-16-le", "surrogatepass")


def iso_utc(micros):
    t = datetime.datetime.fromtimestamp(micros // 1000000, datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S") + ".%06dZ" % (micros % 1000000)


class Store:
    """A temporary store directory and the processes that use it."""

    def __init__(self, add_cleanup):
        self.dir = tempfile.mkdtemp(prefix="scribon-eventlog-test-")
        add_cleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.db = os.path.join(self.dir, "eventlog.db")
        self.env = dict(os.environ, SCRIBON_EVENTLOG_DIR=self.dir, TZ="UTC")
        self.env.pop("NO_COLOR", None)

    def write(self, source, log, *messages):
        out = subprocess.run([WRITER, hexunits(source), hexunits(log)] + [hexunits(m) for m in messages],
                             env=self.env, capture_output=True, text=True, timeout=WAIT_SECONDS)
        if out.returncode != 0 or out.stdout.split() != ["0"] * len(messages):
            raise AssertionError("writer failed: %r %r" % (out.stdout, out.stderr))

    def start_writer(self, source, log, *messages):
        return subprocess.Popen([WRITER, hexunits(source), hexunits(log)] + [hexunits(m) for m in messages],
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def serve(self, case, source, log):
        """A writer that keeps the library's connection open and writes a
        message for each line sent to it."""
        p = subprocess.Popen([WRITER, "--serve", hexunits(source), hexunits(log)], env=self.env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def stop():
            p.stdin.close()
            p.wait(timeout=WAIT_SECONDS)
            p.stdout.close()
        case.addCleanup(stop)
        case.assertEqual(p.stdout.readline(), "ready\n")
        return p

    @staticmethod
    def served(p, case, message):
        p.stdin.write(hexunits(message) + "\n")
        p.stdin.flush()
        case.assertEqual(p.stdout.readline(), "0\n")

    def run(self, *args, user=None, env=None, store_env=True):
        cmd = (NOBODY if user == "nobody" else []) + [TOOL] + list(args)
        e = dict(self.env) if store_env else {k: v for k, v in self.env.items() if k != "SCRIBON_EVENTLOG_DIR"}
        e.update(env or {})
        out = subprocess.run(cmd, env=e, capture_output=True, timeout=WAIT_SECONDS)
        return out.returncode, out.stdout.decode("utf-8"), out.stderr.decode("utf-8")

    def ok(self, case, *args, **kw):
        rc, out, err = self.run(*args, **kw)
        case.assertEqual((rc, err), (0, ""), args)
        return out

    def entries(self, case, *args, **kw):
        """The entries a query prints, read back from its JSON Lines output."""
        out = self.ok(case, "query", "--output", "jsonl", *args, **kw)
        return [json.loads(line) for line in out.splitlines()]

    def files(self):
        result = {}
        for name in sorted(os.listdir(self.dir)):
            with open(os.path.join(self.dir, name), "rb") as f:
                result[name] = f.read()
        return result


def columns(text):
    """Terminal columns of the text: East Asian wide and full-width characters take two."""
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def assert_one_line_error(case, rc, out, err, code, *needles):
    case.assertEqual(rc, code, err)
    case.assertEqual(out, "")
    case.assertTrue(err.startswith("scribon-eventlog: ") and err.endswith("\n") and err.count("\n") == 1, repr(err))
    for needle in needles:
        case.assertIn(needle, err)


class ConventionsTest(unittest.TestCase):
    COMMANDS = ["info", "logs", "sources", "query", "clear", "remove-source", "remove-log", "write", "register-source",
                "verify", "limit"]

    def setUp(self):
        self.store = Store(self.addCleanup)
        self.store.write("Conv", "ConvLog", "first", "second")

    def test_help_on_every_command_and_version(self):
        out = self.store.ok(self, "--help")
        # The common query options are shown without asking query for them.
        for option in ("--log", "--source", "--since", "--until", "--grep", "--lines", "--follow", "--output"):
            self.assertIn(option, out)
        self.assertNotIn("Common query options", self.store.ok(self, "logs", "--help"))
        for command in self.COMMANDS:
            self.assertIn(command, out)
            self.assertIn("Usage: scribon-eventlog " + command, self.store.ok(self, command, "--help"))
        self.assertRegex(self.store.ok(self, "--version"), r"^scribon-eventlog \d+\.\d+\.\d+ \(store schema 5\)\n$")

    def test_query_is_the_default_command(self):
        self.assertEqual(self.store.ok(self, "-n", "1"), self.store.ok(self, "query", "-n", "1"))
        self.assertEqual(self.store.ok(self), self.store.ok(self, "query"))
        self.assertIn("second", self.store.ok(self, "--store", self.store.dir, "-n", "1", store_env=False))

    def test_store_is_found_as_the_library_finds_it(self):
        home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, home)
        xdg = os.path.join(home, "xdg")
        base = {"HOME": home, "XDG_STATE_HOME": ""}
        default = os.path.join(home, ".local/state/scribon")
        default_reason = "the per-user default"
        if os.path.lexists("/run/scribon/eventlog.sock"):
            # The machine runs the service: the library writes there, and so is it read.
            default, default_reason = "/var/lib/scribon", "the system's service"
        cases = [
            ({"SCRIBON_EVENTLOG_DIR": self.store.dir}, [], self.store.dir, "$SCRIBON_EVENTLOG_DIR"),
            ({"XDG_STATE_HOME": xdg}, [], os.path.join(xdg, "scribon"), "$XDG_STATE_HOME"),
            ({"XDG_STATE_HOME": "relative/ignored"}, [], default, default_reason),
            ({}, [], default, default_reason),
            ({"SCRIBON_EVENTLOG_DIR": "/nonexistent"}, ["--store", self.store.dir], self.store.dir, "--store"),
            ({}, ["--user", "nobody"], os.path.join(pwd.getpwnam("nobody").pw_dir, ".local/state/scribon"),
             "--user nobody"),
        ]
        for env, args, expected, reason in cases:
            with self.subTest(env=env, args=args):
                e = dict(base, **env)
                if expected == self.store.dir:
                    info = json.loads(self.store.ok(self, *args, "info", "-o", "json", env=e, store_env=False))
                    self.assertEqual(info["path"], os.path.join(expected, "eventlog.db"))
                    self.assertTrue(info["chosen_by"].startswith(reason), info["chosen_by"])
                    self.assertIn("chosen by:       " + reason, self.store.ok(self, *args, "info", env=e,
                                                                                store_env=False))
                else:
                    # Nothing has been written there: the tool names the directory it looked in.
                    rc, out, err = self.store.run(*args, "info", env=e, store_env=False)
                    assert_one_line_error(self, rc, out, err, 1, "no event-log store at " + expected)
                    self.assertFalse(os.path.exists(expected))
        # A socket of a service the tool cannot know the store of.
        rc, out, err = self.store.run("info", env=dict(base, SCRIBON_EVENTLOG_SOCKET=os.path.join(home, "s.sock")),
                                      store_env=False)
        assert_one_line_error(self, rc, out, err, 2, "give it with --store DIR")

    def test_usage_errors_exit_2(self):
        cases = [
            ["--bogus"], ["query", "extra"], ["-n", "x"], ["-n", "-1"], ["--record", "x"], ["-o", "xml"],
            ["--since", "garbage"], ["--until", "2026-02-30"], ["--since", "now", "--until", "-1h"],
            ["-f", "-o", "json"], ["-f", "--reverse"], ["clear"], ["remove-source"], ["remove-log"],
            ["remove-log", "a", "b"], ["info", "-o", "jsonl"], ["--store"], ["--store", ""], ["nosuchcommand"],
            ["-g", "("], ["-g", "x", "-i", "--case-sensitive"], ["-n", "some"], ["--after-id", "x"],
            ["--after-id", "-1"], ["--after-id", "1", "--cursor-file", "c"], ["--show-cursor", "-o", "json"],
            ["--show-cursor", "-o", "jsonl"], ["--cursor-file", ""], ["-f", "-o", "json-pretty"],
            ["--user", "no-such-user-here"], ["--user", "root", "--system"], ["--since", "25:00"],
            ["write"], ["write", "-s", "S", "--lines", "a message"], ["register-source"],
            ["register-source", "a", "b"], ["--user", "root", "write", "-s", "S", "m"],
            ["--system", "register-source", "S"], ["--file", "x", "--store", "y"], ["--file="],
            ["--after-id", "99999999999999999999"], ["--record", "99999999999999999999"], ["--record", "1.5"],
            ["forward", "--to", "tcp://127.0.0.1:1", "--cursor-file", ""],
            ["--file", "x.db", "forward", "--to", "tcp://127.0.0.1:1"],
        ]
        for args in cases:
            with self.subTest(args=args):
                rc, out, err = self.store.run(*args)
                assert_one_line_error(self, rc, out, err, 2)

    def test_output_that_cannot_be_written_exits_1(self):
        for args in (["info"], ["info", "-o", "json"], ["logs"], ["logs", "-o", "jsonl"], ["sources"],
                     ["sources", "-o", "json"], ["query"], ["query", "-o", "json"]):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                out = subprocess.run([TOOL] + args, env=self.store.env, stdout=full, stderr=subprocess.PIPE,
                                     timeout=WAIT_SECONDS)
                err = out.stderr.decode()
                self.assertEqual(out.returncode, 1, err)
                self.assertIn("cannot write the output", err)

    def test_parse_errors_say_what_is_wrong(self):
        cases = [
            (["source", "Shop"], "unknown command 'source' (did you mean 'sources'?)"),
            (["lgos"], "unknown command 'lgos' (did you mean 'logs'?)"),
            (["zzzzzz"], "unknown command 'zzzzzz'"),
            (["--store=", "info"], "--store: empty directory name"),
            (["--store", "", "info"], "--store: empty directory name"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = self.store.run(*args)
                assert_one_line_error(self, rc, out, err, 2, message)

    def test_missing_names_exit_1_naming_them(self):
        cases = [
            (["--log", "NoSuchLog"], "no such log: NoSuchLog"),
            (["--source", "NoSuchSource"], "no such source: NoSuchSource"),
            (["sources", "NoSuchLog"], "no such log: NoSuchLog"),
            (["--record", "3", "--log", "ConvLog"], "no entry with record number 3 in log ConvLog"),
            (["--record", "99"], "no entry with record number 99"),
            (["--file", os.path.join(self.store.dir, "no-such.db")],
             "no such store file: " + os.path.join(self.store.dir, "no-such.db")),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = self.store.run(*args)
                assert_one_line_error(self, rc, out, err, 1, message)

    def test_missing_store_exits_1_and_creates_nothing(self):
        missing = os.path.join(self.store.dir, "not-here")
        for args in (["info"], ["logs"], ["sources"], ["query"], ["clear", "Application"],
                     ["remove-source", "Conv"], ["remove-log", "ConvLog"]):
            with self.subTest(args=args):
                rc, out, err = self.store.run("--store", missing, *args)
                assert_one_line_error(self, rc, out, err, 1, "no event-log store at " + missing)
                self.assertFalse(os.path.exists(missing))


class FiltersTest(unittest.TestCase):
    """Every filter alone and combined, against one store."""

    WRITES = [
        ("A1", "Alpha", "alpha one"),
        ("A2", "Alpha", "alpha two <x/>"),
        ("B1", "Beta", "beta one"),
        ("A1", "Alpha", "alpha three needle"),
        ("AppSrc", "", "app needle"),
        ("B1", "Beta", "beta two needle"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.store = Store(cls.addClassCleanup)
        for source, log, message in cls.WRITES:
            cls.store.write(source, log, message)
        out = subprocess.run([TOOL, "query", "-o", "jsonl"], env=cls.store.env, capture_output=True, text=True,
                             check=True).stdout
        cls.all = [json.loads(line) for line in out.splitlines()]

    def t(self, i):
        return iso_utc(self.all[i]["time_us"])

    def test_stored_as_written(self):
        self.assertEqual([(e["source"], e["log"], e["message"]) for e in self.all],
                         [(s, log or "Application", m) for s, log, m in self.WRITES])
        self.assertEqual([e["record_number"] for e in self.all], [1, 2, 1, 3, 1, 2])
        times = [e["time_us"] for e in self.all]
        self.assertEqual(times, sorted(times))

    def test_table(self):
        t = self.t
        # Local time in a zone 5:30 east of UTC, as a user there types it.
        local = datetime.datetime.fromtimestamp(self.all[3]["time_us"] / 1e6, datetime.timezone.utc) + \
            datetime.timedelta(hours=5, minutes=30)
        local3 = local.strftime("%Y-%m-%d %H:%M:%S.%f")
        offset3 = local.strftime("%Y-%m-%dT%H:%M:%S.%f") + "+05:30"
        cases = [
            ([], [0, 1, 2, 3, 4, 5]),
            (["--log", "alpha"], [0, 1, 3]),
            (["-l", "Beta"], [2, 5]),
            (["--log", ""], [4]),
            (["--log", "APPLICATION"], [4]),
            (["--log", "System"], []),
            (["--source", "a1"], [0, 3]),
            (["-s", "B1", "--log", "Beta"], [2, 5]),
            (["--source", "B1", "--log", "Alpha"], []),
            (["--grep", "needle"], [3, 4, 5]),
            (["-g", "needle", "--log", "Alpha"], [3]),
            (["--grep", "Needle"], []),
            (["--grep", "<x/>"], [1]),
            (["-n", "2"], [4, 5]),
            (["--lines", "0"], []),
            (["-n", "100"], [0, 1, 2, 3, 4, 5]),
            (["-n", "2", "--log", "Alpha"], [1, 3]),
            (["-n", "2", "--grep", "needle"], [4, 5]),
            (["--reverse"], [5, 4, 3, 2, 1, 0]),
            (["-r", "-n", "2"], [5, 4]),
            (["-r", "-n", "0"], []),
            (["-r", "--log", "Alpha", "-n", "2"], [3, 1]),
            (["--since", t(2)], [2, 3, 4, 5]),
            (["--until", t(2)], [0, 1, 2]),
            (["-S", t(1), "-U", t(3)], [1, 2, 3]),
            (["--since", t(1), "--until", t(3), "--log", "Alpha"], [1, 3]),
            (["--since", t(1), "--until", t(3), "--log", "Alpha", "--reverse"], [3, 1]),
            (["--since", t(1), "--until", t(5), "--grep", "needle", "-n", "2"], [4, 5]),
            (["--since", t(2), "--until", t(2)], [2]),
            (["--since", local3], [3, 4, 5]),
            (["--since", offset3], [3, 4, 5]),
            (["--until", local3, "--source", "A1"], [0, 3]),
            (["--record", "1"], [0, 2, 4]),
            (["--record", "2", "--log", "alpha"], [1]),
            (["--record", "2", "--log", "Beta", "--source", "B1"], [5]),
            (["--since", "-1h"], [0, 1, 2, 3, 4, 5]),
            (["--since", "-2d", "--until", "now"], [0, 1, 2, 3, 4, 5]),
            (["--since", "yesterday"], [0, 1, 2, 3, 4, 5]),
            (["--since", "+1h"], []),
            (["--until", "-1h"], []),
            (["--until", "yesterday"], []),
            # Repeated -l and -s: any of them; different options: all of them.
            (["-l", "Alpha", "-l", "beta"], [0, 1, 2, 3, 5]),
            (["-s", "A1", "-s", "B1"], [0, 2, 3, 5]),
            (["-s", "A1", "-s", "B1", "-l", "Beta"], [2, 5]),
            (["-l", "Alpha", "-l", "Beta", "-s", "A2", "-s", "B1"], [1, 2, 5]),
            (["-l", "Alpha", "-l", "Beta", "-n", "2"], [3, 5]),
            (["-l", "Alpha", "-l", "Beta", "-r", "-n", "2"], [5, 3]),
            # --grep is a regular expression; without capitals it ignores case.
            (["-g", "^alpha (one|two)"], [0, 1]),
            (["-g", "NEEDLE"], []),
            (["-g", "NEEDLE", "-i"], [3, 4, 5]),
            (["-g", "Beta", "--ignore-case"], [2, 5]),
            (["-g", "needle", "--case-sensitive"], [3, 4, 5]),
            (["-g", "two|three", "-l", "Alpha"], [1, 3]),
            (["-g", "n.e.d.e"], []),
            (["-n", "all"], [0, 1, 2, 3, 4, 5]),
            (["--pid", str(self.all[2]["pid"])], [2]),
            (["--pid", str(self.all[2]["pid"]), "--pid", str(self.all[4]["pid"])], [2, 4]),
            (["--uid", str(os.getuid())], [0, 1, 2, 3, 4, 5]),
            (["--uid", pwd.getpwuid(os.getuid()).pw_name], [0, 1, 2, 3, 4, 5]),
            (["--uid", str(os.getuid() + 1)], []),
            (["--host", socket.gethostname()], [0, 1, 2, 3, 4, 5]),
            (["--host", "elsewhere"], []),
            (["--since", "@%d" % (self.all[0]["time_us"] // 1000000)], [0, 1, 2, 3, 4, 5]),
            (["--since", "@%d.%06d" % divmod(self.all[3]["time_us"], 1000000)], [3, 4, 5]),
            (["--until", "@%d.%06d" % divmod(self.all[3]["time_us"], 1000000)], [0, 1, 2, 3]),
            (["--since", "1 hour ago"], [0, 1, 2, 3, 4, 5]),
            (["--since", "00:00"], [0, 1, 2, 3, 4, 5]),
            (["--until", "2 days ago"], []),
            (["--after-id", str(self.all[3]["id"])], [4, 5]),
            (["--after-id", str(self.all[1]["id"]), "-n", "2", "-l", "Alpha"], [3]),
            (["--after-id", str(self.all[1]["id"]), "-r", "-l", "Alpha"], [3]),
            (["--after-id", str(self.all[5]["id"])], []),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                got = self.store.entries(self, *args, env={"TZ": "XST-05:30"})
                self.assertEqual([e["id"] for e in got], [self.all[i]["id"] for i in expected])

    def test_shown_times_paste_back_into_until(self):
        # short shows the second, short-precise the microsecond; given back
        # to --until, the first covers that whole second, the second is exact.
        tz = {"TZ": "XST-05:30"}
        for fmt, width, last_included in (("short", 19, lambda t: t - t % 1000000 + 999999),
                                          ("short-precise", 26, lambda t: t)):
            for entry in (self.all[0], self.all[3], self.all[5]):
                with self.subTest(fmt=fmt, entry=entry["message"]):
                    shown = self.store.ok(self, "query", "-o", fmt, "--log", entry["log"], "--record",
                                          str(entry["record_number"]), env=tz)[:width]
                    limit = last_included(entry["time_us"])
                    self.assertEqual([e["id"] for e in self.store.entries(self, "--until", shown, env=tz)],
                                     [e["id"] for e in self.all if e["time_us"] <= limit])

    def test_removed_source_can_still_be_queried(self):
        store = Store(self.addCleanup)
        store.write("Gone", "Keep", "written before removal")
        store.ok(self, "remove-source", "Gone")
        self.assertEqual([e["message"] for e in store.entries(self, "--source", "gone")], ["written before removal"])


class FormatsTest(unittest.TestCase):
    # Markup, line breaks of three kinds, a character outside the BMP, an
    # unpaired surrogate of each kind, quotes, a backslash, a tab and controls.
    SPECIAL = "<event a=\"1\">\\x\n\tline two\r\nline three\rfour \U0001F600 \udc80 end\ud800"
    CONTROL = "bell\x07 esc\x1b[31m nul-free"

    def setUp(self):
        self.store = Store(self.addCleanup)
        self.store.write("Fmt Source", "FmtLog", self.SPECIAL, self.CONTROL, "", "last")

    def test_json_and_jsonl_carry_every_field_and_exact_units(self):
        array = json.loads(self.store.ok(self, "query", "--output", "json"))
        lines = self.store.entries(self)
        self.assertEqual(array, lines)
        self.assertEqual(len(array), 4)
        first = array[0]
        self.assertEqual(set(first), {"id", "log", "record_number", "time", "time_us", "source", "type", "event_id",
                                      "category", "pid", "uid", "host", "message", "message_units"})
        self.assertEqual(set(array[1]), set(first) - {"message_units"})
        self.assertEqual(units(array[1]["message"]), units(self.CONTROL))
        self.assertEqual(array[2]["message"], "")
        self.assertEqual((first["log"], first["source"], first["record_number"]), ("FmtLog", "Fmt Source", 1))
        self.assertEqual((first["type"], first["event_id"], first["category"]), (4, 0, 0))
        self.assertEqual((first["uid"], first["host"]), (os.getuid(), socket.gethostname()))
        self.assertGreater(first["pid"], 0)
        self.assertEqual(first["time"], iso_utc(first["time_us"]))

    def test_json_is_valid_for_strict_parsers_and_keeps_invalid_units_aside(self):
        raw = self.store.ok(self, "query", "-o", "json")
        # No lone surrogate escapes: strict parsers (jq, Go, Rust) refuse them.
        self.assertIsNone(re.search(r"\\ud[89a-f][0-9a-f]{2}", raw, re.I), raw)
        self.assertIn("\U0001F600", raw)
        first, control = json.loads(raw)[:2]
        self.assertEqual(first["message"], self.SPECIAL.replace("\udc80", "\ufffd").replace("\ud800", "\ufffd"))
        # The exact units, only for a message that is not valid UTF-16.
        self.assertEqual(first["message_units"], list(struct.unpack("<%dH" % (len(units(self.SPECIAL)) // 2),
                                                                   units(self.SPECIAL))))
        self.assertNotIn("message_units", control)
        for line in self.store.ok(self, "query", "-o", "jsonl").splitlines():
            self.assertIsNone(re.search(r"\\ud[89a-f][0-9a-f]{2}", line, re.I), line)
            if shutil.which("jq"):
                subprocess.run(["jq", "-e", ".message"], input=line, text=True, check=True, capture_output=True)

        self.assertEqual(json.loads(self.store.ok(self, "-o", "json", "--log", "System")), [])

    def test_short_form_one_line_per_entry_with_indented_continuations(self):
        out = self.store.ok(self, "query")
        pattern = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (\S+) FmtLog/Fmt Source\[(\d+)\]: (.*)$")
        heads = [line for line in out.splitlines() if not line.startswith(" ")]
        self.assertEqual(len(heads), 4)
        lines = out.splitlines()
        m = pattern.match(lines[0])
        self.assertIsNotNone(m, lines[0])
        entry = self.store.entries(self)[0]
        self.assertEqual(m.group(1), iso_utc(entry["time_us"])[:19].replace("T", " "))  # TZ=UTC
        self.assertEqual((m.group(2), int(m.group(3))), (socket.gethostname(), entry["pid"]))
        indent = " " * m.start(4)
        self.assertEqual(m.group(4), "<event a=\"1\">\\x")
        self.assertEqual(lines[1:4], [indent + "\tline two", indent + "line three",
                                      indent + "four \U0001F600 \ufffd end\ufffd"])
        self.assertTrue(lines[4].endswith(": bell\\x07 esc\\x1b[31m nul-free"), lines[4])
        self.assertNotIn("\x1b", out)
        self.assertTrue(lines[5].endswith("]: "))
        self.assertTrue(lines[6].endswith("]: last"))

    def test_wide_characters_align_in_terminal_columns(self):
        store = Store(self.addCleanup)
        store.write("日本語ソース", "Wide", "first line\nsecond line")
        store.write("Plain", "Wide", "x")
        lines = store.ok(self, "query", "--log", "Wide").splitlines()
        head = lines[0][:lines[0].index("first line")]
        self.assertEqual(lines[1], " " * columns(head) + "second line")
        table = store.ok(self, "sources", "Wide").splitlines()
        starts = {columns(row[:row.rindex(" ") + 1]) for row in table}
        self.assertEqual(len(starts), 1, table)

    def test_every_entry_format(self):
        entries = self.store.entries(self)
        self.assertEqual(json.loads(self.store.ok(self, "-o", "json-pretty")), entries)
        self.assertIn('\n  {\n    "id": ', self.store.ok(self, "-o", "json-pretty"))
        last = entries[-1]
        t = datetime.datetime.fromtimestamp(last["time_us"] // 1000000, datetime.timezone.utc) + \
            datetime.timedelta(hours=5, minutes=30)
        micros = ".%06d" % (last["time_us"] % 1000000)
        tail = " %s FmtLog/Fmt Source[%d]" % (socket.gethostname(), last["pid"])
        cases = [
            (["-o", "cat"], "last\n"),
            (["-o", "short-precise"], t.strftime("%Y-%m-%d %H:%M:%S") + micros + tail + ": last\n"),
            (["-o", "short-iso"], t.strftime("%Y-%m-%dT%H:%M:%S") + "+05:30" + tail + ": last\n"),
            (["-o", "short-full"], t.strftime("%Y-%m-%dT%H:%M:%S") + micros + "+05:30" + tail +
             " record=4 id=%d: last\n" % last["id"]),
            (["-o", "short", "--utc"], iso_utc(last["time_us"])[:19].replace("T", " ") + tail + ": last\n"),
            (["--utc", "-o", "short-iso"], iso_utc(last["time_us"])[:19] + "+00:00" + tail + ": last\n"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.store.ok(self, "-n", "1", *args, env={"TZ": "XST-05:30"}), expected)
        # cat keeps the lines of a message as they are, controls escaped.
        self.assertEqual(self.store.ok(self, "-o", "cat", "-n", "4").splitlines()[:4],
                         ["<event a=\"1\">\\x", "\tline two", "line three", "four \U0001F600 \ufffd end\ufffd"])
        # --utc reads local forms as UTC too, so what it shows pastes back.
        shown = self.store.ok(self, "--utc", "-n", "1")[:19]
        self.assertEqual(self.store.entries(self, "--utc", "--since", shown, env={"TZ": "XST-05:30"})[-1], last)

    def test_pager_on_a_terminal_only(self):
        def on_terminal(args, env):
            pid, fd = pty.fork()
            if pid == 0:
                os.execve(TOOL, [TOOL] + args, env)
            chunks = []
            while True:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    break
                if not data:
                    break
                chunks.append(data)
            _, status = os.waitpid(pid, 0)
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)
            return b"".join(chunks).decode("utf-8").replace("\r\n", "\n")
        # The user's $PAGER, run as other tools run it, gets the output.
        env = dict(self.store.env, PAGER="sed 's/^/paged: /'", NO_COLOR="1")
        self.assertEqual(on_terminal(["-o", "cat", "-n", "1"], env), "paged: last\n")
        self.assertEqual(on_terminal(["-o", "cat", "-n", "1", "--no-pager"], env), "last\n")
        self.assertEqual(on_terminal(["--no-pager", "query", "-o", "cat", "-n", "1"], env), "last\n")
        self.assertEqual(self.store.ok(self, "-o", "cat", "-n", "1", env={"PAGER": "sed 's/^/paged: /'"}), "last\n")

    def test_local_time_follows_tz(self):
        last = self.store.entries(self)[-1]
        out = self.store.ok(self, "query", "-n", "1", env={"TZ": "XST-05:30"})
        local = datetime.datetime.fromtimestamp(last["time_us"] // 1000000, datetime.timezone.utc) + \
            datetime.timedelta(hours=5, minutes=30)
        self.assertTrue(out.startswith(local.strftime("%Y-%m-%d %H:%M:%S ")), out)

    def test_colour_only_on_a_terminal(self):
        def on_terminal(env):
            pid, fd = pty.fork()
            if pid == 0:
                os.execve(TOOL, [TOOL, "query", "-n", "1", "--no-pager"], env)
            chunks = []
            while True:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    break
                if not data:
                    break
                chunks.append(data)
            _, status = os.waitpid(pid, 0)
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)
            return b"".join(chunks).decode("utf-8")
        self.assertIn("\x1b[1m", on_terminal(self.store.env))
        self.assertNotIn("\x1b", on_terminal(dict(self.store.env, NO_COLOR="1")))
        self.assertNotIn("\x1b", self.store.ok(self, "query", "-n", "1"))

    def test_logs_sources_info_formats(self):
        self.store.write("Other", "FmtLog", "one more")
        entries = self.store.entries(self, "--log", "FmtLog")
        logs = {l["log"]: l for l in json.loads(self.store.ok(self, "logs", "-o", "json"))}
        self.assertEqual(set(logs), {"Application", "System", "FmtLog"})
        self.assertEqual((logs["FmtLog"]["entries"], logs["FmtLog"]["next_record"]), (5, 6))
        self.assertEqual(logs["FmtLog"]["first_time"], entries[0]["time"])
        self.assertEqual(logs["FmtLog"]["last_time"], entries[-1]["time"])
        self.assertEqual((logs["System"]["entries"], logs["System"]["first_time"]), (0, None))
        self.assertEqual([json.loads(l) for l in self.store.ok(self, "logs", "-o", "jsonl").splitlines()],
                         list(logs.values()))
        table = self.store.ok(self, "logs").splitlines()
        self.assertEqual(table[0].split(), ["LOG", "ENTRIES", "SIZE", "LIMIT", "RETENTION", "FIRST", "LAST"])
        self.assertEqual(table[3].split()[:2], ["FmtLog", "5"])
        self.assertEqual(table[2].split(), ["System", "0", "0", "20M", "overwrite", "-", "-"])
        self.assertEqual((logs["FmtLog"]["max_size_bytes"], logs["FmtLog"]["retention_seconds"]), (20971520, 0))
        self.assertGreater(logs["FmtLog"]["used_bytes"], 0)

        sources = json.loads(self.store.ok(self, "sources", "-o", "json", "fmtlog"))
        self.assertEqual(sources, [{"source": "FmtLog", "log": "FmtLog"}, {"source": "Fmt Source", "log": "FmtLog"},
                                   {"source": "Other", "log": "FmtLog"}])
        every = self.store.ok(self, "sources").splitlines()
        self.assertEqual(every[0].split(), ["SOURCE", "LOG"])
        self.assertEqual(len(every), 1 + 2 + 3)

        info = json.loads(self.store.ok(self, "info", "--output", "json"))
        self.assertEqual(info["path"], self.store.db)
        self.assertEqual((info["schema_version"], info["logs"], info["sources"], info["entries"]), (5, 3, 5, 5))
        self.assertEqual([(l["log"], l["entries"], l["used_bytes"], l["max_size_bytes"], l["retention_seconds"])
                          for l in info["entries_by_log"]],
                         [("Application", 0, 0, 20971520, 0), ("System", 0, 0, 20971520, 0),
                          ("FmtLog", 5, logs["FmtLog"]["used_bytes"], 20971520, 0)])
        self.assertEqual(info["size_bytes"], sum(f["size_bytes"] for f in info["files"]))
        self.assertGreaterEqual(info["size_bytes"], os.path.getsize(self.store.db))
        text = self.store.ok(self, "info")
        for needle in ["path:            " + self.store.db, "schema version:  5", "entries:         5",
                       "FmtLog:", "bytes"]:
            self.assertIn(needle, text)


def read_lines(case, stream, count):
    """Reads count lines from a process's pipe, failing rather than hanging."""
    lines = []
    fd = stream.fileno()
    buffer = b""
    while len(lines) < count:
        ready, _, _ = select.select([fd], [], [], WAIT_SECONDS)
        case.assertTrue(ready, "no output after %d lines: %r" % (len(lines), lines))
        data = os.read(fd, 65536)
        case.assertTrue(data, "output ended after %d lines: %r" % (len(lines), lines))
        buffer += data
        while b"\n" in buffer and len(lines) < count:
            line, buffer = buffer.split(b"\n", 1)
            lines.append(line.decode("utf-8"))
    case.assertEqual(buffer, b"")
    return lines


class FollowTest(unittest.TestCase):
    def setUp(self):
        self.store = Store(self.addCleanup)

    def follow(self, *args, user=None):
        cmd = (NOBODY if user == "nobody" else []) + [TOOL, "query", "--follow"] + list(args)
        p = subprocess.Popen(cmd, env=self.store.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def stop():
            if p.poll() is None:
                p.kill()
            p.communicate()
        self.addCleanup(stop)
        return p

    def stop(self, p, sig):
        p.send_signal(sig)
        out, err = p.communicate(timeout=WAIT_SECONDS)
        self.assertEqual((p.returncode, out, err), (0, b"", b""))

    def test_sees_entries_other_processes_write_after_it_started(self):
        self.store.write("F", "FollowLog", *["old %d" % i for i in range(12)])
        p = self.follow("-o", "jsonl", "--log", "FollowLog")
        # The newest 10 first, as journalctl -f shows; reading them means the
        # follower is past its first query.
        backlog = [json.loads(l)["message"] for l in read_lines(self, p.stdout, 10)]
        self.assertEqual(backlog, ["old %d" % i for i in range(2, 12)])
        writers = [self.store.start_writer("W%d" % w, "FollowLog", *["w%d-%d" % (w, i) for i in range(20)])
                   for w in range(3)]
        other = self.store.start_writer("Elsewhere", "OtherLog", "not followed")
        for w in writers + [other]:
            w.communicate(timeout=WAIT_SECONDS)
            self.assertEqual(w.returncode, 0)
        self.store.write("F", "FollowLog", "after the writers")
        new = [json.loads(l) for l in read_lines(self, p.stdout, 61)]
        self.assertEqual(new[-1]["message"], "after the writers")
        ids = [e["id"] for e in new]
        self.assertEqual(ids, sorted(set(ids)))
        for w in range(3):
            self.assertEqual([e["message"] for e in new if e["source"] == "W%d" % w],
                             ["w%d-%d" % (w, i) for i in range(20)])
        self.assertEqual({e["log"] for e in new}, {"FollowLog"})
        # Nothing is printed twice: the next line is the next entry.
        self.store.write("F", "FollowLog", "final")
        final = json.loads(read_lines(self, p.stdout, 1)[0])
        self.assertEqual((final["message"], final["record_number"]), ("final", 74))
        self.stop(p, signal.SIGINT)

    def test_filters_and_lines_while_following(self):
        self.store.write("F", "L1", "before")
        p = self.follow("-n", "1", "--grep", "match", "--source", "F")
        self.store.write("G", "L1", "match but another source")
        self.store.write("F", "L1", "no")
        self.store.write("F", "L1", "a match\nsecond line")
        lines = read_lines(self, p.stdout, 2)
        self.assertRegex(lines[0], r" L1/F\[\d+\]: a match$")
        self.assertEqual(lines[1].strip(), "second line")
        self.stop(p, signal.SIGTERM)

    def test_since_shows_the_past_then_follows_and_a_new_store_is_followed(self):
        self.store.write("F", "L", "0", "1", "2")
        p = self.follow("--since", "-1h", "-o", "jsonl")
        self.assertEqual([json.loads(l)["message"] for l in read_lines(self, p.stdout, 3)], ["0", "1", "2"])
        # The store is removed and made again: the follower moves to the new one.
        for name in os.listdir(self.store.dir):
            os.unlink(os.path.join(self.store.dir, name))
        self.store.write("F", "L", "in the new store")
        self.assertEqual(json.loads(read_lines(self, p.stdout, 1)[0])["message"], "in the new store")
        self.stop(p, signal.SIGINT)

    def test_ends_when_the_reader_of_its_output_goes(self):
        self.store.write("F", "L", "only")
        for args in ([], ["--log", "NotYet"]):
            with self.subTest(args=args):
                p = self.follow(*args)
                if not args:
                    read_lines(self, p.stdout, 1)
                p.stdout.close()
                self.assertEqual(p.wait(timeout=WAIT_SECONDS), 0)

    def test_waits_for_a_store_log_or_source_that_does_not_exist_yet(self):
        os.rmdir(self.store.dir)
        cases = [["-o", "jsonl"], ["-o", "jsonl", "--source", "Later"], ["-o", "jsonl", "--log", "LaterLog"],
                 ["-o", "jsonl", "--log", "laterlog", "--source", "LATER"]]
        followers = [self.follow(*args) for args in cases]
        for p in followers:
            # Still waiting, and nothing made on its behalf.
            self.assertEqual(select.select([p.stdout, p.stderr], [], [], 0.5)[0], [])
        self.assertFalse(os.path.exists(self.store.dir))
        self.store.write("Other", "OtherLog", "not for the named ones")
        self.store.write("Later", "LaterLog", "at last")
        for args, p in zip(cases, followers):
            with self.subTest(args=args):
                expected = ["not for the named ones", "at last"] if len(args) == 2 else ["at last"]
                self.assertEqual([json.loads(l)["message"] for l in read_lines(self, p.stdout, len(expected))],
                                 expected)
                self.stop(p, signal.SIGTERM)


class ManageTest(unittest.TestCase):
    def setUp(self):
        self.store = Store(self.addCleanup)
        self.store.write("A1", "Alpha", "a", "b", "c")
        self.store.write("A2", "Alpha", "d")
        self.store.write("B1", "Beta", "e", "f")

    def counts(self):
        return {l["log"]: l["entries"] for l in json.loads(self.store.ok(self, "logs", "-o", "json"))}

    def sources(self):
        return {(s["source"], s["log"]) for s in json.loads(self.store.ok(self, "sources", "-o", "json"))}

    def test_clear_keeps_record_numbers_increasing(self):
        self.assertEqual(self.store.ok(self, "clear", "alpha"), "cleared 4 entries from log Alpha\n")
        self.assertEqual(self.counts(), {"Application": 0, "System": 0, "Alpha": 0, "Beta": 2})
        self.assertIn(("A1", "Alpha"), self.sources())
        self.assertEqual(self.store.ok(self, "clear", "Alpha"), "cleared 0 entries from log Alpha\n")
        self.store.write("A1", "Alpha", "after clear")
        self.assertEqual([(e["message"], e["record_number"]) for e in self.store.entries(self, "--log", "Alpha")],
                         [("after clear", 5)])
        self.assertEqual(self.store.ok(self, "clear", "Alpha"), "cleared 1 entry from log Alpha\n")

    def test_remove_source_keeps_its_entries(self):
        self.assertEqual(self.store.ok(self, "remove-source", "a2"),
                         "removed source A2 from log Alpha; its entries stay in the log\n")
        self.assertNotIn(("A2", "Alpha"), self.sources())
        self.assertEqual([e["message"] for e in self.store.entries(self, "--log", "Alpha")], ["a", "b", "c", "d"])
        rc, out, err = self.store.run("remove-source", "A2")
        assert_one_line_error(self, rc, out, err, 1, "no such source: A2")
        # Writing under it again registers it anew (with Application, as an unregistered source is).
        self.store.write("A2", "", "again")
        self.assertIn(("A2", "Application"), self.sources())

    def test_remove_log_takes_its_sources_and_entries(self):
        self.assertEqual(self.store.ok(self, "remove-log", "BETA"), "removed log Beta with 2 entries and 2 sources\n")
        self.assertEqual(self.counts(), {"Application": 0, "System": 0, "Alpha": 4})
        self.assertEqual({s for s in self.sources() if s[1] == "Beta"}, set())
        rc, out, err = self.store.run("--log", "Beta")
        assert_one_line_error(self, rc, out, err, 1, "no such log: Beta")
        self.store.write("B1", "Beta", "new")
        self.assertEqual([(e["message"], e["record_number"]) for e in self.store.entries(self, "--log", "Beta")],
                         [("new", 1)])

    def test_refusals_and_missing_names_change_nothing(self):
        before = self.store.entries(self)
        sources = self.sources()
        cases = [
            (["clear", "Gamma"], "no such log: Gamma"),
            (["remove-log", "Gamma"], "no such log: Gamma"),
            (["remove-source", "Gamma"], "no such source: Gamma"),
            (["remove-log", "Application"], "the standard log Application cannot be removed"),
            (["remove-log", "system"], "the standard log System cannot be removed"),
            (["remove-source", "alpha"], "the source Alpha is the log's own source; it goes only with the log "
                                         "(remove-log Alpha)"),
            (["remove-source", "Application"], "the source Application is the standard log's own source and cannot "
                                               "be removed"),
            (["remove-source", "SYSTEM"], "the source System is the standard log's own source and cannot be removed"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = self.store.run(*args)
                assert_one_line_error(self, rc, out, err, 1, message)
        # An empty name (a script's unset variable) is refused, never taken for Application.
        for args in (["clear", ""], ["remove-log", ""], ["remove-source", ""]):
            with self.subTest(args=args):
                rc, out, err = self.store.run(*args)
                assert_one_line_error(self, rc, out, err, 2, "empty")
        self.assertEqual(self.store.entries(self), before)
        self.assertEqual(self.sources(), sources)


class LimitTest(unittest.TestCase):
    def setUp(self):
        self.store = Store(self.addCleanup)
        self.store.write("Capped", "Capped", *["m%d " % i + "x" * 500 for i in range(1, 201)])

    def logs(self):
        return {l["log"]: l for l in json.loads(self.store.ok(self, "logs", "-o", "json"))}

    def write_codes(self, *messages):
        out = subprocess.run([WRITER, hexunits("Capped"), hexunits("Capped")] + [hexunits(m) for m in messages],
                             env=self.store.env, capture_output=True, text=True, timeout=WAIT_SECONDS)
        return out.stdout.split()

    def test_shows_sets_and_trims_at_once(self):
        self.assertEqual(self.store.ok(self, "limit", "capped"),
                         "log Capped: maximum size 20 MiB, overwrite as needed; its entries take %s\n"
                         % ("%.1f KiB" % (self.logs()["Capped"]["used_bytes"] / 1024)))
        out = self.store.ok(self, "limit", "Capped", "--max-size", "64K")
        self.assertRegex(out, r"^log Capped: maximum size 64 KiB, overwrite as needed; its entries take [\d.]+ KiB"
                              r" \(\d+ oldest entries removed\)\n$")
        # A retention period keeps the young entries: nothing more goes.
        self.assertNotIn("removed", self.store.ok(self, "limit", "Capped", "--retention", "7d"))
        capped = self.logs()["Capped"]
        self.assertEqual((capped["max_size_bytes"], capped["retention_seconds"]), (65536, 7 * 86400))
        self.assertLessEqual(capped["used_bytes"], 65536)
        kept = self.store.entries(self, "--log", "Capped")
        self.assertEqual(len(kept), capped["entries"])
        self.assertEqual([e["record_number"] for e in kept], list(range(201 - len(kept), 201)))
        self.assertTrue(kept[-1]["message"].startswith("m200 "))
        table = [l.split() for l in self.store.ok(self, "logs").splitlines()]
        self.assertEqual(table[3][:5], ["Capped", str(len(kept)), table[3][2], "64K", "7d"])
        self.assertIn("64 KiB, overwrite after 7d", self.store.ok(self, "info"))
        self.assertEqual(json.loads(self.store.ok(self, "limit", "Capped", "-o", "json")),
                         {"log": "Capped", "max_size_bytes": 65536, "retention_seconds": 604800,
                          "used_bytes": capped["used_bytes"], "removed": 0})

    def test_a_full_log_that_never_overwrites_refuses_entries_with_1502(self):
        self.store.ok(self, "limit", "Capped", "--max-size", "64K", "--retention", "never")
        out = self.store.ok(self, "limit", "Capped", "--retention", "never")
        self.assertIn("maximum size 64 KiB, never overwrite", out)
        self.assertIn("1502", out)  # retention kept the entries: the log is over its size
        before = self.store.entries(self, "--log", "Capped")
        self.assertEqual(self.write_codes("refused"), ["1502"])
        rc, out, err = self.store.run("write", "-s", "Capped", "refused too")
        assert_one_line_error(self, rc, out, err, 1, "error 1502 (ERROR_LOG_FILE_FULL)", "retention")
        self.assertEqual(self.store.entries(self, "--log", "Capped"), before)
        # Overwriting allowed again, the write goes through and the log shrinks to its size.
        self.store.ok(self, "limit", "Capped", "--retention", "overwrite")
        self.assertEqual(self.write_codes("accepted"), ["0"])
        self.assertLessEqual(self.logs()["Capped"]["used_bytes"], 65536)
        self.assertEqual(self.store.entries(self, "--log", "Capped")[-1]["record_number"], 201)

    def test_impossible_values_are_refused_clearly_and_change_nothing(self):
        before = self.logs()
        for args, code, needle in [
            (["Capped", "--max-size", "32K"], 2, "at least 64 KiB"),
            (["Capped", "--max-size", "0"], 2, "at least 64 KiB"),
            (["Capped", "--max-size", "5G"], 2, "at most 4294967295 bytes"),
            (["Capped", "--max-size", "lots"], 2, "not a size"),
            (["Capped", "--max-size", "1.5"], 2, "whole number of bytes"),
            (["Capped", "--retention", "forever"], 2, "not a retention"),
            (["Capped", "--retention", "0s"], 2, "between 1 second"),
            (["Capped", "--retention", "200000w"], 2, "between 1 second"),
            (["", "--max-size", "1M"], 2, "empty"),
            (["NoSuchLog", "--max-size", "1M"], 1, "no such log"),
        ]:
            with self.subTest(args=args):
                rc, out, err = self.store.run("limit", *args)
                assert_one_line_error(self, rc, out, err, code, needle)
        self.assertEqual(self.logs(), before)


class WriteTest(unittest.TestCase):
    """write and register-source go through the library's rules and codes."""

    def setUp(self):
        self.store = Store(self.addCleanup)

    def write(self, *args, stdin=b""):
        out = subprocess.run([TOOL, "write"] + list(args), env=self.store.env, input=stdin, capture_output=True,
                             timeout=WAIT_SECONDS)
        return out.returncode, out.stdout.decode(), out.stderr.decode()

    def messages(self, *args):
        if not os.path.exists(self.store.db):
            return []
        return [(e["source"], e["log"], e["message"]) for e in self.store.entries(self, *args)]

    def test_writes_from_arguments_and_standard_input(self):
        cases = [
            (["-s", "Shell", "one", "two  words"], b"", [("Shell", "Application", "one two  words")]),
            (["-s", "Shell2", "--log", "ShellLog", "<xml a='1'/> \u00e9 \u65e5 \U0001F600"], b"",
             [("Shell2", "ShellLog", "<xml a='1'/> \u00e9 \u65e5 \U0001F600")]),
            (["--source", "Piped", "-l", "PipeLog"], b"first\nsecond\n", [("Piped", "PipeLog", "first\nsecond")]),
            (["-s", "Piped"], b"crlf\r\n", [("Piped", "PipeLog", "crlf")]),
            (["-s", "Piped"], b"no newline", [("Piped", "PipeLog", "no newline")]),
            (["-s", "Piped"], b"", [("Piped", "PipeLog", "")]),
            (["-s", "Lines", "-l", "LineLog", "--lines"], b"a\r\n\nb\nc", [("Lines", "LineLog", "a"),
                                                                        ("Lines", "LineLog", ""),
                                                                        ("Lines", "LineLog", "b"),
                                                                        ("Lines", "LineLog", "c")]),
            (["-s", "Bad", "invalid \udcff"], b"", [("Bad", "Application", "invalid \ufffd")]),
        ]
        for args, stdin, expected in cases:
            with self.subTest(args=args, stdin=stdin):
                before = len(self.messages())
                encoded = [a.encode("utf-8", "surrogateescape") for a in args]
                out = subprocess.run([TOOL.encode(), b"write"] + encoded, env=self.store.env, input=stdin,
                                     capture_output=True, timeout=WAIT_SECONDS)
                self.assertEqual((out.returncode, out.stdout, out.stderr), (0, b"", b""))
                self.assertEqual(self.messages()[before:], expected)

    def test_refusals_give_the_code_and_its_name_and_store_nothing(self):
        self.store.write("Taken", "TakenLog", "x")
        cases = [
            (["-s", "", "m"], b"", "error 87 (ERROR_INVALID_PARAMETER)"),
            (["-s", "S", "x" * 31840], b"", "error 87 (ERROR_INVALID_PARAMETER)"),
            (["-s", "S"], b"y" * 100000, "error 87 (ERROR_INVALID_PARAMETER)"),
            (["-s", "S", "--lines"], b"ok\n" + b"y" * 100000 + b"\nnot reached\n",
             "from line 2: error 87 (ERROR_INVALID_PARAMETER)"),
            (["-s", "S"], b"before\0after", "NUL character"),
            (["-s", "S", "--lines"], b"ok\nbefore\0after\nnot reached\n", "from line 2: the message holds a NUL"),
            (["-s", "Back\\slash", "m"], b"", "error 123 (ERROR_INVALID_NAME)"),
            (["-s", "S2", "-l", "Bad*Log", "m"], b"", "error 123 (ERROR_INVALID_NAME)"),
            (["-s", "TakenLog", "-l", "Other", "m"], b"", "error 183 (ERROR_ALREADY_EXISTS)"),
        ]
        for args, stdin, needle in cases:
            with self.subTest(args=args[:3]):
                before = self.store.entries(self)
                rc, out, err = self.write(*args, stdin=stdin)
                assert_one_line_error(self, rc, out, err, 1, "cannot write the entry", needle)
                self.assertEqual([e["message"] for e in self.store.entries(self)][len(before):],
                                 ["ok"] if "--lines" in args else [])

    def test_register_source_registers_without_writing(self):
        # A missing store is created, as an installer's first step needs.
        os.rmdir(self.store.dir)
        cases = [
            (["register-source", "Installer", "--log", "Setup"], 0, "registered source Installer with log Setup\n"),
            (["register-source", "installer", "-l", "setup"], 0,
             "the source Installer is already registered with log Setup\n"),
            (["register-source", "Other"], 0, "registered source Other with log Application\n"),
            (["register-source", "Installer", "--log", "Elsewhere"], 1, "error 183 (ERROR_ALREADY_EXISTS)"),
            (["register-source", "Setup2", "--log", "ApplicatX"], 1, "error 123 (ERROR_INVALID_NAME)"),
            (["register-source", "Q", "--log", "Bad?"], 1, "error 123 (ERROR_INVALID_NAME)"),
            (["register-source", "", "--log", "Setup"], 1, "error 87 (ERROR_INVALID_PARAMETER)"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                rc, out, err = self.store.run(*args)
                if code == 0:
                    self.assertEqual((rc, out, err), (0, text, ""))
                else:
                    assert_one_line_error(self, rc, out, err, code, "cannot register the source", text)
        sources = {(s["source"], s["log"]) for s in json.loads(self.store.ok(self, "sources", "-o", "json"))}
        self.assertLessEqual({("Installer", "Setup"), ("Setup", "Setup"), ("Other", "Application")}, sources)
        self.assertEqual(self.store.entries(self), [])
        # What the library writes under it goes to its log.
        self.store.write("Installer", "", "installed")
        self.assertEqual(self.messages(), [("Installer", "Setup", "installed")])


class ExportTest(unittest.TestCase):
    def setUp(self):
        self.store = Store(self.addCleanup)
        self.store.write("A", "Alpha", "one", "\u65e5\u672c \U0001F600", "bad \udc80 unit", "x" * 31839)
        self.store.write("B", "Beta", "two")
        self.store.write("App", "", "three")
        self.out = tempfile.mkdtemp(prefix="scribon-eventlog-export-")
        self.addCleanup(shutil.rmtree, self.out, ignore_errors=True)

    def read(self, path, *args):
        return [json.loads(l) for l in self.store.ok(self, "--file", path, "-o", "jsonl", *args).splitlines()]

    def test_export_keeps_every_field_and_reads_like_a_store(self):
        everything = os.path.join(self.out, "all.db")
        self.assertEqual(self.store.ok(self, "export", everything), "exported the store to %s\n" % everything)
        self.assertEqual(self.read(everything), self.store.entries(self))
        for args in (["logs", "-o", "json"], ["sources", "-o", "json"]):
            self.assertEqual(self.store.ok(self, "--file", everything, *args), self.store.ok(self, *args))
        self.assertEqual(self.store.ok(self, "--file", everything, "verify"), everything + ": no problems found\n")
        self.assertEqual(json.loads(self.store.ok(self, "--file", everything, "info", "-o", "json"))["path"], everything)
        # A file on its own: reading it makes no -wal or -shm beside it.
        self.assertEqual(os.listdir(self.out), ["all.db"])

        alpha = os.path.join(self.out, "alpha.db")
        self.store.ok(self, "export", "--log", "ALPHA", alpha)
        self.assertEqual(self.read(alpha), self.store.entries(self, "--log", "Alpha"))
        self.assertEqual([(l["log"], l["entries"]) for l in json.loads(self.store.ok(self, "--file", alpha, "logs", "-o", "json"))],
                         [("Application", 0), ("System", 0), ("Alpha", 4)])
        both = os.path.join(self.out, "both.db")
        self.store.ok(self, "export", "-l", "Beta", "-l", "Application", both)
        self.assertEqual([e["message"] for e in self.read(both)], ["two", "three"])

    def test_refusals_leave_files_as_they_are(self):
        existing = os.path.join(self.out, "existing.db")
        with open(existing, "w") as f:
            f.write("keep me")
        cases = [
            (["export", existing], 1, "the file exists: " + existing),
            (["export", "-l", "", os.path.join(self.out, "e.db")], 2, "the log name is empty"),
            (["export", "--log", "Gamma", os.path.join(self.out, "g.db")], 1, "no such log: Gamma"),
            (["export", os.path.join(self.out, "no-such-dir", "x.db")], 1, "cannot create"),
            (["clear", "Alpha", "--backup", existing], 1, "the file exists: " + existing),
            (["--file", existing, "clear", "Alpha"], 2, "--file reads a store file"),
            (["--file", existing, "write", "-s", "S", "m"], 2, "--file reads a store file"),
            (["--file", existing, "query"], 1, "not an event-log store"),
        ]
        before = self.store.entries(self)
        for args, code, needle in cases:
            with self.subTest(args=args):
                rc, out, err = self.store.run(*args)
                assert_one_line_error(self, rc, out, err, code, needle)
        with open(existing) as f:
            self.assertEqual(f.read(), "keep me")
        self.assertEqual(sorted(os.listdir(self.out)), ["existing.db"])
        self.assertEqual(self.store.entries(self), before)

    def test_clear_with_backup(self):
        backup = os.path.join(self.out, "alpha-backup.db")
        alpha = self.store.entries(self, "--log", "Alpha")
        self.assertEqual(self.store.ok(self, "clear", "alpha", "--backup", backup),
                         "cleared 4 entries from log Alpha (backed up to %s)\n" % backup)
        self.assertEqual(self.read(backup), alpha)
        self.assertEqual(self.store.entries(self, "--log", "Alpha"), [])
        self.store.write("A", "Alpha", "after")
        self.assertEqual([e["record_number"] for e in self.store.entries(self, "--log", "Alpha")], [5])


class CursorTest(unittest.TestCase):
    def setUp(self):
        self.store = Store(self.addCleanup)
        self.store.write("C", "CurLog", "one", "two", "three")
        self.all = self.store.entries(self)

    def store_id(self):
        db = sqlite3.connect("file:%s?mode=ro" % self.store.db, uri=True)
        try:
            return db.execute("SELECT store_id FROM store").fetchone()[0]
        finally:
            db.close()

    def test_show_cursor_and_short_full(self):
        out = self.store.ok(self, "-o", "short-full", "--show-cursor", "-n", "2").splitlines()
        self.assertEqual(len(out), 3)
        self.assertRegex(out[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d \S+ CurLog/C\[\d+\] "
                                 r"record=2 id=%d: two$" % self.all[1]["id"])
        self.assertEqual(out[2], "-- cursor: %d" % self.all[2]["id"])
        # Resuming from the cursor shows what came after it, and keeps it when nothing did.
        self.store.write("C", "CurLog", "four")
        out = self.store.ok(self, "-o", "cat", "--show-cursor", "--after-id", str(self.all[2]["id"]))
        four = self.store.entries(self)[-1]["id"]
        self.assertEqual(out, "four\n-- cursor: %d\n" % four)
        self.assertEqual(self.store.ok(self, "--show-cursor", "--after-id", str(four)), "-- cursor: %d\n" % four)

    def test_cursor_file_resumes_exactly(self):
        cursor = os.path.join(self.store.dir, "..", os.path.basename(self.store.dir) + ".cursor")
        self.addCleanup(lambda: os.path.exists(cursor) and os.remove(cursor))
        run = lambda *args: self.store.ok(self, "-o", "cat", "--cursor-file", cursor, *args)
        self.assertEqual(run(), "one\ntwo\nthree\n")
        store_id = self.store_id()
        with open(cursor) as f:
            self.assertEqual(f.read(), "%d %s\n" % (self.all[2]["id"], store_id))
        self.assertEqual(run(), "")
        self.store.write("C", "CurLog", "four", "five")
        self.store.write("D", "Other", "elsewhere")
        self.assertEqual(run("-l", "CurLog"), "four\nfive\n")
        self.assertEqual(run(), "elsewhere\n")
        # A store made anew at the path starts again from its beginning.
        for name in os.listdir(self.store.dir):
            os.unlink(os.path.join(self.store.dir, name))
        self.store.write("C", "CurLog", "new store")
        self.assertEqual(run(), "new store\n")
        with open(cursor) as f:
            self.assertEqual(f.read().split()[1], self.store_id())
        self.assertNotEqual(self.store_id(), store_id)
        # A file that holds no cursor is an error and stays as it is.
        with open(cursor, "w") as f:
            f.write("garbage\n")
        rc, out, err = self.store.run("--cursor-file", cursor)
        assert_one_line_error(self, rc, out, err, 1, "does not hold a cursor")
        with open(cursor) as f:
            self.assertEqual(f.read(), "garbage\n")

    def test_follow_keeps_the_cursor_file_current(self):
        cursor = os.path.join(self.store.dir, "..", os.path.basename(self.store.dir) + ".follow-cursor")
        self.addCleanup(lambda: os.path.exists(cursor) and os.remove(cursor))
        p = subprocess.Popen([TOOL, "-f", "-o", "jsonl", "--cursor-file", cursor], env=self.store.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        self.assertEqual(len(read_lines(self, p.stdout, 3)), 3)
        self.store.write("C", "CurLog", *["followed %d" % i for i in range(5)])
        self.assertEqual(len(read_lines(self, p.stdout, 5)), 5)
        # The store made anew: its ids count from 1 again, and so does the cursor.
        for name in os.listdir(self.store.dir):
            os.unlink(os.path.join(self.store.dir, name))
        self.store.write("C", "CurLog", "in the new store")
        last = json.loads(read_lines(self, p.stdout, 1)[0])
        self.assertEqual(last["message"], "in the new store")
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=WAIT_SECONDS), 0)
        with open(cursor) as f:
            self.assertEqual(f.read(), "%d %s\n" % (last["id"], self.store_id()))


class ManualTest(unittest.TestCase):
    """The manual, the completions and the docs cover what the tool does."""
    HERE = os.path.dirname(os.path.abspath(__file__))
    MANUAL = os.path.join(HERE, "..", "scribon-eventlog.1")
    BASH = os.path.join(HERE, "..", "completions", "scribon-eventlog.bash")
    ZSH = os.path.join(HERE, "..", "completions", "_scribon-eventlog")
    DOCS = os.path.join(HERE, "..", "..", "docs", "scribon-eventlog.md")

    @classmethod
    def setUpClass(cls):
        cls.store = Store(cls.addClassCleanup)
        cls.store.write("Src", "CompLog", "x")
        top = subprocess.run([TOOL, "--help"], capture_output=True, text=True, check=True).stdout
        section = top[top.index("Subcommands:"):top.index("Common query options")]
        cls.commands = re.findall(r"^  ([a-z-]+) ", section, re.M)
        query = subprocess.run([TOOL, "query", "--help"], capture_output=True, text=True, check=True).stdout
        cls.query_options = sorted(set(re.findall(r"(--[a-z-]+)", query)) - {"--help"})

    def read(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def test_every_command_and_query_option_is_documented(self):
        self.assertIn("verify", self.commands)
        manual = self.read(self.MANUAL).replace("\\-", "-")
        texts = {"manual": manual, "bash": self.read(self.BASH), "zsh": self.read(self.ZSH), "docs": self.read(self.DOCS)}
        for name, text in texts.items():
            for command in self.commands:
                with self.subTest(text=name, command=command):
                    self.assertTrue(re.search(r"(^|[\s`'(])%s\b" % re.escape(command), text), "not in " + name)
            for option in self.query_options:
                with self.subTest(text=name, option=option):
                    self.assertTrue(option in text, "not in " + name)

    def test_manual_renders_without_warnings(self):
        if shutil.which("groff") is None:
            self.skipTest("needs groff")
        out = subprocess.run(["groff", "-man", "-ww", "-z", self.MANUAL], capture_output=True, text=True,
                             env=dict(os.environ, LC_ALL="C.UTF-8"), timeout=WAIT_SECONDS)
        self.assertEqual((out.returncode, out.stderr), (0, ""))

    def test_zsh_completion_parses(self):
        if shutil.which("zsh") is None:
            self.skipTest("needs zsh")
        out = subprocess.run(["zsh", "-n", self.ZSH], capture_output=True, text=True, timeout=WAIT_SECONDS)
        self.assertEqual((out.returncode, out.stderr), (0, ""))

    def test_bash_completes_commands_options_and_names(self):
        if shutil.which("bash") is None:
            self.skipTest("needs bash")
        bindir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, bindir)
        os.symlink(TOOL, os.path.join(bindir, "scribon-eventlog"))

        def complete(*words):
            script = ("source %s; COMP_WORDS=(%s); COMP_CWORD=%d; _scribon_eventlog; printf '%%s\\n' \"${COMPREPLY[@]}\""
                      % (self.BASH, " ".join("'%s'" % w for w in words), len(words) - 1))
            env = dict(self.store.env, PATH=bindir + os.pathsep + os.environ["PATH"])
            out = subprocess.run(["bash", "-c", script], capture_output=True, text=True, env=env, timeout=WAIT_SECONDS)
            self.assertEqual(out.stderr, "")
            return set(out.stdout.split())
        cases = [
            (["scribon-eventlog", "lo"], {"logs"}),
            (["scribon-eventlog", "re"], {"register-source", "remove-source", "remove-log"}),
            (["scribon-eventlog", "-o", "json"], {"json", "json-pretty", "jsonl"}),
            (["scribon-eventlog", "--log", "Comp"], {"CompLog"}),
            (["scribon-eventlog", "query", "-s", "S"], {"Src", "System"}),
            (["scribon-eventlog", "clear", "--back"], {"--backup"}),
            (["scribon-eventlog", "--store", self.store.dir, "remove-log", "C"], {"CompLog"}),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(complete(*words), expected)


class DamagedStoreTest(unittest.TestCase):
    READERS = [["info"], ["logs"], ["sources"], ["query"], ["query", "-o", "json"], ["query", "-n", "1"],
               ["query", "--follow"]]
    MANAGERS = [["clear", "Application"], ["remove-source", "X"], ["remove-log", "Alpha"]]

    def check_untouched(self, store, commands, *needles, found_midway=False):
        with open(store.db, "rb") as f:
            before = f.read()
        for args in commands:
            with self.subTest(args=args):
                rc, out, err = store.run(*args)
                # Damage met in the middle of a query ends it after what was read before.
                assert_one_line_error(self, rc, "" if found_midway else out, err, 1, store.db, *needles)
        with open(store.db, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_empty_file(self):
        store = Store(self.addCleanup)
        open(store.db, "wb").close()
        self.check_untouched(store, self.READERS + self.MANAGERS, "empty")

    def test_not_a_database(self):
        store = Store(self.addCleanup)
        with open(store.db, "wb") as f:
            f.write(b"this is no database\n" * 300)
        self.check_untouched(store, self.READERS + self.MANAGERS, "damaged or is not an event-log store")

    def test_foreign_sqlite_database(self):
        store = Store(self.addCleanup)
        subprocess.run(["sqlite3", store.db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);"], check=True)
        self.check_untouched(store, self.READERS + self.MANAGERS, "not an event-log store")

    def test_overwritten_header(self):
        store = Store(self.addCleanup)
        store.write("S", "Alpha", "x")
        with open(store.db, "r+b") as f:
            f.write(b"\xff" * 100)
        self.check_untouched(store, self.READERS + self.MANAGERS)

    def test_damaged_page_inside(self):
        store = Store(self.addCleanup)
        store.write("S", "Alpha", *[("entry %d " % i) * 60 for i in range(300)])
        size = os.path.getsize(store.db)
        self.assertGreater(size, 40 * 4096)
        with open(store.db, "r+b") as f:
            for page in range(2, size // 4096, 3):
                f.seek(page * 4096)
                f.write(b"\xa5" * 4096)
        self.check_untouched(store, [["query"], ["query", "-o", "jsonl"], ["query", "-n", "3"], ["sources"], ["logs"],
                                     ["verify"]], "damaged", found_midway=True)

    def test_verify_json_reports_a_store_too_damaged_to_check(self):
        def damage_table(table):
            def damage(store):
                db = sqlite3.connect(store.db)
                root = db.execute("SELECT rootpage FROM sqlite_master WHERE name = ?", (table,)).fetchone()[0]
                db.close()
                with open(store.db, "r+b") as f:
                    f.seek((root - 1) * 4096)
                    f.write(b"\xa5" * 4096)
            return damage

        def not_a_database(store):
            with open(store.db, "wb") as f:
                f.write(b"this is no database\n" * 300)
        for name, damage in (("logs", damage_table("logs")), ("entries", damage_table("entries")),
                             ("not a database", not_a_database)):
            with self.subTest(damage=name):
                store = Store(self.addCleanup)
                store.write("S", "Alpha", "x")
                damage(store)
                rc, out, err = store.run("verify", "-o", "json")
                report = json.loads(out)
                self.assertEqual((rc, report["path"], report["ok"]), (1, store.db, False), err)
                self.assertTrue(report["problems"], report)
                assert_one_line_error(self, rc, "", err, 1, "damaged", store.db)

    def test_verify_reports_what_is_wrong(self):
        def key(name):
            return "x'%s'" % name.upper().encode("utf-16-le").hex()
        cases = [
            (None, None),
            ("UPDATE entries SET record_number = 9 WHERE record_number = 1 AND log_id = (SELECT id FROM logs WHERE"
             " name_key = %s)" % key("Alpha"), "1 entries whose record number does not grow with the order of writing"),
            ("UPDATE entries SET log_id = 999 WHERE record_number = 2", "1 entries whose log does not exist"),
            ("DELETE FROM sources WHERE name_key = %s" % key("Alpha"), "1 logs without their own source"),
            ("DELETE FROM logs WHERE name_key = %s" % key("System"), "the standard log System is missing"),
            ("UPDATE entries SET message = x'41' WHERE record_number = 3", "1 entries whose message or source is not"),
            ("UPDATE sources SET name_key = x'4100' WHERE name_key = %s" % key("S"), "the key of the name S in sources"),
        ]
        for sql, problem in cases:
            with self.subTest(sql=sql):
                store = Store(self.addCleanup)
                store.write("S", "Alpha", "one", "two", "three")
                if sql is None:
                    self.assertEqual(store.ok(self, "verify"), store.db + ": no problems found\n")
                    self.assertEqual(json.loads(store.ok(self, "verify", "-o", "json")),
                                     {"path": store.db, "ok": True, "problems": []})
                    continue
                db = sqlite3.connect(store.db)
                db.execute(sql)
                db.commit()
                db.close()
                rc, out, err = store.run("verify")
                self.assertEqual(rc, 1, err)
                self.assertIn(store.db + ": " + problem, out)
                rc, out, err = store.run("verify", "-o", "json")
                report = json.loads(out)
                self.assertEqual((rc, report["ok"]), (1, False))
                self.assertTrue(any(p.startswith(problem) for p in report["problems"]), report)
                self.assertRegex(err, r"^scribon-eventlog: the store is damaged: .* \(\d+ problems?\)\n$")


class ReadOnlyUserTest(unittest.TestCase):
    """A user who may read the store's files but write nothing of it."""

    def setUp(self):
        if os.getuid() != 0:
            self.skipTest("needs root to run the tool as nobody")
        if shutil.which("setpriv") is None:
            self.skipTest("needs setpriv (util-linux)")
        self.store = Store(self.addCleanup)
        self.store.write("Owner", "Private", "written by the owner")
        # What an owner does to share the store (its files are made 0600);
        # the lock file stays private.
        os.chmod(self.store.dir, 0o755)
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(self.store.db + suffix):
                os.chmod(self.store.db + suffix, 0o644)
        rc, out, err = self.store.run("--version", user="nobody")
        if rc != 0:
            self.skipTest("nobody cannot run %s: %s" % (TOOL, err.strip()))
        if subprocess.run(NOBODY + ["test", "-r", self.store.db]).returncode != 0:
            self.skipTest("nobody cannot reach the temporary directory %s" % self.store.dir)

    def test_reads_while_a_writer_has_the_store_open(self):
        writer = self.store.serve(self, "Owner", "Private")
        Store.served(writer, self, "while serving")
        messages = [json.loads(l)["message"] for l in
                    self.store.ok(self, "query", "-o", "jsonl", user="nobody").splitlines()]
        self.assertEqual(messages, ["written by the owner", "while serving"])
        for args in (["info"], ["logs"], ["sources", "Private"], ["query", "--log", "private", "-n", "1"]):
            self.store.ok(self, *args, user="nobody")
        before = self.store.entries(self)
        for args in (["clear", "Private"], ["remove-source", "Owner"], ["remove-log", "Private"]):
            with self.subTest(args=args):
                rc, out, err = self.store.run(*args, user="nobody")
                assert_one_line_error(self, rc, out, err, 1, self.store.dir)
        self.assertEqual(self.store.entries(self), before)

        # Following as nobody sees what the owner's process writes next.
        p = subprocess.Popen(NOBODY + [TOOL, "-f", "-n", "1", "-o", "jsonl"], env=self.store.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def stop():
            if p.poll() is None:
                p.kill()
            p.communicate()
        self.addCleanup(stop)
        self.assertEqual(json.loads(read_lines(self, p.stdout, 1)[0])["message"], "while serving")
        Store.served(writer, self, "seen by the follower")
        self.assertEqual(json.loads(read_lines(self, p.stdout, 1)[0])["message"], "seen by the follower")
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=WAIT_SECONDS), 0)
        self.assertEqual(p.stderr.read(), b"")

    def test_reads_after_every_writer_has_gone(self):
        # Writers keep the -wal and -shm files, so reading needs no new file.
        before = self.store.files()
        messages = [json.loads(l)["message"] for l in
                    self.store.ok(self, "query", "-o", "jsonl", user="nobody").splitlines()]
        self.assertEqual(messages, ["written by the owner"])
        self.assertEqual(self.store.files(), before)

    def test_without_a_writer_or_its_files_says_why_and_changes_nothing(self):
        # With the -wal and -shm files gone and no writer, SQLite would have
        # to create them, which this user may not do in the directory.
        for suffix in ("-wal", "-shm"):
            if os.path.exists(self.store.db + suffix):
                os.remove(self.store.db + suffix)
        before = self.store.files()
        for args in (["query"], ["info"], ["clear", "Private"]):
            with self.subTest(args=args):
                rc, out, err = self.store.run(*args, user="nobody")
                assert_one_line_error(self, rc, out, err, 1, self.store.db, "no writer has the store open")
        self.assertEqual(self.store.files(), before)

    def test_unreadable_store_is_access_denied(self):
        os.chmod(self.store.db, 0o600)
        rc, out, err = self.store.run("query", user="nobody")
        assert_one_line_error(self, rc, out, err, 1, self.store.db, "Permission denied")
        os.chmod(self.store.dir, 0o700)
        rc, out, err = self.store.run("query", user="nobody")
        assert_one_line_error(self, rc, out, err, 1, self.store.db, "Permission denied")


class ConcurrencyTest(unittest.TestCase):
    def test_reads_succeed_while_processes_write(self):
        store = Store(self.addCleanup)
        store.write("Start", "Busy", "start")
        writers = [store.start_writer("P%d" % w, "Busy", *["p%d-%d" % (w, i) for i in range(150)])
                   for w in range(4)]
        reads = 0
        while any(w.poll() is None for w in writers) or reads < 3:
            for args in (["query", "-o", "jsonl", "--log", "Busy"], ["info", "-o", "json"], ["-n", "5"]):
                store.ok(self, *args)
            reads += 1
        for w in writers:
            w.communicate(timeout=WAIT_SECONDS)
            self.assertEqual(w.returncode, 0)
        entries = store.entries(self, "--log", "Busy")
        self.assertEqual(len(entries), 601)
        self.assertEqual([e["record_number"] for e in entries], list(range(1, 602)))
        for w in range(4):
            self.assertEqual([e["message"] for e in entries if e["source"] == "P%d" % w],
                             ["p%d-%d" % (w, i) for i in range(150)])
        self.assertEqual(json.loads(store.ok(self, "info", "-o", "json"))["entries"], 601)

    def test_a_reader_stalled_on_its_output_holds_no_writer_up(self):
        store = Store(self.addCleanup)
        store.write("Bulk", "Bulk", *["bulk %d " % i + "x" * 200 for i in range(1000)])
        # Nobody reads the pipe, so the query stops inside its read once the
        # pipe is full, with its snapshot open.
        reader = subprocess.Popen([TOOL, "query", "-o", "jsonl"], env=store.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.addCleanup(lambda: reader.poll() is None and reader.kill())
        ready, _, _ = select.select([reader.stdout.fileno()], [], [], WAIT_SECONDS)
        self.assertTrue(ready)
        store.write("During", "Bulk", *["during %d" % i for i in range(50)])
        out, err = reader.communicate(timeout=WAIT_SECONDS)
        self.assertEqual((reader.returncode, err), (0, b""))
        # The reader saw the store as it was when its query began.
        self.assertEqual(len(out.splitlines()), 1000)
        self.assertEqual(len(store.entries(self, "--log", "Bulk")), 1050)

    def test_a_reader_stalled_on_its_output_holds_no_snapshot(self):
        # A pager nobody scrolls: the query is blocked on its output. It must
        # hold no read transaction then, or the -wal could not be checkpointed
        # and would grow without bound under writers.
        store = Store(self.addCleanup)
        store.write("Bulk", "Bulk", *["bulk %d " % i + "x" * 200 for i in range(1000)])
        reader = subprocess.Popen([TOOL, "query", "-o", "jsonl"], env=store.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.addCleanup(lambda: reader.poll() is None and reader.kill())
        self.assertTrue(select.select([reader.stdout.fileno()], [], [], WAIT_SECONDS)[0])
        store.write("During", "Bulk", *["during %d" % i for i in range(20)])
        # A checkpoint that must not wait: it completes only when no reader
        # holds a snapshot older than the newest commit.
        db = sqlite3.connect(store.db, timeout=0)
        busy, frames, done = db.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchone()
        db.close()
        self.assertEqual((busy, done), (0, frames))
        out, err = reader.communicate(timeout=WAIT_SECONDS)
        self.assertEqual((reader.returncode, err), (0, b""))
        self.assertEqual(len(out.splitlines()), 1000)

    def test_memory_stays_bounded_whatever_is_asked(self):
        with open(TOOL, "rb") as f:
            if re.search(rb"__(asan|tsan)_init", f.read()):
                self.skipTest("sanitizers change how memory is kept")
        store = Store(self.addCleanup)
        writer = store.serve(self, "Big", "BigLog")
        count, units = 600, 31839  # about 38 MB of messages, 19 MB as UTF-8
        Store.served(writer, self, "first")
        store.ok(self, "limit", "BigLog", "--max-size", "64M")  # over the default 20 MiB
        count += 1
        for i in range(count - 1):
            Store.served(writer, self, ("%05d" % i) + "m" * (units - 5))

        # The tool's data may not exceed a limit far below what holding
        # every entry would take (a failed allocation fails the command).
        def limited():
            resource.setrlimit(resource.RLIMIT_DATA, (DATA_LIMIT, DATA_LIMIT))

        for args in (["-n", str(count)], ["-n", "all"], [], ["-r"], ["-r", "-n", str(count)]):
            with self.subTest(args=args):
                p = subprocess.Popen([TOOL, "--no-pager", "-o", "jsonl"] + args, env=store.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limited)
                lines = sum(1 for _ in p.stdout)
                err = p.stderr.read()
                p.wait(timeout=WAIT_SECONDS)
                p.stdout.close()
                p.stderr.close()
                self.assertEqual((p.returncode, err, lines), (0, b"", count))

    def test_the_example_program_entry(self):
        store = Store(self.addCleanup)
        subprocess.run([EXAMPLE], env=store.env, check=True, capture_output=True, timeout=WAIT_SECONDS)
        out = store.ok(self, "query", "-n", "1")
        self.assertRegex(out, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+ Scribon/Scribon Example\[\d+\]: "
                              r"<event><text>Hello from a C caller</text></event>\n$")
        # What users copy decodes UTF-8 fully: four-byte sequences become a
        # surrogate pair, and each malformed sequence one U+FFFD.
        cases = [
            ("emoji \U0001F600 e\u0301 \u4e2d \u00e9".encode(), "emoji \U0001F600 e\u0301 \u4e2d \u00e9"),
            (b"cut \xf0\x9f\x98", "cut \ufffd"),
            (b"bad \xff \xc3", "bad \ufffd \ufffd"),
            (b"overlong \xc0\xaf surrogate \xed\xa0\x80 end", "overlong \ufffd\ufffd surrogate \ufffd\ufffd\ufffd end"),
        ]
        for message, expected in cases:
            with self.subTest(message=message):
                subprocess.run([EXAMPLE.encode(), b"Example", message, b"Scribon"], env=store.env, check=True,
                               capture_output=True, timeout=WAIT_SECONDS)
                self.assertEqual(store.entries(self, "-n", "1")[0]["message"], expected)


def main():
    global TOOL, WRITER, EXAMPLE
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--writer", required=True)
    parser.add_argument("--example", required=True)
    args, rest = parser.parse_known_args()
    TOOL, WRITER, EXAMPLE = (os.path.abspath(p) for p in (args.tool, args.writer, args.example))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
