#!/bin/bash
# Builds the state-script reader fuzzer with clang's libFuzzer and runs it
# for a bounded time on seeds of every record kind.
#   run_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS
set -euo pipefail
clangxx=$1 src=$2 work=$3 seconds=$4
name=state_script
mkdir -p "$work/$name/corpus"
cd "$work/$name"

echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > probe.cpp
"$clangxx" -fsanitize=fuzzer probe.cpp -o probe 2>/dev/null || { echo "FAIL: $clangxx has no libFuzzer" >&2; exit 1; }

sources=("$src/tests/operations/fuzz/state_script_fuzzer.cpp" "$src/tests/fdisk/fuzz/fuzz_support.cpp")
for f in script_names script_text script_errors script_arguments state_script_reader state_script_writer; do
    sources+=("$src/src/operations/$f.cpp")
done
for f in error error_text log_text text catalog_entries convert; do
    [ -f "$src/src/common/$f.cpp" ] && sources+=("$src/src/common/$f.cpp")
done
source "$src/tests/support/fuzz_build.sh"
fuzz_setup "$clangxx" "$src" "$work"
{ fuzz_compile "${sources[@]}" && fuzz_link "$name" "${fuzz_objects[@]}"; } > build.log 2>&1 || { cat build.log; exit 1; }

printf '[state]\nversion 1\nid_new 4\ncomputer 1\ndisk 1 512 305419896 128 63 254 65535\n219 7 63 16002 C 0 3\neasy_volumes 2\n223 bfkmaaodeiklaaaagaaaaaaaaaaaaaaa * 0 0\ntrace 0 0\n[commands]\nid 219\nlock 1\ndelete\ncommit\n' > corpus/illustration
printf '[state] version=1 emulated 5 "a b" archive 2 disk 1 512 0 lock_mbr 5 7 63 100 * 3 0 [commands] commit' > corpus/records
printf '[state] version 1 [commands] archive_check_pits abaaaaaaahaaaaaa split_params agaaaaaabbcc label aaebaaec push computer fs fat commit' > corpus/arguments

fuzz_run "$name" "$seconds" run.log ./"$name" -max_len=4096 -rss_limit_mb=2048 -timeout=20 corpus
