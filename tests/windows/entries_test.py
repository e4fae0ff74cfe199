#!/usr/bin/env python3
"""Runs caller.exe under Wine with the eventlog debug channel on and checks
every entry Wine's ReportEventW received against what the caller sent.

Wine's ReportEventW logs its arguments (fixme:advapi) and each insertion
string (trace:eventlog, as debugstr_w: escaped and cut to about 300
characters) on the calling thread; both lines start with the thread id.

    entries_test.py WINE_RUN CALLER_EXE
"""
import os
import re
import subprocess
import sys

ARGS = re.compile(r"^([0-9a-f]+):fixme:advapi:ReportEventW \(([^,]+),0x([0-9a-f]+),0x([0-9a-f]+),0x([0-9a-f]+),"
                  r"[^,]+,0x([0-9a-f]+),")
TEXT = re.compile(r'^([0-9a-f]+):trace:eventlog:ReportEventW L"(.*)"(\.\.\.)?$')


def decode(escaped):
    """Undoes debugstr_w: \\n \\r \\t \\" \\\\ and \\XXXX for other units."""
    units, i = [], 0
    while i < len(escaped):
        c = escaped[i]
        if c != "\\":
            units.append(ord(c))
            i += 1
            continue
        n = escaped[i + 1]
        simple = {"n": 10, "r": 13, "t": 9, '"': 34, "\\": 92}
        if n in simple:
            units.append(simple[n])
            i += 2
        else:
            units.append(int(escaped[i + 1:i + 5], 16))
            i += 5
    return units


def main():
    wine_run, caller = sys.argv[1], sys.argv[2]
    env = dict(os.environ, WINEDEBUG="-all,+eventlog,fixme+advapi")
    run = subprocess.run([wine_run, caller, "entries"], capture_output=True, text=True, env=env,
                         errors="replace", timeout=200)
    if run.returncode != 0:
        print(run.stdout, run.stderr, sep="\n")
        print(f"caller exited with {run.returncode}")
        return 1
    sent = [[int(line[6 + 4 * k:10 + 4 * k], 16) for k in range((len(line) - 6) // 4)]
            for line in run.stdout.splitlines() if line.startswith("ENTRY ")]

    pending, received = {}, []
    for line in run.stderr.splitlines():
        m = ARGS.match(line)
        if m:
            tid, _, etype, category, event_id, count = m.groups()
            pending[tid] = (int(etype, 16), int(category, 16), int(event_id, 16), int(count, 16))
            continue
        m = TEXT.match(line)
        if m and m.group(1) in pending:
            received.append(pending.pop(m.group(1)) + (decode(m.group(2)), m.group(3) is not None))

    # An empty message gives ReportEventW an empty string, which Wine traces too.
    failures = []
    if len(received) != len(sent):
        failures.append(f"{len(sent)} entries sent, {len(received)} received")
    for i, (units, got) in enumerate(zip(sent, received)):
        etype, category, event_id, count, text, cut = got
        if (etype, category, event_id, count) != (4, 0, 0, 1):
            failures.append(f"entry {i}: type {etype} category {category} event {event_id} strings {count}, "
                            "expected an information entry with event ID 0, category 0 and one string")
        if cut:
            if len(text) < 200 or units[:len(text)] != text:
                failures.append(f"entry {i}: shortened trace is not a prefix of the message")
        elif text != units:
            failures.append(f"entry {i}: received {text}, sent {units}")
    for f in failures:
        print(f)
    if failures:
        print(run.stderr[-4000:])
        return 1
    print(f"{len(sent)} entries checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
