#!/usr/bin/env bash
# The main job: build libscribon.so, have a C program write one entry
# through it, and show that entry back from the event-log store.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --linux
cmake --preset linux >/dev/null
cmake --build --preset linux --target scribon_example scribon-eventlog

message="<Event><Data>Hello from a C caller at $(date -u +%Y-%m-%dT%H:%M:%SZ)</Data></Event>"
build/linux/examples/scribon_example "Scribon Example" "$message" "Scribon"
echo "--- the newest entry of the log \"Scribon\":"
build/linux/scribon-eventlog/scribon-eventlog query --log Scribon -n 1
