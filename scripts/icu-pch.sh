#!/usr/bin/env bash
# Makes scripts/icu-pch.txt again: of each ICU source the cross builds
# compile, the standard headers among those scripts/icu-cxx.sh precompiles
# that the source includes anyway (through ICU's headers or its own
# includes).  A source that defines or undefines a macro ahead of one of its
# includes is left out.  Run it when the ICU version or scripts/icu-objects.txt
# changes: a build from a stale list still compiles, but a source the list
# names may then read a standard header it did not read before.
#
#   scripts/icu-pch.sh
#
# Builds the x86_64 libraries once, in a cache of its own that is removed
# afterwards, with every compile's preprocessor listing the headers it opens.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/scan"
WZT_CACHE=$work/cache WZT_ICU_SCAN=$work/scan "$root/scripts/build-icu-mingw.sh" x86_64 >/dev/null 2>"$work/log" ||
    { tail -40 "$work/log" >&2; echo "the ICU build failed" >&2; exit 1; }
{
    grep '^#' "$root/scripts/icu-pch.txt" 2>/dev/null || cat <<'EOF'
# Of each ICU source the cross builds compile (library/name), the standard
# headers it includes anyway, which scripts/icu-cxx.sh gives it from a
# precompiled header.  Made by scripts/icu-pch.sh.
EOF
    LC_ALL=C sort -u "$work/scan"
} >"$work/list"
mv "$work/list" "$root/scripts/icu-pch.txt"
echo "$(grep -c '^[a-z]' "$root/scripts/icu-pch.txt") sources listed"
