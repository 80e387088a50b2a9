#!/bin/bash
# The journal of a JFS aggregate that Debian's kernel left mounted after
# changes made durable file by file (fsync of each file and folder, never a
# global sync, so that their metadata is in the journal alone: inode pages,
# directory pages that split and lose entries, extent trees, freed inode
# extents), made once by jfs_vm.sh and cached by its digest.  Replayed onto
# the disk (finalize) it must leave an aggregate fsck.jfs -n finds clean
# and in which the kernel reads exactly the tree it listed before the power
# went; replayed in memory, the full check counts the same and a copy made
# through it is clean and holds the same tree.
set -u
RSZ="$1"
here=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
for tool in mkfs.jfs fsck.jfs truncate cmp od; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
value() { sed -n "s/^$1=//p"; }
superblock_state() { od -An -tu4 -j $((32768 + 40)) -N4 "$1" | tr -d ' '; }
# fsck.jfs -n reads the aggregate as clean and reports nothing wrong.
clean() {
    fsck.jfs -n -v "$1" > fsck.txt 2>&1
    grep -q "Filesystem is clean" fsck.txt && ! grep -qiE "error|incorrect|invalid|discrepanc|inconsisten" fsck.txt
}

# A written aggregate (jfs_vm.sh write), then the fsynced changes and the
# power-off on a copy of it.
fsynced() {
    cp --sparse=always "$1/written.img" "$1/fsynced.img" &&
        bash "$here/jfs_vm.sh" fsync "$1/fsynced.img" "$1/fsynced-listing.txt"
}
source "$here/jfs_fixture.sh"
jfs_fixture written 64M write fsynced
listing="$fixture/fsynced-listing.txt"
entries() { grep -cE "^[$1][-rwxsStT]{9} " "$listing"; }
# Regular files, a file of N names counted once.
files() { awk 'NF == 4 && $1 ~ /^-/ { n += 1 / $3 } END { printf "%d\n", n + 0.5 }' "$listing"; }
cp --sparse=always "$fixture/fsynced.img" d.img
[ "$(superblock_state d.img)" = 1 ] || fail "the fixture was not left mounted"
grep -q "synced/marker" "$listing" || fail "the fixture's listing lacks the last change"

# In memory: nothing is written, and the counts are the kernel's.
"$RSZ" query --full --kinds 0x8 d.img > in-memory.txt || { cat in-memory.txt; fail "full query of the fsynced aggregate"; }
cmp -s d.img "$fixture/fsynced.img" || fail "the check of a left-mounted aggregate wrote to it"
[ "$(value files < in-memory.txt)" = "$(files)" ] || fail "in memory: files $(value files < in-memory.txt)"
[ "$(value directories < in-memory.txt)" = "$(entries d)" ] || fail "in memory: directories"
# A copy through the replay in memory.
truncate -s 64M c.img
"$RSZ" resize --kinds 0x8 --kind 3 d.img c.img > out.txt || { cat out.txt; fail "copy of the fsynced aggregate"; }
cmp -s d.img "$fixture/fsynced.img" || fail "the copy of a left-mounted aggregate wrote to it"
clean c.img || { tail -30 fsck.txt; fail "the copy through the replay in memory is not clean"; }

# Onto the disk.
"$RSZ" finalize --kinds 0x8 d.img > out.txt || { cat out.txt; fail "replay of the fsynced aggregate"; }
[ "$(superblock_state d.img)" = 0 ] || fail "the replayed aggregate is not marked clean"
clean d.img || { tail -40 fsck.txt; fail "the replayed aggregate is not clean"; }
"$RSZ" query --full --kinds 0x8 d.img > out.txt || { cat out.txt; fail "full query of the replayed aggregate"; }
[ "$(value free_blocks < out.txt)" = "$(sed -n 's/^Free block count:  *//p' fsck.txt)" ] || fail "replayed: free blocks"
diff in-memory.txt out.txt > /dev/null || { diff in-memory.txt out.txt; fail "the replay in memory differs"; }

# The kernel reads both, file contents included.
bash "$here/jfs_vm.sh" list d.img replayed.txt c.img copied.txt || fail "listing the replayed aggregates"
diff "$listing" replayed.txt > /dev/null || { diff "$listing" replayed.txt | head; fail "replayed: the tree differs"; }
diff "$listing" copied.txt > /dev/null || { diff "$listing" copied.txt | head; fail "copied: the tree differs"; }
echo "jfs replay: ok"
