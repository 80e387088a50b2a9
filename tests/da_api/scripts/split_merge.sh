#!/bin/bash
# Split and merge through the command interface on images made by sfdisk
# and mkfs.fat.  The engine cannot change a FAT volume while no resizer is
# registered for FAT: the split's and the merge's first change is refused,
# so a check answers error word 37, an emulation or run error word 8, each
# with the cause 0x70008, and nothing reaches the image: it stays
# byte-identical (cmp) through recording, undo, redo and the refused commit.
# A raw shrink of the FAT32 volume the boot-record pointer points into is
# refused by the resizer in the commit and leaves that pointer and every
# sector as they were; a raw move of the volume whose boot sector the
# pointer names takes the pointer along.
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
ENGINE_PY="$HERE/../../engine/scripts/engine.py"
source "$HERE/road_lib.sh"
road_start sfdisk mkfs.fat fsck.fat python3 cmp dd od

fixture() {
    make_mbr_image "$1"
    format_fat "$1"
    cp "$1" "${1%.img}.orig"
}

# name, the steps, then the lines the output must hold.
refused() {
    local name=$1 steps=$2
    shift 2
    fixture "$name.img"
    # shellcheck disable=SC2086
    "$DRIVER" "$name.img" -- $steps > "$name.out" || { cat "$name.out"; fail "$name: driver"; }
    local line
    for line in "$@"; do
        grep -q -- "$line" "$name.out" || { cat "$name.out"; fail "$name: no line '$line'"; }
    done
    cmp "$name.img" "$name.orig" || fail "$name: the image changed"
    sfdisk --verify "$name.img" >/dev/null 2>&1 || fail "$name: sfdisk --verify"
    fsck_others "$name.img"
}

# A split recorded with its paths and ratio: the emulation cannot cut the
# FAT32 volume of fewer than 65536 clusters, whose smallest length is
# longer than its partition (error 8, cause 0x70008), the command is
# recorded all the same, undo and redo change nothing, and the commit stops
# at the run with the same cause before anything is written.
refused split_recorded \
    "c tmp 0 c id @b c split_init expect-error 0 c split_add_path 'DIR' expect-error 0 \
     c split_del_path 'DIR\\KEEP' expect-error 0 c split_percent 2500 expect-error 0 \
     c split_start 0 expect-error 8 q resizer_error unchanged q history_len \
     undo-all unchanged redo-all unchanged q split_params c tmp 1 commit list" \
    '^query 326=458760 error=0' '^query 279=6 error=0' '^query 92=0 error=6' \
    '^commit error=8 cause=0x070008' 'start=220000 size=30000 type=0x0b'

# A merge of the hidden volume (id 225: ids are handed out in table order
# and stay the same across rebuilds) into the FAT32 logical: the same.
refused merge_recorded \
    "c tmp 0 c id @b c merge_init 225 expect-error 0 c merge_set_path 'OLD' expect-error 0 \
     c merge_start 0 expect-error 8 unchanged c tmp 1 commit list" \
    '^commit error=8 cause=0x070008' 'start=190000 size=20000 type=0xbc' 'start=220000 size=30000 type=0x0b'

# Read-only: the start checks at once; the check fails with 37 and leaves
# no operation behind (queries 92 and 79 answer error 6).  The FAT32
# volume's smallest length (65536 one-sector clusters and their FATs, to
# the cylinder's end) is longer than its partition: the split's check
# refuses it with the resizer's cause, as a change of its own length is
# refused by the layout of its place (error 16).
refused split_read_only \
    "c id @b c split_init expect-error 37 q resizer_error q split_params c split_start 0 expect-error 6 \
     c merge_init 225 expect-error 37 q merge_params q history_len c id @b c context expect-error 16 q 309" \
    '^query 309=80262 error=0' '^query 326=458760 error=0' '^query 92=0 error=6' '^query 79=0 error=6' \
    '^query 279=0 error=0'

# The errors of the commands themselves: no partition selected (7), no
# operation (6), a merge partner that does not exist (7), a second start (6).
refused split_errors \
    "c tmp 0 c id 0 c split_init expect-error 7 c id @b c split_add_path 'X' expect-error 6 \
     c split_percent 1 expect-error 6 c merge_start 0 expect-error 6 c merge_init 4242 expect-error 7 \
     c split_init expect-error 0 c split_init expect-error 6 c tmp 1"

# The boot-record pointer of the MBR points into the hidden FAT32 volume.
# Taken as a volume without file system (fs 0) and shrunk below its own
# length, the commit's raw copy refuses the place: it stops with error 8 and
# "Resize impossible" (0x70008) before anything is written; the pointer is
# still the one the image had.
fixture pointer.img
python3 "$ENGINE_PY" info14 pointer.img 80 190100 00000000
cp pointer.img pointer.orig
"$DRIVER" pointer.img -- c tmp 0 c id @bc c fs 0 c size 16000 expect-error 0 unchanged c tmp 1 commit list \
    > pointer.out || { cat pointer.out; fail "pointer: driver"; }
grep -q '^commit error=8 cause=0x070008' pointer.out || { cat pointer.out; fail "pointer: commit"; }
grep -q '^reported 8 [0-9]* 8 0x070008' pointer.out || { cat pointer.out; fail "pointer: the failure was not reported"; }
cmp pointer.img pointer.orig || fail "pointer: the image changed"
fsck_others pointer.img

# A pointer at the volume's boot sector follows a raw move: the volume goes
# back to 185088 (64 KiB units, its table at 184960), the pointer with it,
# the info block's checksum still holds, and the volume's sectors are as
# they were but for the boot sector's geometry and hidden sectors (128
# after its table).
fixture follow.img
python3 "$ENGINE_PY" info14 follow.img 80 190000 00000000
cp follow.img follow.orig
"$DRIVER" follow.img -- c tmp 0 c id @bc c fs 0 c align_mode 8 c begin 185000 c size 24000 expect-error 0 unchanged \
    c tmp 1 commit > follow.out || { cat follow.out; fail "follow: driver"; }
grep -q '^commit error=0 cause=0x000000' follow.out || { cat follow.out; fail "follow: commit"; }
rows_sfdisk follow.img > follow.rows
grep -qx "185088 23936 bc" follow.rows || { cat follow.rows; fail "follow: sfdisk after the commit"; }
python3 - follow.img <<'PY' || fail "follow: the pointer"
import struct, sys
block = open(sys.argv[1], 'rb').read(512)[426:440]
assert struct.unpack_from('<I', block)[0] == 185088, block.hex()
assert sum(block) & 0xFF == 0, "checksum"
PY
raw_moved follow.orig 190000 follow.img 185088 20000 128
fsck_others follow.img

echo "split and merge: ok"
