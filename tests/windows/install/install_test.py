#!/usr/bin/env python3
"""Installs the Windows build as `cmake --install` lays it out, checks the
layout, then links a caller against the installed files the ways Windows
developers do and runs each program under Wine next to the installed DLL:

- mingw-w64: `-lScribon`, and `-static -lScribon` as this project's own
  programs link;
- MSVC style: clang's MSVC target and lld-link against lib/Scribon.lib,
  without any C runtime.

Then makes the .zip with CPack and checks that it holds the same layout,
less the debug information.

    install_test.py BUILD_DIR WORK_DIR ARCH CC CLANG LLD_LINK LLVM_DLLTOOL WINE_RUN [EXPECTED_FILE...]
"""
import os
import shutil
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
LAYOUT = [
    "bin/Scribon.dll",
    "bin/Scribon.dll.debug",
    "include/scribon.h",
    "lib/libScribon.dll.a",
    "lib/libScribon.a",
    "lib/Scribon.lib",
    "lib/Scribon.def",
    "share/doc/Scribon/LICENSE",
    "share/doc/Scribon/windows.md",
]


def run(command, **kwargs):
    print("+", " ".join(command), flush=True)
    return subprocess.run(command, **kwargs)


def main():
    build, work, arch, cc, clang, lld_link, dlltool, wine_run, *extra = sys.argv[1:]
    shutil.rmtree(work, ignore_errors=True)
    prefix = os.path.join(work, "prefix")
    run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
    failures = [f"not installed: {name}" for name in LAYOUT + extra if not os.path.isfile(os.path.join(prefix, name))]

    source = os.path.join(HERE, "link_caller.c")
    include = os.path.join(prefix, "include")
    lib = os.path.join(prefix, "lib")
    bindir = os.path.join(prefix, "bin")
    programs = {
        "mingw": [cc, "-std=c11", f"-I{include}", source, f"-L{lib}", "-lScribon"],
        "mingw-static": [cc, "-std=c11", "-static", f"-I{include}", source, f"-L{lib}", "-lScribon"],
    }
    for name, command in programs.items():
        exe = os.path.join(bindir, f"link-{name}.exe")
        if run(command + ["-o", exe]).returncode != 0:
            failures.append(f"{name}: the link failed")

    # MSVC style: the import libraries lld-link needs, made the way Scribon.lib is.
    triple, machine, dlltool_machine = {
        "x86": ("i686-pc-windows-msvc", "x86", "i386"),
        "x64": ("x86_64-pc-windows-msvc", "x64", "i386:x86-64"),
    }[arch]
    kernel32_def = os.path.join(work, "kernel32.def")
    with open(kernel32_def, "w") as f:
        f.write("LIBRARY KERNEL32.dll\nEXPORTS\n" + ("ExitProcess@4\n" if arch == "x86" else "ExitProcess\n"))
    kernel32_lib = os.path.join(work, "kernel32.lib")
    obj = os.path.join(work, "link_caller.obj")
    exe = os.path.join(bindir, "link-msvc.exe")
    mingw_include = f"/usr/{'i686' if arch == 'x86' else 'x86_64'}-w64-mingw32/include"  # <uchar.h>
    steps = [
        [dlltool, "-m", dlltool_machine, "-k", "-d", kernel32_def, "-l", kernel32_lib],
        [clang, f"--target={triple}", "-O2", "-fno-stack-protector", "-DLINK_CALLER_NO_CRT", f"-I{include}",
         "-isystem", mingw_include, "-c", source, "-o", obj],
        [lld_link, "/nologo", "/entry:Start", "/subsystem:console", "/nodefaultlib", f"/machine:{machine}", obj,
         os.path.join(lib, "Scribon.lib"), kernel32_lib, f"/out:{exe}"],
    ]
    for step in steps:
        if run(step).returncode != 0:
            failures.append("msvc: " + os.path.basename(step[0]) + " failed")
            break
    else:
        programs["msvc"] = steps

    for name in programs:
        exe = os.path.join(bindir, f"link-{name}.exe")
        if not os.path.exists(exe):
            continue
        result = run([wine_run, exe], capture_output=True, text=True)
        if result.returncode != 0:
            failures.append(f"{name}: the program exited with {result.returncode}: {result.stderr.strip()}")
        else:
            print(f"{name}: linked and ran", flush=True)

    packages = os.path.join(work, "packages")
    run(["cpack", "-G", "ZIP", "-B", packages, "--config", os.path.join(build, "CPackConfig.cmake")], check=True,
        stdout=subprocess.DEVNULL)
    zips = [name for name in os.listdir(packages) if name.endswith(".zip")]
    if len(zips) != 1:
        failures.append(f"cpack made {zips}, expected one .zip")
    else:
        with zipfile.ZipFile(os.path.join(packages, zips[0])) as archive:
            top = zips[0][:-len(".zip")] + "/"
            names = {n[len(top):] for n in archive.namelist() if n.startswith(top)}
        expected = {n for n in LAYOUT + extra if not n.endswith(".debug")}
        failures += [f"{zips[0]} lacks {n}" for n in sorted(expected - names)]
        failures += [f"{zips[0]} holds {n}" for n in sorted(names) if n.endswith(".debug")]
        print(f"{zips[0]}: {len(names)} entries", flush=True)

    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
