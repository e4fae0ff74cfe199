#!/usr/bin/env python3
"""Checks Scribon.dll as it is shipped, from the files alone:

- its version resource (read back with windres) carries the project's
  version, product name, description and original file name;
- it is stripped, and its debug link names Scribon.dll.debug beside it with
  the right checksum, which holds the DWARF;
- it is reproducible: the PE timestamp is 0, and no file shipped (the DLL,
  the import libraries) holds the build machine's paths.

    artifacts_test.py OBJDUMP WINDRES VERSION DLL IMPORT_LIBRARY... -- PATH...
"""
import os
import re
import struct
import subprocess
import sys
import zlib


def pe_timestamp(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise SystemExit(f"{path} is not a PE file")
    (stamp,) = struct.unpack_from("<I", data, pe + 8)
    return stamp


def sections(objdump, path):
    dump = subprocess.run([objdump, "-h", path], capture_output=True, text=True, check=True).stdout
    return re.findall(r"^\s*\d+\s+(\S+)", dump, re.M)


def debuglink(objdump, path):
    """The file name and CRC32 the .gnu_debuglink section holds."""
    dump = subprocess.run([objdump, "-s", "-j", ".gnu_debuglink", path], capture_output=True, text=True,
                          check=True).stdout
    raw = b""
    for line in dump.splitlines():
        m = re.match(r"^\s*[0-9a-f]+ ((?:[0-9a-f]{2,8} ?){1,4})", line)
        if m:
            raw += bytes.fromhex(m.group(1).replace(" ", ""))
    name, _, rest = raw.partition(b"\0")
    offset = (len(name) + 4) & ~3  # the CRC follows the name, 4-byte aligned
    (crc,) = struct.unpack_from("<I", raw, offset)
    return name.decode(), crc


def main():
    args = sys.argv[1:]
    split = args.index("--")
    objdump, windres, version, dll, *implibs = args[:split]
    paths = [p for p in args[split + 1:] if p]
    failures = []

    rc = subprocess.run([windres, "-i", dll, "-O", "rc"], capture_output=True, text=True, check=True).stdout
    numbers = ", ".join(version.split(".")) + ", 0"
    for pattern in (rf"FILEVERSION {numbers}\b", rf"PRODUCTVERSION {numbers}\b", r"FILETYPE 0x2\b",
                    rf'VALUE "FileVersion", "{re.escape(version)}"', rf'VALUE "ProductVersion", "{re.escape(version)}"',
                    r'VALUE "ProductName", "Scribon"', r'VALUE "OriginalFilename", "Scribon.dll"',
                    r'VALUE "FileDescription", "[^"]+"'):
        if not re.search(pattern, rc):
            failures.append(f"version resource: no match for {pattern}")
    if "RT_MESSAGETABLE" not in rc:
        failures.append("the message table is missing")

    names = sections(objdump, dll)
    debug = [n for n in names if n.startswith(".debug") or n.startswith(".zdebug")]
    if debug:
        failures.append(f"not stripped: {debug}")
    if ".gnu_debuglink" not in names:
        failures.append("no .gnu_debuglink section")
    else:
        name, crc = debuglink(objdump, dll)
        debug_file = os.path.join(os.path.dirname(dll), name)
        if name != os.path.basename(dll) + ".debug":
            failures.append(f"the debug link names {name}")
        elif not os.path.exists(debug_file):
            failures.append(f"{debug_file} is missing")
        else:
            with open(debug_file, "rb") as f:
                actual = zlib.crc32(f.read())
            if actual != crc:
                failures.append(f"debug link CRC {crc:08x}, the file's is {actual:08x}")
            if ".debug_info" not in sections(objdump, debug_file):
                failures.append(f"{debug_file} holds no .debug_info")

    if pe_timestamp(dll) != 0:
        failures.append(f"PE timestamp {pe_timestamp(dll):#x}, expected 0")
    for shipped in [dll] + implibs:
        with open(shipped, "rb") as f:
            data = f.read()
        for path in paths:
            # dlltool spells a path in symbol names with '_' for every other character.
            for form in {path, re.sub(r"[^A-Za-z0-9]", "_", path.strip("/"))}:
                if form.encode() in data:
                    failures.append(f"{os.path.basename(shipped)} holds the build path {form}")

    for f in failures:
        print(f)
    if not failures:
        print(f"{os.path.basename(dll)} {version}: version resource, stripped ({os.path.getsize(dll)} bytes) "
              f"with its debug link, timestamp 0, no build paths")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
