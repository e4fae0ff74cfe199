#!/usr/bin/env bash
# Builds scribon-eventlogd and its benchmark (Release) and runs the benchmark
# as root in a private mount namespace whose /dev/log leads to a private
# rsyslogd that the benchmark starts, so that syslog(3) is measured without
# touching the machine's logging. Arguments go to scribon_service_bench:
#   scripts/bench-service.sh                    throughput, latency and the ratios
#   scripts/bench-service.sh --memory 10000000  the service's resident size over that many entries
# Exit status: 0 when every target passes, 1 when one fails, 2 on an error.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench-service"
if [ "$(id -u)" -ne 0 ]; then
  echo "bench-service: run as root (it makes a private mount namespace)" >&2
  exit 2
fi
quiet() {
  local out
  if ! out="$("$@" 2>&1)"; then
    printf '%s\n' "$out" >&2
    exit 2
  fi
}
quiet cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DSCRIBON_BUILD_TESTS=OFF -DSCRIBON_BUILD_TOOLS=ON -DSCRIBON_BUILD_BENCH=ON -DSCRIBON_INSTALL=OFF
quiet cmake --build "$build" --target scribon-eventlogd scribon_service_bench

work="$(mktemp -d /tmp/scribon-bench-dev-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/dev"
# In the namespace: a fresh /dev holding the usual device nodes and a /dev/log
# that leads to the private rsyslogd's socket.
exec_in_namespace='
set -e
work="$1"; shift
mount --rbind /dev "$work/dev"
mount -t tmpfs -o mode=0755 tmpfs /dev
for node in null zero full random urandom tty; do
  touch "/dev/$node"
  mount --bind "$work/dev/$node" "/dev/$node"
done
mkdir /dev/pts /dev/shm
mount --rbind "$work/dev/pts" /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
ln -s "$work/log.sock" /dev/log
"$@"
'
unshare --mount --propagation private -- bash -c "$exec_in_namespace" bash "$work" \
  "$build/bench/scribon_service_bench" --daemon "$build/scribon-eventlogd/scribon-eventlogd" \
  --log-socket "$work/log.sock" "$@"
