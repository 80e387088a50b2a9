#!/bin/bash
# ReiserFS superblocks and bitmaps on image files against mkreiserfs and
# debugreiserfs: 3.6 volumes at 1024, 2048 and 4096-byte blocks and a 3.5
# volume report the block count, free blocks (superblock and bitmaps),
# label and id debugreiserfs shows; patched superblocks and bitmaps give
# the refusals they must; a label change is seen by debugreiserfs and
# reiserfsck finds the volume clean.
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mkreiserfs debugreiserfs reiserfsck cmp od dd truncate; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
value() { sed -n "s/^$1=//p"; }
dbg() { debugreiserfs "$1" 2>/dev/null | sed -n "s/^$2 *//p" | head -1; }
UUID=0123abcd-4567-89ef-0123-456789abcdef
query() { "$RSZ" query --kinds 4 "$@" > out.txt; }

# format, block size, sector size: the fields as debugreiserfs reads them.
for c in "3.6 1024 512" "3.6 2048 2048" "3.6 4096 4096" "3.5 4096 512"; do
    set -- $c
    rm -f r.img; truncate -s 40M r.img
    names=(-l L"$2" -u "$UUID")
    [ "$1" = 3.5 ] && names=()   # 3.5 volumes have neither
    mkreiserfs -q -f --format "$1" -b "$2" "${names[@]}" r.img >/dev/null 2>&1 || fail "mkreiserfs $c"
    query r.img%"$3" || { cat out.txt; fail "query $c"; }
    [ "$(value kind < out.txt)" = 2 ] || fail "$c: kind"
    [ "$(value blocks < out.txt)" = "$(dbg r.img 'Count of blocks on the device:')" ] || fail "$c: blocks"
    [ "$(value free_blocks < out.txt)" = "$(dbg r.img 'Free blocks (count of blocks - used \[journal, bitmaps, data, reserved\] blocks):')" ] ||
        fail "$c: free blocks $(value free_blocks < out.txt)"
    [ "$(value sectors_per_block < out.txt)" = $(($2 / $3)) ] || fail "$c: sectors per block"
    # The quick read counts the bitmaps' free blocks.
    "$RSZ" query --quick --kinds 4 r.img%"$3" > quick.txt || { cat quick.txt; fail "quick read $c"; }
    [ "$(value free_blocks < quick.txt)" = "$(value free_blocks < out.txt)" ] || fail "$c: free blocks by the bitmaps"
    # The full read walks the tree: its counts are reiserfsck's, and the
    # used-block bitmap holds every block that is not free.
    "$RSZ" query --full --kinds 4 r.img%"$3" > full.txt || { cat full.txt; fail "full read $c"; }
    reiserfsck --check -y r.img > fsck.txt 2>&1 || { tail -20 fsck.txt; fail "reiserfsck $c"; }
    [ "$(value directories < full.txt)" = "$(sed -n 's/^[[:space:]]*Directories //p' fsck.txt)" ] || fail "$c: directories"
    [ "$(value files < full.txt)" = "$(sed -n 's/^[[:space:]]*Other files //p' fsck.txt)" ] || fail "$c: files"
    "$RSZ" bitmap --kinds 4 r.img%"$3" > bits.txt || { cat bits.txt; fail "bitmap $c"; }
    [ "$(value used < bits.txt)" = $(( $(value blocks < out.txt) - $(value free_blocks < out.txt) )) ] || fail "$c: used blocks"
    if [ "$1" = 3.6 ]; then
        [ "$(value label < out.txt)" = "$(dbg r.img LABEL:)" ] || fail "$c: label"
        [ "$(value id < out.txt)" = "$(dbg r.img UUID: | tr -d -)" ] || fail "$c: id"
    else
        [ "$(value label < out.txt)" = "" ] || fail "$c: a 3.5 volume has no label"
        [ "$(value id < out.txt)" = 00000000000000000000000000000000 ] || fail "$c: a 3.5 volume has no id"
    fi
done

# Patched copies of a 4096-byte-block 3.6 volume: OFFSET BYTES (printf
# escapes) into the superblock at 64 KiB, then the kind and error expected.
rm -f base.img; truncate -s 40M base.img
mkreiserfs -q -f -b 4096 base.img >/dev/null 2>&1 || fail "mkreiserfs base"
check() {
    local name=$1 offset=$2 bytes=$3 kind=$4 error=$5
    cp base.img p.img
    [ "$offset" = - ] || printf "$bytes" | dd of=p.img bs=1 seek="$offset" conv=notrunc status=none
    query p.img${6:-}
    [ "$(value kind < out.txt)" = "$kind" ] || { cat out.txt; fail "$name: kind"; }
    [ "$(value error < out.txt)" = "$error" ] || { cat out.txt; fail "$name: error"; }
}
SB=65536
check "untouched" - "" 2 ""
check "3.x magic" $((SB + 52)) 'ReIsEr3Fs' 2 "Unsupported filesystem version"
check "3.6 version 1" $((SB + 72)) '\001\000' 2 "Unsupported filesystem version"
check "3.5 magic, version 2" $((SB + 52)) 'ReIsErFs\000' 0 ""
check "object-id map max 973" $((SB + 46)) '\315\003' 2 ""
check "object-id map max 974" $((SB + 46)) '\316\003' 0 ""
check "block size 3072" $((SB + 44)) '\000\014' 0 ""
check "journal not at S + 2" $((SB + 12)) '\023\000\000\000' 0 ""
check "root in the journal" $((SB + 8)) '\001\000\000\000' 0 ""
check "no magic" $((SB + 52)) 'XXXXXXXXX' 0 ""
check "shorter partition" - "" 2 "Invalid partition size" :0:80000
# An old layout: the 3.5 magic at 8 KiB and none at 64 KiB.
cp base.img p.img
printf 'XXXXXXXXX' | dd of=p.img bs=1 seek=$((SB + 52)) conv=notrunc status=none
printf 'ReIsErFs' | dd of=p.img bs=1 seek=$((8192 + 52)) conv=notrunc status=none
query p.img
[ "$(value error < out.txt)" = "Unsupported filesystem version" ] || { cat out.txt; fail "superblock at 8 KiB"; }
# A journal of another size than the default, as mkreiserfs writes it
# (under the 3.x magic, which the kernel reads as a relocated journal).
rm -f p.img; truncate -s 32M p.img
mkreiserfs -q -f -b 4096 -s 2049 p.img >/dev/null 2>&1 || fail "mkreiserfs -s 2049"
debugreiserfs p.img 2>/dev/null | grep -q 'non-standard journal' || fail "mkreiserfs -s 2049: a standard journal"
query p.img
[ "$(value kind < out.txt)" = 2 ] && [ "$(value error < out.txt)" = "Unsupported filesystem version" ] ||
    { cat out.txt; fail "a journal of 2049 blocks"; }
# The byte of the bitmap (block 17) that holds the root's bit, cleared.
root=$(dbg base.img 'Root block:')
cp base.img p.img
printf '\000' | dd of=p.img bs=1 seek=$((17 * 4096 + root / 8)) conv=notrunc status=none
"$RSZ" query --quick --kinds 4 p.img > out.txt
[ "$(value error < out.txt)" = "Block bitmap corrupted" ] || { cat out.txt; fail "root not marked used"; }
# A new label: debugreiserfs shows it and reiserfsck finds the volume
# clean; a 3.5 volume has no label and is left as it is.
cp base.img l.img
"$RSZ" label --kinds 4 --label relabelled l.img > out.txt || { cat out.txt; fail "label"; }
[ "$(dbg l.img LABEL:)" = relabelled ] || fail "label not written"
reiserfsck --check -y l.img > fsck.txt 2>&1 || { tail -20 fsck.txt; fail "reiserfsck after label"; }
rm -f old.img; truncate -s 40M old.img
mkreiserfs -q -f --format 3.5 -b 4096 old.img >/dev/null 2>&1 || fail "mkreiserfs 3.5"
cp old.img old2.img
"$RSZ" label --kinds 4 --label none old.img > out.txt || { cat out.txt; fail "label on 3.5"; }
cmp old.img old2.img || fail "a label on a 3.5 volume wrote"
echo "reiserfs images: all checks passed"
