#!/usr/bin/env bash
# The main job end to end: a cleanup run on the demonstration machine.
#   1. makes the machine (demo_machine.sh) in the fresh prefix;
#   2. runs "cleanup.exe --clean --quiet": its console output must equal
#      golden/demo_clean_quiet.out and the restart must have been requested;
#   3. no footprint item may be left and no unrelated item may be missing,
#      and the snapshot library's files are scheduled for deletion;
#   4. the stand-ins were asked exactly this: the setup components' argument
#      lines, the COM+ catalog calls and the SQL statements (only for the
#      local Windows-authentication connection strings);
#   5. a second run finds nothing: golden/demo_second_run.out.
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
if ! "$wine" "$helper" check 'C:\demo\scheduled.txt' present > "$log/unscheduled" 2>&1; then
    echo "not scheduled for deletion at restart:" >&2; cat "$log/unscheduled" >&2; status=1
fi

# The stand-ins' logs, line for line.
logs="$WINEPREFIX/drive_c/demo/logs"
expect_log() {   # <log name> <expected lines...>
    local name=$1
    shift
    printf '%s\n' "$@" > "$log/$name.expected"
    tr -d '\r' < "$logs/$name.log" > "$log/$name.actual" 2>/dev/null || : > "$log/$name.actual"
    if ! cmp -s "$log/$name.expected" "$log/$name.actual"; then
        echo "the $name stand-in was asked otherwise than expected:" >&2
        diff "$log/$name.expected" "$log/$name.actual" >&2 || true
        status=1
    fi
}
# The INF copies go to the temporary folder of the program's user.
temp=$("$wine" cmd /c 'echo %TEMP%' < /dev/null | tr -d '\r')
temp=${temp%\\}
expect_log halvex \
    "halvexapp /uninstall: /descr:\"Corvane Backup Archive Explorer\" /instance:0 /inf-name:\"$temp\\pvmounter_nt2kdel.inf\" " \
    "UninstallDriver descr=(null) instance=0 inf=\"$temp\\frzman_nt2kdel.inf\" log=0"
# The unrelated application comes first in the catalog.
expect_log complus "GetCollection Applications" "Populate" "Remove 1" "SaveChanges 1"
# Each local string with Windows authentication once, in sorted order; the
# remote and the SQL Server login strings are not opened.
expect_log sql \
    'OPEN Provider=SQLOLEDB;Data Source=(local)\DVQ;Initial Catalog=DVQ;Integrated Security=SSPI;' \
    'EXEC USE [master]' \
    'EXEC DROP DATABASE [DVQ]' \
    'OPEN Provider=SQLOLEDB;Data Source=.;Initial Catalog=DvqReports;Integrated Security=SSPI;' \
    'EXEC USE [master]' \
    'EXEC DROP DATABASE [DvqReports]'

"$wine" 'C:\cleanup\cleanup.exe' --clean --quiet < /dev/null > "$log/run2" 2> /dev/null
compare "$log/run2" demo_second_run.out
exit $status
