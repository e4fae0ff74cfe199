#!/usr/bin/env bash
# Builds Scribon.dll for x86 and x64 with mingw-w64 and runs its tests under
# Wine. Assumes scripts/install-deps.sh has been run. Exits nonzero when a
# configure, build or test step fails.
#
#   scripts/test-windows.sh [x86|x64 ...]    (both by default)
set -euo pipefail
cd "$(dirname "$0")/.."

arches=("$@")
[ "${#arches[@]}" -eq 0 ] && arches=(x86 x64)

for arch in "${arches[@]}"; do
  case "$arch" in
    x86|x64) ;;
    *) echo "test-windows: unknown architecture '$arch' (x86 or x64)" >&2; exit 2 ;;
  esac
  preset="windows-$arch"
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
