#!/bin/bash
# The command interface on images with the resizer core behind it: a
# partition of random bytes moved through Begin/End and committed keeps its
# bytes at the new place (cmp) and sfdisk sees the new table; a FAT
# partition's move is still refused before anything is written; a copy
# (command 11) holds the source's bytes; opening the
# engine over partitions of every kind the Linux tools make (raw, FAT16,
# FAT32, NTFS, ext2, ext4, swap) and listing them writes nothing.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
DRIVER=${1:?usage: $0 da_api_driver}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in sfdisk mkfs.fat mkntfs mke2fs mkswap cmp dd truncate; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"

# Raw data at 2048, a FAT32 volume at 30000.
truncate -s $((120000 * 512)) a.img
printf 'label: dos\nstart=2048, size=20000, type=83\nstart=30000, size=20000, type=0b\n' | sfdisk -q a.img
dd if=/dev/urandom of=a.img bs=1M iflag=count_bytes oflag=seek_bytes seek=$((2048 * 512)) count=$((20000 * 512)) conv=notrunc status=none
mkfs.fat -F 32 -n 'CORVANE KV' --offset 30000 a.img 10000 >/dev/null 2>&1 || fail "mkfs.fat"
dd if=a.img of=raw.bin bs=1M iflag=skip_bytes,count_bytes skip=$((2048 * 512)) count=$((20000 * 512)) status=none
cp a.img a.orig

# The raw partition moved up: its bytes follow it, cylinder-aligned.
cp a.orig move.img
"$DRIVER" move.img -- c tmp 0 c id @83 c begin 60000 expect-error 0 c tmp 1 commit list > move.out ||
    { cat move.out; fail "move: driver"; }
grep -q '^commit error=0 ' move.out || { cat move.out; fail "move: commit"; }
start=$(sfdisk -d move.img | sed -n 's/.*start= *\([0-9]*\),.*type=83.*/\1/p')
[ -n "$start" ] && [ "$start" -ge 60000 ] || fail "move: sfdisk shows the partition at '$start'"
cmp raw.bin <(dd if=move.img bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) count=$((20000 * 512)) status=none) || fail "move: the bytes did not follow"
cmp <(dd if=a.orig bs=1M iflag=skip_bytes,count_bytes skip=$((30000 * 512)) count=$((20000 * 512)) status=none) <(dd if=move.img bs=1M iflag=skip_bytes,count_bytes skip=$((30000 * 512)) count=$((20000 * 512)) status=none) ||
    fail "move: the FAT volume changed"

# The raw partition copied (command 11) into a new logical partition: the
# copy holds the source's bytes and the source keeps them.
cp a.orig copy.img
"$DRIVER" copy.img -- c tmp 0 c id @83 c copy expect-error 0 c tmp 1 commit list > copy.out ||
    { cat copy.out; fail "copy: driver"; }
grep -q '^commit error=0 ' copy.out || { cat copy.out; fail "copy: commit"; }
copies=$(sfdisk -d copy.img | grep -c 'type=83')
[ "$copies" = 2 ] || { sfdisk -d copy.img; fail "copy: sfdisk shows $copies raw partitions"; }
start=$(sfdisk -d copy.img | sed -n 's/.*start= *\([0-9]*\),.*type=83.*/\1/p' | tail -1)
[ "$start" != 2048 ] || fail "copy: no second partition"
cmp raw.bin <(dd if=copy.img bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) count=$((20000 * 512)) status=none) || fail "copy: the copy differs"
cmp raw.bin <(dd if=copy.img bs=1M iflag=skip_bytes,count_bytes skip=$((2048 * 512)) count=$((20000 * 512)) status=none) || fail "copy: the source changed"

# The FAT volume's move needs the FAT resizer: refused, nothing written.
cp a.orig fat.img
"$DRIVER" fat.img -- c tmp 0 c id @b c begin 60000 c tmp 1 commit list > fat.out || true
grep -q 'start=30000 size=20000 type=0x0b' fat.out || { cat fat.out; fail "fat: the volume left its place"; }
cmp fat.img a.orig || fail "fat: the image changed"

# Opening the engine over every kind and listing writes nothing.
truncate -s $((200000 * 512)) kinds.img
printf 'label: dos\nstart=2048, size=20000, type=83\nstart=22048, size=20000, type=06\nstart=42048, size=40000, type=0c\nstart=82048, size=100000, type=05\nstart=84096, size=20000, type=07\nstart=106144, size=20000, type=83\nstart=128192, size=20000, type=83\nstart=150240, size=20000, type=82\n' |
    sfdisk -q kinds.img
dd if=/dev/urandom of=kinds.img bs=1M iflag=count_bytes oflag=seek_bytes seek=$((2048 * 512)) count=$((20000 * 512)) conv=notrunc status=none
mkfs.fat -F 16 --offset 22048 kinds.img 10000 >/dev/null 2>&1 || fail "mkfs.fat 16"
mkfs.fat -F 32 --offset 42048 kinds.img 20000 >/dev/null 2>&1 || fail "mkfs.fat 32"
part() { dd if=/dev/zero of="$1" bs=1M iflag=count_bytes count=$(($2 * 512)) status=none; }
put() { dd if="$1" of=kinds.img bs=1M oflag=seek_bytes seek=$(($2 * 512)) conv=notrunc status=none; }
part ntfs.bin 20000; mkntfs -F -q -Q -p 84096 ntfs.bin >/dev/null 2>&1 || fail "mkntfs"; put ntfs.bin 84096
part ext2.bin 20000; mke2fs -q -F -t ext2 ext2.bin >/dev/null 2>&1 || fail "mke2fs ext2"; put ext2.bin 106144
part ext4.bin 20000; mke2fs -q -F -t ext4 ext4.bin >/dev/null 2>&1 || fail "mke2fs ext4"; put ext4.bin 128192
part swap.bin 20000; mkswap swap.bin >/dev/null 2>&1 || fail "mkswap"; put swap.bin 150240
cp kinds.img kinds.orig
"$DRIVER" kinds.img -- list > kinds.out || { cat kinds.out; fail "kinds: driver"; }
[ "$(grep -c '^partition ' kinds.out)" -ge 7 ] || { cat kinds.out; fail "kinds: partitions missing"; }
cmp kinds.img kinds.orig || fail "opening the engine wrote to the image"
echo "raw road: ok"
