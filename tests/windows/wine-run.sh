#!/bin/sh
# Runs one Windows program under Wine in a prefix of its own, then stops
# everything the run started and removes the prefix.
#
#   wine-run.sh PROGRAM.exe [ARGS...]
#
# The first run makes a pristine template prefix (wineboot, ~15 s) under a
# lock; every run then gets a copy of it. The copy hard-links the PE images
# (Wine only reads them) and copies every other file, so each run has its
# own registry and nothing it writes reaches the template or another run.
#
# Environment: WINEDEBUG (default -all), SCRIBON_WINE_ROOT (default
# ${TMPDIR:-/tmp}/scribon-wine-UID), SCRIBON_WINE_TIMEOUT (seconds the
# program may run, default 240; keep it below the test's TIMEOUT so the
# cleanup below still runs).
set -u

if [ "$#" -lt 1 ]; then
  echo "usage: $0 PROGRAM.exe [ARGS...]" >&2
  exit 2
fi

root="${SCRIBON_WINE_ROOT:-${TMPDIR:-/tmp}/scribon-wine-$(id -u)}"
version="$(wine --version 2>/dev/null | tr -c 'A-Za-z0-9.\n-' '_')"
template="$root/template-$version"
mkdir -p "$root" || exit 2

export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG="${WINEDEBUG:--all}"
unset DISPLAY WAYLAND_DISPLAY

(
  flock 9 || exit 2
  if [ ! -e "$template/.complete" ]; then
    rm -rf "$template"
    WINEPREFIX="$template" WINEDEBUG=-all wineboot -i >/dev/null 2>&1
    WINEPREFIX="$template" wineserver -w
    [ -e "$template/system.reg" ] || { echo "wine-run: wineboot did not create $template" >&2; exit 2; }
    touch "$template/.complete"
  fi
) 9>"$root/template.lock" || exit 2

prefix="$(mktemp -d "$root/run.XXXXXX")" || exit 2
cleanup() {
  WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1
  WINEPREFIX="$prefix" wineserver -w >/dev/null 2>&1
  rm -rf "$prefix"
}
trap 'cleanup; exit 130' INT TERM HUP

cp -al "$template/." "$prefix/" || { cleanup; exit 2; }
rm -f "$prefix/.complete"
find "$prefix" -type f ! \( -iname '*.dll' -o -iname '*.exe' -o -iname '*.sys' -o -iname '*.drv' \
  -o -iname '*.ocx' -o -iname '*.acm' -o -iname '*.cpl' -o -iname '*.tlb' -o -iname '*.nls' \
  -o -iname '*.ax' -o -iname '*.ds' -o -iname '*.com' -o -iname '*.ttf' \) \
  -exec sh -c 'for f; do cp -p "$f" "$f.copy" && mv -f "$f.copy" "$f"; done' sh {} + || { cleanup; exit 2; }

export WINEPREFIX="$prefix"
timeout -k 10 "${SCRIBON_WINE_TIMEOUT:-240}" wine "$@"
rc=$?
cleanup
exit "$rc"
