#!/usr/bin/env bash
# The accounts step walks every local user, also past the 256 records one
# query brings: 300 service users of the product among others, all deleted,
# each with its own line; the others stay.  Accounts live in the stand-in's
# observable store, never in Wine's stubs.
set -euo pipefail
wine=$WZT_WINE
export WINEDEBUG=-all WINEDLLOVERRIDES="$WINEDLLOVERRIDES;netapi32=n" WZT_TEST_NO_RESTART=1
dest="$WINEPREFIX/drive_c/cleanup"
mkdir -p "$dest" "$WINEPREFIX/drive_c/demo"
cp "$WZT_BUILD/src/tool/cleanup.exe" \
   "$WZT_BUILD/standins/netapi32/dll/netapi32.dll" "$WZT_BUILD/tests/tool/wzt_demo_helper.exe" "$dest/"
for link in "$WINEPREFIX"/drive_c/users/*/*; do
    if [ -L "$link" ]; then rm -f "$link"; mkdir -p "$link"; fi
done
items="$WINEPREFIX/drive_c/demo/users.txt" others="$WINEPREFIX/drive_c/demo/others.txt"
for i in $(seq -w 0 299); do printf 'user\tGZL User%s\n' "$i"; done > "$items"
printf 'user\tAaron\nuser\tzz last\nuser\tgzl user\n' > "$others"
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
"$wine" 'C:\cleanup\wzt_demo_helper.exe' seed 'C:\demo\users.txt' > "$log/seed" 2>&1
"$wine" 'C:\cleanup\wzt_demo_helper.exe' seed 'C:\demo\others.txt' >> "$log/seed" 2>&1
"$wine" 'C:\cleanup\cleanup.exe' --clean --quiet < /dev/null > "$log/out" 2>/dev/null
status=0
deleted=$(grep -c '^Deleting user GZL User[0-9][0-9][0-9]\.\.\.Ok' "$log/out" || true)
if [ "$deleted" != 300 ]; then echo "expected 300 deleted users, saw $deleted" >&2; status=1; fi
if grep -q 'Deleting user \(Aaron\|zz last\|gzl user\)' "$log/out"; then echo "an unrelated user was deleted" >&2; status=1; fi
if ! "$wine" 'C:\cleanup\wzt_demo_helper.exe' check 'C:\demo\users.txt' gone > "$log/left" 2>&1; then
    echo "users left: $(grep -c . "$log/left")" >&2; status=1
fi
if ! "$wine" 'C:\cleanup\wzt_demo_helper.exe' check 'C:\demo\others.txt' present > "$log/gone" 2>&1; then
    cat "$log/gone" >&2; status=1
fi
exit $status
