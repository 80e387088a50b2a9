#!/usr/bin/env bash
# Without its catalog the program ends at once and prints nothing; a catalog
# planted in the current folder is never taken.
set -euo pipefail
dir="$WINEPREFIX/drive_c/tool"
cwd="$WINEPREFIX/drive_c/work"
mkdir -p "$dir" "$cwd"
cp "$WZT_BUILD/src/tool/cleanup.exe" "$dir/"
cp "$WZT_BUILD/generated/wzt_cleanup.msg" "$cwd/"
cd "$cwd"
set +e
"$WZT_WINE" 'C:\tool\cleanup.exe' --clean --quiet > out.txt 2> err.txt
rc=$?
set -e
if [ "$rc" -eq 0 ]; then echo "expected an abnormal end, got exit code 0" >&2; exit 1; fi
if [ -s out.txt ]; then echo "expected no output, got:" >&2; cat out.txt >&2; exit 1; fi

# With the catalog beside the program the same run works, whatever the
# current folder holds.
cp "$WZT_BUILD/generated/wzt_cleanup.msg" "$dir/"
printf 'garbage' > "$cwd/wzt_cleanup.msg"
"$WZT_WINE" 'C:\tool\cleanup.exe' > out.txt
grep -q 'Nothing to do' out.txt || { echo "the program did not start with its own catalog" >&2; cat out.txt >&2; exit 1; }
