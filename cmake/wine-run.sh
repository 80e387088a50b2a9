#!/usr/bin/env bash
# Runs one Windows test in a fresh copy of the template prefix, then removes it.
#   wine-run.sh <template> <program.exe> [args...]
#   wine-run.sh <template> --script <script> [args...]   (script sees WINEPREFIX, WZT_WINE)
set -uo pipefail
template=$1; shift
export WZT_WINE=${WZT_WINE:-/usr/lib/wine/wine64}
export WZT_WINESERVER=${WZT_WINESERVER:-/usr/lib/wine/wineserver}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
prefix=$(mktemp -d "${TMPDIR:-/tmp}/wzt-wine.XXXXXX")
cleanup() {
    WINEPREFIX=$prefix "$WZT_WINESERVER" -k >/dev/null 2>&1
    rm -rf "$prefix"
}
trap cleanup EXIT
cp -a "$template/." "$prefix/"
export WINEPREFIX=$prefix
if [ "${1:-}" = "--script" ]; then
    shift
    "$@"
else
    "$WZT_WINE" "$@"
fi
