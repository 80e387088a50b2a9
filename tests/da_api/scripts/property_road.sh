#!/bin/bash
# The property commands through the command interface on an image made by
# sfdisk and mkfs.fat: the drive letter (77), the disk's LBA flag (76) and
# the client property pair (103) leave an operation record with its images
# when the emulated state is rebuilt, and undo and redo take the change
# back and bring it again; in read-only mode the verification of a
# prepared change compares the file-system kind, block size, FAT count and
# letter it asks for; a partition the prepared change marks deleted can be
# selected again by id; a new partition that is not placed yet can be
# deleted, and a commit of a new partition deleted again leaves the image as
# it was.  Every case leaves the image unchanged before the commit.
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
source "$HERE/road_lib.sh"
road_start sfdisk mkfs.fat python3 cmp

make_mbr_image base.img
format_fat base.img
rows_sfdisk base.img > base.rows

# The ids the engine gives the FAT32 data partition (0x0b) and the first
# Linux partition (0x83), as its own list shows them.
"$DRIVER" base.img -- list > ids.out || { cat ids.out; fail "driver: list"; }
id_of() { awk -v t="type=0x$1" '$5 == t { sub("id=", "", $2); print $2; exit }' ids.out; }
FAT32=$(id_of 0b)
LINUX=$(id_of 83)
[ -n "$FAT32" ] && [ -n "$LINUX" ] || { cat ids.out; fail "the fixture's partitions are not listed"; }

# One case: a name, the driver's steps (FAT32 and LINUX stand for the ids),
# the query lines they print (the same names stand for the ids there).  The
# driver fails on an unexpected error word ("expect-error") and on a
# changed image ("unchanged").
check() {
    local name=$1 steps=$2 want=$3
    cp base.img "$name.img"
    steps=${steps//FAT32/$FAT32}
    steps=${steps//LINUX/$LINUX}
    want=${want//FAT32/$FAT32}
    want=${want//LINUX/$LINUX}
    local status=0
    # shellcheck disable=SC2086
    "$DRIVER" "$name.img" -- $steps > "$name.out" || status=$?
    [ "$status" -eq 0 ] || { cat "$name.out"; fail "$name: driver status $status"; }
    grep '^query ' "$name.out" > "$name.got" || true
    printf '%s\n' "$want" > "$name.want"
    diff -u "$name.want" "$name.got" || fail "$name: queries"
    cmp -s base.img "$name.img" || fail "$name: the image changed"
}

# The drive letter is recorded as an operation on the partition: before and
# after image of it; undone, no record is left.
check letter_record \
    "c tmp 0 c id FAT32 c letter 0x47 expect-error 0 c op_mode 1 c op_next 0 q op_code q 74 q 100
     c op_part 1 q 74 q 112 c op_part 0 c op_next 1 q 171 c op_mode 0
     undo-all c op_mode 1 q op_len c op_mode 0 redo-all c op_mode 1 q op_len c op_mode 0 unchanged" \
'query 314=77 error=0
query 74=FAT32 error=0
query 100=11 error=0
query 74=FAT32 error=0
query 112=1 error=0
query 171=0 error=0
query 316=0 error=0
query 316=1 error=0'

# The LBA flag: the record carries the partition structure of the disk
# (the MBR: sector 0, one sector long) before and after; undo gives the
# disk its flag back, redo takes it away again.
check lba_flag_record \
    "c tmp 0 c cur_disk 1 q 76 c lba_flag 0 expect-error 0 q 76
     c op_mode 1 c op_next 0 q op_code q 112 q 114 q 136 c op_part 1 q 112 q 136 c op_part 0 c op_mode 0
     undo-all c tmp 1 c cur_disk 1 q 76 c tmp 0 redo-all q 76 unchanged" \
'query 76=1 error=0
query 76=0 error=0
query 314=76 error=0
query 112=1 error=0
query 114=0 error=0
query 136=1 error=0
query 112=1 error=0
query 136=1 error=0
query 76=1 error=0
query 76=0 error=0'

# The client property pair: the record holds the disk's MBR as before image
# and the current partition as after image; undo and redo take the pair
# back and bring it again.
check property_record \
    "c tmp 0 c id LINUX c user_property 0x500000004 expect-error 0
     c op_mode 1 c op_next 0 q op_code q 112 q 114 q 136 c op_part 1 q 74 q 114 q 136 c op_part 0 c op_mode 0
     q 103 undo-all q 103 redo-all q 103 unchanged" \
'query 314=103 error=0
query 112=1 error=0
query 114=0 error=0
query 136=1 error=0
query 74=LINUX error=0
query 114=2048 error=0
query 136=100000 error=0
query 103=21474836484 error=0
query 103=0 error=0
query 103=21474836484 error=0'

# Read-only verification of a prepared change (error 16: the FAT resizer
# refuses the layout of the small FAT32 volume at its place, below the
# 65536 clusters of its smallest length, which the change that asked no
# length does not grow it to; the operation stays prepared): the
# file-system codes answer
# what the change asks for, the letter what it gives the partition (before
# any letter command: the one it has, none here).
check verify_read_only \
    "c id FAT32 c context expect-error 16 q 326 q 309 q 77 q 120 c fs 12 c block 4 c fats 1 c consistency 1
     c fs 12 expect-error 0 c block 4 expect-error 0 c fats 1 expect-error 0 c fs 13 expect-error 20
     c letter 0 expect-error 0 c consistency 0 c letter 0x48 c consistency 1 c letter 0x48 expect-error 0
     c letter 0x49 expect-error 20 c consistency 0 q 120 q 116 q 119 q 77 unchanged" \
'query 326=458760 error=0
query 309=80262 error=0
query 77=0 error=0
query 120=13 error=0
query 120=12 error=0
query 116=4 error=0
query 119=1 error=0
query 77=72 error=0'

# The same in recording mode: the verification follows the recorded change.
check verify_recorded \
    "c tmp 0 c id FAT32 c context c fs 13 c block 8 c letter 0x48 c consistency 1
     c fs 13 expect-error 0 c block 8 expect-error 0 c letter 0x48 expect-error 0 c block 16 expect-error 20
     c consistency 0 q 116 c tmp 1 unchanged" \
'query 116=8 error=0'

# A partition a read-only change marks deleted leaves the disk's holder
# list but stays in its table: selected again by id it is the current
# partition, answers for itself and refuses the delete as read-only.
check marked_holder \
    "c id FAT32 c context expect-error 16 c id 0 c id FAT32 expect-error 0 q 74 q 292 q 120 q 283
     c delete expect-error 29 unchanged" \
'query 74=FAT32 error=0
query 292=1 error=0
query 120=13 error=0
query 283=1 error=0'

# A new partition not placed yet (read-only mode: nothing is applied) is
# deleted with its operation: afterwards nothing is prepared.
check delete_unplaced \
    "c cur_disk 1 c create c fs 0 c size 20000 expect-error 0 q 292 c delete expect-error 0 q 292 q 209 unchanged" \
'query 292=1 error=0
query 292=0 error=7
query 209=0 error=1'

# Recorded, a new partition deleted again is made and deleted in the model;
# the commit (which places the new partition without a holder) deletes it
# with its operation, so the disk keeps its tables.
cp base.img commit.img
"$DRIVER" commit.img -- c tmp 0 c cur_disk 1 c create c fs 0 c size 20000 expect-error 0 \
    c delete expect-error 0 c tmp 1 unchanged commit expect-error 0 > commit.out || { cat commit.out; fail "commit: driver"; }
grep -q '^commit error=0 ' commit.out || { cat commit.out; fail "commit: error word"; }
rows_sfdisk commit.img > commit.rows
diff -u base.rows commit.rows || fail "commit: sfdisk sees other tables"
cmp -s base.img commit.img || fail "commit: the image changed"

echo "property road: all cases passed"
