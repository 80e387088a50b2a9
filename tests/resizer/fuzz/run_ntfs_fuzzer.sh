#!/bin/bash
# Builds the NTFS processor's fuzzer with clang's libFuzzer and runs it for a
# bounded time over patches to a small volume mkntfs makes here (files,
# a directory and a file with an attribute list copied in through ntfscp,
# and names enough for an index with blocks in the root).
#   run_ntfs_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
clangxx=$1 src=$2 work=$3 seconds=$4
mkdir -p "$work/corpus"
cd "$work"
source "$src/tests/support/fuzz_build.sh"
source "$src/tests/resizer/fuzz/resizer_fuzz_common.sh"
sources=("$src/tests/resizer/fuzz/ntfs_fuzzer.cpp")
resizer_sources "$src"
fuzz_setup "$clangxx" "$src" "$work"
resizer_boot_templates "$src" "$work"
{ fuzz_compile "${sources[@]}" && fuzz_link ntfs_fuzzer "${fuzz_objects[@]}" -licuuc -licudata -lpthread -lz; } \
    2> build.log || { cat build.log; exit 1; }

# The seed volume: 512-byte clusters, so that the MFT, the bitmaps and the
# files lie close together.
rm -f seed.img && truncate -s 2M seed.img
mkntfs -F -q -f -c 512 -L fuzz seed.img >/dev/null 2>&1
head -c 3000 /dev/urandom > data.bin
echo small > small.txt
ntfscp -f seed.img data.bin data >/dev/null
ntfscp -f seed.img small.txt small >/dev/null
# Names enough that the root directory's index needs blocks, so that a
# filtered copy rebuilds it.
for i in $(seq 10 69); do ntfscp -f seed.img small.txt "a file in the root with a longer name $i" >/dev/null; done
export WZT_NTFS_FUZZ_SEED=$work/seed.img
# Corpus: no patch, and a patch of one byte in each of the first records.
: > corpus/none
python3 - <<'PY'
import struct
boot = open('seed.img', 'rb').read(512)
cluster = struct.unpack_from('<H', boot, 0x0B)[0] * boot[0x0D]
mft = struct.unpack_from('<Q', boot, 0x30)[0] * cluster
for n, at in [(0, 0x38), (3, 0x50), (6, 0x100), (40, 0x18), (41, 0x120)]:
    offset = mft + 1024 * n + at
    open(f'corpus/record{n}', 'wb').write(struct.pack('<I', offset & 0xFFFFFF | 1 << 24) + b'\x00')
PY

fuzz_run resizer_ntfs "$seconds" run.log WZT_NTFS_FUZZ_SEED="$WZT_NTFS_FUZZ_SEED" ./ntfs_fuzzer -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 corpus
