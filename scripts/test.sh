#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the Linux
# library and tool (plain, AddressSanitizer+UndefinedBehaviorSanitizer,
# ThreadSanitizer), the service's frame decoder under libFuzzer for 20 s, and
# the Windows DLL for x86 and x64 under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

for preset in linux linux-asan linux-tsan; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

echo "=== fuzz (the service's frame decoder, 20 s)"
scripts/fuzz.sh 20

echo "=== windows"
scripts/test-windows.sh
