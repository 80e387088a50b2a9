#!/usr/bin/env bash
# A program finds its resources in the archive appended to it (raw and after
# zip -A), a ".dat" beside it takes precedence, and without either it finds
# nothing.  Files planted in the current folder are never taken.
set -euo pipefail
probe="$WZT_BUILD/tests/config/config_resource_probe.exe"
archive="$WZT_BUILD/generated/wzt_cleanup.zip"
mkarchive="$WZT_SOURCE/tools/mkarchive.py"
dir="$WINEPREFIX/drive_c/t"
cwd="$WINEPREFIX/drive_c/work"
mkdir -p "$dir" "$cwd"
printf 'garbage' > "$cwd/wzt_cleanup.msg"
printf '<resource><string name="brand_name">Planted</string></resource>' > "$cwd/wzt_cleanup.xml"
cd "$cwd"

run() {   # run <exe name> <args...>: the probe's output without CR
    "$WZT_WINE" "C:\\t\\$1" "${@:2}" | tr -d '\r'
}
expect() {   # expect <what> <got> <wanted>
    if [ "$2" != "$3" ]; then echo "$1: got '$2', wanted '$3'" >&2; exit 1; fi
}

# Appended as it is.
cp "$probe" "$dir/raw.exe"
python3 "$mkarchive" --append "$dir/raw.exe" "$archive"
expect "raw brand" "$(run raw.exe string brand_name)" "Corvane"
expect "raw key" "$(run raw.exe string reg_common_components)" 'Software\Corvane\Stowline\CommonComponents'
expect "raw other case" "$(run raw.exe string Brand_Name)" "(null)"
expect "raw catalog" "$(run raw.exe catalog)" "Corvane"
expect "raw icu" "$(run raw.exe icu)" "icu ok"
out=$(run raw.exe extract frzman_nt2kdel.inf)
expect "extract status" "${out%% *}" "ok"
path=${out#ok }
unix=$("$WZT_WINE" winepath -u "$path" 2>/dev/null | tr -d '\r')
cmp "$unix" "$WZT_SOURCE/src/config/data/frzman_nt2kdel.inf" || { echo "extracted INF differs" >&2; exit 1; }
expect "extract missing" "$(run raw.exe extract missing.inf | cut -d' ' -f1)" "failed"

# Offsets adjusted by zip -A.
cp "$dir/raw.exe" "$dir/adjusted.exe"
zip -q -A "$dir/adjusted.exe"
expect "adjusted brand" "$(run adjusted.exe string brand_name)" "Corvane"
expect "adjusted catalog" "$(run adjusted.exe catalog)" "Corvane"

# A side file wins over the appended archive.
side="$WINEPREFIX/side"
mkdir -p "$side"
printf '<resource><string name="brand_name">Side</string></resource>' > "$side/wzt_cleanup.xml"
python3 "$mkarchive" --output "$side/side.zip" "$side/wzt_cleanup.xml" "$WZT_BUILD/generated/wzt_cleanup.msg"
cp "$dir/raw.exe" "$dir/withside.exe"
cp "$side/side.zip" "$dir/withside.dat"
expect "side brand" "$(run withside.exe string brand_name)" "Side"
expect "side catalog" "$(run withside.exe catalog)" "Corvane"

# No archive at all: nothing is found, whatever the current folder holds.
cp "$probe" "$dir/bare.exe"
expect "bare brand" "$(run bare.exe string brand_name)" "(null)"
expect "bare catalog" "$(run bare.exe catalog)" "(no catalog)"
echo "resources found as expected"
