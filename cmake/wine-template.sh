#!/usr/bin/env bash
# Makes the Wine prefix that every Windows test starts from (a copy of it).
# Reused while the Wine version is the same.
set -euo pipefail
dir=$1
wine=${WZT_WINE:-/usr/lib/wine/wine64}
server=${WZT_WINESERVER:-/usr/lib/wine/wineserver}
version=$("$wine" --version)
if [ -f "$dir/.wzt-ready" ] && [ "$(cat "$dir/.wzt-ready")" = "$version" ]; then
    exit 0
fi
rm -rf "$dir"
export WINEPREFIX=$dir WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
"$wine" wineboot -i >/dev/null 2>&1 || true
"$server" -w
[ -f "$dir/system.reg" ] || { echo "wineboot did not create a prefix in $dir" >&2; exit 1; }
echo "$version" > "$dir/.wzt-ready"
