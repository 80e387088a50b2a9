#!/bin/bash
# Builds the stored-backup-stream fuzzer with clang's libFuzzer and runs it
# for a bounded time on hand-made seeds.
#   run_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS
set -euo pipefail
clangxx=$1 src=$2 work=$3 seconds=$4
mkdir -p "$work/corpus"
cd "$work"

echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > probe.cpp
if ! "$clangxx" -fsanitize=fuzzer probe.cpp -o probe 2>/dev/null; then
    # Under CI the fuzzer must run: setup installs clang with libFuzzer.
    if [ "${CI:-}" = true ]; then echo "FAIL: $clangxx has no libFuzzer"; exit 1; fi
    echo "skipped: $clangxx has no libFuzzer"
    exit 77
fi

sources=("$src/tests/file/fuzz/backup_stream_fuzzer.cpp" "$src/tests/fdisk/fuzz/fuzz_support.cpp"
         "$src/src/file/backup_stream.cpp" "$src/src/file/backup_stream_posix.cpp"
         "$src/src/file/nt_object.cpp" "$src/src/file/file_object.cpp"
         "$src/src/file/time_zone_posix.cpp"
         "$src/src/common/error.cpp" "$src/src/common/error_text.cpp" "$src/src/common/catalog_entries.cpp")
source "$src/tests/support/fuzz_build.sh"
fuzz_setup "$clangxx" "$src" "$work"
{ fuzz_compile "${sources[@]}" && fuzz_link backup_stream_fuzzer "${fuzz_objects[@]}"; } 2> build.log || { cat build.log; exit 1; }

# Seeds: a data stream, an alternate data stream and a sparse block.
printf '\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00abc' > corpus/data
printf '\x04\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00:\x00a\x00z' > corpus/alternate
printf '\x09\x00\x00\x00\x00\x00\x00\x00\x09\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00q' > corpus/sparse

fuzz_run backup_stream "$seconds" run.log ./backup_stream_fuzzer -max_len=65536 -rss_limit_mb=2048 corpus
