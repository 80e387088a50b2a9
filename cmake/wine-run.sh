#!/usr/bin/env bash
# Runs one Windows test in a fresh copy of the template prefix, then removes it.
#   wine-run.sh <template> <program.exe> [args...]
#   wine-run.sh <template> [--one-server] --script <script> [args...]
#                                           (script sees WINEPREFIX, WZT_WINE)
# With --one-server a script that starts many Windows programs shares one
# wineserver, kept until it ends: otherwise each program starts a server of
# its own, and with it Wine's services, which takes seconds each time.
# The prefix's programs, libraries and language tables (nearly all of its
# 700 MB) are hard links to the template's, everything else is copied: tests
# run side by side, and a copy each would fill the disk.  Nothing writes into
# those files; a test that puts a file of its own in the place of one of them
# removes the old one first (cp --remove-destination), so that the template
# keeps its own.
set -uo pipefail
template=$1; shift
export WZT_WINE=${WZT_WINE:-/usr/lib/wine/wine64}
export WZT_WINESERVER=${WZT_WINESERVER:-/usr/lib/wine/wineserver}
export WINEDEBUG=${WINEDEBUG:--all}
# No menu builder: at every start of a server Wine runs it to write desktop
# menus and file associations into $HOME, a quarter of the start's
# processor time, and no test reads them.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml=;winemenubuilder.exe=d"}
prefix=$(mktemp -d "${TMPDIR:-/tmp}/wzt-wine.XXXXXX")
cleanup() {
    WINEPREFIX=$prefix "$WZT_WINESERVER" -k >/dev/null 2>&1
    rm -rf "$prefix"
}
trap cleanup EXIT
shared=(--exclude='*.dll' --exclude='*.exe' --exclude='*.sys' --exclude='*.drv' --exclude='*.nls'
        --exclude='*.ocx' --exclude='*.cpl' --exclude='*.acm' --exclude='*.tlb' --exclude='*.ds')
if ! { tar -C "$template" --wildcards --ignore-case "${shared[@]}" -cf - . | tar -C "$prefix" -xf - &&
       cp -aln "$template/." "$prefix/"; }; then
    echo "wine-run: could not make the prefix $prefix from $template" >&2
    exit 1
fi
export WINEPREFIX=$prefix
if [ "${1:-}" = "--one-server" ]; then
    shift
    # The services start with a program of their own whose output goes
    # nowhere: they outlive it, and a program of the script that started
    # them would leave its pipes open while they run.
    "$WZT_WINESERVER" -p </dev/null >/dev/null 2>&1 &&
        "$WZT_WINE" cmd /c exit </dev/null >/dev/null 2>&1 ||
        echo "wine-run: could not start one wineserver for the test; each program starts its own" >&2
fi
if [ "${1:-}" = "--script" ]; then
    shift
    "$@"
else
    "$WZT_WINE" "$@"
fi
