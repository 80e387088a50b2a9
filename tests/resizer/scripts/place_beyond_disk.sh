#!/bin/bash
# A grow, a move and a format whose place runs past the image's last sector,
# for FAT16, FAT32, ext4 and NTFS volumes made by their tools: refused with
# "Invalid partition size" before anything is written (the image is byte
# for byte the same, partly_written=0), and the peer's checker still finds
# the volume clean; the same grow onto a place that ends on the last sector
# is made.
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mkfs.fat fsck.fat mke2fs e2fsck mkntfs ntfsfix cmp truncate; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
value() { sed -n "s/^$1=//p"; }
# A volume of 65536 sectors at the start of an image of 131072.
make() {
    rm -f v.img && truncate -s 64M v.img
    case $1 in
    fat16) mkfs.fat -F 16 -C -n EDGE t.img 32768 >/dev/null ;;
    fat32) mkfs.fat -F 32 -C -n EDGE t.img 32768 >/dev/null 2>&1 ;;
    ext4) truncate -s 32M t.img && mke2fs -q -F -t ext4 -O ^metadata_csum t.img >/dev/null 2>&1 ;;
    ntfs) truncate -s 32M t.img && mkntfs -F -q -f t.img >/dev/null 2>&1 ;;
    esac || fail "$1: its mkfs"
    dd if=t.img of=v.img conv=notrunc status=none && rm -f t.img
}
# The checker on the first SECTORS sectors of the image.
clean() {  # FS SECTORS WHAT
    dd if=v.img of=view.img bs=1M iflag=count_bytes count=$(($2 * 512)) status=none
    case $1 in
    fat*) fsck.fat -n view.img > check.txt 2>&1 ;;
    ext4) e2fsck -fn view.img > check.txt 2>&1 ;;
    ntfs) ntfsfix -n view.img > check.txt 2>&1 ;;
    esac || { cat check.txt; fail "$1: $3: the checker finds damage"; }
}
for fs in fat16 fat32 ext4 ntfs; do
    make $fs
    cp v.img before.img
    for to in v.img:0:400000 v.img:70000:65536 v.img:131071:2; do
        "$RSZ" resize v.img:0:65536 "$to" > out.txt && { cat out.txt; fail "$fs onto $to: made"; }
        [ "$(value error < out.txt)" = "Invalid partition size" ] || { cat out.txt; fail "$fs onto $to: not refused"; }
        [ "$(value partly_written < out.txt)" = 0 ] || { cat out.txt; fail "$fs onto $to: partly written"; }
        cmp -s v.img before.img || fail "$fs onto $to: the refused change wrote"
    done
    kind=$("$RSZ" query v.img:0:65536 | value kind)
    "$RSZ" format --kind "$kind" v.img:65536:70000 > out.txt && { cat out.txt; fail "$fs: a format past the end was made"; }
    [ "$(value error < out.txt)" = "Invalid partition size" ] || { cat out.txt; fail "$fs: the format was not refused"; }
    cmp -s v.img before.img || fail "$fs: the refused format wrote"
    clean $fs 65536 "after the refusals"
    # Up to the last sector: made.
    "$RSZ" resize v.img:0:65536 v.img:0:131072 > out.txt || { cat out.txt; fail "$fs onto the whole image"; }
    [ "$(value partly_written < out.txt)" = 0 ] || fail "$fs: the grow says partly written"
    clean $fs 131072 "grown to the last sector"
done
echo "places beyond the disk: all checks passed"
