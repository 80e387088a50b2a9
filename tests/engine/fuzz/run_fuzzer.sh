#!/bin/bash
# Builds the object model's scanner fuzzer with clang's libFuzzer and runs it
# for a bounded time on seeds made by sfdisk.
#   run_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
clangxx=$1 src=$2 work=$3 seconds=$4
name=scanner
mkdir -p "$work/$name/corpus" "$work/$name/generated/engine"
cd "$work/$name"

echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > probe.cpp
"$clangxx" -fsanitize=fuzzer probe.cpp -o probe 2>/dev/null || { echo "FAIL: $clangxx has no libFuzzer" >&2; exit 1; }

nasm -f bin -o standard_mbr.bin "$src/src/engine/boot/standard_mbr.asm"
cmake -DINPUT=standard_mbr.bin -DOUTPUT=generated/engine/boot_code_image.h -P "$src/src/engine/boot/bin_to_header.cmake"

# The model with its engine-core twin: the engine and the engine core whole.
sources=("$src/tests/engine/fuzz/scanner_fuzzer.cpp" "$src/tests/fdisk/fuzz/fuzz_support.cpp")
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

seed() { truncate -s "$2" "corpus/$1"; }
seed chain.img 512K
printf 'label: dos\nstart=63, size=100, type=83\nstart=200, size=800, type=5\nstart=263, size=100, type=bc\nstart=400, size=100, type=7\nstart=600, size=100, type=b\n' \
    | sfdisk -q corpus/chain.img
seed plain.img 64K
printf 'label: dos\nstart=1, size=60, type=7\nstart=61, size=60, type=bb\n' | sfdisk -q corpus/plain.img

./"$name" -max_total_time="$seconds" -max_len=1048576 -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 corpus \
    > run.log 2>&1 || { tail -50 run.log; exit 1; }
tail -3 run.log
