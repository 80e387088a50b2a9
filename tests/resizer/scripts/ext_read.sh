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
for tool in mke2fs dumpe2fs cmp dd truncate; do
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
echo "ext read: ok"
