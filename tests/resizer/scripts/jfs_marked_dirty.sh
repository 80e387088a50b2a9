#!/bin/bash
# A JFS volume marked dirty (the superblocks' state says errors were found:
# fsck.jfs -n asks for a full check) is neither shrunk, grown, moved nor
# copied: "Resize impossible" with the mark as its cause, partly_written=0
# and both images byte for byte the same.  Once fsck.jfs -f has cleared the
# mark the same shrink is made and fsck.jfs finds the volume clean.
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mkfs.jfs fsck.jfs cmp truncate; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
value() { sed -n "s/^$1=//p"; }
# 64 MiB of JFS at the start of a 96 MiB image, its state word (at byte 40
# of the primary and the secondary superblock) set to 2.
truncate -s 64M t.img
mkfs.jfs -q -L marked t.img > /dev/null 2>&1 || fail "mkfs.jfs"
truncate -s 96M v.img && dd if=t.img of=v.img conv=notrunc status=none && rm t.img
for at in 32768 61440; do
    printf '\002\000\000\000' | dd of=v.img bs=1 seek=$((at + 40)) conv=notrunc status=none
done
fsck.jfs -n v.img > check.txt 2>&1
grep -q "marked dirty" check.txt || { cat check.txt; fail "fsck.jfs -n does not see the mark"; }
truncate -s 96M other.img
cp v.img before.img && cp other.img other-before.img
for to in v.img:0:100000 v.img:0:196608 v.img:2048:131072 other.img:0:131072; do
    "$RSZ" resize v.img:0:131072 "$to" > out.txt && { cat out.txt; fail "onto $to: made"; }
    [ "$(value error < out.txt)" = "Resize impossible" ] || { cat out.txt; fail "onto $to: not refused"; }
    value cause < out.txt | grep -q "marked dirty" || { cat out.txt; fail "onto $to: the cause is not named"; }
    [ "$(value partly_written < out.txt)" = 0 ] || { cat out.txt; fail "onto $to: partly written"; }
    cmp -s v.img before.img && cmp -s other.img other-before.img || fail "onto $to: the refused change wrote"
done
# The checker clears the mark; then the shrink is made.
fsck.jfs -f -a v.img > check.txt 2>&1
fsck.jfs -n v.img > check.txt 2>&1
! grep -q "marked dirty" check.txt || { cat check.txt; fail "fsck.jfs -f left the mark"; }
"$RSZ" resize v.img:0:131072 v.img:0:100000 > out.txt || { cat out.txt; fail "the checked volume is not shrunk"; }
fsck.jfs -n v.img > check.txt 2>&1 || { cat check.txt; fail "fsck.jfs -n after the shrink"; }
grep -q "Filesystem is clean\." check.txt || { cat check.txt; fail "fsck.jfs finds the shrunk volume unclean"; }
echo "marked dirty: 4 changes refused, nothing written; checked: shrunk, clean"
