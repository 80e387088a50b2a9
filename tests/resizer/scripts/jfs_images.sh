#!/bin/bash
# JFS aggregates made by mkfs.jfs, served through rsz: detection, the full
# query against fsck.jfs -n, a layout, the quick query, the used-block bitmap, and a
# label change read back by jfs_tune -l and blkid -p; then an aggregate
# filled by Debian's kernel (jfs_vm.sh; cached by that script's digest),
# whose counts must equal fsck.jfs's and the kernel's own listing, the same
# aggregate left mounted (checked through its journal replayed in memory,
# then replayed onto the disk and judged by fsck.jfs and the kernel), and
# formats of 16 MiB to 100 GiB that the kernel writes into and leaves clean.
# grub-fstest reads the files of every resized, moved and copied aggregate.
set -u
RSZ="$1"
here=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
for tool in mkfs.jfs fsck.jfs jfs_tune blkid grub-fstest truncate cmp; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
value() { sed -n "s/^$1=//p"; }

truncate -s 32M a.img
mkfs.jfs -q -L before a.img >/dev/null 2>&1 || fail "mkfs.jfs"
summary=$(fsck.jfs -n -v a.img 2>&1)
fsck_value() { echo "$summary" | sed -n "s/^$1:  *//p"; }

# Detection among the other kinds, then the full check.
"$RSZ" query --full --kinds 0xFFFE a.img > out.txt || { cat out.txt; fail "full query"; }
[ "$(value kind < out.txt)" = 3 ] || fail "kind $(value kind < out.txt)"
[ "$(value label < out.txt)" = before ] || fail "label"
[ "$(value free_blocks < out.txt)" = "$(fsck_value 'Free block count')" ] || fail "free blocks"
[ "$(value directories < out.txt)" = "$(fsck_value 'Directory count')" ] || fail "directories"
[ "$(value files < out.txt)" = "$(fsck_value 'File count')" ] || fail "files"
blocks=$(value blocks < out.txt)
free=$(value free_blocks < out.txt)
journal=$(value journal_blocks < out.txt)

# A layout for the same partition is mkfs.jfs's.
"$RSZ" layout --kind 3 a.img > out.txt || { cat out.txt; fail "layout"; }
[ "$(value blocks < out.txt)" = "$blocks" ] || fail "layout blocks"
[ "$(value free_blocks < out.txt)" = "$free" ] || fail "layout free blocks"

# The quick query reads the block map alone.
"$RSZ" query --quick --kinds 0x8 a.img > out.txt || { cat out.txt; fail "quick query"; }
[ "$(value free_blocks < out.txt)" = "$free" ] || fail "quick free blocks"

# The bitmap: the used blocks and the journal.
"$RSZ" bitmap --kinds 0x8 a.img > out.txt || { cat out.txt; fail "bitmap"; }
[ "$(value used < out.txt)" = $((blocks - free + journal)) ] || fail "bitmap used $(value used < out.txt)"

# A partition too small for any aggregate: refused before any write.
cp --sparse=always a.img r.img
cp --sparse=always r.img r0.img
"$RSZ" resize --kinds 0x8 --kind 3 r.img r.img:0:16384 > out.txt && fail "a resize below 16 MiB was carried out"
[ "$(value partly_written < out.txt)" = 0 ] || fail "resize: partly written"
cmp -s r.img r0.img || fail "a refused resize changed the image"
rm -f r.img r0.img

# A label in both superblocks; the aggregate stays clean.
"$RSZ" label --kinds 0x8 --label after-label a.img > out.txt || { cat out.txt; fail "label"; }
[ "$(blkid -p -o value -s LABEL a.img)" = after-label ] || fail "blkid label"
jfs_tune -l a.img | grep -q "Volume label:.*'after-label'" || fail "jfs_tune label"
fsck.jfs -n a.img >/dev/null 2>&1 || fail "fsck after the label"

# The filled aggregate: files of many sizes, sparse and fragmented files,
# large directories, long and short symbolic links, special files,
# extended attributes and more than 4096 inodes.
# The same aggregate after fsynced changes and a power-off while mounted.
dirty() {
    cp --sparse=always "$1/filled.img" "$1/dirty.img" &&
        bash "$here/jfs_vm.sh" dirty "$1/dirty.img" "$1/dirty-listing.txt"
}
source "$here/jfs_fixture.sh"
jfs_fixture filled 64M fill dirty
cp --sparse=always "$fixture/filled.img" f.img
listing="$fixture/listing.txt"
summary=$(fsck.jfs -n -v f.img 2>&1)
echo "$summary" | grep -q "Filesystem is clean" || fail "the filled fixture is not clean"
entries() { grep -cE "^[$1][-rwxsStT]{9} " "$listing"; }
"$RSZ" query --full --kinds 0x8 f.img > out.txt || { cat out.txt; fail "full query of the filled aggregate"; }
[ "$(value free_blocks < out.txt)" = "$(fsck_value 'Free block count')" ] || fail "filled: free blocks"
[ "$(value directories < out.txt)" = "$(fsck_value 'Directory count')" ] || fail "filled: directories"
[ "$(value directories < out.txt)" = "$(entries d)" ] || fail "filled: directories listed"
[ "$(value files < out.txt)" = "$(entries -)" ] || fail "filled: files $(value files < out.txt)"
[ "$(value symlinks < out.txt)" = "$(entries l)" ] || fail "filled: symbolic links"
[ "$(value fifos < out.txt)" = "$(entries p)" ] || fail "filled: FIFOs"
[ "$(value char_devices < out.txt)" = "$(entries c)" ] || fail "filled: character devices"
[ "$(value block_devices < out.txt)" = "$(entries b)" ] || fail "filled: block devices"
bytes=$(awk 'NF == 4 && $1 ~ /^-/ { total += $2 } END { print total }' "$listing")
[ "$(value file_bytes < out.txt)" = "$bytes" ] || fail "filled: file bytes $(value file_bytes < out.txt) != $bytes"
blocks=$(value blocks < out.txt)
free=$(value free_blocks < out.txt)
journal=$(value journal_blocks < out.txt)
"$RSZ" bitmap --kinds 0x8 f.img > out.txt || { cat out.txt; fail "bitmap of the filled aggregate"; }
[ "$(value used < out.txt)" = $((blocks - free + journal)) ] || fail "filled: bitmap used"

# grub-fstest's crc of each file, one "PATH CRC" line per file.  It cannot
# read holes: the files with holes (sparse, holefirst and the two written in
# turns) are left to the kernel's md5sums, and of the many small files
# below many/ and inodes/ two stand for all.  The power-off removed many/,
# so the copy of the dirty aggregate is read on the others.
grub_crcs() {
    local image=$1 f
    shift
    for f in "$@"; do echo "$f $(grub-fstest "$image" crc "$f" 2>&1)"; done
}
crc_kept=$(awk 'NF == 4 && $1 ~ /^-/ && $2 > 0 && $4 !~ /^\.\/(inodes|many)\// &&
                $4 !~ /^\.\/(sparse|holefirst|turn1|turn2)$/ { print substr($4, 2) }' "$listing")
crc_many="/many/entry-with-a-longer-name-1 /many/entry-with-a-longer-name-300"
crcs_kept=$(grub_crcs f.img $crc_kept)
crcs_many=$(grub_crcs f.img $crc_many)
[ "$(echo "$crcs_kept" | wc -l)" -ge 8 ] || fail "grub-fstest: only $(echo "$crcs_kept" | wc -l) files to read"
echo "$crcs_kept$crcs_many" | grep -q error && { echo "$crcs_kept$crcs_many" | grep error; fail "grub-fstest cannot read the source"; }

# Resized, moved and copied: every shape is clean for fsck.jfs and holds
# the same tree, file contents included, as the kernel lists it in one boot
# over all of them (inode numbers are not listed: they are renumbered).
# PLACE of the source and PLACE of the target (the result starts where rsz
# reports: on the source's block grid).
files=$(fsck_value 'File count')
shapes=(
    "shrink f.img s.img:0:81920"
    "grow f.img s.img:0:180000"
    "forward-1 f.img s.img:1:131072"
    "forward-half f.img s.img:65536:120000"
    "back-half s.img:65536:131072 s.img:0:131072"
    "back-1 s.img:8:131072 s.img:0:131072"
    "copy f.img c.img"
    "minimize f.img m.img"
    "dirty-copy d0.img c.img"
)
# The aggregate left mounted is copied through its journal replayed in
# memory; the copy holds exactly the tree the kernel saw before the power went.
cp --sparse=always "$fixture/dirty.img" d0.img
lists=()
for shape in "${shapes[@]}"; do
    set -- $shape
    name=$1 from=$2 to=$3
    rm -f s.img c.img m.img
    case "$from" in
    s.img:*) truncate -s 200M s.img
             dd if=f.img of=s.img bs=512 seek="$(echo "$from" | cut -d: -f2)" conv=notrunc,sparse status=none ;;
    f.img) [ "${to%%:*}" = s.img ] && { cp --sparse=always f.img s.img; truncate -s 200M s.img; from=s.img; } ;;
    esac
    [ "$to" = c.img ] && truncate -s 80M c.img
    [ "$name" = minimize ] && { cp --sparse=always f.img m.img; from=m.img; extra=--minimize; } || extra=
    "$RSZ" resize --kinds 0x8 --kind 3 $extra "$from" "$to" > out.txt || { cat out.txt; fail "$name"; }
    image=${to%%:*}
    sectors=$(value sectors < out.txt) at=$(value start < out.txt)
    dd if="$image" of="$name.img" bs=1M iflag=skip_bytes,count_bytes skip=$((at * 512)) count=$((sectors * 512)) conv=sparse status=none
    summary=$(fsck.jfs -n -v "$name.img" 2>&1)
    echo "$summary" | grep -q "Filesystem is clean" || { echo "$summary" | tail -20; fail "$name: not clean"; }
    [ "$name" = dirty-copy ] || [ "$(fsck_value 'File count')" = "$files" ] || fail "$name: files"
    [ "$(grub_crcs "$name.img" $crc_kept)" = "$crcs_kept" ] || fail "$name: grub-fstest reads other contents"
    [ "$name" = dirty-copy ] || [ "$(grub_crcs "$name.img" $crc_many)" = "$crcs_many" ] ||
        fail "$name: grub-fstest reads other contents below many/"
    lists+=("$name.img" "$name.txt")
done
cmp -s d0.img "$fixture/dirty.img" || fail "the copy of a dirty aggregate wrote to it"
rm -f s.img c.img m.img d0.img
# A copy whose write fails mid-way leaves no aggregate behind (the
# superblocks come last); a retry makes a clean one.
truncate -s 80M c.img
"$RSZ" resize --kinds 0x8 --kind 3 --fail-write 20000 f.img c.img > out.txt && fail "a failing copy succeeded"
fsck.jfs -n c.img > /dev/null 2>&1 && fail "fsck.jfs finds a half-written copy clean"
"$RSZ" resize --kinds 0x8 --kind 3 f.img c.img > out.txt || { cat out.txt; fail "copy after a failed one"; }
fsck.jfs -n c.img 2>&1 | grep -q "Filesystem is clean" || fail "the copy after a failed one is not clean"
rm -f c.img
# The kernel lists the shapes below, in the boot that lists the replayed
# aggregate.

# An aggregate left mounted: the full check replays its journal in memory
# (the image stays as it is) and finds what the replay onto the disk leaves
# below; the quick query reads the block map alone.
cp --sparse=always "$fixture/dirty.img" d.img
"$RSZ" query --full --kinds 0x8 d.img > in-memory.txt || { cat in-memory.txt; fail "full query of the dirty aggregate"; }
cmp -s d.img "$fixture/dirty.img" || fail "the check of a dirty aggregate wrote to it"
"$RSZ" query --quick --kinds 0x8 d.img > out.txt || { cat out.txt; fail "quick query of the dirty aggregate"; }

# The journal replayed onto the disk: a write failing in the block map
# leaves the aggregate marked as mounted (its superblocks are written after
# every other page) and a retry finishes it; the whole replay leaves it clean, with the counts of
# fsck.jfs and exactly the tree the kernel saw before the power went.
superblock_state() { od -An -tu4 -j $((32768 + 40)) -N4 "$1" | tr -d ' '; }
cp --sparse=always d.img d-fail.img
"$RSZ" finalize --kinds 0x8 --fail-write 128 d-fail.img > out.txt && fail "a failing replay succeeded"
[ "$(superblock_state d-fail.img)" = 1 ] || fail "a replay failing in the block map marked the aggregate clean"
fsck.jfs -n d-fail.img 2>&1 | grep -q "Filesystem is clean" && fail "fsck.jfs finds the half-replayed aggregate clean"
"$RSZ" finalize --kinds 0x8 d.img > out.txt || { cat out.txt; fail "replay of the dirty aggregate"; }
# A retry after the failure replays the same journal to the same result.
"$RSZ" finalize --kinds 0x8 d-fail.img > out.txt || { cat out.txt; fail "replay after a failed one"; }
cmp -s d.img d-fail.img || fail "a replay after a failed one differs"
rm -f d-fail.img
[ "$(superblock_state d.img)" = 0 ] || fail "the replayed aggregate is not marked clean"
summary=$(fsck.jfs -n -v d.img 2>&1)
echo "$summary" | grep -q "Filesystem is clean" || { echo "$summary" | tail -30; fail "the replayed aggregate is not clean"; }
listing="$fixture/dirty-listing.txt"
"$RSZ" query --full --kinds 0x8 d.img > out.txt || { cat out.txt; fail "full query of the replayed aggregate"; }
[ "$(value free_blocks < out.txt)" = "$(fsck_value 'Free block count')" ] || fail "replayed: free blocks"
[ "$(value files < out.txt)" = "$(entries -)" ] || fail "replayed: files $(value files < out.txt)"
[ "$(value directories < out.txt)" = "$(entries d)" ] || fail "replayed: directories"
diff in-memory.txt out.txt > /dev/null || { diff in-memory.txt out.txt; fail "the replay in memory differs"; }
cp --sparse=always d.img d-again.img
"$RSZ" finalize --kinds 0x8 d-again.img > out.txt || { cat out.txt; fail "second replay"; }
cmp -s d.img d-again.img || fail "a replayed journal was replayed again"
rm -f d-again.img
bash "$here/jfs_vm.sh" list "${lists[@]}" d.img replayed.txt || fail "listing the resized and the replayed aggregates"
for shape in "${shapes[@]}"; do
    set -- $shape
    expected=$fixture/listing.txt
    [ "$1" = dirty-copy ] && expected="$fixture/dirty-listing.txt"
    diff "$expected" "$1.txt" > /dev/null || { diff "$expected" "$1.txt" | head; fail "$1: the tree differs"; }
    rm -f "$1.img" "$1.txt"
done
diff "$fixture/dirty-listing.txt" replayed.txt > /dev/null ||
    { diff "$fixture/dirty-listing.txt" replayed.txt | head; fail "replayed: the tree differs"; }

# Formats that Debian's kernel mounts, writes and leaves clean: the smallest
# aggregate, 32 MiB, 1 GiB and 100 GiB (sparse images, deleted after; the
# kernel writes all four in one boot).
sizes="16M 32M 1G 100G"
written=()
for size in $sizes; do
    rm -f n$size.img; truncate -s $size n$size.img
    "$RSZ" format --kind 3 --label made n$size.img > out.txt || { cat out.txt; fail "format $size"; }
    fsck.jfs -n n$size.img 2>&1 | grep -q "Filesystem is clean" || fail "the format of $size is not clean"
    written+=(n$size.img /dev/null)
done
bash "$here/jfs_vm.sh" write "${written[@]}" || fail "the kernel could not write the formats of $sizes"
for size in $sizes; do
    fsck.jfs -n -v n$size.img > fsck.txt 2>&1 || { tail -20 fsck.txt; fail "the written format of $size is not clean"; }
    grep -q "Filesystem is clean" fsck.txt || { tail -20 fsck.txt; fail "the written format of $size is not clean"; }
    "$RSZ" query --full --kinds 0x8 n$size.img > out.txt || { cat out.txt; fail "full query of the written format of $size"; }
    [ "$(value files < out.txt)" = 101 ] || fail "written format of $size: files"
    [ "$(value free_blocks < out.txt)" = "$(sed -n 's/^Free block count:  *//p' fsck.txt)" ] ||
        fail "written format of $size: free"
    rm -f n$size.img
done
echo "jfs images: ok"
