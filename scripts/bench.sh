#!/usr/bin/env bash
# Builds the benchmark in build-bench (Release) and runs it against the
# freshly built libscribon.so. Arguments go to scribon_bench, e.g.
#   scripts/bench.sh              every throughput and latency case
#   scripts/bench.sh --memory     resident size over 1,000,000 calls
# Exit status: 0 when every target passes, 1 when one fails, 2 on an error.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DSCRIBON_BUILD_TESTS=OFF -DSCRIBON_BUILD_TOOLS=OFF -DSCRIBON_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target scribon_bench >/dev/null
exec "$build/bench/scribon_bench" "$@"
