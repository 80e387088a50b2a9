#!/bin/bash
# Prepared operations through the command interface on images made by
# sfdisk and mkfs.fat: a partition is created, resized or put in the place
# of a deleted one through Begin, the parameter commands and End in
# recording mode, then committed.  Before the commit nothing reaches the
# image (after every step, undo, redo and verification); after it sfdisk
# and mmls see the expected tables, only table sectors changed, and the FAT
# volumes are still clean.  A raw move of a FAT volume (fs 0) keeps every
# sector of it; one whose place is too short, and a failed table write,
# leave error word 8 and the image as it was.
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
source "$HERE/road_lib.sh"
road_start sfdisk mmls mkfs.fat fsck.fat python3 cmp dd comm od

# The cases come in three groups, which ctest runs side by side: new
# partitions (new), changed and replaced ones (change), operations refused
# or kept from the image (refused).  Without $2 every group runs.  (The
# groups' bodies stay unindented: the expected rows are literal text.)
GROUP=${2:-}
case $GROUP in
    ""|new|change|refused) ;;
    *) fail "unknown case group $GROUP" ;;
esac
in_group() { [ -z "$GROUP" ] || [ "$GROUP" = "$1" ]; }

# The standard chain with its FAT volumes, made once and copied for each
# case that starts from it.
make_mbr_image chain.img
format_fat chain.img

# One case: name, the commands between "tmp 0" and "tmp 1", the rows sfdisk
# shows after the commit.  Every step leaves the image as it was until the
# commit; undo, redo and verification too.
grow() {
    local name=$1 steps=$2 want=$3
    cp chain.img "$name.img"
    cp "$name.img" "$name.orig"
    # shellcheck disable=SC2086
    "$DRIVER" "$name.img" -- c tmp 0 $steps unchanged q history_len \
        undo-all unchanged redo-all unchanged \
        c consistency 1 c tmp 0 expect-error 0 c consistency 0 unchanged \
        c tmp 1 unchanged commit expect-error 0 > "$name.out" || { cat "$name.out"; fail "$name: driver"; }
    grep -q "^commit error=0 .* watcher=0x000000" "$name.out" || { cat "$name.out"; fail "$name: commit"; }
    rows_sfdisk "$name.img" > "$name.after"
    printf '%s\n' "$want" > "$name.want"
    diff -u "$name.want" "$name.after" || fail "$name: sfdisk after the commit"
    rows_mmls "$name.img" > "$name.mmls"
    diff -u "$name.after" "$name.mmls" || fail "$name: mmls disagrees with sfdisk"
    sfdisk --verify "$name.img" >/dev/null 2>&1 || { sfdisk --verify "$name.img"; fail "$name: sfdisk --verify"; }
    # Only table sectors (of the old chain or of the new one) changed.
    { python3 "$PY" chain "$name.orig"; python3 "$PY" chain "$name.img"; } | tr ' ' '\n' | sort -un > "$name.tables"
    python3 "$PY" changed "$name.orig" "$name.img" | sort -n > "$name.changed"
    [ -s "$name.changed" ] || fail "$name: nothing was written"
    comm -23 "$name.changed" "$name.tables" > "$name.outside"
    [ ! -s "$name.outside" ] || fail "$name: sectors outside the tables changed: $(tr '\n' ' ' < "$name.outside")"
    rows_sfdisk "$name.orig" > "$name.before"
    fsck_others "$name.img" "$name.before"
}

if in_group new; then
# A new logical partition without a file system in the longest free region
# (behind the last logical, 250000..409599).  A new partition is FAT12/16
# until "fs 0": the first End places one that the FAT resizer lays out over
# the region, "fs 0" makes it one without a file system.  Cylinder
# alignment (the source of the default): the table
# at the first cylinder start 257040 (16 x 16065), the data one track later,
# 20000 sectors rounded up to the end of that cylinder (289169).
grow logical "c cur_disk 1 c create expect-error 0 c fs 0 expect-error 0 c size 20000 expect-error 0 c type 0x83 expect-error 0" \
'2048 100000 83
102048 50000 07
162048 20000 83
190000 20000 bc
220000 30000 0b
257103 32067 83'

# A new primary partition in 64 KiB units (a disk under 4 GiB), made
# active: the extended partition ends at the unit end behind its last
# logical so that the longest region lies outside it; the FAT32 LBA type
# comes back in the form the type normalisation writes (0x0b).
grow primary "c cur_disk 1 c create c align_mode 8 c primary 1 c fs 0 expect-error 0 c size 4096 c type 0x0c c active expect-error 0" \
'2048 100000 83
102048 50000 07
162048 20000 83
190000 20000 bc
220000 30000 0b
250112 4096 0b'
sfdisk -d primary.img | grep -q 'start=      160000, size=       90112, type=5$' || fail "primary: extended partition"
sfdisk -d primary.img | grep -q 'start=      250112, size=        4096, type=b, bootable' || fail "primary: not active"
sfdisk -d primary.img | grep -q 'type=7, bootable' && fail "primary: the old active partition kept its flag"
fi

if in_group change; then
# The first primary (no file system) shrunk in place: one table entry.
grow resize "c id @83 c align_mode 8 expect-error 0 c size 80000 expect-error 0" \
'2048 80000 83
102048 50000 07
162048 20000 83
190000 20000 bc
220000 30000 0b'
[ "$(cat resize.changed)" = "0" ] || fail "resize: wrote more than the MBR"

# The hidden partition deleted and a new one asked to begin where it began:
# in 64 KiB units its table lands at 189952, the data a unit later (190080),
# and the 20000 sectors with their table run to the end of their unit (210047).
grow replace "c id @bc c delete c create c align_mode 8 c fs 0 c begin 190000 c size 20000 expect-error 0 c type 0x83 expect-error 0" \
'2048 100000 83
102048 50000 07
162048 20000 83
190080 19968 83
220000 30000 0b'

# The FAT32 logical deleted and recreated where its data begins (undelete):
# its type comes from the file system found there (in the form the type
# normalisation writes), its table one track before it; the volume is
# clean afterwards.
grow undelete "c id @b c delete c create c begin 220000 c size 30000 c undelete 1 expect-error 0" \
'2048 100000 83
102048 50000 07
162048 20000 83
190000 20000 bc
220000 30000 0b'
grep -qx 219937 undelete.changed || fail "undelete: no table one track before the data"
fi

if in_group refused; then
# Read-only mode: the operation is placed, nothing is recorded or written.
make_mbr_image quiet.img
cp quiet.img quiet.orig
"$DRIVER" quiet.img -- c id @83 c align_mode 8 expect-error 0 c size 80000 expect-error 0 q history_len \
    commit list > quiet.out || { cat quiet.out; fail "read-only: driver"; }
grep -q "^query 279=0 error=0" quiet.out || { cat quiet.out; fail "read-only: something was recorded"; }
grep -q "start=2048 size=100000 type=0x83" quiet.out || { cat quiet.out; fail "read-only: the model changed"; }
cmp quiet.img quiet.orig || fail "read-only: the image changed"

# A FAT32 volume asked for 20000 sectors as FAT32: the FAT32 resizer's
# smallest length (65536 one-sector clusters, 32 reserved sectors, two FATs
# of 513 sectors: 66594, to the cylinder's end 80262) raises the length.
# Taken as having no file system (fs 0) it moves raw: the partition's
# sectors, whatever they hold.  Asked for 20000 sectors in
# 64 KiB units its place (217984, 19968 sectors) is shorter than the
# partition's 30000: the commit stops with error 8 and the raw copy's
# "Resize impossible" (0x70008) before anything is written.
cp chain.img fat.img
cp fat.img fat.orig
"$DRIVER" fat.img -- c tmp 0 c id @b c size 20000 expect-error 0 q 326 q 309 q 278 c fs 0 expect-error 0 c align_mode 8 \
    c size 20000 expect-error 0 list unchanged c tmp 1 commit list > fat.out || { cat fat.out; fail "fat: driver"; }
grep -qx "query 326=0 error=0" fat.out || { cat fat.out; fail "fat: the FAT32 layout was refused"; }
grep -qx "query 309=80262 error=0" fat.out || { cat fat.out; fail "fat: the FAT32 smallest length"; }
grep -qx "query 278=80325 error=0" fat.out || { cat fat.out; fail "fat: the FAT32 length raised to the smallest"; }
grep -q "start=217984 size=19968 type=0xbb" fat.out || { cat fat.out; fail "fat: the place in the model"; }
grep -q "^reported 8 [0-9]* 8 0x070008" fat.out || { cat fat.out; fail "fat: the refusal was not reported"; }
grep -q "^commit error=8 cause=0x070008" fat.out || { cat fat.out; fail "fat: commit result"; }
grep -q "start=220000 size=30000 type=0x0b" fat.out || { cat fat.out; fail "fat: the partition left the model"; }
cmp fat.img fat.orig || fail "fat: the image changed"

# Asked for 20000 sectors with cylinder alignment, its place begins at the
# next cylinder (224973) and ends at the one after (32067 sectors): the
# partition's 30000 sectors move there, back to front over the old place,
# and only the volume's boot sector's geometry and hidden sectors (the 63
# sectors from its table) are new; the type is that of no file system
# (0xbb), and the volume is still clean.
cp chain.img raw.img
"$DRIVER" raw.img -- c tmp 0 c id @b c fs 0 c size 20000 expect-error 0 c tmp 1 commit list > raw.out ||
    { cat raw.out; fail "raw: driver"; }
grep -q "^commit error=0 cause=0x000000" raw.out || { cat raw.out; fail "raw: commit result"; }
rows_sfdisk raw.img > raw.rows
grep -qx "224973 32067 bb" raw.rows || { cat raw.rows; fail "raw: sfdisk after the commit"; }
raw_moved chain.img 220000 raw.img 224973 30000 63
dd if=raw.img of=raw.part bs=1M iflag=skip_bytes,count_bytes skip=$((224973 * 512)) count=$((32067 * 512)) status=none
fsck.fat -n raw.part >/dev/null 2>&1 || { fsck.fat -n raw.part; fail "raw: fsck.fat on the moved volume"; }

# A failed table write while the new partition is written: error word 8
# with the I/O error, the image unchanged.
make_mbr_image wfail.img
cp wfail.img wfail.orig
"$DRIVER" --fail 1:3:0:409599 wfail.img -- c tmp 0 c cur_disk 1 c create c fs 0 c size 20000 expect-error 0 \
    c tmp 1 commit list > wfail.out || { cat wfail.out; fail "failed write: driver"; }
grep -q "^commit error=8 cause=0x1001A0" wfail.out || { cat wfail.out; fail "failed write: commit result"; }
cmp wfail.img wfail.orig || fail "failed write changed the image"
grep -q "size=32067" wfail.out && fail "failed write: the partition is in the model"
fi

echo "operation road: ok"
