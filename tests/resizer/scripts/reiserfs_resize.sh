#!/bin/bash
# ReiserFS formats, resizes, moves and copies on image files, checked with
# reiserfsck, debugreiserfs and resize_reiserfs: new volumes at 4096, 2048
# and 1024-byte blocks are clean; a volume grown or shrunk at its end, moved
# in place (by whole blocks and by a few sectors, with and without fitting
# the block grid), copied to another image (also a 3.5 volume) and minimized
# stays clean and keeps label and id; a committed transaction in the journal is honoured by
# a move and the journal is zero afterwards; a write failure before the
# superblock leaves the old superblock; a followed sector inside the root
# moves with it, one in a free block is dropped, one outside the volume
# stays.
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mkreiserfs debugreiserfs reiserfsck resize_reiserfs python3 od dd truncate cmp; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
value() { sed -n "s/^$1=//p"; }
dbg() { debugreiserfs "$1" 2>/dev/null | sed -n "s/^$2 *//p" | head -1; }
FREE='Free blocks (count of blocks - used \[journal, bitmaps, data, reserved\] blocks):'
# reiserfsck on IMAGE, or on a copy from sector START (check.img).  It
# may write the journal header, nothing this script reads.
clean() {
    local image=$1
    if [ "$2" != 0 ]; then
        dd if="$1" of=check.img bs=1M iflag=skip_bytes skip=$(($2 * 512)) status=none
        image=check.img
    fi
    reiserfsck --check -y "$image" > fsck.txt 2>&1 || { tail -20 fsck.txt; fail "reiserfsck: $3"; }
}
u32() { od -A n -t u4 -j "$2" -N 4 "$1" | tr -d ' '; }
u16() { od -A n -t u2 -j "$2" -N 2 "$1" | tr -d ' '; }
R="$RSZ resize --kinds 4 --kind 2"

# The journal's parameters but its magic (first block, device, size,
# longest transaction, batch, commit and transaction ages) in the
# superblock and in the journal header of IMAGE, whose blocks are BYTES long.
journal_fields() {
    local size at; size=$(u32 "$1" $((65536 + 20)))
    for at in 65536 $(((65536 / $2 + 2 + size) * $2)); do
        od -A n -t u4 -j $((at + 12)) -N 16 "$1" | tr -s ' '
        od -A n -t u4 -j $((at + 32)) -N 12 "$1" | tr -s ' '
    done
}
# A new journal is described as mkreiserfs describes a journal of the same
# size on an image of the same size.
same_journal() {
    local bytes=$(($1 * 512)) size
    size=$(u32 f.img $((65536 + 20)))
    rm -f m.img; truncate -s "$(stat -c %s f.img)" m.img
    mkreiserfs -q -f -b $bytes -s $((size + 1)) m.img >/dev/null 2>&1 || fail "mkreiserfs -s $((size + 1))"
    [ "$(journal_fields f.img $bytes)" = "$(journal_fields m.img $bytes)" ] ||
        fail "format $1: journal fields $(journal_fields f.img $bytes) against $(journal_fields m.img $bytes)"
}

# Formats: clean, with the label and the free count debugreiserfs reads.
# (Each just holds the default journal; with 1024-byte blocks it ends at the
# first bitmap position and the root goes one block further.)
for bs in 8 4 2; do
    rm -f f.img; truncate -s $((bs * 4 + 2))M f.img
    "$RSZ" format --kind 2 --block-size $bs --label "new$bs" f.img > out.txt || { cat out.txt; fail "format $bs"; }
    clean f.img 0 "format $bs"
    [ "$(dbg f.img LABEL:)" = "new$bs" ] || fail "format $bs: label"
    [ "$(dbg f.img "$FREE")" = "$(value free_blocks < out.txt)" ] || fail "format $bs: free blocks"
    [ "$(sed -n 's/^[[:space:]]*Directories //p' fsck.txt)" = 1 ] || fail "format $bs: the root directory"
    # The root leaf right after the journal (one further on a bitmap
    # position), under a tree of height 2, as debugreiserfs reads them.
    root=$((65536 / (bs * 512) + 3 + $(u32 f.img $((65536 + 20)))))
    [ $((root % (bs * 4096))) = 0 ] && root=$((root + 1))
    [ "$(dbg f.img 'Root block:')" = $root ] && [ "$(dbg f.img 'Tree height:')" = 2 ] || fail "format $bs: root or height"
    same_journal $bs
done
[ "$(u32 f.img $((65536 + 20)))" = 8125 ] && [ "$(u32 f.img $((65536 + 8)))" = 8193 ] || fail "1024: journal and root"
# On 2 MiB the journal of 2048-byte blocks is shorter than twice the
# longest transaction of such blocks.  (reiserfsck takes a journal of
# another size than the default only under another magic, so this volume
# is compared by its fields alone.)
rm -f f.img; truncate -s 2M f.img
"$RSZ" format --kind 2 --block-size 4 f.img > out.txt || { cat out.txt; fail "format on 2 MiB"; }
[ "$(u32 f.img $((65536 + 20)))" = 988 ] || fail "format on 2 MiB: journal size"
same_journal 4
# Minimized on 512-byte sectors: 512-byte blocks, which no peer makes.
rm -f f.img; truncate -s 1M f.img
"$RSZ" format --kind 2 --minimize f.img > out.txt || { cat out.txt; fail "minimized format"; }
for field in "0 644" "4 0" "8 643" "12 130" "20 512" "24 128"; do
    set -- $field
    [ "$(u32 f.img $((65536 + $1)))" = "$2" ] || fail "minimized format: field at $1"
done
[ "$(u16 f.img $((65536 + 44)))" = 512 ] || fail "minimized format: block size"

# The volume resized below: 12000 blocks of 1024 bytes (two bitmap
# groups), the default journal of 8125 blocks from block 66 ending at the
# first bitmap position (8192), the root at 8193.
UUID=0123abcd-4567-89ef-0123-456789abcdef
rm -f base.img; truncate -s 12000K base.img
mkreiserfs -q -f -b 1024 -l base -u "$UUID" base.img >/dev/null 2>&1 || fail "mkreiserfs"
ID=$(dbg base.img UUID:)
same_names() {
    [ "$(dbg "$1" LABEL:)" = base ] && [ "$(dbg "$1" UUID:)" = "$ID" ] || fail "$2: label or id lost"
}

# At the end only: grown to whole multiples of 8 blocks, as resize_reiserfs
# grows the same volume; shrunk.
rm -f g.img; truncate -s 20M g.img; dd if=base.img of=g.img conv=notrunc status=none
$R g.img:0:24000 g.img:0:40000 > out.txt || { cat out.txt; fail "grow"; }
clean g.img 0 "grow"
same_names g.img grow
rm -f peer.img; truncate -s 20M peer.img; dd if=base.img of=peer.img conv=notrunc status=none
resize_reiserfs -f -s 20000K peer.img >/dev/null 2>&1 || fail "resize_reiserfs"
[ "$(dbg g.img 'Count of blocks on the device:')" = "$(dbg peer.img 'Count of blocks on the device:')" ] ||
    fail "grow: block count"
[ "$(dbg g.img "$FREE")" = "$(dbg peer.img "$FREE")" ] || fail "grow: free blocks"
cp base.img s.img
$R s.img:0:24000 s.img:0:17999 > out.txt || { cat out.txt; fail "shrink"; }
[ "$(value blocks < out.txt)" = 8992 ] || fail "shrink: block count"
clean s.img 0 "shrink"
same_names s.img shrink
# Minimized where it stands: only the end moves, nothing stays free.
cp base.img s.img
$R --minimize s.img:0:24000 s.img:0:24000 > out.txt || { cat out.txt; fail "minimized in place"; }
[ "$(value blocks < out.txt)" = 8194 ] && [ "$(value free_blocks < out.txt)" = 0 ] || { cat out.txt; fail "minimized in place: size"; }
clean s.img 0 "minimized in place"

# Moves in place: up by whole blocks, down, by 3 sectors with and without
# fitting; a copy to another image; a minimized copy.
for c in "0 3000" "3000 6" "0 3 --no-fit"; do
    set -- $c
    rm -f m.img; truncate -s 15M m.img
    dd if=base.img of=m.img bs=1M iflag=count_bytes oflag=seek_bytes seek=$(($1 * 512)) count=$((24000 * 512)) conv=notrunc status=none
    $R ${3:-} m.img:"$1":24000 m.img:"$2":24000 > out.txt || { cat out.txt; fail "move $c"; }
    clean m.img "$(value start < out.txt)" "move $c"
    same_names check.img "move $c"
done
# (The copy follows a sector of a free block: it is not carried.)
root=$(dbg base.img 'Root block:')
rm -f c.img; truncate -s 10M c.img
$R --follow $(( (root + 100) * 2 )) base.img c.img > out.txt || { cat out.txt; fail "copy"; }
[ -z "$(value tracked0 < out.txt)" ] || fail "a free block's sector was carried"
clean c.img 0 "copy"
same_names c.img copy
rm -f c.img; truncate -s 10M c.img
$R --minimize base.img c.img > out.txt || { cat out.txt; fail "minimized copy"; }
[ "$(value free_blocks < out.txt)" = 0 ] || fail "minimized copy: free blocks"
clean c.img 0 "minimized copy"
# A 3.5 volume (old keys, no label or id) copied and grown.
rm -f old.img; truncate -s 12000K old.img
mkreiserfs -q -f --format 3.5 -b 1024 old.img >/dev/null 2>&1 || fail "mkreiserfs 3.5"
rm -f c.img; truncate -s 14M c.img
$R old.img c.img > out.txt || { cat out.txt; fail "3.5 copy"; }
clean c.img 0 "3.5 copy"
[ "$(dd if=c.img bs=1 skip=$((65536 + 52)) count=8 status=none)" = ReIsErFs ] || fail "3.5 copy: format"
# In place too: moved by 3 sectors off the block grid, shrunk at the end and
# minimized.  (Debian's kernel mounts no 3.5 volume, not even a new one:
# reiserfsck is the only judge of this format.)
for c in "3 24000 --no-fit" "0 20000" "0 24000 --minimize"; do
    set -- $c
    rm -f m.img; truncate -s 13M m.img; dd if=old.img of=m.img conv=notrunc status=none
    $R ${3:-} m.img:0:24000 m.img:"$1":"$2" > out.txt || { cat out.txt; fail "3.5 in place: $c"; }
    clean m.img "$1" "3.5 in place: $c"
    [ "$(dd if=m.img bs=1 skip=$(($1 * 512 + 65536 + 52)) count=8 status=none)" = ReIsErFs ] || fail "3.5 in place: $c: format"
done

# A committed transaction logging the superblock with another label: a
# move in place writes it home first, and leaves the journal zero.
cp base.img j.img
python3 - j.img <<'EOF'
import struct, sys
B, J, S = 1024, 66, 64
with open(sys.argv[1], 'r+b') as f:
    f.seek(S * B); sb = bytearray(f.read(B))
    sb[100:116] = b'journalled'.ljust(16, b'\0')
    desc = bytearray(B)
    struct.pack_into('<IIII', desc, 0, 5, 1, 10, S)
    desc[B - 12:B - 4] = b'ReIsErLB'
    commit = bytearray(B)
    struct.pack_into('<II', commit, 0, 5, 1)
    f.seek(J * B); f.write(desc + sb + commit)
EOF
"$RSZ" query --quick --kinds 4 j.img > out.txt
[ "$(value label < out.txt)" = journalled ] || { cat out.txt; fail "the logged label is not read"; }
# A copy elsewhere reads through the journal and leaves the source as it was.
cp j.img j2.img
rm -f c.img; truncate -s 10M c.img
$R j2.img c.img > out.txt || { cat out.txt; fail "copy with a journal"; }
cmp -s j.img j2.img || fail "copy with a journal: the source changed"
[ "$(dbg c.img LABEL:)" = journalled ] || fail "copy with a journal: the logged superblock was lost"
clean c.img 0 "copy with a journal"
rm -f m.img; truncate -s 15M m.img; dd if=j.img of=m.img conv=notrunc status=none
$R m.img:0:24000 m.img:800:24000 > out.txt || { cat out.txt; fail "move with a journal"; }
cmp -s -n $((8125 * 1024)) -i $(((400 + 66) * 1024)):0 m.img /dev/zero || fail "move with a journal: the journal is not zero"
# Its header is zero but for the journal's parameters, the superblock's:
# without them the kernel refuses blocks other than 4096 bytes.
header=$(((400 + 66 + 8125) * 1024))
cmp -s -n 12 -i $header:0 m.img /dev/zero && cmp -s -n $((1024 - 44)) -i $((header + 44)):0 m.img /dev/zero ||
    fail "move with a journal: the journal header holds more than the parameters"
[ "$(od -A n -t x1 -j $((header + 12)) -N 32 m.img)" = "$(od -A n -t x1 -j $(((400 + 64) * 1024 + 12)) -N 32 m.img)" ] ||
    fail "move with a journal: the journal header lacks the parameters"
clean m.img 800 "move with a journal"
[ "$(dbg check.img LABEL:)" = journalled ] || fail "move with a journal: the logged superblock was lost"

# A failed write of a new bitmap leaves the old superblock in place.
# (Bitmap 1 is rewritten first, then bitmap 2 at block 16384.)
rm -f g.img; truncate -s 20M g.img; dd if=base.img of=g.img conv=notrunc status=none
$R --fail-write $((16384 * 2)) g.img:0:24000 g.img:0:40000 > out.txt && fail "the failing write went through"
[ "$(dbg g.img 'Count of blocks on the device:')" = 12000 ] || fail "the superblock was written before the bitmaps"

# A sector followed inside the root block lands in the root's new place.
rm -f m.img; truncate -s 15M m.img; dd if=base.img of=m.img conv=notrunc status=none
$R --follow $((root * 2 + 1)) m.img:0:24000 m.img:3000:24000 > out.txt || { cat out.txt; fail "move with a followed sector"; }
dd if=m.img of=check.img bs=1M iflag=skip_bytes skip=$((3000 * 512)) status=none
[ "$(value tracked0 < out.txt)" = $((3000 + $(dbg check.img 'Root block:') * 2 + 1)) ] || { cat out.txt; fail "followed sector"; }
# One outside the volume stays as it is.
rm -f m.img; truncate -s 15M m.img; dd if=base.img of=m.img bs=1M oflag=seek_bytes seek=$((3000 * 512)) conv=notrunc status=none
$R --follow 7 m.img:3000:24000 m.img:0:24000 > out.txt || { cat out.txt; fail "move with a sector followed outside"; }
[ "$(value tracked0 < out.txt)" = 7 ] || { cat out.txt; fail "a followed sector outside the volume"; }
echo "reiserfs resize: all checks passed"
