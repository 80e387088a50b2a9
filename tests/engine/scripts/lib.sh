# Shared helpers of the object model's script tests: images made by the
# Linux partitioning tools, the engine driver run on them, the tools' view
# compared.  A missing tool is a failure: these are the oracles.
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 engine_driver}
for tool in sfdisk fdisk mmls python3 cmp od; do
    command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: oracle $tool missing" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/../../support/python_once.sh"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# The table helpers are shared with the engine core's script tests.
PY="$HERE/../../fdisk/scripts/pt.py"
ENGPY="$HERE/engine.py"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

expect_same() {
    diff -u "$1" "$2" || fail "$3"
}

# The engine's data partitions as "start size type" from its listing.
listing_mbr() {
    awk '$1 == "mbr" && / free=0/ {
        for (i = 2; i <= NF; ++i) { split($i, kv, "="); f[kv[1]] = kv[2] }
        print f["start"], f["size"], substr(f["type"], 3)
    }'
}

engine_mbr() {
    "$DRIVER" "$@" -- list | listing_mbr
}

# sfdisk's data partitions as "start size type".
sfdisk_mbr() {
    sfdisk -J "$1" 2>/dev/null | python3 "$PY" sfdisk
}

mmls_mbr() {
    mmls "$1" | python3 "$PY" mmls
}

source "$HERE/../../support/mbr_chain.sh"

# Random boot code for the MBRs (bytes 0..439): the engine keeps 0..425.
head -c 440 /dev/urandom > "$WORK/bootcode.bin"

# An image of the standard chain, or of the sfdisk script given, with the
# random boot code.
make_chain() {
    make_mbr_image "$1" "${2:-}"
    dd if="$WORK/bootcode.bin" of="$1" conv=notrunc status=none
}

verify_clean() {
    sfdisk --verify "$1" >/dev/null 2>&1 || { sfdisk --verify "$1"; fail "sfdisk --verify: $2"; }
}

# The sectors written by the driver, in order, from its trace.
writes() {
    grep '^io op=W' | sed 's/.*sector=\([0-9]*\) count=\([0-9]*\).*/\1 \2/'
}
