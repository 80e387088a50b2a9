#!/usr/bin/env bash
# The outcome words of the steps when items resist, in an interactive run:
# a service that refuses to stop, two copies of a product process, a group
# and a user that cannot be deleted, a user whose name holds a fragment only
# in other letter case; answered Y to the confirmation and N to the reboot.
# Console output must equal golden/step_outcomes.out; what resisted stays.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wine=$WZT_WINE
export WINEDEBUG=-all WINEDLLOVERRIDES="$WINEDLLOVERRIDES;netapi32=n" WZT_TEST_NO_RESTART=1
dest="$WINEPREFIX/drive_c/cleanup"
mkdir -p "$dest" "$WINEPREFIX/drive_c/demo"
cp "$WZT_BUILD/src/tool/cleanup.exe" \
   "$WZT_BUILD/standins/netapi32/dll/netapi32.dll" "$WZT_BUILD/tests/tool/wzt_demo_helper.exe" "$dest/"
for link in "$WINEPREFIX"/drive_c/users/*/*; do
    if [ -L "$link" ]; then rm -f "$link"; mkdir -p "$link"; fi
done
cp "$here/demo/outcomes.txt" "$WINEPREFIX/drive_c/demo/"
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
"$wine" 'C:\cleanup\wzt_demo_helper.exe' seed 'C:\demo\outcomes.txt' > "$log/seed" 2>&1 || { cat "$log/seed" >&2; exit 1; }

status=0
printf 'yn' | "$wine" 'C:\cleanup\cleanup.exe' --clean --keep-kvt > "$log/out" 2> "$log/err"
if [ "${WZT_UPDATE_GOLDEN:-}" = 1 ]; then cp "$log/out" "$here/golden/step_outcomes.out"; fi
if ! cmp -s "$log/out" "$here/golden/step_outcomes.out"; then
    echo "console output differs from golden/step_outcomes.out:" >&2
    diff <(tr -d '\r' < "$here/golden/step_outcomes.out") <(tr -d '\r' < "$log/out") >&2 || true
    status=1
fi
if grep -q 'restart requested' "$log/err"; then
    echo "the reboot was answered N but a restart was requested" >&2
    status=1
fi
T=$'\t'
printf 'user%sDVQ User\ngroup%sCorvane Remote Users\nuser%sdvq user3\n' "$T" "$T" "$T" > "$WINEPREFIX/drive_c/demo/stays.txt"
printf 'user%sDVQ User7\nprocess%sStowlineMonitor.exe\n' "$T" "$T" > "$WINEPREFIX/drive_c/demo/goes.txt"
if ! "$wine" 'C:\cleanup\wzt_demo_helper.exe' check 'C:\demo\stays.txt' present > "$log/c1" 2>&1; then
    echo "items that resisted are gone:" >&2; cat "$log/c1" >&2; status=1
fi
if ! "$wine" 'C:\cleanup\wzt_demo_helper.exe' check 'C:\demo\goes.txt' gone > "$log/c2" 2>&1; then
    echo "items left behind:" >&2; cat "$log/c2" >&2; status=1
fi
exit $status
