#!/usr/bin/env bash
# Makes the wine prefix the Windows tests run in, once:
#   scripts/wine-prefix.sh DIR
# Wine reports every file whose name starts with a dot as hidden unless
# ShowDotFiles is set; with it set, only the attribute the launcher gives
# .game_data makes it hidden, so a test of that attribute can fail.
set -euo pipefail
dir=$1
[ -f "$dir/.ready" ] && exit 0
wine=/usr/lib/wine/wine64
export WINEPREFIX=$dir WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$dir"
mkdir -p "$dir"
"$wine" wineboot --init
"$wine" reg add 'HKCU\Software\Wine' /v ShowDotFiles /d Y /f >/dev/null
/usr/lib/wine/wineserver -w
touch "$dir/.ready"
