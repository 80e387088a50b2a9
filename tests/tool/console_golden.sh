#!/usr/bin/env bash
# Runs cleanup.exe under Wine with the given answer on its input and compares
# its standard output byte for byte with golden/<case>.out.
#   console_golden.sh <case> <answer> [options...]
set -euo pipefail
case_name=$1 answer=$2
[ "$answer" = "-" ] && answer=
shift 2
here=$(cd "$(dirname "$0")" && pwd)
exe="$WZT_BUILD/src/tool/cleanup.exe"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
printf '%s' "$answer" | "$WZT_WINE" "$exe" "$@" > "$out"
if ! cmp -s "$out" "$here/golden/$case_name.out"; then
    echo "output differs from golden/$case_name.out:" >&2
    diff <(od -c "$here/golden/$case_name.out") <(od -c "$out") >&2 || true
    exit 1
fi
