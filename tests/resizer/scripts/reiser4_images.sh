#!/bin/bash
# Reiser4 volumes through rsz, against mkfs.reiser4, debugfs.reiser4,
# fsck.reiser4 and partclone: the quick and full reads report what
# debugfs.reiser4 shows, the used-block count equals partclone's, a label
# change reaches only the master superblock, a copy and moves by one block
# in both directions keep every byte, and a journal with two committed
# transactions (scripts/reiser4_journal.py) is counted before a copy and
# replayed in place and after a copy as fsck.reiser4's own replay leaves it.
set -u
RSZ="$1"
JOURNAL="$(cd "$(dirname "$0")" && pwd)/reiser4_journal.py"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mkfs.reiser4 debugfs.reiser4 fsck.reiser4 partclone.reiser4 partclone.info python3 cmp dd truncate; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
value() { sed -n "s/^$1=//p"; }
dbg() { debugfs.reiser4 -f -s "$1" 2>/dev/null | sed -n "s/^$2:[[:space:]]*//p" | head -1; }
consistent() {
    fsck.reiser4 -f -y --check "$1" > fsck.txt 2>&1
    tr '\n' ' ' < fsck.txt | grep -q 'FS is consistent' || { cat fsck.txt; fail "$2: fsck.reiser4"; }
    ! grep -qi transaction fsck.txt || { cat fsck.txt; fail "$2: fsck.reiser4 found a journal to replay"; }
}
K=0x2   # the Reiser4 kind's bit
BLOCKS=16384   # 64 MiB of 4096-byte blocks, one group

truncate -s 64M r.img
mkfs.reiser4 -f -y -L hello r.img >/dev/null 2>&1 || fail "mkfs.reiser4"

# Quick and full reads.
"$RSZ" query --kinds $K r.img > q.txt || { cat q.txt; fail "query"; }
"$RSZ" query --full --kinds $K r.img > full.txt || { cat full.txt; fail "full query"; }
[ "$(value kind < q.txt)" = 1 ] || fail "kind"
[ "$(value blocks < q.txt)" = "$(dbg r.img blocks)" ] || fail "blocks"
[ "$(value sectors_per_block < q.txt)" = 8 ] || fail "sectors per block"
for f in q.txt full.txt; do
    [ "$(value free_blocks < $f)" = "$(dbg r.img 'free blocks')" ] || fail "$f: free blocks"
done
[ "$(value label < q.txt)" = "$(dbg r.img label)" ] || fail "label"
[ "$(value id < q.txt)" = "$(dbg r.img uuid | tr -d -)" ] || fail "id"

# The used-block bitmap holds as many blocks as partclone copies.
"$RSZ" bitmap --kinds $K r.img > bits.txt || { cat bits.txt; fail "bitmap"; }
partclone.reiser4 -c -s r.img -o r.pc -L /dev/null >/dev/null 2>&1 || fail "partclone.reiser4"
pc_used=$(partclone.info r.pc 2>&1 | sed -n 's/^Space in use:.*= *\([0-9]*\) Blocks$/\1/p')
[ "$(value bits < bits.txt)" = $BLOCKS ] || fail "bitmap size"
[ -n "$pc_used" ] && [ "$(value used < bits.txt)" = "$pc_used" ] ||
    fail "used blocks $(value used < bits.txt), partclone $pc_used"
[ "$(value used < bits.txt)" = $((BLOCKS - $(value free_blocks < full.txt))) ] || fail "used and free blocks"

# A label: debugfs.reiser4 reads it; only the master superblock's label
# field (bytes 36-51 of block 16) changed.
cp --sparse=always r.img l.img
"$RSZ" label --kinds $K --label relabelled l.img > out.txt || { cat out.txt; fail "label"; }
[ "$(dbg l.img label)" = relabelled ] || fail "label not written"
changed=$(cmp -l r.img l.img | awk -v lo=$((65536 + 36)) -v hi=$((65536 + 52)) '$1 - 1 < lo || $1 - 1 >= hi' | wc -l)
[ "$changed" = 0 ] || fail "the label changed $changed bytes outside its field"

# A copy to another image and moves by one block up and back down inside
# one image: every used block as before (debugfs.reiser4's block map; a copy
# onto a zeroed image equals it whole), and fsck.reiser4 finds the copy
# consistent.
runs=$(debugfs.reiser4 -f -a r.img 2>/dev/null | sed -n '/^Block map:/,$p' | grep -o '[0-9]*([0-9]*)' | tr '()' '  ')
[ -n "$runs" ] || fail "no block map from debugfs.reiser4"
used_equal() {   # IMAGE BYTE-OFFSET: the used blocks of r.img at that offset
    echo "$runs" | while read -r first count; do
        cmp -i $(($2 + first * 4096)):$((first * 4096)) -n $((count * 4096)) "$1" r.img || exit 1
    done
}
SECTORS=$((BLOCKS * 8))
truncate -s 64M c.img
"$RSZ" resize --kinds $K --kind 1 r.img c.img > out.txt || { cat out.txt; fail "copy"; }
cmp r.img c.img || fail "copy differs"
consistent c.img copy
cp --sparse=always r.img m.img
truncate -s $((SECTORS * 512 + 4096)) m.img
"$RSZ" resize --kinds $K --kind 1 m.img:0:$SECTORS m.img:8:$SECTORS > out.txt || { cat out.txt; fail "move up"; }
used_equal m.img 4096 || fail "move up differs"
"$RSZ" resize --kinds $K --kind 1 m.img:8:$SECTORS m.img:0:$SECTORS > out.txt || { cat out.txt; fail "move down"; }
used_equal m.img 0 || fail "move down differs"
# A target one sector short, and a target of another kind, are refused
# before anything is written.
truncate -s 64M s.img
for target in "--kind 1 s.img:0:$((SECTORS - 1))" "--kind 9 s.img"; do
    "$RSZ" resize --kinds $K ${target% *} r.img ${target##* } > out.txt && fail "$target accepted"
    [ "$(value error < out.txt)" = "Resize impossible" ] || { cat out.txt; fail "$target: error"; }
done
cmp -n $((64 << 20)) s.img /dev/zero || fail "a refused copy wrote"

# Two committed transactions rewriting the root node (block 23) and its
# leaf (24).  Before a copy the journal's blocks count as used: heads 1000
# and 1010, log records 1001 and 1011, wandered 1002, 1003 and 1012 (7),
# the homes 23 and 24 free (2).
cp --sparse=always r.img j.img
python3 "$JOURNAL" j.img two || fail "journal script"
"$RSZ" bitmap --kinds $K j.img > bits.txt || { cat bits.txt; fail "bitmap of the journal"; }
[ "$(value used < bits.txt)" = $((pc_used + 7 - 2)) ] || fail "used blocks with the journal: $(value used < bits.txt)"
cp --sparse=always j.img oracle.img
fsck.reiser4 -f -y --check oracle.img > replay.txt 2>&1
[ "$(grep -c 'Replaying transaction' replay.txt)" = 2 ] || { cat replay.txt; fail "fsck.reiser4 replayed no two transactions"; }
# In place, and after a copy onto another image.
cp --sparse=always j.img p.img
truncate -s 64M t.img
"$RSZ" resize --kinds $K --kind 1 j.img t.img > out.txt || { cat out.txt; fail "copy of the journal"; }
for image in p.img t.img; do
    "$RSZ" replay --kinds $K $image > out.txt || { cat out.txt; fail "$image: replay"; }
    [ "$(value replay < out.txt)" = finalize ] || { cat out.txt; fail "$image: no replay"; }
    cmp -i $((23 * 4096)) -n 8192 $image oracle.img || fail "$image: home blocks differ from fsck.reiser4's replay"
    jt=$(debugfs.reiser4 -f -j $image 2>/dev/null)
    [ "$(echo "$jt" | sed -n 's/^last flushed:[[:space:]]*//p' | head -1)" = 1010 ] || { echo "$jt"; fail "$image: footer"; }
    consistent $image "$image after replay"
done
# Replay on a clean volume writes nothing.
cp --sparse=always r.img clean.img
"$RSZ" replay --kinds $K clean.img > out.txt || { cat out.txt; fail "replay of a clean volume"; }
cmp r.img clean.img || fail "replay of a clean volume wrote"
echo "reiser4 images: all checks passed"
