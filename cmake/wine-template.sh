#!/usr/bin/env bash
# Makes the Wine prefix that every Windows test starts from (a copy of it).
# Reused while the Wine version and the recipe below are the same.
set -euo pipefail
dir=$1
wine=${WZT_WINE:-/usr/lib/wine/wine64}
server=${WZT_WINESERVER:-/usr/lib/wine/wineserver}
# The Wine version and what this script changes after wineboot.
recipe="$("$wine" --version); services Eventlog PlugPlay never started; no debugger on a crash"
if [ -f "$dir/.wzt-ready" ] && [ "$(cat "$dir/.wzt-ready")" = "$recipe" ]; then
    exit 0
fi
rm -rf "$dir"
export WINEPREFIX=$dir WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
"$wine" wineboot -i >/dev/null 2>&1 || true
# Two services that start with every server are never started: the event
# log (nothing here writes or reads it) and Plug and Play (nothing here
# enumerates devices; it also loads the bus drivers).  Each start of a
# server cost a quarter more processor time with them.
for service in Eventlog PlugPlay; do
    "$wine" reg add "HKLM\\System\\CurrentControlSet\\Services\\$service" /v Start /t REG_DWORD /d 4 /f >/dev/null 2>&1 ||
        { echo "cannot keep the service $service from starting" >&2; exit 1; }
done
# A program that crashes ends at once, with Wine's line naming the fault,
# its address and thread: the debugger Wine starts by default to print a
# backtrace hung in a loaded run, and the test then stood until its
# time limit (20 minutes) with nothing more to show.
"$wine" reg add "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug" /v Debugger /t REG_SZ /d false /f \
    >/dev/null 2>&1 || { echo "cannot turn off the debugger on a crash" >&2; exit 1; }
"$server" -w
[ -f "$dir/system.reg" ] || { echo "wineboot did not create a prefix in $dir" >&2; exit 1; }
echo "$recipe" > "$dir/.wzt-ready"
