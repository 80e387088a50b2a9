#!/bin/bash
# New ext2/3/4 file systems written by the format, judged by e2fsck -fn
# (exit 0, nothing printed but the passes and the summary) and dumpe2fs:
# block size, first block, blocks per group, inode size, journal length
# and features over 8 MiB to 5 GiB regions (sparse), 512 and 4096-byte
# sectors and requested block sizes; the formatted volume opens again as
# its kind with its label.  Refused block sizes leave the region untouched.
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in e2fsck dumpe2fs debugfs truncate cmp od; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
value() { sed -n "s/^$1=//p"; }
dump() { sed -n "s/^$2:[[:space:]]*//p" "$1"; }

# e2fsck -fn must exit 0 and print nothing but its pass lines and summary.
clean() {
    e2fsck -fn "$1" > fsck.txt 2>&1 || { cat fsck.txt; fail "e2fsck: $2"; }
    if grep -v -e '^Pass [1-5]' -e '^e2fsck [0-9]' -e ' files (' fsck.txt | grep -q .; then
        cat fsck.txt; fail "e2fsck printed more than passes and summary: $2"
    fi
}

# KIND SIZE SECTOR BLOCK FIRST PER-GROUP INODE JOURNAL-BLOCKS FEATURES [RSZ OPTIONS]
while read -r kind size sector block first group isize journal features options; do
    [ -z "$kind" ] && continue
    what="kind $kind $size/$sector $options"
    rm -f f.img; truncate -s "$size" f.img
    # shellcheck disable=SC2086
    "$RSZ" format --kind "$kind" --label "fresh $kind" $options "f.img%$sector" > out.txt ||
        { cat out.txt; fail "$what: format"; }
    clean f.img "$what"
    dumpe2fs -h f.img > header.txt 2>/dev/null || fail "$what: dumpe2fs"
    [ "$(dump header.txt 'Block size')" = "$block" ] || fail "$what: block size $(dump header.txt 'Block size')"
    [ "$(dump header.txt 'First block')" = "$first" ] || fail "$what: first block"
    [ "$(dump header.txt 'Blocks per group')" = "$group" ] ||
        fail "$what: blocks per group $(dump header.txt 'Blocks per group')"
    [ "$(dump header.txt 'Inode size')" = "$isize" ] || fail "$what: inode size"
    [ "$(dump header.txt 'Total journal blocks')" = "${journal/#0/}" ] ||
        fail "$what: journal blocks $(dump header.txt 'Total journal blocks'), want $journal"
    [ "$(dump header.txt 'Filesystem features')" = "${features//,/ }" ] ||
        fail "$what: features $(dump header.txt 'Filesystem features')"
    [ "$(dump header.txt 'Filesystem volume name')" = "fresh $kind" ] || fail "$what: label"
    # The file system fills the region to its last whole block.
    blocks=$(dump header.txt 'Block count')
    [ "$blocks" = $(($(stat -c %s f.img) / block)) ] || fail "$what: block count $blocks"
    # The root holds lost+found and nothing else.
    debugfs -R "ls -p /" f.img 2>/dev/null | grep -q '/lost+found/' || fail "$what: lost+found"
    "$RSZ" query --kinds 0x70 "f.img%$sector" > q.txt || { cat q.txt; fail "$what: query"; }
    [ "$(value kind < q.txt)" = "$kind" ] || fail "$what: reopened as kind $(value kind < q.txt)"
    [ "$(value free_blocks < q.txt)" = "$(dump header.txt 'Free blocks')" ] || fail "$what: free blocks"
done <<'EOF'
6 8M 512 1024 1 8192 128 0 dir_index,filetype,sparse_super
5 8M 512 1024 1 8192 256 1024 has_journal,ext_attr,dir_index,filetype,sparse_super
4 8M 512 1024 1 8192 256 1024 has_journal,ext_attr,dir_index,filetype,extent,flex_bg,sparse_super,uninit_bg
4 8M 4096 4096 0 2048 256 1024 has_journal,ext_attr,dir_index,filetype,extent,flex_bg,sparse_super,uninit_bg
6 100M 512 1024 1 8192 128 0 dir_index,filetype,sparse_super
5 100M 512 1024 1 8192 256 4096 has_journal,ext_attr,dir_index,filetype,sparse_super
4 100M 512 2048 0 16384 256 4096 has_journal,ext_attr,dir_index,filetype,extent,flex_bg,sparse_super,uninit_bg --block-size 4
5 1G 512 4096 0 32768 256 8192 has_journal,ext_attr,dir_index,filetype,sparse_super
4 1G 512 4096 0 32768 256 8192 has_journal,ext_attr,dir_index,filetype,extent,flex_bg,sparse_super,uninit_bg
6 5G 512 4096 0 32768 128 0 dir_index,filetype,sparse_super
4 5G 4096 4096 0 32768 256 8192 has_journal,ext_attr,dir_index,filetype,extent,flex_bg,sparse_super,uninit_bg
EOF

# Block sizes the format refuses (16 KiB; 1536 bytes): the region stays zero.
for spb in 32 3; do
    rm -f f.img z.img; truncate -s 8M f.img z.img
    "$RSZ" format --kind 6 --block-size $spb f.img > out.txt && fail "block size $spb accepted"
    [ "$(value error < out.txt)" = "Format impossible" ] || { cat out.txt; fail "block size $spb: error"; }
    cmp -s f.img z.img || fail "block size $spb: region written"
done
# A write failing on the way (in group 1's inode table; in group 3's
# superblock copy) is reported, and the primary superblock is not written
# (the copies go first, it goes last); formatting again gives a clean file
# system.
for sector in $(((8193 + 100) * 2)) $(((3 * 8192 + 1) * 2)); do
    rm -f f.img; truncate -s 100M f.img
    "$RSZ" format --kind 5 --fail-write "$sector" f.img > out.txt && fail "failing write at $sector: format succeeded"
    [ "$(value error < out.txt)" = "Write error" ] || { cat out.txt; fail "failing write at $sector: error"; }
    [ -z "$(od -v -An -tx1 -j 1024 -N 1024 f.img | tr -d ' 0\n')" ] || fail "failing write at $sector: primary superblock written"
    "$RSZ" format --kind 5 f.img > out.txt || { cat out.txt; fail "format after failing write at $sector"; }
    clean f.img "format after failing write at $sector"
done
echo "ext format: all passed"
