#!/usr/bin/env python3
"""Reads a DLL's export and import tables with objdump -p: the only export
is LogInformation at ordinal 1, and every import is a system DLL (the C and
C++ runtimes are linked in).

    pe_tables_test.py OBJDUMP DLL
"""
import re
import subprocess
import sys

SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll", "ntdll.dll"}


def main():
    objdump, dll = sys.argv[1], sys.argv[2]
    dump = subprocess.run([objdump, "-p", dll], capture_output=True, text=True, check=True).stdout
    failures = []

    addresses = re.search(r"Export Address Table -- Ordinal Base (\d+)\n((?:\t\[.*\n)*)", dump)
    names = re.search(r"\[Ordinal/Name Pointer\] Table\n((?:\t\[.*\n)*)", dump)
    if not addresses or not names:
        failures.append("no export table")
    else:
        ordinals = re.findall(r"\+base\[\s*(\d+)\]", addresses.group(2))
        exported = re.findall(r"\]\s+(\S+)", names.group(1))
        if ordinals != ["1"]:
            failures.append(f"export ordinals {ordinals}, expected exactly [1]")
        if exported != ["LogInformation"]:
            failures.append(f"exported names {exported}, expected exactly ['LogInformation']")

    imports = re.findall(r"DLL Name: (\S+)", dump)
    if not imports:
        failures.append("no import table")
    foreign = [name for name in imports if name.lower() not in SYSTEM_DLLS]
    if foreign:
        failures.append(f"imports DLLs that are not system DLLs: {foreign}")

    for f in failures:
        print(f)
    if not failures:
        print(f"exports LogInformation @1; imports {imports}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
