#!/bin/bash
# Builds the object-path fuzzer with clang's libFuzzer and runs it for a
# bounded time on seeds the path builders write.
#   run_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS
set -euo pipefail
clangxx=$1 src=$2 work=$3 seconds=$4
name=object_path
mkdir -p "$work/$name/corpus" "$work/$name/generated/engine"
cd "$work/$name"

echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > probe.cpp
"$clangxx" -fsanitize=fuzzer probe.cpp -o probe 2>/dev/null || { echo "FAIL: $clangxx has no libFuzzer" >&2; exit 1; }

nasm -f bin -o standard_mbr.bin "$src/src/engine/boot/standard_mbr.asm"
cmake -DINPUT=standard_mbr.bin -DOUTPUT=generated/engine/boot_code_image.h -P "$src/src/engine/boot/bin_to_header.cmake"

# The object model whole (with the engine core it is tied to) and the
# command interface's path, state and parameter-block files.
sources=("$src/tests/da_api/fuzz/object_path_fuzzer.cpp" "$src/tests/fdisk/fuzz/fuzz_support.cpp")
while IFS= read -r f; do sources+=("$f"); done < <(find "$src/src/fdisk" -name '*.cpp' ! -name '*_win32.cpp' | sort)
for f in $(find "$src/src/engine" -name '*.cpp' ! -name '*_win32.cpp' | sort); do   # the Windows back-end is not built natively
    case "$f" in */image_source.cpp) continue ;; esac   # files and error simulation are not fuzzed here
    sources+=("$f")
done
for f in commands/path_text commands/object_paths commands/path_commands seams/archive_probes state/virt_fs state/da_state state/da_fs_kinds; do sources+=("$src/src/da_api/$f.cpp"); done
for f in error error_text guid random_posix log_text text catalog_entries convert large_file large_file_posix; do
    [ -f "$src/src/common/$f.cpp" ] && sources+=("$src/src/common/$f.cpp")
done
# One object per source, compiled side by side (the model is large), then
# linked with libFuzzer's main.
source "$src/tests/support/fuzz_build.sh"
fuzz_setup "$clangxx" "$src" "$work"
fuzz_generated generated
{ fuzz_compile "${sources[@]}" && fuzz_link "$name" "${fuzz_objects[@]}" -lz; } 2> build.log || { cat build.log; exit 1; }

# Seeds: paths of every form, as UTF-16LE.
seed() { printf '%s' "$2" | iconv -f UTF-8 -t UTF-16LE > "corpus/$1"; }
seed local '\local\hd_num(1)\part_type(07)num(1)'
seed sign '\LOCAL\HD_SIGN(1a2b3c4d)\part_sn(1234ABCD0403020)start(8589934655)'
seed partsn '\local\hd_partsn(1234ABCD04030201)\part_sn(1234ABCD)start(63)'
seed emu '\comp_emu(a%28b%29)\hd_emu(disk)\vol_guid(00000001000000020000000300000004)'
seed archpit '\archpit(00000001000000020000000300000004)\hd_ev'
seed guid '\local\hd_ev\vol_guid(04030201080706050C0B0A09100F0E0D)'

fuzz_run object_path "$seconds" run.log ./"$name" -max_len=4096 -rss_limit_mb=2048 -timeout=20 corpus
