#!/bin/bash
# The full read of ext2/3/4 file systems made by mke2fs -d: free blocks and
# inodes against dumpe2fs, files and directories against the tree, the
# blocks a copy carries against dumpe2fs's group listing, over block sizes,
# inode sizes, meta groups and flexible groups; orphans against
# what e2fsck makes of them; damaged inodes, directories, attribute blocks,
# extent trees and bitmaps give the matching errors, and the image is
# never written.
set -u
RSZ="$1"
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mke2fs dumpe2fs debugfs e2fsck cmp truncate python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
value() { sed -n "s/^$1=//p"; }
dump() { sed -n "s/^$2:[[:space:]]*//p" "$1"; }

# The tree: sparse files, hard and symbolic links, a fifo, 300 entries in
# one directory, a UTF-8 name, and a file of eight separate pieces (more
# extents than an inode holds, so its tree has an index level).
mkdir -p tree/dir tree/many
echo hello > tree/a
ln tree/a tree/dir/hard
ln -s a tree/link
ln -s "$(printf 'x%.0s' $(seq 90))" tree/long-link
mkfifo tree/fifo
head -c 300000 /dev/urandom > tree/dir/b
for i in $(seq 300); do echo "$i" > "tree/many/f$i"; done
echo grüße > "tree/dir/grüße"
for i in $(seq 0 7); do
    yes y | head -c 4096 | dd of=tree/pieces bs=4096 seek=$((i * 16)) conv=notrunc status=none
done
truncate -s 3M tree/pieces
files=$(find tree -type f -links 1 | wc -l); files=$((files + 1))   # a and its hard link are one
dirs=$(( $(find tree -type d | wc -l) + 1 ))                           # and lost+found

make() {  # SIZE OPTIONS...
    local size=$1; shift
    rm -f fs.img; truncate -s "$size" fs.img
    mke2fs -q -F -d tree "$@" fs.img >/dev/null 2>&1 || fail "mke2fs $*"
}
full() {  # IMAGE -> out.txt; the image must come back unchanged
    cp "$1" before.img
    "$RSZ" query --full --kinds 0x70 "$1" > out.txt
    local status=$?
    cmp -s "$1" before.img || fail "$1 changed by the read"
    return $status
}

while read -r size options; do
    [ -z "$size" ] && continue
    # shellcheck disable=SC2086
    make "$size" $options
    full fs.img || { cat out.txt; fail "$options: full read"; }
    dumpe2fs -h fs.img > header.txt 2>/dev/null || fail "$options: dumpe2fs"
    [ "$(value free_blocks < out.txt)" = "$(dump header.txt 'Free blocks')" ] ||
        fail "$options: free blocks $(value free_blocks < out.txt), want $(dump header.txt 'Free blocks')"
    [ "$(value free_inodes < out.txt)" = "$(dump header.txt 'Free inodes')" ] || fail "$options: free inodes"
    [ "$(value files < out.txt)" = "$files" ] || fail "$options: files $(value files < out.txt), want $files"
    [ "$(value directories < out.txt)" = "$dirs" ] || fail "$options: directories"
    [ "$(value condition < out.txt)" = 0x0 ] || fail "$options: condition $(value condition < out.txt)"
    "$RSZ" bitmap --kinds 0x70 fs.img > out.txt || { cat out.txt; fail "$options: bitmap"; }
    want=$(dumpe2fs fs.img 2>/dev/null | awk -f "$HERE/ext_copy_blocks.awk")
    [ "$(value used < out.txt)" = "$want" ] || fail "$options: copied blocks $(value used < out.txt), want $want"
done <<'EOF'
16M -t ext2 -b 1024
16M -t ext2 -b 4096 -I 128
16M -t ext2 -b 1024 -O ^dir_index,^filetype
40M -t ext2 -b 1024 -O meta_bg,^resize_inode
16M -t ext3 -b 2048
16M -t ext4 -O ^metadata_csum,uninit_bg
40M -t ext4 -b 1024 -O ^metadata_csum,uninit_bg,^flex_bg,^64bit
40M -t ext4 -b 1024 -G 4 -O ^metadata_csum,uninit_bg
EOF

inode_of() { debugfs -R "stat $2" "$1" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p'; }
expect() {  # IMAGE CODE WHAT
    full "$1" && { cat out.txt; fail "$3: read"; }
    [ "$(value code < out.txt)" = "$2" ] || { cat out.txt; fail "$3: code $(value code < out.txt), want $2"; }
}
edit() {  # GOOD-IMAGE COMMAND... -> fs.img
    local good=$1; shift
    [ "$good" = fs.img ] || cp "$good" fs.img
    for command in "$@"; do
        debugfs -w -R "$command" fs.img >/dev/null 2>&1 || fail "debugfs $command"
    done
}

# Damaged structures of an ext3 file system (1 KiB blocks).
make 16M -t ext3 -b 1024
cp fs.img ext3.img
b=$(inode_of ext3.img /dir/b); a=$(inode_of ext3.img /a)
first=$(debugfs -R "bmap /dir/b 0" ext3.img 2>/dev/null)
while read -r code what; do
    [ -z "$code" ] && continue
    case $what in
        two-owners) edit ext3.img "sif /a block[0] $first" ;;
        links) edit ext3.img "sif /a links_count 3" ;;
        free-named) edit ext3.img "freei /a" ;;
        dir-size) edit ext3.img "sif /many size 1000" ;;
        dir-dot) cp ext3.img fs.img
                 python3 -c "
import sys
with open('fs.img', 'r+b') as f:
    f.seek($(debugfs -R 'bmap /many 0' ext3.img 2>/dev/null) * 1024 + 8); f.write(b'x')" ;;
        block-past) edit ext3.img "sif /dir/b block[IND] 99999999" ;;
        bitmap-clear) edit ext3.img "freeb $first" ;;
        reserved) edit ext3.img "sif <4> mode 0100644" ;;
        fragment) edit ext3.img "sif /a faddr 7" ;;
        orphan-reserved) edit ext3.img "ssv last_orphan 5" ;;
        orphan-loop) edit ext3.img "unlink /a" "unlink /dir/hard" "sif <$a> links_count 0" "ssv last_orphan $a" "sif <$a> dtime $a" ;;
        orphan-free) edit ext3.img "unlink /dir/b" "sif <$b> links_count 0" "ssv last_orphan $b" "freei <$b>" ;;
        *) fail "unknown edit $what" ;;
    esac
    expect fs.img "$code" "$what"
done <<EOF
0x70014 two-owners
0x70013 links
0x7000E free-named
0x70012 dir-size
0x7000E dir-dot
0x70014 block-past
0x70016 bitmap-clear
0x70012 reserved
0x70012 fragment
0x70012 orphan-reserved
0x70012 orphan-loop
0x70017 orphan-free
EOF
# A block marked in use that nothing owns is no error, only a condition.
edit ext3.img "setb 9000"
full fs.img || { cat out.txt; fail "stray bitmap bit: read"; }
[ "$(value condition < out.txt)" = 0x8 ] || fail "stray bitmap bit: condition $(value condition < out.txt)"

# An unlinked orphan: its blocks (debugfs's count, 512-byte units) count
# as free, as e2fsck frees them when it clears the orphan.
edit ext3.img "unlink /dir/b" "sif <$b> links_count 0" "ssv last_orphan $b"
full fs.img || { cat out.txt; fail "orphan: read"; }
units=$(debugfs -R "stat <$b>" fs.img 2>/dev/null | sed -n 's/.*Blockcount: \([0-9]*\).*/\1/p')
want=$(( $(dump <(dumpe2fs -h fs.img 2>/dev/null) 'Free blocks') + units / 2 ))
[ "$(value free_blocks < out.txt)" = "$want" ] || fail "orphan: free blocks $(value free_blocks < out.txt), want $want"
e2fsck -fy fs.img 2>&1 | grep -q "Clearing orphaned inode $b " || fail "orphan: e2fsck does not see the orphan"
# ext2 ignores the orphan chain: the same edit reads as a free inode still
# holding its blocks, which the bitmap verification finds in use and owned
# by nobody.
make 16M -t ext2 -b 1024
b2=$(inode_of fs.img /dir/b)
cp fs.img ext2.img
edit ext2.img "unlink /dir/b" "sif <$b2> links_count 0" "ssv last_orphan $b2"
expect fs.img 0x70017 "ext2 orphan"

# Extended attributes (128-byte inodes keep them in a block of their own):
# one block shared by two files.
make 16M -t ext3 -b 1024 -I 128
printf 'value' > value.txt
edit fs.img "ea_set -f value.txt /a user.test"
cp fs.img attr.img
full attr.img || { cat out.txt; fail "attribute block: read"; }
ablock=$(debugfs -R "stat /a" attr.img 2>/dev/null | sed -n 's/.*File ACL: \([0-9]*\).*/\1/p')
edit attr.img "sif /dir/b file_acl $ablock" "sif /dir/b blocks $(( $(debugfs -R 'stat /dir/b' attr.img 2>/dev/null | sed -n 's/.*Blockcount: \([0-9]*\).*/\1/p') + 2 ))"
expect fs.img 0x70013 "attribute block shared with a reference count of 1"
# Two entries whose values overlap.
python3 - "$ablock" <<'PY'
import struct, sys
block = int(sys.argv[1])
with open('attr.img', 'r+b') as f:
    f.seek(block * 1024)
    data = bytearray(f.read(1024))
    offset = struct.unpack_from('<H', data, 32 + 2)[0]
    size = struct.unpack_from('<I', data, 32 + 8)[0]
    entry = 32 + ((data[32] + 19) & ~3)
    data[entry:entry + 24] = bytes([4, 1]) + struct.pack('<HIII', offset, 0, size, 0) + b'abcd' + bytes(4)
    f.seek(block * 1024); f.write(data)
PY
expect attr.img 0x7001B "overlapping attribute values"

# Extent trees: a root claiming a level more than its child has.
make 16M -t ext4 -O ^metadata_csum,uninit_bg
full fs.img || { cat out.txt; fail "ext4: read"; }
edit fs.img "sif /pieces block[1] 0x20004"
expect fs.img 0x70012 "extent root deeper than its child"
make 16M -t ext4 -O ^metadata_csum,uninit_bg
edit fs.img "sif /pieces block[1] 0xFFFF0004"
expect fs.img 0x70012 "extent root of depth 65535"

# A journal marked for recovery but empty is read as it is.
make 16M -t ext3 -b 1024
edit fs.img "feature needs_recovery"
full fs.img || { cat out.txt; fail "empty journal marked for recovery: read"; }
echo "ext full read: ok"
