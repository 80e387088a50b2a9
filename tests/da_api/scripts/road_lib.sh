# Helpers of the command-interface road tests: the oracles' views of an
# image, FAT volumes made in the partitions of FAT types, and the check that
# they are still clean.  Sourced after PY is defined; `road_start` checks the
# oracles a road needs and moves into a work folder removed at exit.
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

road_start() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || fail "oracle $tool missing"
    done
    source "$(dirname "${BASH_SOURCE[0]}")/../../support/python_once.sh"
    WORK=$(mktemp -d)
    trap 'rm -rf "$WORK"' EXIT
    cd "$WORK"
}

source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../../support/mbr_chain.sh"

rows_sfdisk() { sfdisk -J "$1" 2>/dev/null | python3 "$PY" sfdisk; }
rows_mmls() { mmls "$1" | python3 "$PY" mmls; }

# FAT volumes in the partitions of these types; the hidden one gets the
# label of the backup area.
format_fat() {
    local image=$1
    rows_sfdisk "$image" | while read -r start size type; do
        case $type in
            bc) mkfs.fat -F 32 -n "CORVANE KV" --offset "$start" "$image" $((size / 2)) >/dev/null 2>&1 ;;
            0b|0c) mkfs.fat -F 32 -n "DATA$start" --offset "$start" "$image" $((size / 2)) >/dev/null 2>&1 ;;
            06|0e|04) mkfs.fat -F 16 -n "OLD$start" --offset "$start" "$image" $((size / 2)) >/dev/null 2>&1 ;;
            01) mkfs.fat -F 12 -n "TINY$start" --offset "$start" "$image" $((size / 2)) >/dev/null 2>&1 ;;
        esac
    done
}

# $2 (optional): a file of rows; only the volumes that start where one of
# them starts are checked (a partition made without a file system is not).
fsck_others() {
    local image=$1 only=${2:-}
    rows_sfdisk "$image" | while read -r start size type; do
        if [ -n "$only" ] && ! grep -q "^$start " "$only"; then continue; fi
        case $type in
            0b|0c|06|0e|04|01)
                dd if="$image" of=part.img bs=512 skip="$start" count="$size" status=none
                fsck.fat -n part.img >/dev/null 2>&1 || { fsck.fat -n part.img; fail "fsck.fat on the volume at $start"; }
                ;;
        esac
    done
}
