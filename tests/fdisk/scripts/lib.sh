# Shared helpers of the partition engine's script tests.  Each test makes
# its images with the Linux partitioning tools, runs the engine's image
# driver on them and compares the result with the tools' own view.
set -euo pipefail
export LC_ALL=C TZ=UTC

DRIVER=${1:?usage: $0 fdisk_driver}
for tool in sfdisk sgdisk python3 cmp; do
    if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ] && [ ! -x "/sbin/$tool" ]; then
        # Setup installs every oracle: under CI a missing one is a broken
        # install, not a reason to skip.
        if [ "${CI:-}" = true ]; then echo "FAIL: oracle $tool missing"; exit 1; fi
        echo "skipped: $tool missing"
        exit 77
    fi
done
export PATH="$PATH:/usr/sbin:/sbin"

source "$(dirname "${BASH_SOURCE[0]}")/../../support/python_once.sh"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
PY="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/pt.py"
source "$(dirname "${BASH_SOURCE[0]}")/../../support/mbr_chain.sh"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The engine's used partitions as "start size type" (MBR) lines.
engine_mbr() {
    "$DRIVER" "$@" -- list | python3 "$PY" engine-mbr
}

# sfdisk's data partitions (extended containers left out) as "start size type".
sfdisk_mbr() {
    sfdisk -J "$1" 2>/dev/null | python3 "$PY" sfdisk
}

# Writes pseudo-random boot code into sector 0 (bytes 0..439; the engine
# keeps 0..425, the hidden-type area behind it is its own).
put_boot_code() {
    python3 "$PY" bootcode "$1"
}

expect_same() {
    if ! diff -u "$1" "$2"; then
        fail "$3"
    fi
}

# A GPT disk made by sgdisk with pinned GUIDs: three partitions, the second
# a basic-data partition named "KVT".
make_gpt() {
    rm -f "$1"
    truncate -s 100M "$1"
    sgdisk -o -U 11111111-2222-3333-4444-555555555555 \
        -n 1:2048:+10M -t 1:8300 -c 1:one -u 1:AAAAAAAA-0000-4000-8000-000000000001 \
        -n 2:0:+20M -t 2:0700 -c 2:KVT -u 2:AAAAAAAA-0000-4000-8000-000000000002 \
        -n 3:0:+5M -t 3:ef00 -u 3:AAAAAAAA-0000-4000-8000-000000000003 "$1" >/dev/null
}

engine_gpt() {
    "$DRIVER" "$@" -- list | python3 "$PY" engine-gpt
}

sgdisk_gpt() {
    python3 "$PY" sgdisk "$1"
}

sgdisk_clean() {
    local out
    out=$(sgdisk -v "$1" 2>&1) || true
    echo "$out" | grep -q 'No problems found' || { echo "$out"; fail "sgdisk -v: $2"; }
}
