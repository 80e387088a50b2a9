#!/bin/bash
# What an in-place FAT32 resize reads of the FATs, from rsz's read requests
# (--list-reads) counted sector by sector:
#   - a grow whose larger FAT takes the old volume's first clusters (moved
#     out first by a resize that keeps the old layout, the volume then read
#     again): every sector of each FAT copy is read at most twice, by the
#     two opens; the clearing writes its chains from what the first open
#     read, not from another read of the copies;
#   - a shrink that keeps the system area and the cluster numbers, over a
#     FAT one of whose end marks is not the value the table writes
#     (0x0FFFFFF8): that mark is still rewritten as 0x0FFFFFFF in both
#     copies (only the sectors that change are written, and what a copy
#     holds is known from the first read, that mark included).
# Every result is judged by fsck.fat -n (exit 0, nothing but the version and
# the summary) and by the digests of every file mcopy extracts.
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mkfs.fat fsck.fat mcopy mdel md5sum truncate python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
export MTOOLS_SKIP_CHECK=1
cd "$WORK"

mkdir -p tree/a tree/b
for i in $(seq 1 40); do head -c $((i * 9000)) /dev/urandom > "tree/a/f$i"; done
for i in $(seq 1 40); do head -c $((i * 5000)) /dev/urandom > "tree/b/g$i"; done
digests() {
    rm -rf out; mkdir out
    mcopy -s -n -i "$1" '::/*' out/ >/dev/null 2>&1 || fail "mcopy of $1"
    (cd out && find . -type f -exec md5sum {} + | sort -k2)
}
check() {  # IMAGE WHAT
    local text
    text=$(fsck.fat -n "$1" 2>&1) || fail "$2: fsck.fat: $text"
    echo "$text" | grep -Ev '^(fsck\.fat [0-9]|.*: [0-9]+ files, [0-9]+/[0-9]+ clusters)' | grep -q . &&
        fail "$2: fsck.fat: $text"
    [ "$(digests "$1")" = "$want" ] || fail "$2: files differ"
}
# The boot sector's numbers: reserved sectors, FAT size, FAT count.
layout() { python3 -c "
import struct, sys
b = open(sys.argv[1], 'rb').read(512)
print(struct.unpack_from('<H', b, 14)[0], struct.unpack_from('<I', b, 36)[0], b[16])" "$1"; }
# The most times one sector of [FIRST, FIRST + COUNT) was read.
most_reads() {  # FIRST COUNT
    awk -F: -v lo="$1" -v hi="$(($1 + $2))" '/^read=/ {
        for (s = $(NF - 1); s < $(NF - 1) + $NF; s++) if (s >= lo && s < hi) n[s]++ }
        END { m = 0; for (s in n) if (n[s] > m) m = n[s]; print m }' log.txt
}

# 1. A grow that clears room for the larger FAT: 64 MiB of 512-byte
#    clusters, filled from its first cluster on, to 200 MiB.
truncate -s 64M src.img
mkfs.fat -F 32 -s 1 -n GROW src.img >/dev/null || fail "mkfs.fat"
(cd tree && mcopy -s -i ../src.img a b ::/) || fail "mcopy"
for i in $(seq 1 3 40); do mdel -i src.img "::/a/f$i" "::/b/g$i"; done
want=$(digests src.img)
read -r reserved fat count < <(layout src.img)
cp src.img grow.img
truncate -s 200M grow.img
"$RSZ" resize --kinds 0x2000 --kind 13 --block-size 1 --list-reads --list-writes \
    grow.img:0:131072 grow.img:0:409600 > log.txt 2>&1 || fail "grow: $(tail -3 log.txt)"
check grow.img "grow"
read -r _ newfat _ < <(layout grow.img)
[ "$newfat" -gt "$fat" ] || fail "grow: the FAT did not grow ($fat to $newfat sectors): not the shape meant"
# The clearing wrote into the old FATs before the new volume was read again.
grep -q "^write=" log.txt || fail "grow: nothing written"
for copy in $(seq 0 $((count - 1))); do
    times=$(most_reads $((reserved + copy * fat)) "$fat")
    [ "$times" -le 2 ] || fail "grow: a sector of FAT copy $copy was read $times times"
done

# 2. A shrink that keeps the system area (the numbers kept) over a FAT whose
#    first chain ends in 0x0FFFFFF8.
truncate -s 64M keep.img
mkfs.fat -F 32 -s 1 -n KEEP keep.img >/dev/null || fail "mkfs.fat"
(cd tree && mcopy -s -i ../keep.img a b ::/) || fail "mcopy"
want=$(digests keep.img)
read -r reserved fat count < <(layout keep.img)
# The first end mark after the root directory's, in every copy.
mark=$(python3 - keep.img "$reserved" "$fat" "$count" <<'EOF'
import struct, sys
path, reserved, fat, count = sys.argv[1], *map(int, sys.argv[2:])
with open(path, 'r+b') as f:
    f.seek(reserved * 512)
    table = f.read(fat * 512)
    entry = next(c for c in range(3, len(table) // 4) if struct.unpack_from('<I', table, 4 * c)[0] == 0x0FFFFFFF)
    for k in range(count):
        f.seek((reserved + k * fat) * 512 + 4 * entry)
        f.write(struct.pack('<I', 0x0FFFFFF8))
print(entry)
EOF
) || fail "patching the end mark"
check keep.img "patched source"
cp keep.img keep2.img
"$RSZ" resize --kinds 0x2000 --kind 13 --block-size 1 keep2.img:0:131072 keep2.img:0:122880 > log.txt 2>&1 ||
    fail "shrink: $(tail -3 log.txt)"
check keep2.img "shrink"
read -r reserved2 fat2 _ < <(layout keep2.img)
[ "$reserved2 $fat2" = "$reserved $fat" ] || fail "shrink: the system area moved: not the shape meant"
python3 - keep2.img "$reserved" "$fat" "$count" "$mark" <<'EOF' || fail "shrink: the end mark was not rewritten"
import struct, sys
path, reserved, fat, count, entry = sys.argv[1], *map(int, sys.argv[2:])
with open(path, 'rb') as f:
    for k in range(count):
        f.seek((reserved + k * fat) * 512 + 4 * entry)
        value = struct.unpack('<I', f.read(4))[0]
        if value != 0x0FFFFFFF:
            sys.exit(f'copy {k}: entry {entry} is {value:#x}')
EOF
echo "PASS"
