#!/usr/bin/env bash
# The dynamic-disk service's start-up through the library it loads: the
# stand-in "dmconfig.dll" goes beside a copy of the test program, where the
# program's LoadLibraryA finds it first, and the library case runs there.
#   ldm_win_library_wine.sh <test program> <library>
set -euo pipefail
program=$1 library=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/wzt-dmconfig.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/"
cp "$library" "$work/dmconfig.dll"
"$WZT_WINE" "$work/$(basename "$program")" --gtest_filter='LdmWinLibrary.*' > "$work/out.txt" 2>&1 || {
    cat "$work/out.txt"; echo "FAIL: the test program"; exit 1; }
cat "$work/out.txt"
if grep -q '\[  SKIPPED \]' "$work/out.txt" || ! grep -q '\[  PASSED  \] 1 test' "$work/out.txt"; then
    echo "FAIL: the library case did not run"; exit 1
fi
echo PASS
