#!/usr/bin/env bash
# Builds the benchmark in build-bench (Release) and runs it against the
# freshly built libscribon.so. Arguments go to scribon_bench, e.g.
#   scripts/bench.sh              every throughput and latency case
#   scripts/bench.sh --memory     resident size over 1,000,000 calls
# Exit status: 0 when every target passes, 1 when one fails, 2 on an error.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"

# Quiet when the build works; its output when it does not.
quiet() {
  local out
  if ! out="$("$@" 2>&1)"; then
    printf '%s\n' "$out" >&2
    exit 2
  fi
}
quiet cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DSCRIBON_BUILD_TESTS=OFF -DSCRIBON_BUILD_TOOLS=OFF -DSCRIBON_BUILD_BENCH=ON
quiet cmake --build "$build" --target scribon_bench
exec "$build/bench/scribon_bench" "$@"
