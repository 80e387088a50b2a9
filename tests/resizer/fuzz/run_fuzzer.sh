#!/bin/bash
# Builds the resizer fuzzer with clang's libFuzzer and runs it for a bounded
# time on seeds made by the Linux tools (NTFS_FIXTURE: the drivers' tool
# that fills NTFS volumes through libntfs-3g).
#   run_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS NTFS_FIXTURE
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
clangxx=$1 src=$2 work=$3 seconds=$4 fixture=$5
[ -x "$fixture" ] || { echo "missing the fixture tool $fixture (libntfs-3g)"; [ "${CI:-}" = true ] && exit 1; exit 77; }
mkdir -p "$work/corpus"
cd "$work"
source "$src/tests/support/fuzz_build.sh"
source "$src/tests/resizer/fuzz/resizer_fuzz_common.sh"
sources=("$src/tests/resizer/fuzz/resizer_fuzzer.cpp")
resizer_sources "$src"
fuzz_setup "$clangxx" "$src" "$work"
resizer_boot_templates "$src" "$work"
{ fuzz_compile "${sources[@]}" && fuzz_link resizer_fuzzer "${fuzz_objects[@]}" -licuuc -licudata -lpthread -lz; } \
    2> build.log || { cat build.log; exit 1; }

# Seeds: a sector-size byte followed by small volumes of the kinds the
# processors read (each processor's issue adds its own).
seed() {
    local name=$1; shift
    rm -f "img.$name"
    "$@" >/dev/null 2>&1 || return 0
    { printf '\000'; python3 -c "import sys; sys.stdout.buffer.write(open(sys.argv[1],'rb').read().rstrip(b'\\0'))" "img.$name"; } \
        > "corpus/$name"
}
seed fat16 mkfs.fat -C img.fat16 2048
# Files under directories with long names, for the file selection.
mkdir -p fat/Sub && echo one > fat/Sub/one.txt && echo two > "fat/A long name.txt"
seed fatfiles sh -c 'mkfs.fat -C img.fatfiles 2048 && MTOOLS_SKIP_CHECK=1 mcopy -s -i img.fatfiles fat/* ::/'
seed raw sh -c 'head -c 8192 /dev/urandom > img.raw'
seed swap sh -c 'truncate -s 64K img.swap && mkswap -L fuzz -U 0123abcd-4567-89ef-0123-456789abcdef img.swap'
# ReiserFS of both formats at 1024, 2048 and 4096-byte blocks on the
# smallest size mkreiserfs takes: the tree starts after the standard
# journal, megabytes into the volume, so these are sparse inputs.  A short
# journal (another magic) is refused early and needs no more than its head.
sparse() {
    local name=$1; shift
    rm -f "img.$name"
    "$@" >/dev/null 2>&1 || { echo "seed $name: $*" >&2; exit 1; }
    python3 "$src/tests/resizer/fuzz/sparse_seed.py" "img.$name" "corpus/$name"
    rm -f "img.$name"
}
for c in "1024 8196K" "2048 16460K" "4096 32860K"; do
    set -- $c
    sparse reiserfs36-$1 sh -c "truncate -s $2 img.reiserfs36-$1 && mkreiserfs -q -f -b $1 -l fuzz img.reiserfs36-$1"
    sparse reiserfs35-$1 sh -c "truncate -s $2 img.reiserfs35-$1 && mkreiserfs -q -f --format 3.5 -b $1 img.reiserfs35-$1"
done
seed reiserfs-short sh -c "truncate -s 4M img.reiserfs-short && mkreiserfs -q -f -b 1024 -s 513 img.reiserfs-short"
# Content the kernel wrote (reiserfs_vm.sh seeds): a small volume of
# 1024-byte blocks filled and unmounted, and one left with committed
# transactions in its journal; made once per version of that script, whose
# seeds the tree keeps (tests/resizer/reiserfs/data).
vm="$src/tests/resizer/scripts/reiserfs_vm.sh"
vmdigest=$(md5sum < "$vm" | cut -c1-12)
vmseeds="$HOME/.cache/wzt-cleanup/reiserfs-vm/seeds-$vmdigest"
kept="$src/tests/resizer/reiserfs/data/kernel-seeds-$vmdigest.tar.xz"
if [ ! -f "$vmseeds/done" ] && [ -f "$kept" ]; then
    new="$vmseeds.new.$$"
    rm -rf "$new" && mkdir -p "$new"
    tar -C "$new" -SJxf "$kept" || { echo "cannot unpack $kept" >&2; exit 1; }
    touch "$new/done"
    mv -T "$new" "$vmseeds" 2>/dev/null || rm -rf "$new"
fi
if [ ! -f "$vmseeds/done" ]; then
    new="$vmseeds.new.$$"
    rm -rf "$new" && mkdir -p "$new"
    for name in filled crashed; do
        truncate -s 8400K "$new/$name.img"
        mkreiserfs -q -f -b 1024 -l "$name" "$new/$name.img" >/dev/null 2>&1 || { echo "mkreiserfs $name" >&2; exit 1; }
    done
    rc=0
    bash "$vm" seeds "$new/listing.txt" "$new/filled.img" "$new/crashed.img" || rc=$?
    if [ $rc = 0 ]; then
        touch "$new/done"
        mv -T "$new" "$vmseeds" 2>/dev/null || rm -rf "$new"
    else
        rm -rf "$new"
        # Outside CI a machine without the emulator fuzzes without them.
        [ $rc = 77 ] && [ "${CI:-}" != true ] || { echo "the kernel's seed volumes: reiserfs_vm.sh failed" >&2; exit 1; }
    fi
fi
if [ -f "$vmseeds/done" ]; then
    for name in filled crashed; do
        python3 "$src/tests/resizer/fuzz/sparse_seed.py" "$vmseeds/$name.img" "corpus/reiserfs-kernel-$name"
    done
fi
# The old swap header (a bitmap of usable pages, pages 1 to 5 but 3) is made by hand.
seed swapold python3 -c "import sys; b = bytearray(8192); b[0] = 0x36; b[4086:4096] = b'SWAP-SPACE'; open('img.swapold', 'wb').write(b)"
# ext: small file systems of the three kinds, 1 and 4 KiB blocks.
mkdir -p tree/d && echo seed > tree/file && ln -f tree/file tree/d/link && ln -sf file tree/d/sym
seed ext2 sh -c 'truncate -s 1M img.ext2 && mke2fs -q -F -t ext2 -b 1024 -N 64 -d tree img.ext2'
seed ext3 sh -c 'truncate -s 4M img.ext3 && mke2fs -q -F -t ext3 -b 1024 -N 64 -J size=1 -d tree img.ext3'
seed ext4 sh -c 'truncate -s 4M img.ext4 && mke2fs -q -F -t ext4 -b 1024 -N 64 -O ^metadata_csum,uninit_bg -J size=1 -d tree img.ext4'
seed ext4k sh -c 'truncate -s 4M img.ext4k && mke2fs -q -F -t ext4 -b 4096 -N 64 -O ^metadata_csum,uninit_bg,^has_journal -d tree img.ext4k'
# ext with a committed journal transaction, and with an attribute block and
# an orphan (unlinked, links 0, on the orphan list), for the walk and the filter.
head -c 1024 /dev/zero | tr '\0' j > logged.bin
head -c 600 /dev/zero | tr '\0' v > value.bin
printf 'jo\njw -b 900 logged.bin\njc\n' > journal.cmd
seed ext3j sh -c 'truncate -s 4M img.ext3j && mke2fs -q -F -t ext3 -b 1024 -N 64 -J size=1 -d tree img.ext3j &&
                  debugfs -w -f journal.cmd img.ext3j'
seed ext4o sh -c 'truncate -s 4M img.ext4o && mke2fs -q -F -t ext4 -b 1024 -N 64 -O ^metadata_csum,uninit_bg -J size=1 -d tree img.ext4o &&
                  n=$(debugfs -R "stat /d/sym" img.ext4o 2>/dev/null | sed -n "s/^Inode: \([0-9]*\).*/\1/p") &&
                  printf "ea_set -f value.bin file user.v\nunlink d/sym\nsif <%s> links_count 0\nssv last_orphan %s\n" "$n" "$n" > orphan.cmd &&
                  debugfs -w -f orphan.cmd img.ext4o'
# The ext seeds whole (sparse inputs keep their length, so the volumes open
# and reach the resizes: a copy, a shrink in place, a filtered copy), with
# two more for the resizes: bad blocks past the direct pointers, and a file
# of many extents among removed neighbours (an extent tree with an index).
seq 200 215 > bad.txt
mkdir -p many && for i in $(seq 1 60); do head -c 2048 /dev/zero | tr '\0' m > "many/f$i"; done
seed extbad sh -c 'truncate -s 4M img.extbad && mke2fs -q -F -t ext3 -b 1024 -N 64 -J size=1 -l bad.txt -d tree img.extbad'
seed ext4x sh -c 'truncate -s 2M img.ext4x && mke2fs -q -F -t ext4 -b 1024 -N 128 -O ^metadata_csum,uninit_bg,^has_journal -d many img.ext4x &&
                  printf "rm f%s\n" $(seq 2 2 60) > holes.cmd && head -c 40000 /dev/zero | tr "\\0" b > big.bin &&
                  echo "write big.bin big" >> holes.cmd && debugfs -w -f holes.cmd img.ext4x'
for name in ext2 ext3 ext4 ext4k ext3j ext4o extbad ext4x; do
    [ -f "img.$name" ] || { echo "seed $name was not made" >&2; exit 1; }
    python3 "$src/tests/resizer/fuzz/sparse_seed.py" "img.$name" "corpus/$name-whole"
done

# The mount fuzzers' rich volumes whole: an NTFS volume of 512-byte
# clusters with compressed, sparse and linked files, an attribute list and
# index blocks, and ext volumes with indexed folders, extent trees and
# journals needing recovery (each as long as its superblock says).
ntfs=$(fuzz_seeds ntfs-resizer "$src/tests/fsdriver/fuzz/make_seeds.py" "$src/tests/fsdriver/scripts/ntfs_read.py" -- \
    python3 "$src/tests/fsdriver/fuzz/make_seeds.py" ntfs 512 60 "$fixture") || exit 1
python3 "$src/tests/resizer/fuzz/sparse_seed.py" "$ntfs/base.img" corpus/ntfs-rich-whole
ext=$(fuzz_seeds ext-mount "$src/tests/fsdriver/fuzz/make_seeds.py" "$src/tests/fsdriver/scripts/ext_common.py" -- \
    python3 "$src/tests/fsdriver/fuzz/make_seeds.py" ext) || exit 1
for image in "$ext"/*.img; do
    cp "$image" img.ext-rich
    python3 -c "import sys; d = open(sys.argv[1], 'rb').read(); open(sys.argv[1], 'ab').truncate(
        int.from_bytes(d[1028:1032], 'little') * (1024 << int.from_bytes(d[1048:1052], 'little')))" img.ext-rich
    python3 "$src/tests/resizer/fuzz/sparse_seed.py" img.ext-rich "corpus/$(basename "$image" .img)-whole"
done
rm -f img.ext-rich

fuzz_run resizer "$seconds" run.log ./resizer_fuzzer -max_len=2097152 -timeout=10 -rss_limit_mb=2048 corpus
