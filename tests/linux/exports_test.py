"""The built library exports LogInformation alone and needs only libc,
libstdc++ and libsqlite3."""
import re
import subprocess
import sys

library = sys.argv[1]
sanitized = "--sanitized" in sys.argv
failures = []

symbols = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True, text=True).stdout
exported = sorted(line.split()[-1] for line in symbols.splitlines() if line.strip())
if exported != ["LogInformation"]:
    failures.append(f"exported symbols: {exported}")

dynamic = subprocess.run(["readelf", "-d", library], check=True, capture_output=True, text=True).stdout
needed = set(re.findall(r"\(NEEDED\).*\[(.+)\]", dynamic))
allowed = {"libc.so.6", "libstdc++.so.6", "libsqlite3.so.0"}
if sanitized:
    allowed |= {"libm.so.6", "libgcc_s.so.1"} | {n for n in needed if re.match(r"lib(asan|ubsan|tsan)\.so", n)}
if not needed <= allowed:
    failures.append(f"needs more than {sorted(allowed)}: {sorted(needed - allowed)}")
soname = re.findall(r"\(SONAME\).*\[(.+)\]", dynamic)
if soname != ["libscribon.so.1"]:
    failures.append(f"soname: {soname}")

for failure in failures:
    print("FAIL:", failure)
print(f"{0 if failures else 1} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
