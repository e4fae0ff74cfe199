#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the Linux
# library and tool (plain, AddressSanitizer+UndefinedBehaviorSanitizer,
# ThreadSanitizer) and the Windows DLL for x86 and x64 under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

for preset in linux linux-asan linux-tsan; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

echo "=== windows"
scripts/test-windows.sh
