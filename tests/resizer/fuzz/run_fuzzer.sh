#!/bin/bash
# Builds the resizer fuzzer with clang's libFuzzer and runs it for a bounded
# time on seeds made by the Linux tools.
#   run_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
clangxx=$1 src=$2 work=$3 seconds=$4
mkdir -p "$work/corpus"
cd "$work"
sources=("$src/tests/resizer/fuzz/resizer_fuzzer.cpp" "$src/tests/fdisk/fuzz/fuzz_support.cpp"
         "$src"/src/resizer/*.cpp "$src"/src/resizer/ext/*.cpp "$src"/src/resizer/fat/*.cpp "$src"/src/resizer/ntfs/*.cpp "$src/src/fdisk/simple_disk.cpp" "$src/src/fdisk/snapshot_volume.cpp"
         "$src/src/fdisk/chs.cpp" "$src/src/fdisk/fdisk_error.cpp" "$src/src/file/file_object.cpp" "$src/src/file/time_zone_posix.cpp")
for f in error error_text text convert convert_posix sync sync_posix thread thread_posix tree_balance log_text large_file large_file_posix md5 \
         catalog_entries guid random_posix; do
    [ -f "$src/src/common/$f.cpp" ] && sources+=("$src/src/common/$f.cpp")
done
source "$src/tests/support/fuzz_build.sh"
fuzz_setup "$clangxx" "$src" "$work"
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
# ReiserFS of both formats at 1024, 2048 and 4096-byte blocks, with short journals.
for bs in 1024 2048 4096; do
    seed reiserfs36-$bs sh -c "truncate -s 4M img.reiserfs36-$bs && mkreiserfs -q -f -b $bs -s 513 -l fuzz img.reiserfs36-$bs"
    seed reiserfs35-$bs sh -c "truncate -s 4M img.reiserfs35-$bs && mkreiserfs -q -f --format 3.5 -b $bs -s 513 img.reiserfs35-$bs"
done
# The old swap header (a bitmap of usable pages, pages 1 to 5 but 3) is made by hand.
seed swapold python3 -c "import sys; b = bytearray(8192); b[0] = 0x36; b[4086:4096] = b'SWAP-SPACE'; open('img.swapold', 'wb').write(b)"
# ext: small file systems of the three kinds, 1 and 4 KiB blocks.
mkdir -p tree && echo seed > tree/file
seed ext2 sh -c 'truncate -s 1M img.ext2 && mke2fs -q -F -t ext2 -b 1024 -N 64 -d tree img.ext2'
seed ext3 sh -c 'truncate -s 4M img.ext3 && mke2fs -q -F -t ext3 -b 1024 -N 64 -J size=1 -d tree img.ext3'
seed ext4 sh -c 'truncate -s 4M img.ext4 && mke2fs -q -F -t ext4 -b 1024 -N 64 -O ^metadata_csum,uninit_bg -J size=1 -d tree img.ext4'
seed ext4k sh -c 'truncate -s 4M img.ext4k && mke2fs -q -F -t ext4 -b 4096 -N 64 -O ^metadata_csum,uninit_bg,^has_journal -d tree img.ext4k'
./resizer_fuzzer -max_total_time="$seconds" -max_len=200000 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 corpus > run.log 2>&1 || { tail -60 run.log; exit 1; }
tail -3 run.log
