#!/usr/bin/env bash
# The main job end to end: a cleanup run on the demonstration machine.
#   1. makes the machine (demo_machine.sh) in the fresh prefix;
#   2. runs "cleanup.exe --clean --quiet": its console output must equal
#      golden/demo_clean_quiet.out and the restart must have been requested;
#   3. no footprint item may be left and no unrelated item may be missing;
#   4. a second run finds nothing: golden/demo_second_run.out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wine=$WZT_WINE
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT

if ! "$here/demo_machine.sh" "$WZT_BUILD" > "$log/machine" 2>&1; then
    echo "the demonstration machine could not be made:" >&2
    cat "$log/machine" >&2
    exit 1
fi

export WINEDLLOVERRIDES="mscoree,mshtml=;netapi32=n" WZT_TEST_NO_RESTART=1
status=0
compare() {   # <output> <golden name>; WZT_UPDATE_GOLDEN=1 rewrites the golden file
    if [ "${WZT_UPDATE_GOLDEN:-}" = 1 ]; then cp "$1" "$here/golden/$2"; fi
    if ! cmp -s "$1" "$here/golden/$2"; then
        echo "console output differs from golden/$2:" >&2
        diff <(tr -d '\r' < "$here/golden/$2") <(tr -d '\r' < "$1") >&2 || true
        status=1
    fi
}

"$wine" 'C:\cleanup\cleanup.exe' --clean --quiet < /dev/null > "$log/run1" 2> "$log/run1.err"
compare "$log/run1" demo_clean_quiet.out
if ! grep -q '^restart requested (force 1)' "$log/run1.err"; then
    echo "the quiet run did not request the restart" >&2
    status=1
fi

helper='C:\cleanup\wzt_demo_helper.exe'
if ! "$wine" "$helper" check 'C:\demo\footprint.txt' gone > "$log/left" 2>&1; then
    echo "footprint left behind:" >&2; cat "$log/left" >&2; status=1
fi
if ! "$wine" "$helper" check 'C:\demo\unrelated.txt' present > "$log/missing" 2>&1; then
    echo "unrelated items removed:" >&2; cat "$log/missing" >&2; status=1
fi

"$wine" 'C:\cleanup\cleanup.exe' --clean --quiet < /dev/null > "$log/run2" 2> /dev/null
compare "$log/run2" demo_second_run.out
exit $status
