#!/usr/bin/env bash
# Without its catalog the program ends at once and prints nothing; a catalog
# planted in the current folder is never taken.
set -euo pipefail
dir="$WINEPREFIX/drive_c/tool"
cwd="$WINEPREFIX/drive_c/work"
mkdir -p "$dir" "$cwd"
# The program without its appended resource archive and without a loose catalog.
cp "$WZT_BUILD/src/tool/cleanup.exe" "$dir/"
python3 "$WZT_SOURCE/tools/mkarchive.py" --strip "$dir/cleanup.exe"
cp "$WZT_BUILD/generated/wzt_cleanup.msg" "$cwd/"
cd "$cwd"
set +e
"$WZT_WINE" 'C:\tool\cleanup.exe' --clean --quiet > out.txt 2> err.txt
rc=$?
set -e
if [ "$rc" -eq 0 ]; then echo "expected an abnormal end, got exit code 0" >&2; exit 1; fi
if [ -s out.txt ]; then echo "expected no output, got:" >&2; cat out.txt >&2; exit 1; fi

# The program as built carries its catalog in its own archive: the same run
# works, whatever the current folder holds.
cp "$WZT_BUILD/src/tool/cleanup.exe" "$dir/"
printf 'garbage' > "$cwd/wzt_cleanup.msg"
"$WZT_WINE" 'C:\tool\cleanup.exe' > out.txt
grep -q 'Nothing to do' out.txt || { echo "the program did not start with its own catalog" >&2; cat out.txt >&2; exit 1; }

# A loose catalog beside a program without archive is taken too.
python3 "$WZT_SOURCE/tools/mkarchive.py" --strip "$dir/cleanup.exe"
cp "$WZT_BUILD/generated/wzt_cleanup.msg" "$dir/"
"$WZT_WINE" 'C:\tool\cleanup.exe' > out.txt
grep -q 'Nothing to do' out.txt || { echo "the program did not start with the catalog beside it" >&2; cat out.txt >&2; exit 1; }
