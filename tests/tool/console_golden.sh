#!/usr/bin/env bash
# Runs cleanup.exe under Wine with the given answer on its input and compares
# its standard output byte for byte with golden/<case>.out.
#   console_golden.sh <case> <answer> [options...]
# The program runs from C:\cleanup beside the account stand-in (netapi32 with
# an observable store), so that no step talks to Wine's stubs; a restart it
# asks for is only logged.
set -euo pipefail
case_name=$1 answer=$2
[ "$answer" = "-" ] && answer=
shift 2
here=$(cd "$(dirname "$0")" && pwd)
dest="$WINEPREFIX/drive_c/cleanup"
mkdir -p "$dest"
cp "$WZT_BUILD/src/tool/cleanup.exe" "$WZT_BUILD/standins/netapi32/dll/netapi32.dll" "$dest/"
# Wine links the user's desktop to the Unix home: keep the run inside the prefix.
for link in "$WINEPREFIX"/drive_c/users/*/*; do
    if [ -L "$link" ]; then rm -f "$link"; mkdir -p "$link"; fi
done
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;netapi32=n" WZT_TEST_NO_RESTART=1
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
printf '%s' "$answer" | "$WZT_WINE" 'C:\cleanup\cleanup.exe' "$@" > "$out" 2> "$err"
restarted=0
grep -q '^restart requested (force 1)' "$err" && restarted=1
case "$case_name" in
    *_reboot|clean_quiet) [ $restarted = 1 ] || { echo "no restart was requested" >&2; exit 1; } ;;
    *) [ $restarted = 0 ] || { echo "a restart was requested" >&2; exit 1; } ;;
esac
if [ "${WZT_UPDATE_GOLDEN:-}" = 1 ]; then cp "$out" "$here/golden/$case_name.out"; fi
if ! cmp -s "$out" "$here/golden/$case_name.out"; then
    echo "output differs from golden/$case_name.out:" >&2
    diff <(od -c "$here/golden/$case_name.out") <(od -c "$out") >&2 || true
    exit 1
fi
