#!/bin/bash
# ReiserFS volumes with content written by Debian's kernel (reiserfs_vm.sh),
# checked with reiserfsck and debugreiserfs and read back by the kernel:
# a filled volume reads with the fields debugreiserfs shows and the counts
# reiserfsck finds; volumes (4096 and 1024-byte blocks) whose journals
# hold committed transactions read as reiserfsck replays them and stay
# unchanged on disk, move in place by a block (which leaves the journal
# zero) and read back in the kernel with the tree it left; a new label on
# the crashed volume survives the kernel's mount; the filled volume moves
# by a few sectors, and is also grown, shrunk, moved onto the block grid,
# copied and minimized (a filled volume of 1024-byte blocks too, but for
# the growth and the copy), into volumes reiserfsck finds clean and the kernel
# reads with the same tree and file digests; new volumes of 4096, 2048 and
# 1024-byte blocks take files from the kernel, move off the block grid and
# give them back.  The filled and crashed volumes are made once per version
# of reiserfs_vm.sh and kept in its cache.
set -u
RSZ="$1"
here=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mkreiserfs debugreiserfs reiserfsck resize_reiserfs python3 cmp od dd truncate md5sum; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
value() { sed -n "s/^$1=//p"; }
dbg() { debugreiserfs "$1" 2>/dev/null | sed -n "s/^$2 *//p" | head -1; }
FREE='Free blocks (count of blocks - used \[journal, bitmaps, data, reserved\] blocks):'
UUID=0123abcd-4567-89ef-0123-456789abcdef
vm() {
    bash "$here/reiserfs_vm.sh" "$@"
    local rc=$?
    [ $rc = 77 ] && exit 77
    [ $rc = 0 ] || fail "the virtual machine's job: $*"
}
# reiserfsck on a copy of IMAGE from sector START (check.img), which may
# replay the journal onto the copy.
clean() {
    dd if="$1" of=check.img bs=1M iflag=skip_bytes skip=$(($2 * 512)) status=none
    reiserfsck --check -y check.img > fsck.txt 2>&1 || { tail -20 fsck.txt; fail "reiserfsck: $3"; }
}
# The volume from sector START of IMAGE as written (reiserfsck's copy may
# have its journal header rewritten), for the kernel to read.
extract() { dd if="$1" of="$3" bs=1M iflag=skip_bytes skip=$(($2 * 512)) status=none; }
fsck_count() { sed -n "s/^[[:space:]]*$1 //p" fsck.txt; }
# Every object that is not a directory, counted as reiserfsck counts them.
others() {
    echo $(($(value files < "$1") + $(value extra_hard_links < "$1") + $(value symlinks < "$1") +
            $(value block_devices < "$1") + $(value char_devices < "$1") + $(value sockets < "$1") +
            $(value fifos < "$1")))
}

# The fixture: a 64 MiB volume of 4096-byte blocks filled by the kernel,
# a copy to which the kernel added and removed files, synced and was
# reset without unmounting, a 48 MiB volume of 1024-byte blocks (six
# bitmap groups) filled by the kernel, and a copy of that one crashed the
# same way.  The tree keeps the kernel's volumes for this version of
# reiserfs_vm.sh (tests/resizer/reiserfs/data, sparse tar through xz);
# another version makes them anew in the virtual machine.
digest=$( (cat "$here/reiserfs_vm.sh"; echo crashed1k) | md5sum | cut -c1-12)
fixture="$HOME/.cache/wzt-cleanup/reiserfs-vm/fixture-$digest"
kept="$here/../reiserfs/data/kernel-fixture-$digest.tar.xz"
if [ ! -f "$fixture/done" ] && [ -f "$kept" ]; then
    new="$fixture.new.$$"
    rm -rf "$new"; mkdir -p "$new" || fail "cannot make $new"
    tar -C "$new" -SJxf "$kept" || fail "cannot unpack $kept"
    touch "$new/done"
    mv -T "$new" "$fixture" 2>/dev/null || rm -rf "$new"
fi
if [ ! -f "$fixture/done" ]; then
    new="$fixture.new.$$"
    rm -rf "$new"; mkdir -p "$new" || fail "cannot make $new"
    truncate -s 64M "$new/filled.img"
    mkreiserfs -q -f -b 4096 -l filled -u "$UUID" "$new/filled.img" >/dev/null 2>&1 || fail "mkreiserfs"
    vm write "$new/filled.img" "$new/listing.txt"
    cp --sparse=always "$new/filled.img" "$new/crashed.img"
    vm crash "$new/crashed.img" "$new/crash-listing.txt"
    truncate -s 48M "$new/filled1k.img"
    mkreiserfs -q -f -b 1024 -l filled1k -u "$UUID" "$new/filled1k.img" >/dev/null 2>&1 || fail "mkreiserfs 1024"
    vm write "$new/filled1k.img" "$new/listing1k.txt"
    cp --sparse=always "$new/filled1k.img" "$new/crashed1k.img"
    vm crash "$new/crashed1k.img" "$new/crash-listing1k.txt"
    touch "$new/done"
    mv -T "$new" "$fixture" 2>/dev/null || rm -rf "$new"
    [ -f "$fixture/done" ] || fail "no fixture"
fi
cp --sparse=always "$fixture/filled.img" filled.img
cp --sparse=always "$fixture/crashed.img" crashed.img
cp --sparse=always "$fixture/crashed1k.img" crashed1k.img

# Read: the superblock's fields as debugreiserfs shows them, the walk's
# counts as reiserfsck's.
"$RSZ" query --full --kinds 4 filled.img > filled.txt || { cat filled.txt; fail "query"; }
[ "$(value blocks < filled.txt)" = "$(dbg filled.img 'Count of blocks on the device:')" ] || fail "block count"
[ "$(value free_blocks < filled.txt)" = "$(dbg filled.img "$FREE")" ] || fail "free blocks"
[ "$(value label < filled.txt)" = filled ] && [ "$(value id < filled.txt)" = "${UUID//-/}" ] || fail "label or id"
clean filled.img 0 "the filled volume"
[ "$(fsck_count Directories)" = "$(value directories < filled.txt)" ] || fail "directories"
[ "$(fsck_count 'Other files')" = "$(others filled.txt)" ] || fail "other files: $(others filled.txt)"
[ "$(value symlinks < filled.txt)" = 1 ] && [ "$(value extra_hard_links < filled.txt)" = 1 ] || fail "links"

# The crashed volumes (4096 and 1024-byte blocks): committed transactions
# in their journals; read as reiserfsck replays them, nothing written.
for name in crashed crashed1k; do
    "$RSZ" remap --kinds 4 $name.img > remap.txt || { cat remap.txt; fail "remap $name"; }
    [ "$(value entries < remap.txt)" -gt 0 ] || fail "the $name volume's journal is empty"
    grep -qx "block=$((65536 / $(dbg $name.img 'Blocksize:')))" remap.txt || fail "$name: the journal holds no superblock"
    "$RSZ" query --full --kinds 4 $name.img > $name.txt || { cat $name.txt; fail "query $name"; }
    cmp -s $name.img "$fixture/$name.img" || fail "reading wrote to the $name volume"
    clean $name.img 0 "the $name volume"
    grep -q "transactions replayed" fsck.txt && ! grep -q ": 0 transactions replayed" fsck.txt ||
        fail "$name: reiserfsck replayed nothing"
    [ "$(fsck_count Directories)" = "$(value directories < $name.txt)" ] || fail "$name: directories"
    [ "$(fsck_count 'Other files')" = "$(others $name.txt)" ] || fail "$name: other files"
done
# A new label on the crashed volume: its journal, which logs the
# superblock, goes home first, so the kernel's mount (which replays what
# the journal holds) keeps the new label.
cp --sparse=always "$fixture/crashed.img" relabelled.img
"$RSZ" label --kinds 4 --label relabelled relabelled.img > out.txt || { cat out.txt; fail "label on the crashed volume"; }
[ "$(dbg relabelled.img LABEL:)" = relabelled ] || fail "the crashed volume's label not written"
clean relabelled.img 0 "the crashed volume relabelled"

R="$RSZ resize --kinds 4 --kind 2"
# The filled volume moved up by 3 sectors (off the block grid) in its image.
truncate -s 65M filled.img
$R --no-fit filled.img:0:131072 filled.img:3:131072 > out.txt || { cat out.txt; fail "move by 3 sectors"; }
clean filled.img 3 "moved by 3 sectors"
extract filled.img 3 moved.img
# The crashed volumes moved in place up by one block: the journal goes
# home first, and the moved volume's journal is zero, its header too but
# for the journal's parameters, which equal the superblock's.
# journal_zero IMAGE START (sectors) BYTES (a block) NAME
journal_zero() {
    local at=$(($2 * 512)) b=$3 size
    size=$(od -A n -t u4 -j $((at + 65536 + 20)) -N 4 "$1" | tr -d ' ')
    dd if="$1" of=journal.bin bs=$b iflag=skip_bytes skip=$((at + (65536 / b + 2) * b)) count="$size" status=none
    cmp -s journal.bin <(head -c $((size * b)) /dev/zero) || fail "$4: the moved volume's journal is not zero"
    dd if="$1" of=header.bin bs=$b iflag=skip_bytes skip=$((at + (65536 / b + 2 + size) * b)) count=1 status=none
    dd if="$1" of=super.bin bs=$b iflag=skip_bytes skip=$((at + 65536)) count=1 status=none
    cmp -s <(head -c 12 header.bin; tail -c +45 header.bin) <(head -c $((b - 32)) /dev/zero) ||
        fail "$4: the moved volume's journal header holds more than the parameters"
    cmp -s <(od -A n -t x1 -j 12 -N 32 header.bin) <(od -A n -t x1 -j 12 -N 32 super.bin) ||
        fail "$4: the moved volume's journal header lacks the parameters"
}
truncate -s 65M crashed.img
$R crashed.img:0:131072 crashed.img:8:131072 > out.txt || { cat out.txt; fail "move of the crashed volume"; }
journal_zero crashed.img 8 4096 "the crashed volume"
clean crashed.img 8 "the crashed volume moved"
extract crashed.img 8 replayed.img
truncate -s 49M crashed1k.img
$R crashed1k.img:0:98304 crashed1k.img:2:98304 > out.txt || { cat out.txt; fail "move of the crashed volume of 1024-byte blocks"; }
journal_zero crashed1k.img 2 1024 "the crashed volume of 1024-byte blocks"
clean crashed1k.img 2 "the crashed volume of 1024-byte blocks moved"
extract crashed1k.img 2 replayed1k.img
# New volumes of 4096, 2048 and 1024-byte blocks: the kernel writes into
# them.  Those of 2048 and 1024-byte blocks then move up by 3 sectors
# without fitting the block grid.
truncate -s 64M new8.img
"$RSZ" format --kind 2 --block-size 8 --label new new8.img > out.txt || { cat out.txt; fail "format"; }
for bs in 4 2; do
    truncate -s 32M new$bs.img
    "$RSZ" format --kind 2 --block-size $bs --label new$bs new$bs.img > out.txt || { cat out.txt; fail "format $bs"; }
done
vm put put.txt new8.img new4.img new2.img
for bs in 8 4 2; do clean new$bs.img 0 "the new volume of $bs sectors a block after the kernel's writes"; done
for bs in 4 2; do
    cp --sparse=always new$bs.img m.img; truncate -s 33M m.img
    $R --no-fit m.img:0:65536 m.img:3:65536 > out.txt || { cat out.txt; fail "move of the new volume of $bs sectors a block"; }
    clean m.img 3 "the new volume of $bs sectors a block moved by 3 sectors"
    extract m.img 3 moved$bs.img
done
rm -f m.img

# The filled volume resized at its end (grown, and shrunk so that blocks
# above the new end move down), moved up by 3 sectors onto the block grid
# (the start rounds), copied to another image and minimized where it
# stands.  Each is clean, and the end-only resizes give the block and free
# counts resize_reiserfs gives the same volume for the same size (whole
# multiples of 8 blocks; the shrinker asks before it starts).
peer_counts() {
    rm -f peer.img; cp --sparse=always "$fixture/${3:-filled}.img" peer.img; truncate -s "$2" peer.img
    echo y | resize_reiserfs -f -s "$1" peer.img >/dev/null 2>&1 || fail "resize_reiserfs -s $1"
    counts peer.img
    rm -f peer.img
}
counts() { echo "$(dbg "$1" 'Count of blocks on the device:') $(dbg "$1" "$FREE")"; }
cp --sparse=always "$fixture/filled.img" grown.img; truncate -s 96M grown.img
$R grown.img:0:131072 grown.img:0:196608 > out.txt || { cat out.txt; fail "grow"; }
clean grown.img 0 "grown"
[ "$(counts grown.img)" = "$(peer_counts 98304K 96M)" ] || fail "grow: counts $(counts grown.img)"
# A filled volume NAME (fixture NAME.img, SECTORS long, SPB sectors a
# block) shrunk to SHRUNK sectors, where blocks above the new end move down
# (the kernel wrote the tree above a hole), moved up by 3 sectors onto the
# block grid and minimized where it stands: NAME-shrunk.img,
# NAME-fitted.img and NAME-min.img.
relocations() {
    local name=$1 sectors=$2 spb=$3 shrunk=$4 from=$fixture/$1.img above start
    above=$(python3 -c '
import sys
data, bytes, end = open(sys.argv[1], "rb").read(), int(sys.argv[2]), int(sys.argv[3])
used, blocks = 0, len(data) // bytes
for first in range(0, blocks, 8 * bytes):
    at = (first or 65536 // bytes + 1) * bytes
    used += sum(data[at + b // 8] >> (b % 8) & 1 for b in range(8 * bytes) if end <= first + b < blocks)
print(used)' "$from" $((spb * 512)) $((shrunk / spb)))
    [ "$above" -gt 1000 ] || fail "$name: only $above used blocks above the shrunk end"
    cp --sparse=always "$from" "$name-shrunk.img"
    $R "$name-shrunk.img:0:$sectors" "$name-shrunk.img:0:$shrunk" > out.txt || { cat out.txt; fail "$name: shrink"; }
    clean "$name-shrunk.img" 0 "$name shrunk"
    [ "$(counts "$name-shrunk.img")" = "$(peer_counts $((shrunk / 2))K $((sectors / 2))K "$name")" ] ||
        fail "$name: shrink: counts $(counts "$name-shrunk.img")"
    cp --sparse=always "$from" fit.img; truncate -s $((sectors / 2 + 1024))K fit.img
    $R fit.img:0:$sectors fit.img:3:$sectors > out.txt || { cat out.txt; fail "$name: move by 3 sectors onto the grid"; }
    start=$(value start < out.txt)
    [ $((start % spb)) = 0 ] && [ "$start" != 0 ] || fail "$name: fitted start $start"
    clean fit.img "$start" "$name moved by 3 sectors onto the grid"
    extract fit.img "$start" "$name-fitted.img"
    rm -f fit.img
    cp --sparse=always "$from" "$name-min.img"
    $R --minimize "$name-min.img:0:$sectors" "$name-min.img:0:$sectors" > out.txt || { cat out.txt; fail "$name: minimize"; }
    [ "$(value free_blocks < out.txt)" = 0 ] || fail "$name: minimized: free blocks $(value free_blocks < out.txt)"
    clean "$name-min.img" 0 "$name minimized"
}
relocations filled 131072 8 81024
truncate -s 80M copy.img
$R "$fixture/filled.img" copy.img > out.txt || { cat out.txt; fail "copy"; }
clean copy.img 0 "copied"
# The volume of 1024-byte blocks is shrunk across bitmap groups and moved
# by a block and a half.
relocations filled1k 98304 2 40000

# The kernel reads them back: the same trees and digests (one boot).
vm read read.txt moved.img replayed.img new8.img grown.img filled-shrunk.img filled-fitted.img relabelled.img \
    copy.img filled-min.img new4.img new2.img moved4.img moved2.img filled1k-shrunk.img filled1k-fitted.img \
    filled1k-min.img replayed1k.img
disk() { awk -v n="$2" '/^DISK /{d = $2; next} d == n' "$1"; }
cmp -s <(disk read.txt 2) "$fixture/crash-listing.txt" || fail "the replayed volume's tree differs"
cmp -s <(disk read.txt 17) "$fixture/crash-listing1k.txt" || fail "the replayed volume of 1024-byte blocks: its tree differs"
cmp -s <(disk read.txt 7) "$fixture/crash-listing.txt" || fail "the relabelled crashed volume's tree differs"
# The kernel's mount left the label as it found it.
[ "$(dbg relabelled.img LABEL:)" = relabelled ] || fail "the kernel brought the crashed volume's old label back"
for d in "read.txt 1 moved" "read.txt 4 grown" "read.txt 5 shrunk" "read.txt 6 fitted" "read.txt 8 copied" \
         "read.txt 9 minimized"; do
    set -- $d
    cmp -s <(disk "$1" "$2") "$fixture/listing.txt" || fail "the $3 volume's tree differs"
done
for d in "read.txt 14 shrunk" "read.txt 15 fitted" "read.txt 16 minimized"; do
    set -- $d
    cmp -s <(disk "$1" "$2") "$fixture/listing1k.txt" || fail "the $3 volume of 1024-byte blocks: its tree differs"
done
[ "$(wc -l < "$fixture/listing1k.txt")" -gt 10000 ] || fail "the listing of 1024-byte blocks is short"
for d in "read.txt 3 1 new8" "read.txt 10 2 new4" "read.txt 11 3 new2" "read.txt 12 2 moved4" "read.txt 13 3 moved2"; do
    set -- $d
    [ "$(disk "$1" "$2" | wc -l)" -gt 100 ] || fail "the $4 volume's listing is short"
    cmp -s <(disk "$1" "$2") <(disk put.txt "$3") || fail "the $4 volume's tree differs"
done
[ "$(wc -l < "$fixture/listing.txt")" -gt 10000 ] || fail "the listing is short"
echo "reiserfs vm images: all checks passed"
