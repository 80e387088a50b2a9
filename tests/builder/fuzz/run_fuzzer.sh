#!/bin/bash
# Builds the product-set fuzzer with clang's libFuzzer and runs it for a
# bounded time on the test documents (text and binary XML).
#   run_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS
set -euo pipefail
clangxx=$1 src=$2 work=$3 seconds=$4
name=products
mkdir -p "$work/$name/corpus"
cd "$work/$name"

echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > probe.cpp
"$clangxx" -fsanitize=fuzzer probe.cpp -o probe 2>/dev/null || { echo "FAIL: $clangxx has no libFuzzer" >&2; exit 1; }

# The portable sources the target stands on, as one thin archive: the link
# takes only what it needs, and only that is compiled.
# Of the loader only the ramdisk writer (the rest needs the boot programs).
mapfile -t sources < <({ find "$src/src/common" "$src/src/file" "$src/src/config" "$src/src/fdisk" "$src/src/processor" \
           "$src/src/builder" -name '*.cpp' ! -name '*_win32.cpp'
           ls "$src"/src/loader/ramdisk_*.cpp "$src"/src/loader/gzip_*.cpp "$src/src/loader/time_zone_source_posix.cpp" \
              "$src/src/loader/file_errors.cpp"; } | sort)
sources+=("$src/tests/builder/test_host.cpp")
source "$src/tests/support/fuzz_build.sh"
fuzz_setup "$clangxx" "$src" "$work"
{ fuzz_link_needed "$work" _fuzzer "${#sources[@]}" "${sources[@]}" "$src/tests/builder/fuzz/products_fuzzer.cpp" -- "$name" \
      -- -licui18n -licuuc -licudata -lz -lpthread -ldl; } \
    > build.log 2>&1 || { tail -40 build.log; exit 1; }

for form in form1 form2; do
    cp "$src/tests/builder/data/$form.xml" "corpus/$form.xml"
    python3 "$src/tools/mkbxml.py" "$src/tests/builder/data/$form.xml" "corpus/$form.bxml"
done
fuzz_run "$name" "$seconds" run.log "$work/${name}_fuzzer" -max_len=8192 -rss_limit_mb=2048 -timeout=20 corpus
