#!/usr/bin/env bash
# Installs what building and testing Scribon needs on a Debian machine.
# Run as root; installs only what is missing.
#   install-deps.sh           everything (Linux and the Windows cross build with Wine)
#   install-deps.sh --linux   only what the Linux library and its tool need
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev sqlite3
  googletest libgtest-dev libgmock-dev
  libcli11-dev nlohmann-json3-dev
  libpcre2-dev
  python3 util-linux procps
  dpkg-dev file lintian
  python3-pytest python3-pip python3-venv python3-setuptools python3-wheel
  librelp-dev rsyslog rsyslog-relp openssl
  systemd clang libclang-rt-14-dev
)
windows_packages=(
  mingw-w64 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64
  wine wine64 wine32:i386
  clang lld llvm
  fp-compiler fpc-source
)

need_i386=0
if [ "${1:-}" != "--linux" ]; then
  packages+=("${windows_packages[@]}")
  dpkg --print-foreign-architectures | grep -qx i386 || need_i386=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ] && [ "$need_i386" -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi
# wine32 is an i386 package.
if [ "$need_i386" -eq 1 ]; then dpkg --add-architecture i386; fi
export DEBIAN_FRONTEND=noninteractive
# Installing rsyslog must not start the machine's own syslog daemon: tests
# start private ones. Without a policy of the machine's own, forbid starting
# services for the duration of the install.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
