#!/usr/bin/env bash
# Builds scribon-eventlog and libscribon.so in build-bench-forward (Release)
# and measures forward over RELP to a private rsyslogd: entries per second
# and the delay under --follow. Arguments go to bench/forward_bench.py, e.g.
#   scripts/bench-forward.sh --entries 500000 --rate 1000
# Exit status: 0 when the throughput target is met, 1 when not, 2 on an error.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench-forward"

quiet() {
  local out
  if ! out="$("$@" 2>&1)"; then
    printf '%s\n' "$out" >&2
    exit 2
  fi
}
quiet cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DSCRIBON_BUILD_TESTS=OFF -DSCRIBON_BUILD_TOOLS=ON -DSCRIBON_BUILD_BENCH=OFF
quiet cmake --build "$build" --target scribon-eventlog scribon
exec python3 "$root/bench/forward_bench.py" --tool "$build/scribon-eventlog/scribon-eventlog" \
  --library "$(find "$build" -name 'libscribon.so.1' -print -quit)" "$@"
