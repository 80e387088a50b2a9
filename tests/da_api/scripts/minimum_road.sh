#!/bin/bash
# The smallest length of a FAT16, an ext3 and a small FAT32 partition
# through the command interface (query 309, 64 KiB units), on images made
# by sfdisk, mkfs.fat, mtools and mke2fs -d: it holds at least what the
# oracles count in use (fsck.fat's used clusters, the files' bytes that
# mke2fs took); a change to exactly that length in place leaves a clean
# volume (fsck.fat, e2fsck) with the same files (mcopy, debugfs rdump) in a
# file system no longer than the partition (minfo, dumpe2fs); a move into a
# free space one unit shorter is refused by the resizer (error 5, "Resize
# impossible") with the image as it was.  The FAT32 volume that mkfs.fat
# made with fewer clusters than FAT32 may have cannot be laid out within
# its own partition: a change that asks nothing of its length is refused by
# the layout of its place (error 16) with the image as it was, its smallest
# length holds 65536 clusters (fsck.fat), and the partition grows to it.
set -euo pipefail
export LC_ALL=C TZ=UTC MTOOLS_SKIP_CHECK=1
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
source "$HERE/road_lib.sh"
road_start sfdisk mkfs.fat fsck.fat minfo mcopy mmd mdir mke2fs e2fsck dumpe2fs debugfs python3 dd cmp diff

make_mbr_image base.img "label: dos
label-id: 0x12345678
start=2048, size=40000, type=6
start=100096, size=40000, type=83
"
mkdir -p tree/SUB
for i in 1 2 3; do head -c $((i * 500000)) /dev/urandom > "tree/G$i.BIN"; done
head -c 7000 /dev/urandom > tree/SUB/INNER.BIN
mkfs.fat -F 16 -n SHRINK -i 1234ABCD --offset 2048 base.img 20000 >/dev/null 2>&1
VOL="base.img@@$((2048 * 512))"
mmd -i "$VOL" ::/SUB
for i in 1 2 3; do mcopy -m -i "$VOL" "tree/G$i.BIN" ::/; done
mcopy -m -i "$VOL" tree/SUB/INNER.BIN ::/SUB/
dd if=/dev/zero of=ext.vol bs=1M iflag=count_bytes count=$((40000 * 512)) status=none
mke2fs -q -t ext3 -d tree -E root_owner=0:0 ext.vol
dd if=ext.vol of=base.img bs=1M oflag=seek_bytes seek=$((100096 * 512)) conv=notrunc status=none
make_mbr_image small32.img "label: dos
label-id: 0x12345679
start=2048, size=30000, type=b
"
# mtools reads a FAT32 volume of fewer than 65525 clusters as FAT16 and
# writes nothing into it: this one stays empty.
mkfs.fat -F 32 -n SMALL32 -i 5678ABCD --offset 2048 small32.img 15000 >/dev/null 2>&1
mkdir -p empty
FILE_BYTES=$(find tree -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')

# The volume of image $1 at row start $2, length $3 into $4.
cut_volume() { dd if="$1" of="$4" bs=1M iflag=skip_bytes,count_bytes skip=$(($2 * 512)) count=$(($3 * 512)) status=none; }

# Bytes in use by the oracle's count, for the volume file $2 of kind $1.
used_bytes() {
    case $1 in
        fat)
            local clusters spc
            clusters=$(fsck.fat -n -v "$2" 2>&1 | sed -n 's/.* files, \([0-9]*\)\/[0-9]* clusters$/\1/p')
            spc=$(minfo -i "$2" :: | sed -n 's/^cluster size: \([0-9]*\) sectors$/\1/p')
            echo $((clusters * spc * 512)) ;;
        ext) echo "$FILE_BYTES" ;;
    esac
}

# The file system in volume file $2 of kind $1 is clean, holds the files
# of folder $4 and ends within the volume's $3 sectors.
same_files() {
    local kind=$1 vol=$2 sectors=$3 files=$4
    rm -rf out.d && mkdir out.d
    case $kind in
        fat)
            fsck_clean "$vol"
            if [ -n "$(ls -A "$files")" ]; then
                mcopy -s -n -m -i "$vol" '::/*' out.d/
            else
                [ -z "$(mdir -a -b -i "$vol" ::/)" ] || { mdir -a -i "$vol" ::/; fail "fat: files in an empty volume"; }
            fi
            local total
            total=$(minfo -i "$vol" :: | sed -n 's/^\(small \|big \)size: \([0-9]*\) sectors$/\2/p' | awk '$1 > 0' | head -n1)
            [ -n "$total" ] && [ "$total" -le "$sectors" ] || { minfo -i "$vol" ::; fail "fat: beyond the partition"; } ;;
        ext)
            e2fsck -fn "$vol" >e2fsck.out 2>&1 || { cat e2fsck.out; fail "ext: e2fsck"; }
            # It exits 0 even when it prints "Fix? no": only its passes and summary.
            grep -v '^Pass [1-5]\|^e2fsck [0-9]\|^[^ ]*: [0-9]*/[0-9]* files' e2fsck.out | grep -q . &&
                { cat e2fsck.out; fail "ext: e2fsck reports more than its passes"; }
            debugfs -R "rdump / out.d" "$vol" >/dev/null 2>&1
            rm -rf out.d/lost+found
            local blocks size
            blocks=$(dumpe2fs -h "$vol" 2>/dev/null | sed -n 's/^Block count: *//p')
            size=$(dumpe2fs -h "$vol" 2>/dev/null | sed -n 's/^Block size: *//p')
            [ $((blocks * size / 512)) -le "$sectors" ] || fail "ext: beyond the partition" ;;
    esac
    diff -r "$files" out.d || fail "$kind: the files"
}

# Total clusters of the FAT volume file $1 by fsck.fat's count.
fat_clusters() { fsck.fat -n -v "$1" 2>&1 | sed -n 's/.* files, [0-9]*\/\([0-9]*\) clusters$/\1/p'; }

# name, the image, the partition's type byte, its start and length, the
# volume kind, the type byte afterwards (the FAT16 volume, shrunk in place
# with its cluster size kept, holds fewer than 4085 clusters: FAT12, typed
# 01), the error word of a change that asks nothing (0, or 16 when
# the file system cannot be laid out within its partition), the least
# cluster count of the volume at the smallest length (0: not counted) and
# the folder of the files it holds.
minimum_case() {
    local name=$1 base=$2 type=$3 start=$4 length=$5 kind=$6 after=$7 plain=$8 clusters=$9 smallest used far
    cp "$base" "$name.base.orig"
    "$DRIVER" "$base" -- c id "@$type" c context c full 1 c align_mode 8 expect-error "$plain" q 309 q 326 \
        unchanged > "$name.q" || { cat "$name.q"; fail "$name: query"; }
    cmp "$base" "$name.base.orig" || fail "$name: the query changed the image"
    if [ "$plain" != 0 ]; then
        grep -qx "query 326=458760 error=0" "$name.q" || { cat "$name.q"; fail "$name: not the resizer's refusal"; }
    fi
    smallest=$(sed -n 's/^query 309=\([0-9]*\) error=0$/\1/p' "$name.q")
    cut_volume "$base" "$start" "$length" "$name.src"
    used=$(used_bytes "$kind" "$name.src")
    [ -n "$smallest" ] && [ $((smallest * 512)) -ge "$used" ] ||
        { cat "$name.q"; fail "$name: smallest length ${smallest:-none} below the $used bytes in use"; }

    # Changed in place to exactly the smallest length.
    cp "$base" "$name.img"
    "$DRIVER" "$name.img" -- c tmp 0 c id "@$type" c context c full 1 c align_mode 8 c size "$smallest" \
        expect-error 0 q 278 unchanged c tmp 1 commit > "$name.out" || { cat "$name.out"; fail "$name: driver"; }
    grep -qx "query 278=$smallest error=0" "$name.out" || { cat "$name.out"; fail "$name: not placed at the smallest"; }
    # The refusal of the change at its own length stays the interface's
    # last cause until another takes its place.
    local cause=0x000000
    [ "$plain" = 0 ] || cause=0x070008
    grep -q "^commit error=0 cause=$cause" "$name.out" || { cat "$name.out"; fail "$name: commit"; }
    rows_sfdisk "$name.img" > "$name.rows"
    grep -qx "$start $smallest $after" "$name.rows" || { cat "$name.rows"; fail "$name: no row $start $smallest"; }
    cut_volume "$name.img" "$start" "$smallest" "$name.vol"
    same_files "$kind" "$name.vol" "$smallest" "${10}"
    if [ "$clusters" != 0 ]; then
        local total
        total=$(fat_clusters "$name.vol")
        [ -n "$total" ] && [ "$total" -ge "$clusters" ] || fail "$name: ${total:-no} clusters, below $clusters"
    fi

    # The smallest length of a move into the free space behind a partition
    # made at 150016: no more than in place (a layout elsewhere keeps
    # nothing of the source's places).
    cp "$base" "$name.far.img"
    printf 'start=150016, size=2048, type=83\n' | sfdisk -q --append "$name.far.img"
    "$DRIVER" "$name.far.img" -- c tmp 0 c id "@$type" c context c full 1 c align_mode 8 c begin 152064 \
        expect-error "$plain" q 309 unchanged > "$name.far.q" || { cat "$name.far.q"; fail "$name: query of the move"; }
    far=$(sed -n 's/^query 309=\([0-9]*\) error=0$/\1/p' "$name.far.q")
    [ -n "$far" ] && [ $((far * 512)) -ge "$used" ] && [ "$far" -le "$smallest" ] ||
        { cat "$name.far.q"; fail "$name: smallest length of the move ${far:-none}, in place $smallest"; }

    # A free space there one unit shorter than that length (between two
    # partitions made around it), moved into: refused, nothing written.
    cp "$base" "$name.short.img"
    printf 'start=150016, size=2048, type=83\nstart=%d, size=2048, type=83\n' $((152064 + far - 128)) |
        sfdisk -q --append "$name.short.img"
    cp "$name.short.img" "$name.short.orig"
    "$DRIVER" "$name.short.img" -- c tmp 0 c id "@$type" c context c full 1 c align_mode 8 \
        c begin 152064 c size $((far - 128)) expect-error 5 q 326 unchanged > "$name.short.out" ||
        { cat "$name.short.out"; fail "$name: the short move was not refused"; }
    grep -qx "query 326=458760 error=0" "$name.short.out" || { cat "$name.short.out"; fail "$name: not the resizer's refusal"; }
    cmp "$name.short.img" "$name.short.orig" || fail "$name: the refused move changed the image"
}
minimum_case fat base.img 06 2048 40000 fat 01 0 0 tree
minimum_case ext base.img 83 100096 40000 ext 83 0 0 tree
cut_volume small32.img 2048 30000 small32.vol
small=$(fat_clusters small32.vol)
[ -n "$small" ] && [ "$small" -lt 65536 ] || fail "small32: mkfs.fat made ${small:-no} clusters, not fewer than 65536"
minimum_case fat32 small32.img 0b 2048 30000 fat 0b 16 65536 empty

echo "minimum road: ok"
