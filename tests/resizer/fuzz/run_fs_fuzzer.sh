#!/bin/bash
# Builds the Reiser4/XFS/JFS/ext detection fuzzer with clang's libFuzzer and
# runs it for a bounded time over bases made by mkfs.reiser4, mkfs.xfs,
# mkfs.jfs and mke2fs, and the aggregates the kernel filled for the JFS
# tests.
#   run_fs_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
clangxx=$1 src=$2 work=$3 seconds=$4
mkdir -p "$work/corpus"
cd "$work"

echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > probe.cpp
if ! "$clangxx" -fsanitize=fuzzer probe.cpp -o probe 2>/dev/null; then
    # Under CI the fuzzer must run: setup installs clang with libFuzzer.
    if [ "${CI:-}" = true ]; then echo "FAIL: $clangxx has no libFuzzer"; exit 1; fi
    echo "skipped: $clangxx has no libFuzzer"
    exit 77
fi
for tool in mkfs.reiser4 mkfs.xfs mkfs.jfs mke2fs debugfs python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        if [ "${CI:-}" = true ]; then echo "FAIL: oracle $tool missing"; exit 1; fi
        echo "skipped: $tool missing"
        exit 77
    fi
done

source "$src/tests/support/fuzz_build.sh"
source "$src/tests/resizer/fuzz/resizer_fuzz_common.sh"
sources=("$src/tests/resizer/fuzz/fs_detection_fuzzer.cpp")
resizer_sources "$src"
fuzz_setup "$clangxx" "$src" "$work"
resizer_boot_templates "$src" "$work"
{ fuzz_compile "${sources[@]}" && fuzz_link fs_detection_fuzzer "${fuzz_objects[@]}" -licuuc -licudata -lpthread -lz; } 2> build.log \
    || { cat build.log; exit 1; }

# Bases: a one-group Reiser4 volume with a committed transaction in its
# journal, and a version-4 XFS volume.
if [ ! -f reiser4.img ]; then
    truncate -s 64M reiser4.img
    mkfs.reiser4 -f -y reiser4.img >/dev/null 2>&1
    python3 "$src/tests/resizer/scripts/reiser4_journal.py" reiser4.img two
fi
if [ ! -f xfs.img ]; then
    truncate -s 300M xfs.img
    mkfs.xfs -q -f -m crc=0 -b size=1024 xfs.img >/dev/null 2>&1
fi
if [ ! -f jfs.img ]; then
    truncate -s 16M jfs.img
    mkfs.jfs -q jfs.img >/dev/null 2>&1
fi
# The same aggregate left mounted, with committed and unfinished records
# in its journal.
if [ ! -f jfs-dirty.img ]; then
    cp jfs.img jfs-dirty.img
    python3 "$src/tests/resizer/scripts/jfs_journal_craft.py" jfs-dirty.img
fi
# ext3 with 1 KiB blocks and 128-byte inodes (attribute blocks), a file
# with indirect blocks, an attribute block, an orphan and a committed
# transaction in its journal; ext4 with extents, flexible groups and
# uninitialised groups, a depth-1 extent tree and an attribute block.
if [ ! -f ext3.img ] || [ ! -f ext4.img ]; then
    rm -rf ext-tree && mkdir -p ext-tree/d
    head -c 300000 /dev/zero | tr '\0' x > ext-tree/d/big
    echo a > ext-tree/a && echo b > ext-tree/b && ln -s a ext-tree/link
    python3 -c "
f = open('ext-tree/pieces', 'wb')
for i in range(8):
    f.seek(i * 16384); f.write(b'y' * 4096)"
    printf v > ext-value
    head -c 2048 /dev/zero | tr '\0' j > ext-journal
    truncate -s 4M ext3.img
    mke2fs -q -F -t ext3 -b 1024 -I 128 -N 128 -d ext-tree ext3.img >/dev/null 2>&1
    orphan=$(debugfs -R "stat /b" ext3.img 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p')
    printf 'ea_set -f ext-value /a user.x\nunlink /b\nsif <%s> links_count 0\nssv last_orphan %s\njo\njw -b 3000,3001 ext-journal\njc\n' \
        "$orphan" "$orphan" > ext.cmd
    debugfs -w -f ext.cmd ext3.img >/dev/null 2>&1
    truncate -s 8M ext4.img
    mke2fs -q -F -t ext4 -O ^metadata_csum,uninit_bg -b 1024 -I 128 -N 128 -G 4 -d ext-tree ext4.img >/dev/null 2>&1
    debugfs -w -R "ea_set -f ext-value /a user.x" ext4.img >/dev/null 2>&1
fi
# The JFS aggregate the kernel filled for the JFS tests (files of many
# sizes, sparse and fragmented files, large folders, links, special files,
# extended attributes), and the same after changes it left in the journal
# (kept in the tree; made by the virtual machine when the script changed).
here=$src/tests/resizer/scripts
fail() { echo "FAIL: $*" >&2; exit 1; }
dirty() {
    cp --sparse=always "$1/filled.img" "$1/dirty.img" &&
        bash "$here/jfs_vm.sh" dirty "$1/dirty.img" "$1/dirty-listing.txt"
}
source "$here/jfs_fixture.sh"
jfs_fixture filled 64M fill dirty
# An XFS volume mkfs.xfs filled from a prototype: a folder of 300 names,
# files, links and special files.
if [ ! -f xfs-files.img ]; then
    rm -rf xfs-content && mkdir -p xfs-content
    seq 1 60000 > xfs-content/a
    echo small > xfs-content/small
    {
        printf '/dev/null\n0 0\nd--755 0 0\na ---644 0 0 %s\nmany d--755 0 0\n' "$PWD/xfs-content/a"
        for k in $(seq 1 300); do printf 'entry-%03d-with-a-longer-name ---644 0 0 %s\n' "$k" "$PWD/xfs-content/small"; done
        printf '$\nlink l--777 0 0 many/entry-001-with-a-longer-name\nnode c--644 0 0 3 4\npipe p--644 0 0\n$\n'
    } > xfs-proto.txt
    truncate -s 300M xfs-files.img.new
    mkfs.xfs -q -f -m crc=0 -b size=1024 -p xfs-proto.txt xfs-files.img.new >/dev/null 2>&1 || fail "mkfs.xfs with the prototype"
    mv xfs-files.img.new xfs-files.img
fi
# Seeds: each base untouched, and one patch of each base's first sectors.
printf '\x00' > corpus/zero
printf '\x01' > corpus/reiser4
printf '\x02' > corpus/xfs
printf '\x01\x98\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00' > corpus/reiser4-journal
# Group 0's AGF (fs sector 1): its B-tree level; the by-block-number root of
# the 1024-byte-block volume is block 2 (sectors 4-5): its record count.
printf '\x02\x01\x00\x00\x00\x1c\x00\x04\x00\x00\x00\x05' > corpus/xfs-agf-level
printf '\x02\x04\x00\x00\x00\x06\x00\x02\x00\x09' > corpus/xfs-root-records
printf '\x03' > corpus/jfs
printf '\x04' > corpus/ext3
printf '\x05' > corpus/ext4
# The ext superblock (sector 2): its first orphan (0xE8) and its block
# count (0x04).
printf '\x04\x02\x00\x00\x00\xe8\x00\x04\x0c\x00\x00\x00' > corpus/ext3-orphan
printf '\x05\x02\x00\x00\x00\x04\x00\x04\x00\x10\x00\x00' > corpus/ext4-blocks
# The JFS dmap (byte 81920, sector 160): its free count; IAG 0 (block 33,
# sector 264): its extent summary.
printf '\x03\xa0\x00\x00\x00\x04\x00\x02\x00\x01' > corpus/jfs-dmap-free
printf '\x03\x08\x01\x00\x00\x30\x00\x04\xc0\x00\x00\x00' > corpus/jfs-iag-summary
# The dirty aggregate: its written journal page (block 3842, sector 30736):
# the first redo record's line count (byte 302); its commit's type (byte 348).
printf '\x06' > corpus/jfs-dirty
printf '\x06\x10\x78\x00\x00\x2e\x01\x02\x03\x00' > corpus/jfs-dirty-lines
printf '\x06\x10\x78\x00\x00\x5c\x01\x02\x00\x88' > corpus/jfs-dirty-commit
printf '\x07' > corpus/jfs-filled
printf '\x08' > corpus/jfs-kernel-dirty
printf '\x09' > corpus/xfs-files

fuzz_run fs_detection "$seconds" run.log \
    FS_FUZZ_REISER4=$PWD/reiser4.img FS_FUZZ_XFS=$PWD/xfs.img FS_FUZZ_JFS=$PWD/jfs.img FS_FUZZ_JFS_DIRTY=$PWD/jfs-dirty.img \
    FS_FUZZ_EXT3=$PWD/ext3.img FS_FUZZ_EXT4=$PWD/ext4.img FS_FUZZ_JFS_FILLED="$fixture/filled.img" \
    FS_FUZZ_JFS_KERNEL_DIRTY="$fixture/dirty.img" FS_FUZZ_XFS_FILES=$PWD/xfs-files.img \
    ./fs_detection_fuzzer -max_len=4096 -rss_limit_mb=2048 corpus
