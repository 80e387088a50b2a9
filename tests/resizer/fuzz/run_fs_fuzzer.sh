#!/bin/bash
# Builds the Reiser4/XFS detection fuzzer with clang's libFuzzer and runs it
# for a bounded time over bases made by mkfs.reiser4 and mkfs.xfs.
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
for tool in mkfs.reiser4 mkfs.xfs python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        if [ "${CI:-}" = true ]; then echo "FAIL: oracle $tool missing"; exit 1; fi
        echo "skipped: $tool missing"
        exit 77
    fi
done

sources=("$src/tests/resizer/fuzz/fs_detection_fuzzer.cpp" "$src/tests/fdisk/fuzz/fuzz_support.cpp"
         "$src/src/fdisk/simple_disk.cpp" "$src/src/fdisk/fdisk_error.cpp" "$src/src/fdisk/snapshot_volume.cpp")
for f in "$src"/src/resizer/*.cpp; do sources+=("$f"); done
for f in error error_text catalog_entries convert convert_posix log_text text guid random_posix tree_balance large_file \
         large_file_posix sync_posix thread thread_posix; do
    [ -f "$src/src/common/$f.cpp" ] && sources+=("$src/src/common/$f.cpp")
done
source "$src/tests/support/fuzz_build.sh"
fuzz_setup "$clangxx" "$src" "$work"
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
# Seeds: each base untouched, and one patch of each base's first sectors.
printf '\x00' > corpus/zero
printf '\x01' > corpus/reiser4
printf '\x02' > corpus/xfs
printf '\x01\x98\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00' > corpus/reiser4-journal
# Group 0's AGF (fs sector 1): its B-tree level; the by-block-number root of
# the 1024-byte-block volume is block 2 (sectors 4-5): its record count.
printf '\x02\x01\x00\x00\x00\x1c\x00\x04\x00\x00\x00\x05' > corpus/xfs-agf-level
printf '\x02\x04\x00\x00\x00\x06\x00\x02\x00\x09' > corpus/xfs-root-records

FS_FUZZ_REISER4=$PWD/reiser4.img FS_FUZZ_XFS=$PWD/xfs.img \
    ./fs_detection_fuzzer -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -print_final_stats=1 corpus \
    > run.log 2>&1 || { tail -50 run.log; exit 1; }
tail -3 run.log
