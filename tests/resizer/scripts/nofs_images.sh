#!/bin/bash
# Raw copies and moves of the no-file-system processor on image files,
# checked with cmp, od, mkfs.fat + fsck.fat -n and mkntfs: another image,
# overlapping moves up and down on one image, 512-byte to 4096-byte
# sectors and back, FAT and NTFS volumes copied raw (their boot sectors get
# the new hidden sectors and geometry), cancel and a failing write.
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in cmp od mkfs.fat fsck.fat mkntfs dd truncate; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
value() { sed -n "s/^$1=//p"; }
u32() { od -An -t u4 -j "$2" -N 4 "$1" | tr -d ' '; }
u16() { od -An -t u2 -j "$2" -N 2 "$1" | tr -d ' '; }

# Another image: every sector of the source, nothing else of the target.
head -c $((4096 * 512)) /dev/urandom > src.img
truncate -s $((6000 * 512)) dst.img
"$RSZ" resize src.img:0:4096 dst.img:100:4096 > out.txt || { cat out.txt; fail "copy to another image"; }
[ "$(value fs_sectors < out.txt)" = 4096 ] || fail "copy: file-system sectors"
cmp -n $((4096 * 512)) src.img <(dd if=dst.img bs=1M iflag=skip_bytes skip=$((100 * 512)) status=none) || fail "copy differs"
cmp -n $((100 * 512)) dst.img /dev/zero || fail "copy wrote before the target"

# Overlapping moves on one image, up (back to front) and down.
for move in "1000 1010" "1010 1000" "1000 41000"; do
    set -- $move
    head -c $((90000 * 512)) /dev/urandom > one.img
    dd if=one.img of=expect.bin bs=1M iflag=skip_bytes,count_bytes skip=$(($1 * 512)) count=$((40000 * 512)) status=none
    "$RSZ" resize one.img:"$1":40000 one.img:"$2":40000 > out.txt || { cat out.txt; fail "move $move"; }
    [ "$(value partly_written < out.txt)" = 0 ] || fail "move $move: partly written"
    cmp expect.bin <(dd if=one.img bs=1M iflag=skip_bytes,count_bytes skip=$(($2 * 512)) count=$((40000 * 512)) status=none) || fail "move $move differs"
done

# 512-byte sectors to 4096-byte sectors and back: 1000 -> 125, 1001 -> 126.
for n in 1000 1001; do
    head -c $((n * 512)) /dev/urandom > small.img
    truncate -s $((200 * 4096)) big.img
    "$RSZ" resize small.img big.img%4096:8:150 > out.txt || { cat out.txt; fail "512 to 4096 ($n)"; }
    want=$(( (n + 7) / 8 ))
    [ "$(value fs_sectors < out.txt)" = "$want" ] || fail "512 to 4096: $n sectors gave $(value fs_sectors < out.txt)"
    dd if=big.img of=copied.bin bs=4096 skip=8 count="$want" status=none
    cmp -n $((n * 512)) small.img copied.bin || fail "512 to 4096 ($n) differs"
    tail -c $((want * 4096 - n * 512)) copied.bin | cmp -s - <(head -c $((want * 4096 - n * 512)) /dev/zero) ||
        fail "512 to 4096 ($n): the rest of the last sector is not zero"
    rm -f back.img; truncate -s $((1200 * 512)) back.img
    "$RSZ" resize big.img%4096:8:"$want" back.img:0 > out.txt || { cat out.txt; fail "4096 to 512 ($n)"; }
    [ "$(value fs_sectors < out.txt)" = $((want * 8)) ] || fail "4096 to 512: sectors"
    cmp -n $((n * 512)) small.img back.img || fail "4096 to 512 ($n) differs"
    rm -f big.img
done

# A FAT volume copied raw to sector 2048 of a disk whose extended start is
# 63: hidden sectors 2048 - 63, the disk's geometry (63 sectors, 255 heads).
rm -f fat.img disk.img
mkfs.fat -C fat.img 8192 >/dev/null || fail "mkfs.fat"
truncate -s $((40000 * 512)) disk.img
"$RSZ" resize --kind 0 --record-kind 12 --ext-start 63 fat.img disk.img:2048:16384 > out.txt ||
    { cat out.txt; fail "raw FAT copy"; }
dd if=disk.img of=fatcopy.img bs=1M iflag=skip_bytes,count_bytes skip=$((2048 * 512)) count=$((16384 * 512)) status=none
[ "$(u32 fatcopy.img 28)" = $((2048 - 63)) ] || fail "FAT hidden sectors $(u32 fatcopy.img 28)"
[ "$(u16 fatcopy.img 24)" = 63 ] || fail "FAT sectors per track $(u16 fatcopy.img 24)"
[ "$(u16 fatcopy.img 26)" = 255 ] || fail "FAT heads $(u16 fatcopy.img 26)"
fsck.fat -n fatcopy.img >/dev/null 2>&1 || fail "fsck.fat -n finds the copy damaged"
cmp <(dd if=fat.img bs=1M iflag=skip_bytes skip=$((1 * 512)) status=none) <(dd if=fatcopy.img bs=1M iflag=skip_bytes skip=$((1 * 512)) status=none) ||
    fail "FAT copy differs beyond the boot sector"

# An NTFS volume the same way, and a copy that keeps the geometry untouched.
rm -f ntfs.img; truncate -s $((16384 * 512)) ntfs.img
mkntfs -F -q -Q -s 512 -p 0 -H 16 -S 32 ntfs.img >/dev/null 2>&1 || fail "mkntfs"
"$RSZ" resize --kind 0 --record-kind 10 --ext-start 0 ntfs.img disk.img:20000:16384 > out.txt ||
    { cat out.txt; fail "raw NTFS copy"; }
dd if=disk.img of=ntfscopy.img bs=1M iflag=skip_bytes,count_bytes skip=$((20000 * 512)) count=$((16384 * 512)) status=none
[ "$(u32 ntfscopy.img 28)" = 20000 ] || fail "NTFS hidden sectors $(u32 ntfscopy.img 28)"
[ "$(u16 ntfscopy.img 24)" = 63 ] || fail "NTFS sectors per track"
[ "$(u16 ntfscopy.img 26)" = 255 ] || fail "NTFS heads"
cmp <(dd if=ntfs.img bs=1M iflag=skip_bytes skip=$((1 * 512)) status=none) <(dd if=ntfscopy.img bs=1M iflag=skip_bytes skip=$((1 * 512)) status=none) ||
    fail "NTFS copy differs beyond the boot sector"
# A raw copy of raw data (record kind 0) leaves the first sector alone.
"$RSZ" resize --kind 0 --record-kind 0 ntfs.img disk.img:20000:16384 > out.txt || fail "raw copy"
cmp -n 512 ntfs.img <(dd if=disk.img bs=512 skip=20000 count=1 status=none) || fail "kind 0 copy stamped its first sector"

# Cancel: honoured across images, ignored in place.
head -c $((50000 * 512)) /dev/urandom > c.img
truncate -s $((50000 * 512)) d.img
"$RSZ" resize --cancel-after 1 c.img:0:40000 d.img:0:40000 > out.txt && fail "cancel across images ignored"
grep -q '^error=Operation canceled by user' out.txt || { cat out.txt; fail "cancel: error text"; }
dd if=c.img of=expect.bin bs=1M iflag=count_bytes count=$((40000 * 512)) status=none
"$RSZ" resize --cancel-after 1 c.img:0:40000 c.img:10:40000 > out.txt || { cat out.txt; fail "cancel in place honoured"; }
cmp expect.bin <(dd if=c.img bs=1M iflag=skip_bytes,count_bytes skip=$((10 * 512)) count=$((40000 * 512)) status=none) || fail "in-place move under cancel differs"

# A failing write: "Write error" with its cause; in place the partly-written byte.
"$RSZ" resize --fail-write 30000 c.img:0:40000 d.img:0:40000 > out.txt && fail "failing write succeeded"
grep -q '^error=Write error' out.txt || { cat out.txt; fail "failing write: error"; }
grep -q '^cause=' out.txt || fail "failing write: no cause"
[ "$(value partly_written < out.txt)" = 0 ] || fail "a copy to another image set the partly-written byte"
"$RSZ" resize --fail-write 100 c.img:0:40000 c.img:10:40000 > out.txt && fail "failing in-place write succeeded"
grep -q '^error=Write error' out.txt || { cat out.txt; fail "failing in-place write: error"; }
[ "$(value partly_written < out.txt)" = 1 ] || fail "in place: partly-written byte not set"

# Queries and layouts write nothing.
cp disk.img before.img
"$RSZ" query --kinds 0 disk.img:2048:16384 > out.txt || fail "query"
[ "$(value kind < out.txt)" = 0 ] || fail "query kind"
# Without --kinds every kind is tried: the raw copy is a FAT volume.
"$RSZ" query disk.img:2048:16384 > out.txt || fail "query of every kind"
[ "$(value kind < out.txt)" = 12 ] || fail "query of every kind: kind $(value kind < out.txt)"
"$RSZ" layout --kind 0 --minimize disk.img:0:100 > out.txt || fail "layout"
[ "$(value fs_sectors < out.txt)" = 1 ] || fail "minimised raw layout"
cmp before.img disk.img || fail "a query wrote"
echo "PASS"
