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
                dd if="$image" of=part.img bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) count=$((size * 512)) status=none
                fsck.fat -n part.img >/dev/null 2>&1 || { fsck.fat -n part.img; fail "fsck.fat on the volume at $start"; }
                ;;
        esac
    done
}

# A raw move (fs 0): the COUNT sectors at OLD_START of image OLD are at
# NEW_START of image NEW, all as they were but the boot sector's geometry
# (63 sectors, 255 heads) and hidden sectors (HIDDEN), which the move
# stamps for the new place.
raw_moved() {
    local old=$1 old_start=$2 new=$3 new_start=$4 count=$5 hidden=$6
    dd if="$new" of=moved.raw bs=1M iflag=skip_bytes,count_bytes skip=$((new_start * 512)) count=$((count * 512)) status=none
    dd if="$old" of=kept.raw bs=1M iflag=skip_bytes,count_bytes skip=$((old_start * 512)) count=$((count * 512)) status=none
    [ "$(od -An -tu4 -j 28 -N4 moved.raw | tr -d ' ')" = "$hidden" ] || fail "raw move: hidden sectors"
    [ "$(od -An -tu2 -j 24 -N4 moved.raw | tr -s ' ')" = " 63 255" ] || fail "raw move: geometry"
    dd if=kept.raw of=moved.raw bs=1 skip=24 seek=24 count=8 conv=notrunc status=none
    cmp moved.raw kept.raw || fail "raw move: the partition's sectors changed on the way"
}

# fsck.fat -n on the volume image $1 exits 0 with nothing but its version
# and summary lines (and the warning of a FAT32 volume below 65525
# clusters, which mkfs.fat makes on small partitions).
fsck_clean() {
    local out
    out=$(fsck.fat -n "$1" 2>&1) || { echo "$out"; fail "fsck.fat on $1"; }
    [ "$(printf '%s\n' "$out" | grep -vc '^fsck.fat \|^Warning: Filesystem is FAT32\|^  but has only\|^  This may lead')" = 1 ] ||
        { echo "$out"; fail "fsck.fat has findings on $1"; }
}

# Runs the driver ($DRIVER) with the arguments after NAME, its output into
# NAME.out; the commit among its steps must succeed.
drive_committed() {
    local name=$1
    shift
    "$DRIVER" "$@" > "$name.out" || { cat "$name.out"; fail "$name: driver"; }
    grep -q "^commit error=0 cause=0x000000" "$name.out" || { cat "$name.out"; fail "$name: commit"; }
}

# sfdisk shows the row "START SIZE TYPE" $2 in image $1.
has_row() {
    rows_sfdisk "$1" > "$1.rows"
    grep -qx "$2" "$1.rows" || { cat "$1.rows"; fail "$1: no row $2"; }
}

# The partitions the recording left in the emulated state, as "start size
# type" rows; the commit's list must be the same.
plan_of() { sed -n 's/^partition id=[0-9]* start=\([0-9]*\) size=\([0-9]*\) type=0x\(..\)$/\1 \2 \3/p' "$1"; }

# Rows of the first `list` (after the recording) and of the second (after
# the commit) of a run's output, against sfdisk's data partitions.
plan_kept() {
    local out=$1 image=$2 rows
    rows=$(grep -c '^partition ' "$out")
    plan_of "$out" | head -n $((rows / 2)) > plan.rows
    plan_of "$out" | tail -n $((rows / 2)) > after.rows
    diff plan.rows after.rows || { cat "$out"; fail "$out: the commit's partitions are not the plan"; }
    rows_sfdisk "$image" > table.rows
    diff plan.rows table.rows || fail "$out: sfdisk is not the plan"
}
