#!/bin/bash
# Builds one dynamic-disk fuzzer with clang's libFuzzer and runs it for a
# bounded time, seeded from the private regions of the Windows-made images
# and of disks the engine converted (FDISK_DRIVER).
#   run_ldm_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR ldm_scan|ldm_edit|ldm_record|ldm_winsync SECONDS FDISK_DRIVER
set -euo pipefail
clangxx=$1 src=$2 work=$3 name=$4 seconds=$5 driver=$6
mkdir -p "$work/$name/corpus"
cd "$work/$name"

echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > probe.cpp
if ! "$clangxx" -fsanitize=fuzzer probe.cpp -o probe 2>/dev/null; then
    if [ "${CI:-}" = true ]; then echo "FAIL: $clangxx has no libFuzzer"; exit 1; fi
    echo "skipped: $clangxx has no libFuzzer"
    exit 77
fi

sources=("$src/tests/fdisk/fuzz/${name}_fuzzer.cpp" "$src/tests/fdisk/fuzz/fuzz_support.cpp")
while IFS= read -r f; do sources+=("$f"); done < <(find "$src/src/fdisk" -name '*.cpp' ! -name '*_win32.cpp' | sort)
for f in error error_text guid random_posix log_text text catalog_entries convert large_file large_file_posix; do
    [ -f "$src/src/common/$f.cpp" ] && sources+=("$src/src/common/$f.cpp")
done
source "$src/tests/support/fuzz_build.sh"
fuzz_setup "$clangxx" "$src" "$work"
{ fuzz_compile "${sources[@]}" && fuzz_link "$name" "${fuzz_objects[@]}" -lz; } 2> build.log || { cat build.log; exit 1; }

# Seeds: the MBR dynamic disks Windows made and a group the engine
# converted (spanned, striped, mirrored and RAID-5 volumes), in the
# target's form.
images=$(fuzz_seeds ldm-disks "$src/tests/fdisk/fuzz/make_ldm_disks.sh" "$src/tests/fdisk/data/ldm-data.tar.xz" -- \
    bash "$src/tests/fdisk/fuzz/make_ldm_disks.sh" "$driver" "$src") || exit 1
python3 - "$name" "$images" corpus <<'PY'
import os, struct, sys
name, images, corpus = sys.argv[1:]
for image in sorted(os.listdir(images)):
    with open(os.path.join(images, image), 'rb') as f:
        sector0 = f.read(512)
        f.seek(6 * 512)
        head = f.read(512)
        if head[:8] != b'PRIVHEAD':
            continue
        start, length = struct.unpack('>QQ', head[0x12B:0x13B])
        f.seek(start * 512)
        private = f.read(length * 512)
    if name in ('ldm_scan', 'ldm_edit'):
        open(os.path.join(corpus, image), 'wb').write(sector0 + head + private)
        continue
    # Records: every first block with its continuation blocks, from the
    # config area behind the VMDB.
    config = private[17 * 512:1498 * 512]
    slots = [config[i:i + 128] for i in range(0, len(config), 128)]
    used = {}
    for s in slots[4:]:
        if s[:4] == b'VBLK' and struct.unpack('>H', s[14:16])[0]:
            used[(s[8:12], struct.unpack('>H', s[12:14])[0])] = s
    for (group, number), s in used.items():
        if number:
            continue
        count = struct.unpack('>H', s[14:16])[0]
        blocks = [used.get((group, j)) for j in range(count)]
        if all(blocks):
            open(os.path.join(corpus, '%s-%s' % (image, group.hex())), 'wb').write(b''.join(blocks))
PY
if [ "$name" = ldm_winsync ]; then
    # Service disk names (UTF-16) and drive hints beside the image seeds.
    for text in '\\?\PhysicalDrive1' '\\?\PhysicalDrive4294967296' 'PhysicalDrive7' 'E:' 'D:\mnt\x'; do
        printf '%s' "$text" | iconv -f ascii -t utf-16le > "corpus/name-$(printf '%s' "$text" | md5sum | cut -c1-8)"
    done
    # Service objects: the kind byte, then data of each kind's length (the
    # volume in both layouts).
    python3 - corpus <<'PY'
import os, sys
for kind, length in ((1, 520), (1, 512), (2, 372), (3, 496), (4, 744), (5, 296)):
    data = bytearray(length)
    if kind == 1 and length == 512:
        data[136] = 1
    data[64:72] = b'Volume1\0'
    open(os.path.join(sys.argv[1], 'object-%d-%d' % (kind, length)), 'wb').write(bytes([kind]) + bytes(data))
PY
fi
fuzz_run "$name" "$seconds" run.log ./"$name" -max_len=1100000 -rss_limit_mb=2048 -timeout=20 corpus
