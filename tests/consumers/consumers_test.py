"""Scribon used by downstream projects, built the ways their developers do.

    consumers_test.py install BUILD_DIR PREFIX
    consumers_test.py find-package PREFIX WORK [CMAKE_ARGS...]
    consumers_test.py version-probe PREFIX WORK [CMAKE_ARGS...]
    consumers_test.py pkg-config PREFIX WORK CC CXX
    consumers_test.py add-subdirectory SOURCE_DIR TOOL WORK [CMAKE_ARGS...]
    consumers_test.py mingw PREFIX WORK TOOLCHAIN WINE_RUN [CMAKE_ARGS...]
    consumers_test.py debian SOURCE_DIR WORK [CMAKE_ARGS...]

Each command exits 0 when every check passed and prints what failed
otherwise. Entries are written to a scratch store and read back with
scribon-eventlog.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.join(HERE, "project")
EXPECTED_ENTRIES = sorted([
    ("Scribon Consumers", "Consumer C", "<c>caf\u00e9 \U0001F600</c>"),
    ("Scribon Consumers", "Consumer C++", "<cxx>\u00fcber \U0001F600</cxx>"),
])


class Failure(Exception):
    pass


def run(cmd, **kwargs):
    """Runs a command; its output is shown when it fails."""
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=kwargs.pop("timeout", 600), **kwargs)
    if result.returncode != 0:
        raise Failure(f"{' '.join(cmd)} exited with {result.returncode}:\n{result.stdout}")
    return result.stdout


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def version_of_header(header):
    numbers = {}
    with open(header, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "#define" and parts[1].startswith("SCRIBON_VERSION_") \
                    and parts[2].isdigit():
                numbers[parts[1][len("SCRIBON_VERSION_"):]] = parts[2]
    return f"{numbers['MAJOR']}.{numbers['MINOR']}.{numbers['PATCH']}"


def configure_and_build(work, cmake_args):
    build = fresh(os.path.join(work, "build"))
    run(["cmake", "-S", PROJECT, "-B", build, *cmake_args])
    run(["cmake", "--build", build])
    return build


def run_consumers(programs, tool, env_extra=None, expect_version=None):
    """Runs each consumer in a new scratch store; checks what was stored."""
    store = tempfile.mkdtemp(prefix="scribon-consumer-")
    try:
        env = dict(os.environ, SCRIBON_EVENTLOG_DIR=store, **(env_extra or {}))
        for program in programs:
            out = run(program, env=env).strip()
            if expect_version and out.splitlines()[-1] != expect_version:
                raise Failure(f"{program[-1]} printed {out!r}, expected the version {expect_version}")
        if tool:
            entries = json.loads(run([tool, "--store", store, "--log", "Scribon Consumers", "--output", "json"],
                                     env=env))
            got = sorted((e["log"], e["source"], e["message"]) for e in entries)
            if got != EXPECTED_ENTRIES:
                raise Failure(f"stored entries {got}, expected {EXPECTED_ENTRIES}")
    finally:
        shutil.rmtree(store, ignore_errors=True)


def cmd_install(build_dir, prefix):
    fresh(prefix)
    run(["cmake", "--install", build_dir, "--prefix", prefix, "--strip"])


def installed_programs(build):
    return [[os.path.join(build, "consumer_c")], [os.path.join(build, "consumer_cxx")]]


def cmd_find_package(prefix, work, *cmake_args):
    build = configure_and_build(work, [f"-DCMAKE_PREFIX_PATH={prefix}", *cmake_args])
    header = os.path.join(prefix, "include", "scribon.h")
    run_consumers(installed_programs(build), os.path.join(prefix, "bin", "scribon-eventlog"),
                  expect_version=version_of_header(header))


def cmd_version_probe(prefix, work, *cmake_args):
    build = fresh(os.path.join(work, "probe"))
    out = run(["cmake", "-S", PROJECT, "-B", build, "-DVERSION_PROBE=ON", f"-DCMAKE_PREFIX_PATH={prefix}",
               *cmake_args])
    version = version_of_header(os.path.join(prefix, "include", "scribon.h"))
    major = int(version.split(".")[0])
    # The installed version satisfies requests of its major version up to itself.
    cases = {"1": major == 1, "1.0": major == 1, "1.0.0": major == 1, "0.9": False, "1.99": False, "2.0": False}
    problems = []
    for request, compatible in cases.items():
        want = f"probe {request}: found {version}" if compatible else f"probe {request}: not found"
        if want not in out:
            problems.append(f"expected '{want}'")
    if problems:
        raise Failure("; ".join(problems) + "\n" + out)


def pkg_config(args, env):
    return run(["pkg-config", *args], env=env).split()


def cmd_pkg_config(prefix, work, cc, cxx, sysroot=""):
    """Builds the consumers with `pkg-config --cflags --libs scribon` alone."""
    work = fresh(os.path.join(work, "pkg-config"))
    pc_dirs = [os.path.join(root, d) for root, dirs, _ in os.walk(prefix) for d in dirs if d == "pkgconfig"]
    env = dict(os.environ, PKG_CONFIG_PATH=os.pathsep.join(pc_dirs))
    if sysroot:
        env["PKG_CONFIG_SYSROOT_DIR"] = sysroot
    flags = pkg_config(["--cflags", "--libs", "scribon"], env)
    libdir = sysroot + pkg_config(["--variable=libdir", "scribon"], env)[0]
    c = os.path.join(work, "consumer_c")
    cpp = os.path.join(work, "consumer_cxx")
    run([cc, "-std=c11", "-Wall", "-Werror", "-Werror=incompatible-pointer-types",
         os.path.join(PROJECT, "consumer.c"), "-o", c, *flags])
    run([cxx, "-std=c++17", "-Wall", "-Werror", os.path.join(PROJECT, "consumer.cpp"), "-o", cpp, *flags])
    tool = os.path.join(prefix, "usr" if sysroot else "", "bin", "scribon-eventlog")
    run_consumers([[c], [cpp]], tool, env_extra={"LD_LIBRARY_PATH": libdir})


def cmd_add_subdirectory(source_dir, tool, work, *cmake_args):
    build = configure_and_build(work, [f"-DSCRIBON_SOURCE_DIR={source_dir}", *cmake_args])
    run_consumers(installed_programs(build), tool, expect_version=version_of_header(
        os.path.join(source_dir, "include", "scribon.h")))


def cmd_mingw(prefix, work, toolchain, wine_run, *cmake_args):
    # The toolchain confines find_package to the target's root, so the
    # package is named by its folder.
    build = configure_and_build(work, [f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
                                       f"-DScribon_DIR={os.path.join(prefix, 'lib', 'cmake', 'Scribon')}",
                                       *cmake_args])
    version = version_of_header(os.path.join(prefix, "include", "scribon.h"))
    for program in ("consumer_c.exe", "consumer_cxx.exe"):
        exe = os.path.join(build, program)
        if not os.path.exists(os.path.join(build, "Scribon.dll")):
            raise Failure("Scribon.dll was not copied beside the consumer from the imported target")
        out = run([wine_run, exe], timeout=300).strip()
        if not out or out.splitlines()[-1] != version:
            raise Failure(f"{program} printed {out!r}, expected the version {version}")


def main(argv):
    commands = {
        "install": cmd_install, "find-package": cmd_find_package, "version-probe": cmd_version_probe,
        "pkg-config": cmd_pkg_config, "add-subdirectory": cmd_add_subdirectory, "mingw": cmd_mingw,
    }
    if len(argv) < 2 or argv[1] not in commands:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        commands[argv[1]](*argv[2:])
    except Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    print(f"{argv[1]}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
