#!/usr/bin/env bash
# Builds Scribon's Debian packages (libscribon1, libscribon-dev,
# scribon-eventlog and their -dbgsym packages) from a tree configured for
# the /usr prefix (the library in the system's folder, so no run paths), and
# checks them with lintian when it is installed.
#
#   scripts/package.sh [BUILD_DIR]     (build/package by default)
#
# The packages are left in BUILD_DIR/packages. Extra CMake arguments can be
# given in SCRIBON_PACKAGE_CMAKE_ARGS.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:-$source_dir/build/package}"

# shellcheck disable=SC2086
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_SKIP_INSTALL_RPATH=ON \
  -DSCRIBON_BUILD_TESTS=OFF -DSCRIBON_BUILD_BENCH=OFF -DSCRIBON_BUILD_EXAMPLES=OFF \
  ${SCRIBON_PACKAGE_CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir"
rm -rf "$build_dir/packages"
(cd "$build_dir" && cpack -G DEB >/dev/null)
if command -v lintian >/dev/null; then
  # Errors fail the build; warnings are shown. lintian leaves temporary
  # files behind, so they go into the build folder, not the machine's /tmp.
  mkdir -p "$build_dir/lintian-tmp"
  TMPDIR="$build_dir/lintian-tmp" lintian --tag-display-limit 0 --fail-on error \
    "$build_dir"/packages/*.deb "$build_dir"/packages/*.ddeb
  rm -rf "$build_dir/lintian-tmp"
fi
ls "$build_dir"/packages/*.deb "$build_dir"/packages/*.ddeb
