#!/bin/bash
# The FAT processor through rsz on a volume in an MBR partition: the query
# reports FAT copies that differ; a write failing mid-way is reported, a
# copy leaves its source intact and an in-place run its old boot sector; a
# resize onto itself with the FAT layout options (reserved sectors, one
# FAT, 8-sector clusters aligned to 8 sectors, the dirty mark) gives what
# minfo reads, keeps every file, and leaves fsck.fat nothing to report but
# the dirty mark.  Block maps of the result: a second save after one file
# changed skips exactly the clusters mshowfat lists for the others.  A
# FAT16 and a FAT32 volume saved as chunks and restored from them keep
# every file.  A selection rules a copy and a final fix-up.
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mkfs.fat fsck.fat mcopy minfo mshowfat sfdisk md5sum dd truncate; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
export MTOOLS_SKIP_CHECK=1
value() { sed -n "s/^$1=//p"; }
field() { sed -n "s/^$1: *\([0-9]*\).*/\1/p"; }
md5list() { rm -rf out && mkdir out && mcopy -s -n -m -i "$1" '::/*' out/ && (cd out && find . -type f | sort | xargs -d '\n' md5sum); }

mkdir -p t/Sub && head -c 70000 /dev/urandom > t/Sub/data.bin && head -c 300 /dev/urandom > "t/A long name.txt"
mkfs.fat -C -i 12345678 -n FATIMG -F 16 -s 2 vol.img 15000 >/dev/null || fail "mkfs.fat"
(cd t && mcopy -s -i ../vol.img -- * ::/) || fail "mcopy"
md5list vol.img > before.txt || fail "md5 list"
# The second FAT copy claims a free cluster.
reserved=$(od -An -t u2 -j 14 -N 2 vol.img | tr -d ' ')
fatsize=$(od -An -t u2 -j 22 -N 2 vol.img | tr -d ' ')
printf '\xff\xff' | dd of=vol.img bs=1 seek=$(((reserved + fatsize) * 512 + 2 * 600)) conv=notrunc status=none
truncate -s $((40000 * 512)) disk.img
echo 'start=2048, size=30000, type=6' | sfdisk -q disk.img >/dev/null || fail "sfdisk"
dd if=vol.img of=disk.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none

"$RSZ" query --full --kinds 0x3000 disk.img@1 > out.txt || { cat out.txt; fail "query"; }
[ "$(value kind < out.txt)" = 12 ] || fail "query kind $(value kind < out.txt)"
[ $(( $(value condition < out.txt) & 2 )) = 2 ] || fail "differing FAT copies not reported: $(value condition < out.txt)"

# A write failing mid-way.  A copy to another image reports the write error,
# leaves the source as it was and the partly-written byte clear, and a retry
# gives a clean copy with every file.  In place, a failure after the data
# moved (at the new FAT) sets the partly-written byte and leaves the old boot
# sector, which goes last.
cp disk.img keep.img
truncate -s $((30000 * 512)) copy.img
"$RSZ" resize --kinds 0x3000 --kind 12 --fail-write 200 disk.img@1 copy.img > out.txt && fail "a failing copy succeeded"
grep -q '^error=Write error' out.txt && grep -q '^cause=' out.txt || { cat out.txt; fail "failing copy: error"; }
[ "$(value partly_written < out.txt)" = 0 ] || fail "a copy to another image set the partly-written byte"
cmp -s disk.img keep.img || fail "a failing copy changed the source"
"$RSZ" resize --kinds 0x3000 --kind 12 disk.img@1 copy.img > out.txt || { cat out.txt; fail "copy retried"; }
fsck.fat -n copy.img > fsck.txt 2>&1 || { cat fsck.txt; fail "fsck.fat after the retried copy"; }
[ "$(grep -cv '^fsck.fat \|^copy.img: ' fsck.txt)" = 0 ] || { cat fsck.txt; fail "fsck.fat findings after the retried copy"; }
md5list copy.img > copied.txt || fail "md5 list of the copy"
cmp -s before.txt copied.txt || { diff before.txt copied.txt; fail "files of the retried copy differ"; }
"$RSZ" resize --kinds 0x3000 --kind 12 --reserved 8 --fats 1 --block-size 8 --alignment 8 --fail-write $((2048 + 8)) \
    disk.img@1 disk.img@1 > out.txt && fail "a failing resize in place succeeded"
grep -q '^error=Write error' out.txt || { cat out.txt; fail "failing resize in place: error"; }
[ "$(value partly_written < out.txt)" = 1 ] || { cat out.txt; fail "in place: partly-written byte not set"; }
cmp -s disk.img keep.img && fail "the failing resize in place wrote nothing before its failure"
cmp -s -n 512 -i $((2048 * 512)):$((2048 * 512)) disk.img keep.img || fail "the boot sector was written before the failure"
cp keep.img disk.img

"$RSZ" resize --kinds 0x3000 --kind 12 --reserved 8 --fats 1 --block-size 8 --alignment 8 --mark-dirty disk.img@1 disk.img@1 \
    > out.txt || { cat out.txt; fail "resize"; }
dd if=disk.img of=new.img bs=1M iflag=skip_bytes,count_bytes skip=$((2048 * 512)) count=$((30000 * 512)) status=none
minfo -i new.img :: > minfo.txt || fail "minfo"
[ "$(field 'reserved (boot) sectors' < minfo.txt)" = 8 ] || fail "reserved sectors"
[ "$(field fats < minfo.txt)" = 1 ] || fail "FAT count"
[ "$(field 'cluster size' < minfo.txt)" = 8 ] || fail "cluster size"
fat=$(field 'sectors per fat' < minfo.txt); slots=$(field 'max available root directory slots' < minfo.txt)
[ $(( (8 + fat + slots / 16) % 8 )) = 0 ] || fail "data area at $((8 + fat + slots / 16)) not aligned"
[ "$(od -An -t u4 -j 28 -N 4 new.img | tr -d ' ')" = 2048 ] || fail "hidden sectors"
fsck.fat -n new.img > fsck.txt 2>&1
grep -v '^fsck.fat \|^new.img: \|^$' fsck.txt | grep -vi 'dirty bit\|automatically removing dirty\|^Leaving filesystem unchanged' > findings.txt
[ ! -s findings.txt ] || { cat fsck.txt; fail "fsck.fat finds more than the dirty mark"; }
grep -qi 'dirty bit' fsck.txt || { cat fsck.txt; fail "no dirty mark"; }
md5list new.img > after.txt || fail "md5 list after"
cmp -s before.txt after.txt || { diff before.txt after.txt; fail "files differ"; }

# Block maps: a first save finds nothing unchanged, a second one after a
# root file was rewritten keeps the subdirectory and its file (on FAT32 the
# root directory is a record of its own and changes too).
blocks() { sed -n 's/^run=//p' | while IFS=- read -r a b; do seq $((a + 2)) $((b + 2)); done; }
shown() {
    local image=$1; shift
    mshowfat -i "$image" "$@" | grep -o '<[0-9-]*>' | tr -d '<>' | while IFS=- read -r a b; do seq "$a" "${b:-$a}"; done
}
check_maps() {   # IMAGE RECORDS
    rm -f maps.bin
    "$RSZ" blockmaps --kinds 0x3000 --store maps.bin "$1" > out.txt || { cat out.txt; fail "blockmaps $1"; }
    [ "$(value records < out.txt)" = "$2" ] && [ "$(value unchanged < out.txt)" = 0 ] || { cat out.txt; fail "first save of $1"; }
    head -c 500 /dev/urandom > other.txt && mcopy -o -i "$1" other.txt "::/A long name.txt" || fail "mcopy -o $1"
    "$RSZ" blockmaps --kinds 0x3000 --store maps.bin "$1" > out.txt || { cat out.txt; fail "blockmaps again $1"; }
    blocks < out.txt | sort -n > unchanged.txt
    shown "$1" ::/Sub ::/Sub/data.bin | sort -n > expected.txt
    [ -s expected.txt ] && cmp -s unchanged.txt expected.txt || { diff unchanged.txt expected.txt; fail "unchanged clusters of $1"; }
}
check_maps new.img 3
mkfs.fat -C -F 32 -s 1 f32.img 35000 >/dev/null || fail "mkfs.fat FAT32"
(cd t && mcopy -s -i ../f32.img -- * ::/) || fail "mcopy FAT32"
check_maps f32.img 4

# Chunks: a volume saved four clusters a chunk, then restored by a copy that
# reads the store as a volume whose clusters are chunks, gives every file
# back and leaves fsck.fat nothing to report.
check_chunks() {   # IMAGE CHUNK-BYTES KIND BLOCK-SIZE
    "$RSZ" chunks --kinds 0x3000 --chunk "$2" --store chunks.bin "$1" > out.txt || { cat out.txt; fail "chunks of $1"; }
    rm -f restored.img && truncate -s "$(stat -c %s "$1")" restored.img
    "$RSZ" restore --kinds 0x3000 --store chunks.bin --kind "$3" --block-size "$4" restored.img > out.txt \
        || { cat out.txt; fail "restore of $1"; }
    fsck.fat -n restored.img > fsck.txt 2>&1 || { cat fsck.txt; fail "fsck.fat after restoring $1"; }
    [ "$(grep -cv '^fsck.fat \|^restored.img: ' fsck.txt)" = 0 ] || { cat fsck.txt; fail "fsck.fat findings after restoring $1"; }
    md5list "$1" > saved.txt && md5list restored.img > restored.txt || fail "md5 lists of $1"
    cmp -s saved.txt restored.txt || { diff saved.txt restored.txt; fail "files restored from the chunks of $1"; }
}
check_chunks vol.img 4096 12 2
check_chunks f32.img 2048 13 1
# A selection: a table leaves one file out; a copy ruled by it and the
# final fix-up of a whole-image copy keep the other files alone, and
# fsck.fat finds nothing.
printf '1 /Sub\n3 /Sub/data.bin\n' > table.txt
"$RSZ" select --kinds 0x3000 --table table.txt --store chosen.bin f32.img > out.txt || { cat out.txt; fail "select"; }
grep -q '^asked=/Sub/data.bin$' out.txt && grep -q '^asked=/A long name.txt$' out.txt || { cat out.txt; fail "select: asked"; }
md5list f32.img | grep -v '/Sub/data.bin$' > chosen.txt || fail "md5 list of the chosen files"
rm -f sel.img && truncate -s "$(stat -c %s f32.img)" sel.img
"$RSZ" resize --kinds 0x3000 --kind 13 --filter chosen.bin f32.img sel.img > out.txt || { cat out.txt; fail "filtered copy"; }
cp f32.img fixed.img
"$RSZ" finalize --kinds 0x3000 --keep-geometry --filter chosen.bin fixed.img > out.txt || { cat out.txt; fail "filtered fix-up"; }
# The fix-up's FAT write failing: the error is reported, and a retry
# finishes the work.
cp f32.img retried.img
fat_start=$(od -An -t u2 -j 14 -N 2 retried.img | tr -d ' ')
"$RSZ" finalize --kinds 0x3000 --keep-geometry --filter chosen.bin --fail-write "$fat_start" retried.img > out.txt \
    && fail "a failing fix-up succeeded"
grep -q '^error=Write error' out.txt || { cat out.txt; fail "failing fix-up: error"; }
"$RSZ" finalize --kinds 0x3000 --keep-geometry --filter chosen.bin retried.img > out.txt || { cat out.txt; fail "fix-up retried"; }
for image in sel.img fixed.img retried.img; do
    fsck.fat -n "$image" > fsck.txt 2>&1 || { cat fsck.txt; fail "fsck.fat after the selection ($image)"; }
    [ "$(grep -cv "^fsck.fat \|^$image: " fsck.txt)" = 0 ] || { cat fsck.txt; fail "fsck.fat findings ($image)"; }
    md5list "$image" > selected.txt || fail "md5 list of $image"
    cmp -s chosen.txt selected.txt || { diff chosen.txt selected.txt; fail "files of the selection ($image)"; }
done
# The chosen files alone saved as chunks, then restored with the choice.
"$RSZ" chunks --kinds 0x3000 --chunk 2048 --table table.txt --chosen saved.bin --store chunks.bin f32.img > out.txt \
    || { cat out.txt; fail "chunks of a selection"; }
rm -f restored.img && truncate -s "$(stat -c %s f32.img)" restored.img
"$RSZ" restore --kinds 0x3000 --store chunks.bin --kind 13 --block-size 1 --filter saved.bin restored.img > out.txt \
    || { cat out.txt; fail "restore of a selection"; }
fsck.fat -n restored.img > fsck.txt 2>&1 || { cat fsck.txt; fail "fsck.fat after restoring a selection"; }
[ "$(grep -cv '^fsck.fat \|^restored.img: ' fsck.txt)" = 0 ] || { cat fsck.txt; fail "fsck.fat findings after restoring a selection"; }
md5list restored.img > selected.txt || fail "md5 list of the restored selection"
cmp -s chosen.txt selected.txt || { diff chosen.txt selected.txt; fail "files restored from a selection"; }
echo "fat images: ok"
