#!/bin/bash
# Builds one of the engine's fuzzers with clang's libFuzzer and runs it for a
# bounded time: the object model's scanner on seeds made by sfdisk, or the
# dynamic-volume description blocks on blocks packed here.
#   run_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS [scanner|volume_block]
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
clangxx=$1 src=$2 work=$3 seconds=$4 name=${5:-scanner}
mkdir -p "$work/$name/corpus" "$work/$name/generated/engine"
cd "$work/$name"

echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > probe.cpp
"$clangxx" -fsanitize=fuzzer probe.cpp -o probe 2>/dev/null || { echo "FAIL: $clangxx has no libFuzzer" >&2; exit 1; }

nasm -f bin -o standard_mbr.bin "$src/src/engine/boot/standard_mbr.asm"
cmake -DINPUT=standard_mbr.bin -DOUTPUT=generated/engine/boot_code_image.h -P "$src/src/engine/boot/bin_to_header.cmake"

# The model with its engine-core twin: the engine and the engine core whole.
sources=("$src/tests/engine/fuzz/${name}_fuzzer.cpp" "$src/tests/fdisk/fuzz/fuzz_support.cpp")
while IFS= read -r f; do sources+=("$f"); done < <(find "$src/src/fdisk" -name '*.cpp' ! -name '*_win32.cpp' | sort)
for f in $(find "$src/src/engine" -name '*.cpp' ! -name '*_win32.cpp' | sort); do   # the Windows back-end is not built natively
    case "$f" in */image_source.cpp) continue ;; esac   # files and error simulation are not fuzzed here
    sources+=("$f")
done
for f in error error_text guid random_posix log_text text catalog_entries convert large_file large_file_posix; do
    [ -f "$src/src/common/$f.cpp" ] && sources+=("$src/src/common/$f.cpp")
done
source "$src/tests/support/fuzz_build.sh"
fuzz_setup "$clangxx" "$src" "$work"
fuzz_generated generated
{ fuzz_compile "${sources[@]}" && fuzz_link "$name" "${fuzz_objects[@]}" -lz; } 2> build.log || { cat build.log; exit 1; }

if [ "$name" = scanner ]; then
    seed() { truncate -s "$2" "corpus/$1"; }
    seed chain.img 512K
    printf 'label: dos\nstart=63, size=100, type=83\nstart=200, size=800, type=5\nstart=263, size=100, type=bc\nstart=400, size=100, type=7\nstart=600, size=100, type=b\n' \
        | sfdisk -q corpus/chain.img
    seed plain.img 64K
    printf 'label: dos\nstart=1, size=60, type=7\nstart=61, size=60, type=bb\n' | sfdisk -q corpus/plain.img
else
    # Blocks: header (length, volume size, group count, GUID), per group its
    # type, layout, member and column counts and chunk size, then its members
    # (column, disk number, handle, start, count, usable); a request's
    # trailer of four flags.  Plex types: 0 striped, 1 simple, 5 parity.
    python3 - corpus <<'PY'
import os, struct, sys
def block(size, groups, trailer=False):
    body = b''
    for kind, layout, chunk, members in groups:
        body += struct.pack('<IIIIQ', kind, layout, len(members), len({m[0] for m in members}), chunk)
        for column, disk, start, count in members:
            body += struct.pack('<IIQQQI', column, disk, 0, start, count, 1)
    tail = struct.pack('<IIII', 1, 0, 1, 0) if trailer else b''
    length = 32 + len(body) + len(tail)
    return struct.pack('<IQI', length, size, len(groups)) + bytes(range(16)) + body + tail
seeds = {
    'simple': block(1000, [(1, 0, 0, [(0, 1, 10, 1000)])]),
    'spanned': block(1500, [(1, 0, 0, [(0, 1, 10, 1000), (0, 2, 0, 500)])]),
    'striped': block(1536, [(0, 0, 128, [(0, 1, 0, 768), (1, 2, 0, 768)])]),
    'mirrored': block(900, [(1, 0, 0, [(0, 1, 0, 900)]), (1, 0, 0, [(0, 2, 100, 900)])]),
    'raid5': block(1536, [(5, 1, 64, [(0, 1, 0, 768), (1, 2, 0, 768), (2, 3, 0, 768)])]),
    'raid5-degraded': block(1536, [(5, 2, 64, [(0, 1, 0, 768), (1, 0xFFFFFFFF, 0, 768), (2, 3, 0, 768)])]),
    'request': block(4096, [(1, 0, 0, [(0, 1, 0, 2048), (0, 2, 0, 2048)])], trailer=True),
}
for name, data in seeds.items():
    open(os.path.join(sys.argv[1], name), 'wb').write(data)
# Inputs run once, before the fuzzing, too slow to seed it: forty parity
# plexes with stripes of 64 MiB, the most a plex may hold in memory, are
# written one after another and never all held at once.
os.makedirs('once', exist_ok=True)
open('once/many-parity', 'wb').write(block(1024, [(5, 1, 65536, [(0, 1, 0, 1024), (1, 2, 0, 1024)])] * 40))
PY
    # Run once and whole: no per-input time limit (a slow or busy machine
    # must not fail them); the test's own limit stops a hang.
    ./"$name" -rss_limit_mb=2048 -timeout=0 once/* > once.log 2>&1 || { tail -50 once.log; exit 1; }
fi

# A block of 64 KiB already holds some 1800 members.
max_len=1048576
[ "$name" = scanner ] || max_len=65536
fuzz_run "$name" "$seconds" run.log ./"$name" -max_len=$max_len -rss_limit_mb=2048 -timeout=20 corpus
