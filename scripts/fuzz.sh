#!/usr/bin/env bash
# Builds the libFuzzer target for the service's frame decoder with clang and
# runs it for a bounded time from the seed corpus (copied, so the repository's
# corpus is left as it is).
#   scripts/fuzz.sh [SECONDS]   default 20
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DSCRIBON_FUZZ=ON -DSCRIBON_BUILD_TESTS=OFF -DSCRIBON_BUILD_TOOLS=OFF -DSCRIBON_BUILD_BENCH=OFF \
  -DSCRIBON_BUILD_EXAMPLES=OFF -DSCRIBON_INSTALL=OFF >/dev/null
cmake --build "$build" --target scribon_protocol_fuzzer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp tests/fuzz/corpus/* "$work/"
"$build/tests/fuzz/scribon_protocol_fuzzer" -max_total_time="$seconds" -max_len=70000 -print_final_stats=1 \
  "$work" 2>&1 | tail -15
exit "${PIPESTATUS[0]}"
