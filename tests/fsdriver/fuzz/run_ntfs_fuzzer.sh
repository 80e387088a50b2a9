#!/bin/bash
# Builds the NTFS fuzzer with clang's libFuzzer and runs it for a bounded
# time: a base volume made by mkntfs and filled through libntfs-3g
# (compressed, sparse and linked files, named streams, an attribute list, a
# reparse point, a folder with index blocks), and seeds that patch its
# records, index blocks and run lists.
#   run_ntfs_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS NTFS_FIXTURE
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
clangxx=$1 src=$2 work=$3 seconds=$4 fixture=$5
for tool in mkntfs ntfsls ntfsinfo; do
    command -v $tool >/dev/null || { echo "missing $tool"; [ "${CI:-}" = true ] && exit 1; exit 77; }
done
[ -x "$fixture" ] || { echo "missing the fixture tool $fixture (libntfs-3g)"; [ "${CI:-}" = true ] && exit 1; exit 77; }
mkdir -p "$work/ntfs-corpus"
cd "$work"

source "$src/tests/support/fuzz_build.sh"
mapfile -t driver_sources < <(fuzz_fsdriver_sources "$src")
sources=("$src/tests/fsdriver/fuzz/ntfs_mount_fuzzer.cpp" "$src/tests/fdisk/fuzz/fuzz_support.cpp"
         "${driver_sources[@]}" "$src/src/fdisk/simple_disk.cpp"
         "$src/src/fdisk/chs.cpp" "$src/src/fdisk/fdisk_error.cpp" "$src/src/file/file_object.cpp" "$src/src/file/time_zone_posix.cpp" "$src/src/file/paths.cpp")
for f in error error_text text convert convert_posix sync sync_posix log_text catalog_entries large_file large_file_posix; do
    [ -f "$src/src/common/$f.cpp" ] && sources+=("$src/src/common/$f.cpp")
done
fuzz_setup "$clangxx" "$src" "$work"
{ fuzz_compile "${sources[@]}" && fuzz_link ntfs_mount_fuzzer "${fuzz_objects[@]}" -licuuc -licudata -lz -lpthread; } \
    2> ntfs-build.log || { cat ntfs-build.log; exit 1; }

base=$(fuzz_seeds ntfs-mount "$src/tests/fsdriver/fuzz/make_seeds.py" "$src/tests/fsdriver/scripts/ntfs_read.py" -- \
    python3 "$src/tests/fsdriver/fuzz/make_seeds.py" ntfs 1024 40 "$fixture") || exit 1
export WZT_NTFS_FUZZ_BASE=$base/base.img
# The records of the files that hold each feature, for the patches below.
{ ntfsls -i -F -p /M "$base/base.img" && ntfsls -i -F -p /M/Comp "$base/base.img"; } > records.txt

# Seeds: no patch, and patches at the MFT's first records, the root's
# index and an LZNT1 stream.
python3 - ntfs-corpus "$WZT_NTFS_FUZZ_BASE" records.txt <<'PY'
import re, struct, sys
corpus, base = sys.argv[1], open(sys.argv[2], 'rb').read()
records = {m.group(2): int(m.group(1)) for m in re.finditer(r'^\s*(\d+)\s+(\S.*?)[/*@|=]?$', open(sys.argv[3]).read(), re.M)}
mft = struct.unpack_from('<Q', base, 0x30)[0] * base[0x0D] * 512
def patch(name, *pieces):
    with open(f'{corpus}/{name}', 'wb') as f:
        f.write(b'\x01')
        for offset, data in pieces:
            f.write(struct.pack('<IB', offset, len(data)) + data)
patch('none')
patch('root-record', (mft + 5 * 1024 + 0x100, b'\x00'))
patch('upcase-record', (mft + 10 * 1024 + 0x40, b'\xff\xff'))
patch('user-record', (mft + 64 * 1024 + 0x98, b'\x00\x00\x00\x00'))
# A byte in the first attributes of each feature's record: the compressed
# file, the sparse one, the one with an attribute list, the hard link, the
# reparse points and the folder with index blocks.
for name in ('text.txt', 'comp.txt', 'sparse.bin', 'listed.bin', 'hard.txt', 'symlink', 'junction', 'Big'):
    if name not in records:
        sys.exit(f'no record of {name} among {sorted(records)[:20]}')
    for at in (0x60, 0xA0, 0x100):
        patch(f'{name}-{at:x}', (mft + records[name] * 1024 + at, b'\xff'))
open(f'{corpus}/lznt1', 'wb').write(b'\x00' + bytes([0x04, 0xB0, 0x02, 0x61, 0x07, 0x00]))
# A compressed stream whose compression-unit exponent is 46 (a unit of 2^58
# bytes) and a sparse one whose exponent is 64 (a shift past the word): the
# files the driver must refuse rather than allocate or shift for.
def data_attribute(number):
    record = base[mft + number * 1024:mft + (number + 1) * 1024]
    at = struct.unpack_from('<H', record, 0x14)[0]
    while struct.unpack_from('<I', record, at)[0] not in (0x80, 0xFFFFFFFF):
        at += struct.unpack_from('<I', record, at + 4)[0]
    return mft + number * 1024 + at
for number in range(64, 70):
    at = data_attribute(number)
    if base[at + 8] == 1:   # non-resident
        flags = struct.unpack_from('<H', base, at + 0x0C)[0]
        patch(f'unit-46-{number}', (at + 0x0C, struct.pack('<H', flags | 0x0001)), (at + 0x22, b'\x2e'))
        patch(f'unit-64-{number}', (at + 0x0C, struct.pack('<H', flags | 0x8000)), (at + 0x22, b'\x40'))
# Restore records: an attribute word, times, and Win32 streams with data, a
# named stream, a sparse block and a reparse point.
def record(kind, data):
    return struct.pack('<BH', kind, len(data)) + data
def stream(ident, attributes, data, name=''):
    encoded = name.encode('utf-16-le')
    return struct.pack('<IIQI', ident, attributes, len(data), len(encoded)) + encoded + data
reparse = struct.pack('<IHH', 0xA0000003, 12, 0) + struct.pack('<HHHH', 0, 4, 6, 0) + 'C:'.encode('utf-16-le') + bytes(2)
streams = (stream(1, 0, b'plain data') + stream(4, 0, b'named', ':s:$DATA') + stream(1, 8, b'', ':t:$DATA') +
           stream(9, 8, struct.pack('<Q', 70000) + b'block', ':t:$DATA') + stream(8, 0, reparse))
with open(f'{corpus}/restore', 'wb') as f:
    f.write(b'\x02' + record(1, struct.pack('<I', 0x20)) + record(5, bytes(16)) + record(2, streams) + record(4, b'more'))
PY

# The base volume mounts (40 names in its root: an index with blocks there too).
WZT_FUZZ_MOUNT_EXPECTED=1 WZT_NTFS_FUZZ_BASE="$WZT_NTFS_FUZZ_BASE" ./ntfs_mount_fuzzer ntfs-corpus/none > mount.log 2>&1 ||
    { tail -30 mount.log; echo "FAIL: the base volume does not mount"; exit 1; }

fuzz_run ntfs_mount "$seconds" ntfs-run.log WZT_NTFS_FUZZ_BASE="$WZT_NTFS_FUZZ_BASE" ./ntfs_mount_fuzzer -max_len=4096 \
    -timeout=10 -rss_limit_mb=2048 ntfs-corpus
