#!/bin/sh
# Cross-builds a Free Pascal caller for 64-bit Windows and runs it under Wine
# beside Scribon.dll. Debian ships no Windows units for Free Pascal, so the
# few the program needs (system, sysinit, objpas, fpintres) are compiled
# first from Debian's Free Pascal sources.
#
#   pascal_test.sh WINE_RUN SCRIBON_DLL WORK_DIR
set -eu
wine_run=$1 dll=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
version=$(ppcx64 -iV)
rtl=/usr/share/fpcsrc/$version/rtl
[ -d "$rtl/win64" ] || { echo "pascal_test: no Free Pascal sources in $rtl" >&2; exit 1; }

rm -rf "$work" && mkdir -p "$work/units"
cd "$rtl/win64"
quiet="-n -v0"  # errors only
ppcx64 $quiet -Twin64 -Us -Sg -FE"$work/units" -Fi../inc -Fi../x86_64 -Fi../win -Fi../win64 system.pp
ppcx64 $quiet -Twin64 -FE"$work/units" -Fu"$work/units" -Fi../inc -Fi../x86_64 -Fi../win sysinit.pp
ppcx64 $quiet -Twin64 -FE"$work/units" -Fu"$work/units" -Fi../inc ../objpas/objpas.pp
ppcx64 $quiet -Twin64 -FE"$work/units" -Fu"$work/units" -Fi../inc -Fi../win -Fi../win64 ../inc/fpintres.pp

cd "$work"
ppcx64 $quiet -Twin64 -Fu"$work/units" -FE"$work" -o"$work/pascal_caller.exe" "$here/pascal_caller.pas"
cp "$dll" "$work/"
"$wine_run" "$work/pascal_caller.exe"
echo "pascal_caller.exe: LogInformation returned 0"
