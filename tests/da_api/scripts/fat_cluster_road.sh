#!/bin/bash
# FAT volumes changed through the command interface without a cluster size
# (the resizer chooses it): a FAT16 volume of 500 MiB holding 200 MiB and a
# FAT32 volume of 600 MiB with 4 KiB clusters, made by sfdisk, mkfs.fat and
# mcopy, are shrunk, grown, moved over their own place and cut to their
# smallest length (query 309).  After each commit the volume at the place
# sfdisk shows has nothing but fsck.fat's summary to say, holds the same
# files (mcopy), and keeps its cluster size wherever that still gives its
# FAT type few enough clusters (minfo); the smallest length is not far
# above the bytes the files take.  A resize whose disk cannot flush fails.
set -euo pipefail
export LC_ALL=C TZ=UTC MTOOLS_SKIP_CHECK=1
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
source "$HERE/road_lib.sh"
road_start sfdisk mkfs.fat fsck.fat minfo mcopy python3 dd diff

# FAT16 at 2048 (500 MiB), free room, FAT32 (600 MiB), free room.
F16=2048 L16=$((500 * 2048)) F32=$((2048 + 800 * 2048)) L32=$((600 * 2048))
rm -f base.img && truncate -s 2400M base.img
printf 'label: dos\nlabel-id: 0x12345678\nstart=%d, size=%d, type=6\nstart=%d, size=%d, type=c\n' \
    $F16 $L16 $F32 $L32 | sfdisk -q base.img
mkfs.fat -F 16 -n BIG16 -i 1616ABCD --offset $F16 base.img $((L16 / 2)) >/dev/null 2>&1
mkfs.fat -F 32 -s 8 -n BIG32 -i 3232ABCD --offset $F32 base.img $((L32 / 2)) >/dev/null 2>&1
mkdir -p tree16/BIG tree32/BIG
for i in $(seq 1 20); do head -c 10M /dev/urandom > "tree16/BIG/PART$i.BIN"; done
for i in $(seq 1 5); do head -c 10M /dev/urandom > "tree32/BIG/PART$i.BIN"; done
for t in 16 32; do head -c 5000 /dev/urandom > "tree$t/SMALL.TXT"; done
(cd tree16 && mcopy -s -m -i "../base.img@@$((F16 * 512))" -- * ::/)
(cd tree32 && mcopy -s -m -i "../base.img@@$((F32 * 512))" -- * ::/)

cluster() { minfo -i "$1" :: | sed -n 's/^cluster size: \([0-9]*\) sectors$/\1/p'; }
vol() {
    rm -f "$2"
    dd if="$1" of="$2" bs=1M iflag=skip_bytes,count_bytes skip=$(($3 * 512)) count=$(($4 * 512)) conv=sparse status=none
}
vol base.img base16.vol $F16 $L16
vol base.img base32.vol $F32 $L32
[ "$(cluster base16.vol)" = 16 ] && [ "$(cluster base32.vol)" = 8 ] || fail "mkfs.fat's cluster sizes"

# The volume in table row ROW (1 or 2) of image NAME.img: clean, the files
# of TREE, cluster size CLUSTER (or any with -), within its partition.
check_volume() {
    local name=$1 row=$2 tree=$3 want=$4 start size type total
    read -r start size type < <(rows_sfdisk "$name.img" | sed -n "${row}p")
    vol "$name.img" "$name.vol" "$start" "$size"
    fsck_clean "$name.vol"
    rm -rf "$name.out.d" && mkdir "$name.out.d"
    mcopy -s -n -m -i "$name.vol" '::/*' "$name.out.d/"
    diff -r "$tree" "$name.out.d" || fail "$name: the files"
    [ "$want" = - ] || [ "$(cluster "$name.vol")" = "$want" ] || fail "$name: cluster size $(cluster "$name.vol"), not $want"
    total=$(minfo -i "$name.vol" :: | sed -n 's/^\(small \|big \)size: \([0-9]*\) sectors$/\2/p' | awk '$1 > 0' | head -n1)
    [ -n "$total" ] && [ "$total" -le "$size" ] || fail "$name: the file system runs past its partition"
    echo "$size"
}

# name, partition type, table row, steps, tree, cluster size.
change_case() {
    local name=$1 type=$2 row=$3 steps=$4 tree=$5 want=$6
    cp --sparse=always base.img "$name.img"
    # shellcheck disable=SC2086
    drive_committed "$name" "$name.img" -- c tmp 0 c id "@$type" $steps expect-error 0 c tmp 1 commit
    check_volume "$name" "$row" "$tree" "$want" > /dev/null
}
change_case shrink16 06 1 "c size $((300 * 2048))" tree16 16
change_case move16 06 1 "c begin $((F16 + 100 * 2048)) c size $L16" tree16 16
change_case shrink32 0c 2 "c size $((400 * 2048))" tree32 8
change_case grow32 0c 2 "c size $((800 * 2048))" tree32 8
change_case move32 0c 2 "c begin $((F32 + 100 * 2048)) c size $L32" tree32 8

# The smallest length (query 309, in sectors), then the change to it.
minimum_case() {
    local name=$1 type=$2 row=$3 tree=$4 smallest used size
    "$DRIVER" base.img -- c id "@$type" c context c full 1 c align_mode 8 expect-error 0 q 309 > "$name.q" ||
        { cat "$name.q"; fail "$name: query"; }
    smallest=$(sed -n 's/^query 309=\([0-9]*\) error=0$/\1/p' "$name.q")
    [ -n "$smallest" ] || { cat "$name.q"; fail "$name: no smallest length"; }
    used=$(du -sb --apparent-size "$tree" | cut -f1)
    [ $((smallest * 512)) -ge "$used" ] && [ $((smallest * 512)) -le $((used + used / 50 + 2 * 1048576)) ] ||
        fail "$name: smallest length $smallest sectors for $used bytes of files"
    cp --sparse=always base.img "$name.img"
    drive_committed "$name" "$name.img" -- c tmp 0 c id "@$type" c context c full 1 c align_mode 8 c size "$smallest" \
        expect-error 0 c tmp 1 commit
    size=$(check_volume "$name" "$row" "$tree" -)
    [ "$size" = "$smallest" ] || fail "$name: partition of $size sectors, not $smallest"
}
minimum_case minimum16 06 1 tree16
minimum_case minimum32 0c 2 tree32

# A resize whose disk fails to flush has failed: the commit answers the
# resizer's write error, not success.
cp --sparse=always base.img flush.img
"$DRIVER" --fail 1:4:0:1 flush.img -- c tmp 0 c id @06 c size $((300 * 2048)) expect-error 0 c tmp 1 commit \
    > flush.out || { cat flush.out; fail "failed flush: driver"; }
grep -q "^commit error=8 cause=0x070004" flush.out || { cat flush.out; fail "failed flush: commit result"; }

echo "fat cluster road: ok"
