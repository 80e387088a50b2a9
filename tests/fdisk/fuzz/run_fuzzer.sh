#!/bin/bash
# Builds one partition-table fuzzer with clang's libFuzzer and runs it for a
# bounded time on seeds made by sfdisk/sgdisk.
#   run_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR mbr_reader|gpt_reader SECONDS
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
clangxx=$1 src=$2 work=$3 name=$4 seconds=$5
mkdir -p "$work/$name/corpus"
cd "$work/$name"

# Does this clang have libFuzzer?
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > probe.cpp
if ! "$clangxx" -fsanitize=fuzzer probe.cpp -o probe 2>/dev/null; then
    # Under CI the fuzzers must run: setup installs clang with libFuzzer.
    if [ "${CI:-}" = true ]; then echo "FAIL: $clangxx has no libFuzzer"; exit 1; fi
    echo "skipped: $clangxx has no libFuzzer"
    exit 77
fi

sources=("$src/tests/fdisk/fuzz/${name}_fuzzer.cpp"
         "$src"/src/fdisk/simple_disk.cpp "$src"/src/fdisk/chs.cpp "$src"/src/fdisk/fdisk_error.cpp
         "$src"/src/fdisk/mbr/mbr_partition.cpp "$src"/src/fdisk/mbr/disk_model.cpp
         "$src"/src/fdisk/mbr/disk_model_reader.cpp "$src"/src/fdisk/mbr/disk_model_writer.cpp "$src"/src/fdisk/mbr/chain_reader.cpp
         "$src"/src/fdisk/gpt/gpt_partitions.cpp "$src"/src/fdisk/gpt/gpt_header_check.cpp
         "$src"/src/fdisk/gpt/gpt_crc.cpp "$src/tests/fdisk/fuzz/fuzz_support.cpp")
# The platform code the readers use: errors, GUIDs, the log forwarders.
for f in error error_text guid random_posix log_text text catalog_entries convert large_file large_file_posix; do
    [ -f "$src/src/common/$f.cpp" ] && sources+=("$src/src/common/$f.cpp")
done
source "$src/tests/support/fuzz_build.sh"
fuzz_setup "$clangxx" "$src" "$work"
{ fuzz_compile "${sources[@]}" && fuzz_link "$name" "${fuzz_objects[@]}" -lz; } 2> build.log || { cat build.log; exit 1; }

# Seeds: small images made by the real tools.
seed() { truncate -s "$2" "corpus/$1"; }
if [ "$name" = mbr_reader ]; then
    seed chain.img 512K
    printf 'label: dos\nstart=63, size=100, type=83\nstart=200, size=800, type=5\nstart=263, size=100, type=bc\nstart=400, size=100, type=7\nstart=600, size=100, type=b\n' \
        | sfdisk -q corpus/chain.img >/dev/null 2>&1 || true
    seed plain.img 64K
    printf 'label: dos\nstart=1, size=60, type=7\nstart=61, size=60, type=bb\n' | sfdisk -q corpus/plain.img >/dev/null 2>&1 || true
    # A long chain: 54 logical partitions, each behind its own EBR.
    seed long-chain.img 256K
    { printf 'label: dos\nunit: sectors\nstart=2, size=60, type=7\nstart=64, size=440, type=5\n'
      for k in $(seq 0 53); do printf 'start=%d, size=4, type=%s\n' $((66 + 8 * k)) "$( [ $((k % 3)) = 0 ] && echo 83 || echo 7)"; done; } |
        sfdisk -q corpus/long-chain.img >/dev/null 2>&1
    [ "$(sfdisk -d corpus/long-chain.img | grep -c '^corpus')" = 56 ] || { echo "FAIL: the long chain was not made"; exit 1; }
else
    seed gpt.img 128K
    sgdisk -o -n 1:34:100 -n 2:101:180 -t 2:0700 corpus/gpt.img >/dev/null 2>&1 || true
    seed empty.img 64K
    sgdisk -o corpus/empty.img >/dev/null 2>&1 || true
    # Every one of the 128 entries used, with names and two types.
    seed full.img 200K
    args=()
    for k in $(seq 1 128); do
        args+=(-n "$k:$((32 + 2 * k)):$((33 + 2 * k))" -c "$k:part $k")
        [ $((k % 5)) = 0 ] && args+=(-t "$k:0700")
    done
    sgdisk -o -a 1 "${args[@]}" corpus/full.img >/dev/null 2>&1
    [ "$(sgdisk -p corpus/full.img | grep -c 'part ')" = 128 ] || { echo "FAIL: the full table was not made"; exit 1; }
fi

fuzz_run "$name" "$seconds" run.log ./"$name" -max_len=262144 -rss_limit_mb=2048 corpus
