"""Scribon used by downstream projects, built the ways their developers do.

    consumers_test.py install BUILD_DIR PREFIX
    consumers_test.py find-package PREFIX WORK [CMAKE_ARGS...]
    consumers_test.py version-probe PREFIX WORK [CMAKE_ARGS...]
    consumers_test.py pkg-config PREFIX WORK CC CXX
    consumers_test.py add-subdirectory SOURCE_DIR TOOL WORK [CMAKE_ARGS...]
    consumers_test.py mingw PREFIX WORK TOOLCHAIN WINE_RUN [CMAKE_ARGS...]
    consumers_test.py debian SOURCE_DIR WORK [CMAKE_ARGS...]
    consumers_test.py wide-literal CC INCLUDE_DIR WORK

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
    libdir = pkg_config(["--libs-only-L", "scribon"], env)[0][len("-L"):]
    c = os.path.join(work, "consumer_c")
    cpp = os.path.join(work, "consumer_cxx")
    run([cc, "-std=c11", "-Wall", "-Werror", "-Werror=incompatible-pointer-types",
         os.path.join(PROJECT, "consumer.c"), "-o", c, *flags])
    run([cxx, "-std=c++17", "-Wall", "-Werror", os.path.join(PROJECT, "consumer.cpp"), "-o", cpp, *flags])
    # Under a sysroot (unpacked packages) the tool is in its usr/bin.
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


def control(deb, field):
    return run(["dpkg-deb", "-f", deb, field]).strip()


def control_file(deb, name):
    """A file of the package's control area, or None."""
    result = subprocess.run(["sh", "-c", f'dpkg-deb --ctrl-tarfile "$0" | tar -xOf - ./{name}', deb],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=60)
    return result.stdout if result.returncode == 0 else None


def contents(deb):
    return [line.split()[5].lstrip(".") for line in run(["dpkg-deb", "-c", deb]).splitlines()]


def build_id(elf):
    for line in run(["readelf", "-n", elf]).splitlines():
        if "Build ID:" in line:
            return line.split()[-1]
    raise Failure(f"{elf} has no build ID")


def cmd_debian(source_dir, work, *cmake_args):
    """The Debian packages: built, checked with lintian, their fields and
    files checked, unpacked into a scratch root, consumers built on that."""
    if not shutil.which("lintian"):
        raise Failure("lintian is not installed (scripts/install-deps.sh installs it)")
    build = os.path.join(work, "package-build")
    # The packages are built as the script builds them, with this build's compilers.
    compilers = [a for a in cmake_args if a.startswith(("-DCMAKE_C_COMPILER=", "-DCMAKE_CXX_COMPILER="))]
    out = run([os.path.join(source_dir, "scripts", "package.sh"), build],
              env=dict(os.environ, SCRIBON_PACKAGE_CMAKE_ARGS=" ".join(compilers)), timeout=900)
    if "\nE: " in "\n" + out:
        raise Failure(f"lintian reported errors:\n{out}")
    version = version_of_header(os.path.join(source_dir, "include", "scribon.h"))
    arch = run(["dpkg", "--print-architecture"]).strip()
    debs = {name: os.path.join(build, "packages", f"{name}_{version}_{arch}.{ext}")
            for name, ext in [("libscribon1", "deb"), ("libscribon-dev", "deb"), ("scribon-eventlog", "deb"),
                              ("scribon-eventlogd", "deb"), ("libscribon1-dbgsym", "ddeb"),
                              ("scribon-eventlog-dbgsym", "ddeb"), ("scribon-eventlogd-dbgsym", "ddeb")]}
    for name, deb in debs.items():
        if not os.path.exists(deb):
            raise Failure(f"{name} was not built ({deb})")

    problems = []
    runtime_depends = control(debs["libscribon1"], "Depends")
    for dependency in ("libc6", "libsqlite3-0", "libstdc++6"):
        if dependency not in runtime_depends:
            problems.append(f"libscribon1 does not depend on {dependency}: {runtime_depends!r}")
    if f"libscribon1 (= {version})" not in control(debs["libscribon-dev"], "Depends"):
        problems.append("libscribon-dev does not depend on its libscribon1")
    if "libscribon 1 libscribon1" not in (control_file(debs["libscribon1"], "shlibs") or ""):
        problems.append("libscribon1 has no shlibs entry for libscribon.so.1")
    if "ldconfig" not in (control_file(debs["libscribon1"], "triggers") or "") or \
            "ldconfig" not in (control_file(debs["libscribon1"], "postinst") or ""):
        problems.append("libscribon1 does not run ldconfig on install")
    files = {name: contents(deb) for name, deb in debs.items()}
    expected_files = {
        "libscribon1": ["/usr/lib/{multiarch}/libscribon.so.1", "/usr/share/doc/libscribon1/copyright"],
        "libscribon-dev": ["/usr/include/scribon.h", "/usr/lib/{multiarch}/libscribon.so",
                           "/usr/lib/{multiarch}/pkgconfig/scribon.pc",
                           "/usr/lib/{multiarch}/cmake/Scribon/ScribonConfig.cmake"],
        "scribon-eventlog": ["/usr/bin/scribon-eventlog", "/usr/share/doc/scribon-eventlog/copyright",
                             "/usr/lib/systemd/system/scribon-eventlog-forward@.service",
                             "/usr/share/doc/scribon-eventlog/examples/forward.conf.example",
                             "/usr/share/man/man1/scribon-eventlog.1.gz",
                             "/usr/share/bash-completion/completions/scribon-eventlog",
                             "/usr/share/zsh/vendor-completions/_scribon-eventlog"],
        "scribon-eventlogd": ["/usr/sbin/scribon-eventlogd", "/usr/lib/systemd/system/scribon-eventlogd.service",
                              "/usr/lib/systemd/system/scribon-eventlogd.socket",
                              "/usr/share/doc/scribon-eventlogd/copyright",
                              "/usr/share/man/man8/scribon-eventlogd.8.gz"],
    }
    multiarch = run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).strip()
    for name, paths in expected_files.items():
        for path in paths:
            if path.format(multiarch=multiarch) not in files[name]:
                problems.append(f"{name} lacks {path.format(multiarch=multiarch)}")
    if any("/usr/lib/debug" in f for name in expected_files for f in files[name]):
        problems.append("debug files outside the -dbgsym packages")

    # Every package built (the service's too, when there is one) unpacks into one root.
    root = fresh(os.path.join(work, "root"))
    built = sorted(f for f in os.listdir(os.path.join(build, "packages")) if f.endswith((".deb", ".ddeb")))
    for name in built:
        run(["dpkg-deb", "-x", os.path.join(build, "packages", name), root])
    # In /usr the forwarder's unit is installed exactly as written.
    unit = "scribon-eventlog-forward@.service"
    with open(os.path.join(source_dir, "scribon-eventlog", "systemd", unit), encoding="utf-8") as f, \
            open(os.path.join(root, "usr", "lib", "systemd", "system", unit), encoding="utf-8") as g:
        if f.read() != g.read():
            problems.append(f"the packaged {unit} differs from scribon-eventlog/systemd/{unit}")
    # What the units name is in the packages: their programs and documentation.
    unit_dir = os.path.join(root, "usr", "lib", "systemd", "system")
    for unit in sorted(os.listdir(unit_dir)):
        with open(os.path.join(unit_dir, unit), encoding="utf-8") as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                paths = []
                if key == "ExecStart":
                    paths = [value.split()[0]]
                elif key == "Documentation":
                    paths = [v[len("file://"):] for v in value.split() if v.startswith("file://")]
                for path in paths:
                    if not os.path.exists(root + path):
                        problems.append(f"{unit}: {key} names {path}, which no package holds")
    library = os.path.join(root, "usr", "lib", multiarch, f"libscribon.so.{version}")
    for binary, debug_package in ((library, "libscribon1-dbgsym"),
                                  (os.path.join(root, "usr", "bin", "scribon-eventlog"), "scribon-eventlog-dbgsym"),
                                  (os.path.join(root, "usr", "sbin", "scribon-eventlogd"), "scribon-eventlogd-dbgsym")):
        if ".debug_info" in run(["readelf", "-S", binary]):
            problems.append(f"{binary} is not stripped")
        if run(["readelf", "-d", binary]).count("PATH") != 0:
            problems.append(f"{binary} carries a run path")
        bid = build_id(binary)
        debug_file = f"/usr/lib/debug/.build-id/{bid[:2]}/{bid[2:]}.debug"
        if debug_file not in files[debug_package]:
            problems.append(f"{debug_package} has no debug file for build ID {bid}")
        elif ".debug_info" not in run(["readelf", "-S", root + debug_file]):
            problems.append(f"{debug_package}'s {debug_file} holds no debug information")
    if problems:
        raise Failure("\n".join(problems))

    # A downstream project on the unpacked packages, both ways.
    consumer = configure_and_build(os.path.join(work, "on-packages"),
                                   [f"-DCMAKE_PREFIX_PATH={os.path.join(root, 'usr')}", *cmake_args])
    libdir = os.path.dirname(library)
    tool = os.path.join(root, "usr", "bin", "scribon-eventlog")
    run_consumers(installed_programs(consumer), tool, env_extra={"LD_LIBRARY_PATH": libdir},
                  expect_version=version)
    cc = cxx = None
    for arg in cmake_args:
        if arg.startswith("-DCMAKE_C_COMPILER="):
            cc = arg.split("=", 1)[1]
        if arg.startswith("-DCMAKE_CXX_COMPILER="):
            cxx = arg.split("=", 1)[1]
    cmd_pkg_config(root, work, cc or "cc", cxx or "c++", sysroot=root)


def cmd_wide_literal(cc, include_dir, work):
    """L"..." texts: a warning by default in C, an error with the flag the
    header recommends."""
    work = fresh(os.path.join(work, "wide-literal"))
    source = os.path.join(PROJECT, "wide_literal.c")
    base = [cc, "-std=c11", "-I", include_dir, "-c", source, "-o", os.path.join(work, "w.o")]
    plain = subprocess.run(base, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    strict = subprocess.run(base + ["-Werror=incompatible-pointer-types"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=120)
    if plain.returncode != 0 or "incompatible-pointer-types" not in plain.stdout:
        raise Failure(f"expected a warning only without the flag:\n{plain.stdout}")
    if strict.returncode == 0 or "error" not in strict.stdout:
        raise Failure(f"expected an error with -Werror=incompatible-pointer-types:\n{strict.stdout}")


def main(argv):
    commands = {
        "install": cmd_install, "find-package": cmd_find_package, "version-probe": cmd_version_probe,
        "pkg-config": cmd_pkg_config, "add-subdirectory": cmd_add_subdirectory, "mingw": cmd_mingw,
        "debian": cmd_debian, "wide-literal": cmd_wide_literal,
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
