#!/usr/bin/env bash
# Makes scripts/icu-objects.txt again: the objects of ICU's common and i18n
# libraries that the Windows programs link.  Run it when a link of the
# Windows tree misses an ICU name after a change of the code, and then
# scripts/icu-pch.sh, which lists the standard headers of each object's source.
#
#   scripts/icu-objects.sh <built win64 tree>
#
# Builds ICU with every object (WZT_ICU_OBJECTS=all, cached beside the other
# builds), links each program of the tree that links ICU once more, against
# that build and with the linker's trace of the archive members it takes,
# and writes the members of the two libraries into the list.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] && [ -f "$1/CMakeCache.txt" ] || { echo "usage: $0 <built win64 tree>" >&2; exit 2; }
tree=$(cd "$1" && pwd)
current=$(sed -n 's/^WZT_ICU_ROOT:PATH=//p' "$tree/CMakeCache.txt")
[ -n "$current" ] || { echo "$tree is not built against a cross ICU" >&2; exit 1; }
full=$(WZT_ICU_OBJECTS=all "$root/scripts/build-icu-mingw.sh" x86_64)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mapfile -t links < <(cd "$tree" && ninja -t commands |
    grep -E '^: && .* -o [^ ]+\.(exe|dll) ' | grep -F "$current/lib/")
[ ${#links[@]} -gt 0 ] || { echo "no link of $tree names $current" >&2; exit 1; }
n=0
for line in "${links[@]}"; do
    n=$((n + 1))
    cmd=${line#": && "}
    cmd=${cmd%" && :"}
    cmd=${cmd//"$current/"/"$full/"}
    # Linked by GNU ld (not the tree's LLVM linker, CMakeLists.txt), whose -t
    # twice lists the archive members it takes; the program goes to the
    # scratch folder.
    cmd=${cmd//" -B$tree/windows-linker/ -fno-use-linker-plugin"/}
    cmd=$(sed -E "0,/ -o [^ ]+/s## -o $work/$n.out -Wl,-t,-t#" <<<"$cmd")
    (cd "$tree" && eval "$cmd") >"$work/$n.trace" 2>&1 || { cat "$work/$n.trace" >&2; exit 1; }
done

# GNU ld writes "(archive)member".
{
    grep '^#' "$root/scripts/icu-objects.txt"
    cat "$work"/*.trace | grep -oE 'libsicu(uc|in)\.a\)[A-Za-z0-9_-]+\.ao' |
        sed -E 's/libsicuuc\.a.(.*)\.ao/common\/\1/; s/libsicuin\.a.(.*)\.ao/i18n\/\1/' | LC_ALL=C sort -u
} >"$work/list"
mv "$work/list" "$root/scripts/icu-objects.txt"
echo "$(grep -c '^[a-z]' "$root/scripts/icu-objects.txt") objects from $n links"
