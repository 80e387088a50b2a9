#!/bin/bash
# Builds the fuzzer of the NTFS compression-unit decoder with clang's
# libFuzzer and runs it for a bounded time from a corpus of units ntfs-3g
# compressed (files copied by ntfscp onto an mkntfs volume with compression
# on), so that the runs start from valid chunks.
#   run_lznt1_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
clangxx=$1 src=$2 work=$3 seconds=$4
mkdir -p "$work/corpus"
cd "$work"
source "$src/tests/support/fuzz_build.sh"
source "$src/tests/resizer/fuzz/resizer_fuzz_common.sh"
sources=("$src/tests/resizer/fuzz/lznt1_fuzzer.cpp")
resizer_sources "$src"
fuzz_setup "$clangxx" "$src" "$work"
resizer_boot_templates "$src" "$work"
{ fuzz_compile "${sources[@]}" && fuzz_link lznt1_fuzzer "${fuzz_objects[@]}" -licuuc -licudata -lpthread -lz; } \
    2> build.log || { cat build.log; exit 1; }

# Seeds: the first compressed units of a text and of a half-random file,
# at 512-byte clusters (8 KiB units) and 4 KiB clusters (64 KiB units).
python3 - <<'PY'
import random
random.seed(5)
text = b''.join(b'line %d of a compressible text\n' % (i * 7919 % 10007) for i in range(6000))
mixed = b''.join(bytes(random.getrandbits(8) for _ in range(700)) + b'repeat' * 120 for _ in range(60))
open('text.bin', 'wb').write(text)
open('mixed.bin', 'wb').write(mixed)
PY
for cluster in 512 4096; do
    rm -f seed.img && truncate -s 8M seed.img
    mkntfs -F -Q -q -C -c $cluster seed.img >/dev/null 2>&1
    ntfscp -f seed.img text.bin text >/dev/null
    ntfscp -f seed.img mixed.bin mixed >/dev/null
    python3 - "$cluster" <<'PY'
import struct, sys
cluster = int(sys.argv[1])
image = open('seed.img', 'rb').read()
mft = struct.unpack_from('<Q', image, 0x30)[0] * cluster
unit = 16 * cluster
for record in range(64, 72):
    r = bytearray(image[mft + 1024 * record: mft + 1024 * record + 1024])
    if r[:4] != b'FILE':
        continue
    usa, count = struct.unpack_from('<HH', r, 4)
    for i in range(1, count):
        r[512 * i - 2: 512 * i] = r[usa + 2 * i: usa + 2 * i + 2]
    at = struct.unpack_from('<H', r, 0x14)[0]
    while at + 8 <= len(r) and struct.unpack_from('<I', r, at)[0] not in (0x80, 0xFFFFFFFF):
        at += struct.unpack_from('<I', r, at + 4)[0]
    if struct.unpack_from('<I', r, at)[0] != 0x80 or not r[at + 8]:
        continue
    pairs = at + struct.unpack_from('<H', r, at + 0x20)[0]
    first_len = r[pairs] & 15
    first_off = r[pairs] >> 4
    length = int.from_bytes(r[pairs + 1: pairs + 1 + first_len], 'little')
    lcn = int.from_bytes(r[pairs + 1 + first_len: pairs + 1 + first_len + first_off], 'little', signed=True)
    if length < 16:
        clusters = image[lcn * cluster: (lcn + length) * cluster]
        open(f'corpus/unit-{cluster}-{record}', 'wb').write(clusters + bytes(unit - len(clusters)))
PY
done
rm -f seed.img text.bin mixed.bin
ls corpus | grep -q unit- || { echo "no compressed unit found for the corpus"; exit 1; }

fuzz_run lznt1 "$seconds" run.log ./lznt1_fuzzer -max_len=65536 -timeout=10 -rss_limit_mb=2048 corpus
