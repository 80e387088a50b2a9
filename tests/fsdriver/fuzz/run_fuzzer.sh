#!/bin/bash
# Builds the FAT mount fuzzer with clang's libFuzzer and runs it for a
# bounded time on seeds made by mkfs.fat and mtools.
#   run_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
clangxx=$1 src=$2 work=$3 seconds=$4
mkdir -p "$work/corpus"
cd "$work"

source "$src/tests/support/fuzz_build.sh"
mapfile -t driver_sources < <(fuzz_fsdriver_sources "$src")
sources=("$src/tests/fsdriver/fuzz/fat_mount_fuzzer.cpp" "$src/tests/fdisk/fuzz/fuzz_support.cpp"
         "${driver_sources[@]}" "$src/src/fdisk/simple_disk.cpp"
         "$src/src/fdisk/chs.cpp" "$src/src/fdisk/fdisk_error.cpp" "$src/src/file/file_object.cpp" "$src/src/file/time_zone_posix.cpp" "$src/src/file/paths.cpp")
for f in error error_text text convert convert_posix sync sync_posix log_text catalog_entries large_file large_file_posix; do
    [ -f "$src/src/common/$f.cpp" ] && sources+=("$src/src/common/$f.cpp")
done
fuzz_setup "$clangxx" "$src" "$work"
{ fuzz_compile "${sources[@]}" && fuzz_link fat_mount_fuzzer "${fuzz_objects[@]}" -licuuc -licudata -lz -lpthread; } \
    2> build.log || { cat build.log; exit 1; }

# Seeds: small volumes made by the real tools, and rich ones (below).
export MTOOLS_SKIP_CHECK=1
# Each seed stops after its last non-zero byte (the target zero-fills the rest).
seed() {
    local name=$1 kib=$2; shift 2
    rm -f "corpus/$name"
    mkfs.fat "$@" -C "corpus/$name" "$kib" >/dev/null
    mmd -i "corpus/$name" ::/dir ::/dir/sub
    printf 'hello' > hello.txt
    mcopy -i "corpus/$name" hello.txt "::/dir/A long name.txt"
    mcopy -i "corpus/$name" hello.txt ::/SHORT.TXT
    python3 -c "import sys; d=open(sys.argv[1],'rb').read().rstrip(b'\\0'); open(sys.argv[1],'wb').write(d)" "corpus/$name"
}
seed fat12.img 256 -F 12
seed fat16.img 3072 -F 16 -s 1
# mkfs.fat makes no FAT32 volume this small: a crafted one (32 reserved
# sectors with FSInfo, two one-sector FATs, 100 clusters, root at 2).
python3 - corpus/fat32.img <<'PY'
import struct, sys
img = bytearray(512 * (32 + 2 + 100))
boot = bytearray(512)
boot[0:3] = b'\xeb\x58\x90'
struct.pack_into('<HBHBHHBHHHII', boot, 11, 512, 1, 32, 2, 0, 0, 0xF8, 0, 32, 2, 0, len(img) // 512)
struct.pack_into('<IHHIHH', boot, 36, 1, 0, 0, 2, 1, 6)
boot[0x47:0x52] = b'FUZZ LABEL '
boot[510:512] = b'\x55\xaa'
img[0:512] = boot
struct.pack_into('<I', img, 512, 0x41615252)
struct.pack_into('<III', img, 512 + 0x1E4, 0x61417272, 99, 3)
img[512 + 510:1024] = b'\x55\xaa'
for fat in (32, 33):
    struct.pack_into('<III', img, fat * 512, 0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFFF)
root = 34 * 512
img[root:root + 11] = b'FILE    TXT'
img[root + 11] = 0x20
struct.pack_into('<HI', img, root + 26, 3, 5)
struct.pack_into('<I', img, 32 * 512 + 12, 0x0FFFFFFF)
struct.pack_into('<I', img, 33 * 512 + 12, 0x0FFFFFFF)
img[35 * 512:35 * 512 + 5] = b'hello'
open(sys.argv[1], 'wb').write(img)
PY

# Volumes of each kind holding long names, deep folders and fragmented
# files and folders.
rich=$(fuzz_seeds fat-mount "$src/tests/fsdriver/fuzz/make_seeds.py" "$src/tests/fsdriver/scripts/fat_common.py" -- \
    python3 "$src/tests/fsdriver/fuzz/make_seeds.py" fat) || exit 1

# Every seed mounts.
WZT_FUZZ_MOUNT_EXPECTED=1 ./fat_mount_fuzzer "$rich"/* corpus/fat12.img corpus/fat16.img corpus/fat32.img > mount.log 2>&1 ||
    { tail -30 mount.log; echo "FAIL: a seed does not mount"; exit 1; }

fuzz_run fat_mount "$seconds" run.log ./fat_mount_fuzzer -max_len=1048576 -timeout=10 -rss_limit_mb=2048 corpus "$rich"
