#!/bin/bash
# What an in-place ext grow that renumbers nothing reads (every used block
# stays, every inode table stays where it is): the read requests rsz lists
# (--list-reads) counted block by block.
#   - group 0's inode-table blocks past the inodes it ever used (with group
#     checksums, its descriptor's count of never-used inodes) are not read
#     when the table is marked zeroed, and are read (checked) when it is
#     not: such a table may still hold what the disk held before;
#   - every other table block is read at most twice: by the full read's
#     check and once when the tables are assembled (the extent trees within
#     their inodes are planned from that same read); the block holding an
#     inode whose tree has nodes is read once more, when the trees are
#     planned, and its neighbours are not;
#   - a directory block is read once, by the check (it stays as it is);
#   - a reserved descriptor block (the resize inode's pointer blocks) is
#     read once, by the check (the release of the resize inode's blocks
#     takes them from what the check met);
#   - of group 0's inode table only the blocks of the reserved inodes are
#     written (--list-writes): the in-use tables are not written back.
# The sources hold deleted inodes, holes and a file whose extent tree
# reaches below its inode.  Every result is judged by e2fsck -fn (exit 0,
# nothing printed but the passes and the summary) and by the digests of
# every file debugfs rdump extracts.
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
for i in $(seq 1 300); do echo "$i" > "tree/many/file_$i"; done
for i in $(seq 1 60); do head -c 20000 /dev/urandom > "tree/many/mid_$i"; done
head -c 2000000 /dev/urandom > frag.bin
# Every other middle file and every third small one deleted, then a file
# written into the holes they left: its extent tree needs a node.
{
    for i in $(seq 1 2 60); do echo "rm /many/mid_$i"; done
    for i in $(seq 1 3 300); do echo "rm /many/file_$i"; done
    echo "write frag.bin /dir/frag"
} > holes.cmds

digests() {
    rm -rf out; mkdir out
    debugfs -R "rdump / out" "$1" >/dev/null 2>&1 || fail "rdump"
    (cd out && find . -type f -exec md5sum {} + | sort -k2)
}
# "BLOCK TIMES" for every block the read requests of reads.txt meet.
read_counts() {  # BLOCK-SIZE
    awk -F: -v bs="$1" '/^read=/ {
        s = int($(NF - 1) * 512 / bs); e = int((($(NF - 1) + $NF) * 512 - 1) / bs);
        for (b = s; b <= e; b++) n[b]++ } END { for (b in n) print b, n[b] }' reads.txt | sort -n > counts.txt
}
# The most times a block of [FIRST, LAST] was read.
most_reads() {  # FIRST LAST
    awk -v a="$1" -v b="$2" '$1 >= a && $1 <= b && $2 > m { m = $2 } END { print m + 0 }' counts.txt
}
# The most times one of the listed blocks was read.
most_reads_of() {  # BLOCK...
    printf '%s\n' "$@" | awk 'NR == FNR { want[$1] = 1; next } ($1 in want) && $2 > m { m = $2 } END { print m + 0 }' - counts.txt
}

# MKE2FS OPTIONS | rsz kind | group 0's table marked zeroed (yes, or no:
# the mark taken off)
while IFS='|' read -r options kind zeroed; do
    [ -z "$options" ] && continue
    rm -f s.img; truncate -s 64M s.img
    # shellcheck disable=SC2086
    mke2fs -q -F $options -d tree s.img >/dev/null 2>&1 || fail "mke2fs $options"
    debugfs -w -f holes.cmds s.img >/dev/null 2>&1 || fail "$options: debugfs"
    if [ "$zeroed" = no ]; then
        debugfs -w -R "set_bg 0 flags 0" s.img >/dev/null 2>&1 &&
            debugfs -w -R "set_bg 0 checksum calc" s.img >/dev/null 2>&1 || fail "$options: the zeroed mark"
    fi
    e2fsck -fy s.img >/dev/null 2>&1
    e2fsck -fn s.img >/dev/null 2>&1 || fail "$options: the source is not clean"
    digests s.img > ref.txt
    size=$(dumpe2fs -h s.img 2>/dev/null | sed -n 's/^Block size:[[:space:]]*//p')
    per_block=$((size / $(dumpe2fs -h s.img 2>/dev/null | sed -n 's/^Inode size:[[:space:]]*//p')))
    group0=$(dumpe2fs s.img 2>/dev/null | sed -n '/^Group 0:/,/^Group 1:/p')
    table=$(echo "$group0" | sed -n 's/.*Inode table at \([0-9]*\)-\([0-9]*\).*/\1 \2/p')
    gdt=$(echo "$group0" | sed -n 's/.*Reserved GDT blocks at \([0-9]*\)-\([0-9]*\).*/\1 \2/p')
    unused=$(echo "$group0" | sed -n 's/.* \([0-9]*\) unused inodes.*/\1/p')
    [ -n "$table" ] || fail "$options: no inode table in group 0"
    if [ "$(echo "$options" | grep -c uninit_bg)" = 1 ] && echo "$options" | grep -qv '\^uninit_bg'; then
        [ -n "$unused" ] && [ "$unused" -ge "$per_block" ] || fail "$options: group 0 has no never-used table blocks"
    fi
    # The directories' data blocks (not their extent-tree nodes).
    directories=$(for d in / /dir /many /lost+found; do
        nodes=$(debugfs -R "stat $d" s.img 2>/dev/null | grep -o '(ETB[0-9]*):[0-9]*' | cut -d: -f2)
        for b in $(debugfs -R "blocks $d" s.img 2>/dev/null); do
            echo "$nodes" | grep -qx "$b" || echo "$b"
        done
    done)
    [ -n "$(echo "$directories" | tr -d ' \n')" ] || fail "$options: no directory blocks"
    deep="" number=""
    if [ "$kind" = 4 ]; then
        debugfs -R "stat /dir/frag" s.img 2>/dev/null | grep -q '(ETB0)' || fail "$options: the fragmented file's tree has no node"
        number=$(debugfs -R "stat /dir/frag" s.img 2>/dev/null | sed -n 's/^Inode: *\([0-9]*\).*/\1/p')
        per_group=$(dumpe2fs -h s.img 2>/dev/null | sed -n 's/^Inodes per group:[[:space:]]*//p')
        [ -n "$number" ] && [ "$number" -le "$per_group" ] || fail "$options: the fragmented file is not in group 0"
    fi

    truncate -s 128M s.img
    "$RSZ" resize --kinds 0x70 --kind "$kind" --list-reads --list-writes s.img:0:131072 s.img:0:262144 > reads.txt ||
        { tail reads.txt; fail "$options: grow"; }
    e2fsck -fn s.img > fsck.txt 2>&1 || { cat fsck.txt; fail "e2fsck: $options"; }
    if grep -v -e '^Pass [1-5]' -e '^e2fsck [0-9]' -e ' files (' fsck.txt | grep -q .; then
        cat fsck.txt; fail "e2fsck printed more than passes and summary: $options"
    fi
    digests s.img > now.txt
    cmp -s ref.txt now.txt || { diff ref.txt now.txt | head; fail "digests: $options"; }

    read_counts "$size"
    # shellcheck disable=SC2086
    set -- $table
    first=$1 last=$2
    if [ -n "$unused" ] && [ "$unused" -ge "$per_block" ]; then
        echo "$group0" | head -1 | grep -q ITABLE_ZEROED
        marked=$?
        { [ "$zeroed" = yes ] && [ $marked = 0 ]; } || { [ "$zeroed" = no ] && [ $marked = 1 ]; } ||
            fail "$options: group 0's zeroed mark is not what the row says ($zeroed)"
        per_group=$(( (last - first + 1) * per_block ))
        tail_from=$(( first + (per_group - unused + per_block - 1) / per_block ))
        n=$(most_reads "$tail_from" "$last")
        if [ "$zeroed" = yes ]; then
            [ "$n" = 0 ] || fail "$options: group 0's never-used table blocks $tail_from-$last read $n times"
        else
            m=$(awk -v a="$tail_from" -v b="$last" '$1 >= a && $1 <= b { n++ } END { print n + 0 }' counts.txt)
            [ "$m" = $((last - tail_from + 1)) ] ||
                fail "$options: only $m of the never-used blocks $tail_from-$last of a table not marked zeroed read"
        fi
    fi
    if [ -n "$number" ]; then
        deep=$((first + (number - 1) / per_block))
        n=$(most_reads "$deep" "$deep")
        [ "$n" -le 3 ] || fail "$options: the table block $deep holding a tree with nodes read $n times (at most 3)"
        n=$(awk -v d="$deep" -v a="$first" -v b="$last" '$1 >= a && $1 <= b && $1 != d && $2 > m { m = $2 } END { print m + 0 }' counts.txt)
    else
        n=$(most_reads "$first" "$last")
    fi
    [ "$n" -le 2 ] || fail "$options: a block of group 0's inode table $first-$last read $n times (at most 2)"
    # No block of group 0's inode table is written but those of the
    # reserved inodes (the first 11, written together; the resize inode's
    # map takes the new groups' reserved blocks): the grow moves no inode.
    reserved_end=$((first + 10 / per_block))
    written=$(awk -F: -v bs="$size" -v a="$reserved_end" -v b="$last" '/^write=/ {
        s = int($(NF - 1) * 512 / bs); e = int((($(NF - 1) + $NF) * 512 - 1) / bs);
        for (x = s; x <= e; x++) if (x > a && x <= b) print x }' reads.txt | sort -un | tr '\n' ' ')
    [ -z "$written" ] || fail "$options: group 0's inode-table blocks $written written (the grow moves no inode)"
    # shellcheck disable=SC2086
    n=$(most_reads_of $directories)
    [ "$n" -le 1 ] || fail "$options: a directory block read $n times (at most once)"
    if [ -n "$gdt" ]; then
        # shellcheck disable=SC2086
        n=$(most_reads $gdt)
        [ "$n" -le 1 ] || fail "$options: a reserved descriptor block ($gdt) read $n times (at most once)"
    fi
done <<'EOT'
-t ext4 -b 4096 -O ^metadata_csum,uninit_bg|4|yes
-t ext4 -b 1024 -O ^metadata_csum,uninit_bg|4|yes
-t ext4 -b 4096 -O ^metadata_csum,uninit_bg,^flex_bg,64bit|4|yes
-t ext4 -b 4096 -O ^metadata_csum,uninit_bg|4|no
-t ext4 -b 4096 -O ^metadata_csum,^uninit_bg,^resize_inode|4|yes
-t ext3 -b 1024|5|yes
-t ext2 -b 4096|6|yes
EOT
echo "ext grow reads: ok"
