#!/usr/bin/env bash
# Runs the locale number-format test under Wine with the user locale pinned.
#   run_locale.sh <test.exe> <locale>
set -eu
exe=$1
locale=$2
export LANG=$locale LC_ALL=$locale
"$WZT_WINE" "$exe" "$locale"
