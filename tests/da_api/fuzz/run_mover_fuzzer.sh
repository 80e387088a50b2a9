#!/bin/bash
# Builds the mover-list fuzzer with clang's libFuzzer and runs it for a
# bounded time: fuzzed FAT volumes (seeds by mkfs.fat and mtools) moved
# whole into a clean volume made by mkfs.fat.
#   run_mover_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
clangxx=$1 src=$2 work=$3 seconds=$4
mkdir -p "$work/corpus"
cd "$work"

source "$src/tests/support/fuzz_build.sh"
mapfile -t driver_sources < <(fuzz_fsdriver_sources "$src")
sources=("$src/tests/da_api/fuzz/mover_list_fuzzer.cpp" "$src/tests/fdisk/fuzz/fuzz_support.cpp"
         "${driver_sources[@]}" "$src/src/fdisk/simple_disk.cpp"
         "$src/src/fdisk/chs.cpp" "$src/src/fdisk/fdisk_error.cpp" "$src/src/file/file_object.cpp" "$src/src/file/time_zone_posix.cpp" "$src/src/file/paths.cpp")
for f in mover_list movers file_mover mover_entry_store partition_mounter; do sources+=("$src/src/da_api/split_merge/$f.cpp"); done
for f in error error_text text convert convert_posix sync sync_posix log_text catalog_entries large_file large_file_posix md5; do
    [ -f "$src/src/common/$f.cpp" ] && sources+=("$src/src/common/$f.cpp")
done
# The mounter's default opener belongs to the command interface: a stand-in.
sources+=("$src/tests/da_api/fuzz/mover_fuzz_root.cpp")
fuzz_setup "$clangxx" "$src" "$work"
{ fuzz_compile "${sources[@]}" && fuzz_link mover_list_fuzzer "${fuzz_objects[@]}" -licuuc -licudata -lz -lpthread; } \
    2> build.log || { cat build.log; exit 1; }

export MTOOLS_SKIP_CHECK=1
rm -f destination.img
mkfs.fat -F 16 -s 1 -C destination.img 8192 >/dev/null
export MOVER_FUZZ_DESTINATION="$work/destination.img"
seed() {
    local name=$1 kib=$2; shift 2
    rm -f "corpus/$name"
    mkfs.fat "$@" -C "corpus/$name" "$kib" >/dev/null
    mmd -i "corpus/$name" ::/dir ::/dir/sub
    printf 'hello' > hello.txt
    mcopy -i "corpus/$name" hello.txt "::/dir/A long name.txt"
    mcopy -i "corpus/$name" hello.txt ::/dir/sub/SHORT.TXT
    python3 -c "import sys; d=open(sys.argv[1],'rb').read().rstrip(b'\\0'); open(sys.argv[1],'wb').write(d)" "corpus/$name"
}
seed fat12.img 256 -F 12
seed fat16.img 3072 -F 16 -s 1

fuzz_run mover_list "$seconds" run.log ./mover_list_fuzzer -max_len=300000 -timeout=20 -rss_limit_mb=2048 corpus
