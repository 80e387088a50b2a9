#!/bin/bash
# Builds the HFS+ mount fuzzer with clang's libFuzzer and runs it for a
# bounded time on seeds made from the macOS-made volume of the test data
# (unpacked with 7-Zip): as it is, and grown with a journal that holds
# what the driver (FSDRV) wrote there.
#   run_hfs_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS DATA_DIR FSDRV
set -euo pipefail
clangxx=$1 src=$2 work=$3 seconds=$4 data=$5 fsdrv=$6
dmg="$data/hfsplus_zlib.dmg"
if [ ! -f "$dmg" ] || ! command -v 7zz >/dev/null || ! PATH="$PATH:/usr/sbin:/sbin" command -v fsck.hfsplus >/dev/null; then
    echo "missing $dmg, 7zz or fsck.hfsplus"
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi
mkdir -p "$work/corpus"
cd "$work"

source "$src/tests/support/fuzz_build.sh"
mapfile -t driver_sources < <(fuzz_fsdriver_sources "$src")
sources=("$src/tests/fsdriver/fuzz/hfs_mount_fuzzer.cpp" "$src/tests/fdisk/fuzz/fuzz_support.cpp"
         "${driver_sources[@]}" "$src/src/fdisk/simple_disk.cpp"
         "$src/src/fdisk/chs.cpp" "$src/src/fdisk/fdisk_error.cpp" "$src/src/file/file_object.cpp" "$src/src/file/time_zone_posix.cpp" "$src/src/file/paths.cpp")
for f in error error_text text convert convert_posix sync sync_posix log_text catalog_entries large_file large_file_posix; do
    [ -f "$src/src/common/$f.cpp" ] && sources+=("$src/src/common/$f.cpp")
done
fuzz_setup "$clangxx" "$src" "$work"
{ fuzz_compile "${sources[@]}" && fuzz_link hfs_mount_fuzzer "${fuzz_objects[@]}" -licuuc -licudata -lz -lpthread; } \
    2> build.log || { cat build.log; exit 1; }

# Seeds: the volume with its catalog moved from block 242 next to the other
# B-trees (blocks 42-61), stopped after it (the target puts the primary
# header at the alternate's place), as HFS+ and as HFSX.
7zz x -tdmg -y -o"$work" "$dmg" 4.hfs >/dev/null
python3 - "$work/4.hfs" corpus <<'PY'
import struct, sys
B = 4096
data = bytearray(open(sys.argv[1], 'rb').read())
first, count = struct.unpack_from('>II', data, 1024 + 272 + 16)
target = 42
data[target * B:(target + count) * B] = data[first * B:(first + count) * B]
struct.pack_into('>I', data, 1024 + 272 + 16, target)
bitmap = B * struct.unpack_from('>I', data, 1024 + 112 + 16)[0]
for block in range(count):
    data[bitmap + (target + block) // 8] |= 0x80 >> ((target + block) % 8)
    data[bitmap + (first + block) // 8] &= ~(0x80 >> ((first + block) % 8)) & 0xFF
cut = bytearray(data[:(target + count) * B])
while not any(cut[-512:]):
    del cut[-512:]
open(sys.argv[2] + '/hfsplus.img', 'wb').write(cut)
struct.pack_into('>HH', cut, 1024, 0x4858, 5)
open(sys.argv[2] + '/hfsx.img', 'wb').write(cut)
PY

# Journaled volumes whose mount replays the journal: a catalog of depth 2,
# extents overflow records, hard links, deep folders.
rich=$(fuzz_seeds hfs-mount "$src/tests/fsdriver/fuzz/make_seeds.py" "$src/tests/fsdriver/scripts/hfs_common.py" \
           "$src/tests/fsdriver/scripts/hfs_journal.py" -- python3 "$src/tests/fsdriver/fuzz/make_seeds.py" hfs "$fsdrv" "$data") ||
    exit 1

# Every seed mounts.
WZT_FUZZ_MOUNT_EXPECTED=1 ./hfs_mount_fuzzer "$rich"/* corpus/hfsplus.img corpus/hfsx.img > mount.log 2>&1 ||
    { tail -30 mount.log; echo "FAIL: a seed does not mount"; exit 1; }

fuzz_run hfs_mount "$seconds" run.log ./hfs_mount_fuzzer -max_len=3145728 -timeout=10 -rss_limit_mb=2048 corpus "$rich"
