#!/usr/bin/env bash
# The demonstration helper refuses an item line cut short (fewer fields than
# its kind reads), says which, and goes on with the next line: a list written
# while a lookup failed ("file" with no path after it) once made the seeding
# read past the line's fields and crash, so that the machine could not be
# made.  Each short line below is followed by a well-formed item, which must
# still be seeded and found.
set -euo pipefail
wine=$WZT_WINE
export WINEDEBUG=-all WINEDLLOVERRIDES="$WINEDLLOVERRIDES;netapi32=n"
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
dest="$WINEPREFIX/drive_c/cleanup"
demo="$WINEPREFIX/drive_c/demo"
mkdir -p "$dest" "$demo"
cp "$WZT_BUILD/standins/netapi32/dll/netapi32.dll" "$WZT_BUILD/tests/tool/wzt_demo_helper.exe" "$dest/"
T=$'\t'
key='Software\WztDemoLines'
# <short line>|<fields it has>|<fields its kind needs>
short=(
    "file${T}|1|2"
    "dir|1|2"
    "user|1|2"
    "key${T}64${T}HKLM|3|4"
    "value${T}64${T}HKLM${T}$key|4|5"
    "multipiece${T}64${T}HKLM${T}$key${T}List|5|6"
    "shortcut${T}C:\\demo\\lines\\a.lnk|2|3"
)
good=(
    "file${T}C:\\demo\\lines\\a.txt"
    "dir${T}C:\\demo\\lines\\b"
    "key${T}64${T}HKLM${T}$key\\c"
    "value${T}64${T}HKLM${T}$key${T}d${T}sz${T}demo"
    "multipiece${T}64${T}HKLM${T}$key${T}List${T}e"
    "file${T}C:\\demo\\lines\\f.txt"
    "dir${T}C:\\demo\\lines\\g"
)
: > "$demo/mixed.txt"
: > "$log/refused"
: > "$demo/good.txt"
for i in "${!short[@]}"; do
    IFS='|' read -r line has needs <<<"${short[$i]}"
    printf '%s\n%s\n' "$line" "${good[$i]}" >> "$demo/mixed.txt"
    printf '%s\n' "${good[$i]}" >> "$demo/good.txt"
    printf 'too few fields (%s, needs %s): %s\n' "$has" "$needs" "$line" >> "$log/refused"
done

status=0
# expect <name> <status> <words file>: the helper's run <name> ended with
# <status> and said exactly the words of the file.
expect() {
    if [ "$2" != "$3" ]; then
        echo "$1: the helper ended with status $3, not $2" >&2; status=1
    fi
    if ! cmp -s "$4" <(tr -d '\r' < "$log/$1"); then
        echo "$1: the helper said otherwise than expected:" >&2
        diff "$4" <(tr -d '\r' < "$log/$1") >&2 || true
        status=1
    fi
}
rc=0
"$wine" 'C:\cleanup\wzt_demo_helper.exe' seed 'C:\demo\mixed.txt' < /dev/null > "$log/seed" 2>&1 || rc=$?
expect seed 1 $rc "$log/refused"
rc=0
"$wine" 'C:\cleanup\wzt_demo_helper.exe' check 'C:\demo\good.txt' present < /dev/null > "$log/good" 2>&1 || rc=$?
expect good 0 $rc /dev/null
rc=0
"$wine" 'C:\cleanup\wzt_demo_helper.exe' check 'C:\demo\mixed.txt' present < /dev/null > "$log/check" 2>&1 || rc=$?
expect check 1 $rc "$log/refused"
exit $status
