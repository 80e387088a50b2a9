#!/bin/bash
# How an in-place ext grow reads: the read requests rsz lists (--list-reads)
# counted over group 0's reserved descriptor blocks (the resize inode's
# pointer blocks, one consecutive run) and over group 0's inode table.
# Consecutive pointer blocks are read a stretch at a time, and so are the
# table blocks holding used inodes when the extent trees are planned and
# the tables assembled: a handful of requests each, not one a block.  Every
# result is judged by e2fsck -fn (exit 0, nothing printed but the passes
# and the summary) and by the digests of every file debugfs rdump extracts.
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mke2fs e2fsck dumpe2fs debugfs md5sum truncate; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"

mkdir -p tree/dir tree/many
head -c 300000 /dev/urandom > tree/dir/b
head -c 3000000 /dev/urandom > tree/dir/large
for i in $(seq 1 400); do echo "$i" > "tree/many/file_$i"; done

digests() {
    rm -rf out; mkdir out
    debugfs -R "rdump / out" "$1" >/dev/null 2>&1 || fail "rdump"
    (cd out && find . -type f -exec md5sum {} + | sort -k2)
}
# The read requests of reads.txt that meet blocks [FIRST, LAST] of SIZE bytes.
requests_over() {  # FIRST LAST SIZE
    awk -F: -v a="$1" -v b="$2" -v bs="$3" '/^read=/ {
        s = $(NF - 1) * 512 / bs; e = ($(NF - 1) + $NF) * 512 / bs - 1;
        if (s <= b && e >= a) n++ } END { print n + 0 }' reads.txt
}

# MKE2FS OPTIONS | the most requests over the reserved descriptor blocks |
# the most over group 0's inode table beyond the check's (which reads the
# table in pieces of 128 KiB, but for the never-used inodes of a zeroed
# table).  One request a block would be twice the reserved blocks and twice
# the table blocks holding used inodes.
while IFS='|' read -r options reserved tables; do
    [ -z "$options" ] && continue
    rm -f s.img; truncate -s 64M s.img
    # shellcheck disable=SC2086
    mke2fs -q -F $options -d tree s.img >/dev/null 2>&1 || fail "mke2fs $options"
    digests s.img > ref.txt
    size=$(dumpe2fs -h s.img 2>/dev/null | sed -n 's/^Block size:[[:space:]]*//p')
    group0=$(dumpe2fs s.img 2>/dev/null | sed -n '/^Group 0:/,/^Group 1:/p')
    gdt=$(echo "$group0" | sed -n 's/.*Reserved GDT blocks at \([0-9]*\)-\([0-9]*\).*/\1 \2/p')
    table=$(echo "$group0" | sed -n 's/.*Inode table at \([0-9]*\)-\([0-9]*\).*/\1 \2/p')
    [ -n "$gdt" ] && [ -n "$table" ] || fail "$options: no reserved descriptors or table in group 0"
    truncate -s 128M s.img
    "$RSZ" resize --kinds 0x70 --kind 4 --list-reads s.img:0:131072 s.img:0:262144 > reads.txt ||
        { tail reads.txt; fail "$options: grow"; }
    e2fsck -fn s.img > fsck.txt 2>&1 || { cat fsck.txt; fail "e2fsck: $options"; }
    if grep -v -e '^Pass [1-5]' -e '^e2fsck [0-9]' -e ' files (' fsck.txt | grep -q .; then
        cat fsck.txt; fail "e2fsck printed more than passes and summary: $options"
    fi
    digests s.img > now.txt
    cmp -s ref.txt now.txt || { diff ref.txt now.txt | head; fail "digests: $options"; }
    # shellcheck disable=SC2086
    n=$(requests_over $gdt "$size")
    [ "$n" -le "$reserved" ] || fail "$options: $n read requests over the reserved descriptor blocks $gdt (at most $reserved)"
    # shellcheck disable=SC2086
    n=$(requests_over $table "$size")
    set -- $table
    pieces=$(( ($2 - $1 + 1 + 131072 / size - 1) / (131072 / size) ))
    [ "$n" -le $((pieces + tables)) ] ||
        fail "$options: $n read requests over group 0's inode table $table (at most $pieces + $tables)"
done <<'EOT'
-t ext4 -b 1024 -O ^metadata_csum,uninit_bg|40|12
-t ext4 -b 4096 -O ^metadata_csum,uninit_bg|8|8
-t ext4 -b 1024 -O ^metadata_csum,uninit_bg,^flex_bg,^64bit|40|12
EOT
echo "ext reads: ok"
