#!/bin/bash
# The smallest length of a FAT16 and an ext3 partition through the command
# interface (query 309, 64 KiB units), on an image made by sfdisk, mkfs.fat,
# mtools and mke2fs -d: it holds at least what the oracles count in use
# (fsck.fat's used clusters, the files' bytes that mke2fs took); a shrink
# in place to exactly that length leaves a clean volume (fsck.fat, e2fsck)
# with the same files (mcopy, debugfs rdump) in a file system no longer
# than the partition (minfo, dumpe2fs); a move into a free space one unit
# shorter is refused by the resizer (error 5, "Resize impossible") with the
# image as it was.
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
dd if=/dev/zero of=ext.vol bs=512 count=40000 status=none
mke2fs -q -t ext3 -d tree -E root_owner=0:0 ext.vol
dd if=ext.vol of=base.img bs=512 seek=100096 conv=notrunc status=none
FILE_BYTES=$(find tree -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')

# The volume of image $1 at row start $2, length $3 into $4.
cut_volume() { dd if="$1" of="$4" bs=512 skip="$2" count="$3" status=none; }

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

# The file system in volume file $2 of kind $1 is clean, holds the source's
# files and ends within the volume's $3 sectors.
same_files() {
    local kind=$1 vol=$2 sectors=$3
    rm -rf out.d && mkdir out.d
    case $kind in
        fat)
            fsck_clean "$vol"
            mcopy -s -n -m -i "$vol" '::/*' out.d/
            local total
            total=$(minfo -i "$vol" :: | sed -n 's/^\(small \|big \)size: \([0-9]*\) sectors$/\2/p' | awk '$1 > 0' | head -n1)
            [ -n "$total" ] && [ "$total" -le "$sectors" ] || { minfo -i "$vol" ::; fail "fat: beyond the partition"; } ;;
        ext)
            e2fsck -fn "$vol" >e2fsck.out 2>&1 || { cat e2fsck.out; fail "ext: e2fsck"; }
            debugfs -R "rdump / out.d" "$vol" >/dev/null 2>&1
            rm -rf out.d/lost+found
            local blocks size
            blocks=$(dumpe2fs -h "$vol" 2>/dev/null | sed -n 's/^Block count: *//p')
            size=$(dumpe2fs -h "$vol" 2>/dev/null | sed -n 's/^Block size: *//p')
            [ $((blocks * size / 512)) -le "$sectors" ] || fail "ext: beyond the partition" ;;
    esac
    diff -r tree out.d || fail "$kind: the files"
}

# name, the partition's type byte, its start, the volume kind, the type
# byte afterwards (a FAT16 volume below 32 MiB is typed 04).
minimum_case() {
    local name=$1 type=$2 start=$3 kind=$4 after=$5 smallest used
    "$DRIVER" base.img -- c id "@$type" c context c full 1 c align_mode 8 expect-error 0 q 309 unchanged \
        > "$name.q" || { cat "$name.q"; fail "$name: query"; }
    smallest=$(sed -n 's/^query 309=\([0-9]*\) error=0$/\1/p' "$name.q")
    cut_volume base.img "$start" 40000 "$name.src"
    used=$(used_bytes "$kind" "$name.src")
    [ -n "$smallest" ] && [ $((smallest * 512)) -ge "$used" ] ||
        { cat "$name.q"; fail "$name: smallest length ${smallest:-none} below the $used bytes in use"; }

    # Shrunk in place to exactly the smallest length.
    cp base.img "$name.img"
    "$DRIVER" "$name.img" -- c tmp 0 c id "@$type" c context c full 1 c align_mode 8 c size "$smallest" \
        expect-error 0 q 278 unchanged c tmp 1 commit > "$name.out" || { cat "$name.out"; fail "$name: driver"; }
    grep -qx "query 278=$smallest error=0" "$name.out" || { cat "$name.out"; fail "$name: not placed at the smallest"; }
    grep -q "^commit error=0 cause=0x000000" "$name.out" || { cat "$name.out"; fail "$name: commit"; }
    rows_sfdisk "$name.img" > "$name.rows"
    grep -qx "$start $smallest $after" "$name.rows" || { cat "$name.rows"; fail "$name: no row $start $smallest"; }
    cut_volume "$name.img" "$start" "$smallest" "$name.vol"
    same_files "$kind" "$name.vol" "$smallest"

    # A free space one unit shorter than the smallest length (between two
    # partitions made around it), moved into: refused, nothing written.
    cp base.img "$name.short.img"
    printf 'start=150016, size=2048, type=83\nstart=%d, size=2048, type=83\n' $((152064 + smallest - 128)) |
        sfdisk -q --append "$name.short.img"
    cp "$name.short.img" "$name.short.orig"
    "$DRIVER" "$name.short.img" -- c tmp 0 c id "@$type" c context c full 1 c align_mode 8 \
        c begin 152064 c size $((smallest - 128)) expect-error 5 q 326 unchanged > "$name.short.out" ||
        { cat "$name.short.out"; fail "$name: the short move was not refused"; }
    grep -qx "query 326=458760 error=0" "$name.short.out" || { cat "$name.short.out"; fail "$name: not the resizer's refusal"; }
    cmp "$name.short.img" "$name.short.orig" || fail "$name: the refused move changed the image"
}
minimum_case fat 06 2048 fat 04
minimum_case ext 83 100096 ext 83

echo "minimum road: ok"
