#!/bin/bash
# Builds the NTFS processor's fuzzer with clang's libFuzzer and runs it for a
# bounded time over patches to a small volume mkntfs makes here and
# libntfs-3g fills (NTFS_FIXTURE).
#   run_ntfs_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS NTFS_FIXTURE
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
clangxx=$1 src=$2 work=$3 seconds=$4 fixture=$5
[ -x "$fixture" ] || { echo "missing the fixture tool $fixture (libntfs-3g)"; [ "${CI:-}" = true ] && exit 1; exit 77; }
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
# files lie close together; mkntfs, then through libntfs-3g compressed,
# sparse and linked files, named streams, an attribute list, reparse
# points and a folder with index blocks (the mount fuzzer's filler), and
# names enough that the root directory's index needs blocks, so that a
# filtered copy rebuilds it.
base=$(fuzz_seeds ntfs-resizer "$src/tests/fsdriver/fuzz/make_seeds.py" "$src/tests/fsdriver/scripts/ntfs_read.py" -- \
    python3 "$src/tests/fsdriver/fuzz/make_seeds.py" ntfs 512 60 "$fixture") || exit 1
export WZT_NTFS_FUZZ_SEED=$base/base.img
{ ntfsls -i -F -p /M "$WZT_NTFS_FUZZ_SEED" && ntfsls -i -F -p /M/Comp "$WZT_NTFS_FUZZ_SEED"; } > records.txt
# Corpus: no patch, a patch of one byte in each of the first records, and
# of each feature's record.
: > corpus/none
python3 - "$WZT_NTFS_FUZZ_SEED" records.txt <<'PY'
import re, struct, sys
boot = open(sys.argv[1], 'rb').read(512)
records = {m.group(2): int(m.group(1)) for m in re.finditer(r'^\s*(\d+)\s+(\S.*?)[/*@|=]?$', open(sys.argv[2]).read(), re.M)}
cluster = struct.unpack_from('<H', boot, 0x0B)[0] * boot[0x0D]
mft = struct.unpack_from('<Q', boot, 0x30)[0] * cluster
for n, at in [(0, 0x38), (3, 0x50), (6, 0x100), (40, 0x18), (41, 0x120)]:
    offset = mft + 1024 * n + at
    open(f'corpus/record{n}', 'wb').write(struct.pack('<I', offset & 0xFFFFFF | 1 << 24) + b'\x00')
for name in ('text.txt', 'comp.txt', 'sparse.bin', 'listed.bin', 'hard.txt', 'symlink', 'Big'):
    if name not in records:
        sys.exit(f'no record of {name}')
    for at in (0x60, 0x100):
        offset = mft + 1024 * records[name] + at
        open(f'corpus/{name}-{at:x}', 'wb').write(struct.pack('<I', offset & 0xFFFFFF | 1 << 24) + b'\xff')
PY

fuzz_run resizer_ntfs "$seconds" run.log WZT_NTFS_FUZZ_SEED="$WZT_NTFS_FUZZ_SEED" ./ntfs_fuzzer -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 corpus
