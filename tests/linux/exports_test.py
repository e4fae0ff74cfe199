"""The built library exports LogInformation alone, needs only libc,
libstdc++ and libsqlite3, and holds the store's write side only."""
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

# Reading and managing the store is for programs; none of it is linked in.
# (The symbol table of a stripped library is empty and shows nothing.)
every = subprocess.run(["nm", "-C", library], capture_output=True, text=True).stdout
admin = sorted({m.group(0) for m in re.finditer(r"\bStoreAdmin::\w+", every)})
if admin:
    failures.append(f"the store's admin side is linked in: {admin}")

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
