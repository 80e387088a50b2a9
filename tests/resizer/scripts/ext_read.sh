#!/bin/bash
# Opening ext2/3/4 file systems made by mke2fs: the kind the detection
# settles on and the superblock counts against dumpe2fs, over block sizes,
# inode sizes, meta groups, flexible groups and 512/4096-byte sectors;
# file systems with features no kind handles are recognised, refused and
# left untouched (cmp); damaged superblocks give the matching errors.
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mke2fs dumpe2fs debugfs cmp dd truncate; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
value() { sed -n "s/^$1=//p"; }
dump() { sed -n "s/^$2:[[:space:]]*//p" "$1"; }
poke() { printf "$(printf '\\x%02x' "$3")" | dd of="$1" bs=1 seek=$(($2)) conv=notrunc status=none; }

mkdir -p tree/dir
echo hello > tree/a
head -c 300000 /dev/urandom > tree/dir/b
ln -s a tree/link

make() {  # SIZE OPTIONS...
    local size=$1; shift
    rm -f fs.img; truncate -s "$size" fs.img
    mke2fs -q -F -d tree -L lin-root "$@" fs.img >/dev/null 2>&1 || fail "mke2fs $*"
}

# KIND SIZE SECTOR OPTIONS
while read -r kind size sector options; do
    [ -z "$kind" ] && continue
    # shellcheck disable=SC2086
    make "$size" $options
    "$RSZ" query --kinds 0x70 "fs.img%$sector" > out.txt || { cat out.txt; fail "$options: query"; }
    dumpe2fs -h fs.img > header.txt 2>/dev/null || fail "$options: dumpe2fs"
    block=$(dump header.txt "Block size")
    [ "$(value kind < out.txt)" = "$kind" ] || fail "$options: kind $(value kind < out.txt), want $kind"
    [ "$(value blocks < out.txt)" = "$(dump header.txt 'Block count')" ] || fail "$options: block count"
    [ "$(value free_blocks < out.txt)" = "$(dump header.txt 'Free blocks')" ] || fail "$options: free blocks"
    [ "$(value inodes < out.txt)" = "$(dump header.txt 'Inode count')" ] || fail "$options: inode count"
    [ "$(value free_inodes < out.txt)" = "$(dump header.txt 'Free inodes')" ] || fail "$options: free inodes"
    [ "$(value inode_size < out.txt)" = "$(dump header.txt 'Inode size')" ] || fail "$options: inode size"
    [ "$(value sectors_per_block < out.txt)" = $((block / sector)) ] || fail "$options: sectors per block"
    [ "$(value label < out.txt)" = lin-root ] || fail "$options: label"
    # The quick read: the journal's length, and the size left when the
    # free blocks beyond as many blocks as are in use are cut off.
    "$RSZ" query --quick --kinds 0x70 "fs.img%$sector" > out.txt || { cat out.txt; fail "$options: quick read"; }
    journal=$(dump header.txt 'Total journal size' | tr -d k)
    [ "$(value journal_size < out.txt)" = $(( ${journal:-0} * 1024 / block )) ] || fail "$options: journal size"
    want=$(dumpe2fs fs.img 2>/dev/null | awk -v spb=$((block / sector)) '
        /^First block:/ { first = $3 } /^Block count:/ { count = $3 } /^Free blocks:/ { free = $3 }
        /^  Free blocks: / {
            sub(/^  Free blocks: /, ""); n = split($0, parts, ", ")
            for (i = 1; i <= n; ++i) { m = split(parts[i], r, "-"); lo = r[1]; hi = m > 1 ? r[2] : r[1]
                                      list_lo[++runs] = lo; list_hi[runs] = hi } }
        END { edge = count - free; tail = 0
              for (i = 1; i <= runs; ++i) { lo = list_lo[i] < edge ? edge : list_lo[i]; if (list_hi[i] >= lo) tail += list_hi[i] - lo + 1 }
              print (count - (tail < free ? tail : free)) * spb }')
    [ "$(value minimum_sectors < out.txt)" = "$want" ] || fail "$options: minimum $(value minimum_sectors < out.txt), want $want"
done <<'EOF'
6 16M 512 -t ext2 -b 1024
6 16M 4096 -t ext2 -b 4096 -I 128
6 16M 512 -t ext2 -b 1024 -O ^dir_index,^filetype
6 40M 512 -t ext2 -b 1024 -O meta_bg,^resize_inode
5 16M 512 -t ext3 -b 2048
5 16M 512 -t ext3 -b 1024 -I 128
4 16M 512 -t ext4 -O ^metadata_csum,uninit_bg
4 16M 4096 -t ext4 -b 4096 -O ^metadata_csum,uninit_bg
4 40M 512 -t ext4 -b 1024 -O ^metadata_csum,uninit_bg,^flex_bg,^64bit
4 40M 512 -t ext4 -b 1024 -G 4 -O ^metadata_csum,uninit_bg
EOF

# Recognised as ext4 but refused, the image byte for byte as before.
for options in "-t ext4" "-t ext4 -O ^metadata_csum,bigalloc -C 16384" "-t ext4 -O ^metadata_csum,inline_data"; do
    # shellcheck disable=SC2086
    make 32M $options
    cp fs.img before.img
    "$RSZ" query --kinds 0x70 fs.img > out.txt && fail "$options: opened"
    [ "$(value kind < out.txt)" = 4 ] || fail "$options: kind $(value kind < out.txt)"
    [ "$(value code < out.txt)" = 0x7000A ] || fail "$options: code $(value code < out.txt)"
    cmp fs.img before.img || fail "$options: image changed"
done

# Damaged superblocks (byte offsets into the image; 1 KiB blocks).
# WANT is the kind with the code it reports, or "none" when no ext kind opens it.
while read -r want place offset byte; do
    [ -z "$want" ] && continue
    [ "$place" = - ] && place=""
    make 16M -t ext2 -b 1024
    poke fs.img "$offset" "$byte"
    "$RSZ" query --kinds 0x70 "fs.img$place" > out.txt
    got="$(value kind < out.txt)/$(value code < out.txt)"
    [ "$want" = none ] && want="0/"
    [ "$got" = "$want" ] || { cat out.txt; fail "offset $offset byte $byte: $got, want $want"; }
done <<'EOF'
6/ - 0 0
4/0x7000A - 0x460 0x03
none - 0x460 0x06
6/0x7000A - 0x414 0
6/0x7000A - 0x448 1
none - 0x438 0x54
6/0x70006 :0:32000 0 0
none %4096 0 0
EOF
# Misplaced group metadata (1 KiB blocks, five groups of 8192 blocks):
# a bitmap shared by two groups, a bitmap inside an inode table, an inode
# table ending at its group's end.
make 40M -t ext2 -b 1024
table0=$(dumpe2fs fs.img 2>/dev/null | sed -n 's/^  Inode table at \([0-9]*\)-.*/\1/p' | head -1)
bitmap0=$(dumpe2fs fs.img 2>/dev/null | sed -n 's/^  Block bitmap at \([0-9]*\) .*/\1/p' | head -1)
itb=$(( $(dump <(dumpe2fs -h fs.img 2>/dev/null) 'Inode blocks per group') ))
cp fs.img good.img
for edit in "1 block_bitmap $bitmap0" "0 inode_bitmap $((table0 + 3))" "1 inode_table $((8193 + 8192 - itb))"; do
    cp good.img fs.img
    debugfs -w -R "set_bg $edit" fs.img >/dev/null 2>&1 || fail "debugfs set_bg $edit"
    "$RSZ" query --quick --kinds 0x70 fs.img > out.txt && fail "$edit: read"
    [ "$(value code < out.txt)" = 0x70011 ] || { cat out.txt; fail "$edit: code $(value code < out.txt)"; }
done
# One block lower the same inode table is accepted.
cp good.img fs.img
debugfs -w -R "set_bg 1 inode_table $((8193 + 8192 - itb - 1))" fs.img >/dev/null 2>&1
"$RSZ" query --quick --kinds 0x70 fs.img > out.txt || { cat out.txt; fail "inode table one below the group end"; }

# Descriptor checksums (ext4, 1 KiB blocks, the table in block 2): a changed
# byte of group 1's descriptor, before the checksum or, with 64-bit
# descriptors, after it; group 0 marked uninitialised with a right checksum.
make 40M -t ext4 -b 1024 -O ^metadata_csum,uninit_bg
cp fs.img good.img
for edit in "poke $((2048 + 64 + 0x0E)) 1" "poke $((2048 + 64 + 0x34)) 1" "set_bg 0 flags 2" "set_bg 0 flags 1"; do
    cp good.img fs.img
    case $edit in
        poke*) set -- $edit; poke fs.img "$2" "$3" ;;
        *) debugfs -w -R "$edit" fs.img >/dev/null 2>&1 || fail "debugfs $edit" ;;
    esac
    "$RSZ" query --quick --kinds 0x70 fs.img > out.txt && fail "$edit: read"
    [ "$(value code < out.txt)" = 0x70011 ] || { cat out.txt; fail "$edit: code $(value code < out.txt)"; }
done

# The journal inode of the quick read: a linked regular file without high
# size or block-count words.
make 16M -t ext3 -b 1024
cp fs.img good.img
for edit in "mode 040600" "links_count 0" "size 0x100100000" "blocks_hi 1"; do
    cp good.img fs.img
    debugfs -w -R "sif <8> $edit" fs.img >/dev/null 2>&1 || fail "debugfs sif $edit"
    "$RSZ" query --quick --kinds 0x70 fs.img > out.txt && fail "journal $edit: read"
    [ "$(value code < out.txt)" = 0x70012 ] || { cat out.txt; fail "journal $edit: code $(value code < out.txt)"; }
done
echo "ext read: ok"
