#!/bin/bash
# FAT volumes changed through the command interface and the FAT resizer, on
# an image made by sfdisk, mkfs.fat and mtools: a FAT16 primary with files
# and a folder is grown, shrunk and moved, and laid out with 8-sector
# clusters; new partitions are formatted FAT12/16 (the default) and FAT32.
# After each commit sfdisk shows the place, fsck.fat has nothing but its
# summary to say, mdir lists the same entries (names, sizes, attributes,
# times), mcopy takes out the same bytes, and label and serial are the
# source's (fatlabel, blkid).
set -euo pipefail
export LC_ALL=C TZ=UTC MTOOLS_SKIP_CHECK=1
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
source "$HERE/road_lib.sh"
road_start sfdisk mkfs.fat fsck.fat fatlabel blkid minfo mcopy mmd mdir python3 dd diff

make_mbr_image base.img "label: dos
label-id: 0x12345678
start=2048, size=40000, type=6
start=100000, size=40000, type=83
"
mkfs.fat -F 16 -n GROWME -i 1234ABCD --offset 2048 base.img 20000 >/dev/null 2>&1
mkdir -p tree/SUB
for i in 1 2 3; do head -c $((i * 50000)) /dev/urandom > "tree/G$i.BIN"; done
head -c 7000 /dev/urandom > tree/SUB/INNER.BIN
VOL="base.img@@$((2048 * 512))"
mmd -i "$VOL" ::/SUB
for i in 1 2 3; do mcopy -m -i "$VOL" "tree/G$i.BIN" ::/; done
mcopy -m -i "$VOL" tree/SUB/INNER.BIN ::/SUB/
# The listing without the free space, which a new layout changes.
listing() { mdir -a -/ -i "$1" :: | grep -v 'bytes free$'; }
listing "$VOL" > source.mdir

# The volume at the place sfdisk shows for row $2 of image $1 is the
# source's: clean, same entries, same bytes, same label and serial.
same_volume() {
    local name=$1 start=$2 size=$3
    dd if="$name.img" of="$name.vol" bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) count=$((size * 512)) status=none
    fsck_clean "$name.vol"
    listing "$name.vol" > "$name.mdir"
    diff -u source.mdir "$name.mdir" || fail "$name: mdir"
    rm -rf "$name.out.d" && mkdir "$name.out.d"
    mcopy -s -n -m -i "$name.vol" '::/*' "$name.out.d/"
    diff -r tree "$name.out.d" || fail "$name: the files"
    [ "$(fatlabel "$name.vol" 2>/dev/null | sed 's/ *$//')" = GROWME ] || fail "$name: label"
    [ "$(blkid -p -s UUID -o value "$name.vol")" = 1234-ABCD ] || fail "$name: serial"
}

# name, steps, the row sfdisk shows for the volume afterwards, its cluster
# size in sectors.
resize_case() {
    local name=$1 steps=$2 row=$3 cluster=$4
    cp base.img "$name.img"
    # shellcheck disable=SC2086
    "$DRIVER" "$name.img" -- c tmp 0 c id @6 $steps expect-error 0 unchanged c tmp 1 commit > "$name.out" ||
        { cat "$name.out"; fail "$name: driver"; }
    grep -q "^commit error=0 cause=0x000000" "$name.out" || { cat "$name.out"; fail "$name: commit"; }
    rows_sfdisk "$name.img" > "$name.rows"
    grep -qx "$row" "$name.rows" || { cat "$name.rows"; fail "$name: no row $row"; }
    set -- $row
    same_volume "$name" "$1" "$2"
    [ "$(minfo -i "$name.vol" :: | sed -n 's/^cluster size: \([0-9]*\) sectors$/\1/p')" = "$cluster" ] ||
        fail "$name: cluster size"
}
# In cylinder alignment a primary begins on a cylinder (16065) and ends on
# one; a FAT16 volume below 32 MiB is typed 04.
resize_case grow "c size 60000" "16065 64260 04" 1
resize_case move "c begin 60000 c size 30000" "48195 32130 04" 1
resize_case clusters "c size 60000 c block 8" "16065 64260 04" 8

# A new logical partition in the longest region: FAT12/16 unless asked for
# another kind (name, steps, the row sfdisk shows, the FAT type minfo
# names).  It is clean and empty.
new_case() {
    local name=$1 steps=$2 row=$3 fat=$4
    cp base.img "$name.img"
    # shellcheck disable=SC2086
    "$DRIVER" "$name.img" -- c tmp 0 c cur_disk 1 c create $steps expect-error 0 unchanged c tmp 1 commit \
        > "$name.out" || { cat "$name.out"; fail "$name: driver"; }
    grep -q "^commit error=0 cause=0x000000" "$name.out" || { cat "$name.out"; fail "$name: commit"; }
    rows_sfdisk "$name.img" > "$name.rows"
    grep -qx "$row" "$name.rows" || { cat "$name.rows"; fail "$name: no row $row"; }
    set -- $row
    dd if="$name.img" of="$name.vol" bs=1M iflag=skip_bytes,count_bytes skip=$(($1 * 512)) count=$(($2 * 512)) status=none
    fsck_clean "$name.vol"
    [ "$(blkid -p -s TYPE -o value "$name.vol")" = vfat ] || fail "$name: blkid"
    minfo -i "$name.vol" :: | grep -q "disk type=\"$fat *\"" || { minfo -i "$name.vol" ::; fail "$name: not $fat"; }
    [ -z "$(mdir -i "$name.vol" -b :: 2>/dev/null)" ] || fail "$name: the new volume is not empty"
}
new_case new16 "c size 30000" "144648 32067 04" FAT16
new_case new32 "c fs 13 c size 140000" "144648 144522 0b" FAT32

echo "fat road: ok"
