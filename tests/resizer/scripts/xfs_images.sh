#!/bin/bash
# Version-4 XFS volumes through rsz, against mkfs.xfs (with protofile
# content), xfs_db, xfs_repair -n, blkid -p, grub-fstest and partclone: the
# quick and full reads report what xfs_db and blkid show, the used-block
# count is the complement of xfs_db's free space and equals partclone's, a
# label change is read back, a copy and moves by one block in both
# directions keep every used block and file, and volumes that cannot be
# handled are refused as they must be.
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mkfs.xfs xfs_db xfs_repair blkid grub-fstest partclone.xfs partclone.info cmp truncate; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
value() { sed -n "s/^$1=//p"; }
sb() { xfs_db -r -c 'sb 0' -c "p $2" "$1" 2>/dev/null | sed -n "s/^$2 = //p"; }
repair_clean() { xfs_repair -n -f "$1" > repair.txt 2>&1 || { tail -20 repair.txt; fail "$2: xfs_repair -n"; }; }
crcs() { for f in /a /d/b; do grub-fstest "$1" crc "$f"; done; }
K=0x200   # the XFS kind's bit

mkdir -p content/d
seq 1 60000 > content/a
seq 7 1000 > content/d/b
printf '/dev/null\n0 0\nd--755 0 0\na ---644 0 0 %s\nd d--755 0 0\nb ---644 0 0 %s\n$\n$\n' \
    "$WORK/content/a" "$WORK/content/d/b" > proto.txt
truncate -s 300M x.img
mkfs.xfs -q -f -m crc=0 -b size=4096 -L lbl -p proto.txt x.img >/dev/null 2>&1 || fail "mkfs.xfs"
BLOCKS=$(sb x.img dblocks)
SECTORS=$((BLOCKS * 8))

# Quick and full reads.
"$RSZ" query --kinds $K x.img > q.txt || { cat q.txt; fail "query"; }
"$RSZ" query --full --kinds $K x.img > full.txt || { cat full.txt; fail "full query"; }
[ "$(value kind < q.txt)" = 9 ] || fail "kind"
[ "$(value blocks < q.txt)" = "$BLOCKS" ] || fail "blocks"
[ "$(value sectors_per_block < q.txt)" = 8 ] || fail "sectors per block"
[ "$(value journal_size < q.txt)" = "$(sb x.img logblocks)" ] || fail "log blocks"
[ "$(value fs_options < q.txt)" = 0x400 ] || fail "version flag"
for f in q.txt full.txt; do
    [ "$(value free_blocks < $f)" = "$(sb x.img fdblocks)" ] || fail "$f: free blocks"
done
[ "$(value label < q.txt)" = "$(blkid -p -s LABEL -o value x.img)" ] || fail "label"
[ "$(value label < q.txt)" = lbl ] || fail "label"
[ "$(value id < q.txt)" = "$(sb x.img uuid | tr -d -)" ] || fail "id"

# The used blocks: every block xfs_db's "freesp -d" does not list (free
# extents and free-list blocks), as many as partclone copies.
"$RSZ" bitmap --kinds $K x.img > bits.txt || { cat bits.txt; fail "bitmap"; }
free=$(xfs_db -r -c 'freesp -d' x.img 2>/dev/null | awk 'NF == 3 && $1 ~ /^[0-9]+$/ { n += $3 } END { print n }')
[ "$(value bits < bits.txt)" = "$BLOCKS" ] || fail "bitmap size"
[ "$(value used < bits.txt)" = $((BLOCKS - free)) ] || fail "used blocks $(value used < bits.txt), xfs_db $((BLOCKS - free))"
partclone.xfs -c -s x.img -o x.pc -L /dev/null >/dev/null 2>&1 || fail "partclone.xfs"
pc_used=$(partclone.info x.pc 2>&1 | sed -n 's/^Space in use:.*= *\([0-9]*\) Blocks$/\1/p')
[ "$(value used < bits.txt)" = "$pc_used" ] || fail "used blocks $(value used < bits.txt), partclone $pc_used"
rm -f x.pc

# A label: blkid and xfs_db read it, xfs_repair -n passes (the other
# groups' superblocks keep the old one).
cp --sparse=always x.img l.img
"$RSZ" label --kinds $K --label fresh-name l.img > out.txt || { cat out.txt; fail "label"; }
[ "$(blkid -p -s LABEL -o value l.img)" = fresh-name ] || fail "label: blkid"
[ "$(sb l.img fname | sed 's/\\000//g')" = '"fresh-name"' ] || fail "label: xfs_db $(sb l.img fname)"
repair_clean l.img label
rm -f l.img

# A copy to another image and moves by one block up and back down inside
# one image: the used blocks as before (a copy onto a zeroed image equals
# it whole), xfs_repair -n passes, and the files read the same.
crcs x.img > crcs.txt
[ "$(wc -l < crcs.txt)" = 2 ] || { cat crcs.txt; fail "grub-fstest"; }
truncate -s 300M c.img
"$RSZ" resize --kinds $K --kind 9 x.img c.img > out.txt || { cat out.txt; fail "copy"; }
cmp x.img c.img || fail "copy differs"
repair_clean c.img copy
rm -f c.img
cp --sparse=always x.img m.img
truncate -s $((SECTORS * 512 + 4096)) m.img
"$RSZ" resize --kinds $K --kind 9 m.img:0:$SECTORS m.img:8:$SECTORS > out.txt || { cat out.txt; fail "move up"; }
dd if=m.img of=up.img bs=1M iflag=skip_bytes skip=4096 conv=sparse status=none
truncate -s $((SECTORS * 512)) up.img
repair_clean up.img "move up"
crcs up.img | cmp - crcs.txt || fail "move up: files differ"
rm -f up.img
"$RSZ" resize --kinds $K --kind 9 m.img:8:$SECTORS m.img:0:$SECTORS > out.txt || { cat out.txt; fail "move down"; }
truncate -s $((SECTORS * 512)) m.img
repair_clean m.img "move down"
crcs m.img | cmp - crcs.txt || fail "move down: files differ"
rm -f m.img
# A "grow" onto a longer place: XFS is never resized, so the answer and a
# query of the longer place give the superblock's length, which stays.
cp --sparse=always x.img g.img
truncate -s $((SECTORS * 512 + 4194304)) g.img
"$RSZ" resize --kinds $K --kind 9 g.img:0:$SECTORS g.img:0:$((SECTORS + 8192)) > out.txt || { cat out.txt; fail "grow"; }
[ "$(value fs_sectors < out.txt)" = $SECTORS ] || { cat out.txt; fail "grow: answers fs_sectors $(value fs_sectors < out.txt)"; }
"$RSZ" query --kinds $K g.img > q.txt || { cat q.txt; fail "grow: query"; }
[ "$(value fs_sectors < q.txt)" = $SECTORS ] || { cat q.txt; fail "grow: the query says fs_sectors $(value fs_sectors < q.txt)"; }
[ "$(value sectors < q.txt)" = $((SECTORS + 8192)) ] || fail "grow: the query's partition length"
[ "$(sb g.img dblocks)" = "$BLOCKS" ] || fail "grow: the superblock changed"
rm -f g.img
# No journal to replay.
"$RSZ" replay --kinds $K x.img > out.txt || { cat out.txt; fail "replay"; }
[ "$(value replay < out.txt)" = none ] || { cat out.txt; fail "replay"; }

# Refusals: 8192-byte blocks are not this processor's ("Invalid format":
# the detection goes on and finds no kind), version 5 and an external log
# are an unsupported version.
check() {
    local name=$1 options=$2 kind=$3 error=$4
    rm -f v.img log.img; truncate -s 300M v.img
    [[ "$options" = *logdev* ]] && truncate -s 64M log.img
    mkfs.xfs -q -f $options v.img >/dev/null 2>&1 || fail "mkfs.xfs $options"
    "$RSZ" query --kinds $K v.img > out.txt
    [ "$(value kind < out.txt)" = "$kind" ] || { cat out.txt; fail "$name: kind"; }
    [ "$(value error < out.txt)" = "$error" ] || { cat out.txt; fail "$name: error"; }
}
check "8192-byte blocks" "-m crc=0 -b size=8192" 0 ""
check "version 5" "" 9 "Unsupported filesystem version"
check "external log" "-m crc=0 -l logdev=$WORK/log.img,size=64m" 9 "Unsupported filesystem version"
echo "xfs images: all checks passed"
