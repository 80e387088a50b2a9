#!/bin/bash
# Builds one OS-inspection fuzzer with clang's libFuzzer and runs it for a
# bounded time on seeds of its own.
#   run_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR NAME SECONDS
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
clangxx=$1 src=$2 work=$3 name=$4 seconds=$5
source "$src/tests/support/fuzz_build.sh"
mkdir -p "$work/$name/corpus"
cd "$work/$name"

echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > probe.cpp
if ! "$clangxx" -fsanitize=fuzzer probe.cpp -o probe 2>/dev/null; then
    if [ "${CI:-}" = true ]; then echo "FAIL: $clangxx has no libFuzzer"; exit 1; fi
    echo "skipped: $clangxx has no libFuzzer"
    exit 77
fi

sources=("$src/tests/os_inspection/fuzz/${name}_fuzzer.cpp")
# The inspection's pure codecs and what they stand on.
for f in model trace names byte_search text_lines folder_files bootini boot_probes os_kinds pe_version \
         grub_stages volume_records; do
    sources+=("$src/src/os_inspection/$f.cpp")
done
sources+=("$src/src/fdisk/simple_disk.cpp" "$src/src/fdisk/chs.cpp" "$src/src/fdisk/fdisk_error.cpp"
          "$src/src/file/file_object.cpp" "$src/src/file/time_zone_posix.cpp" "$src/src/file/paths.cpp"
          "$src/tests/fdisk/fuzz/fuzz_support.cpp")
if [ "$name" = bcd ]; then
    # The boot store stands on the offline registry access, the hive reader and the key models.
    sources+=("$src/src/os_inspection/offline_registry.cpp" "$src/src/os_inspection/vista_boot_store.cpp"
              "$src/src/os_inspection/vista_boot_store_posix.cpp")
    mapfile -t driver_sources < <(fuzz_fsdriver_sources "$src")
    sources+=("${driver_sources[@]}")
    for f in "$src"/src/config/registry/*.cpp; do
        case "$f" in *_win32.cpp) ;; *) sources+=("$f") ;; esac
    done
    sources+=("$src/src/config/archive/file_streams.cpp" "$src/src/fdisk/named_vars.cpp")
fi
for f in error error_text text convert convert_posix sync sync_posix log_text catalog_entries large_file large_file_posix guid random_posix; do
    [ -f "$src/src/common/$f.cpp" ] && sources+=("$src/src/common/$f.cpp")
done
fuzz_setup "$clangxx" "$src" "$work"
{ fuzz_compile "${sources[@]}" && fuzz_link "$name" "${fuzz_objects[@]}" -licuuc -licudata -lz -lpthread; } \
    2> build.log || { cat build.log; exit 1; }

# Seeds of each fuzzer.
case "$name" in
bootini)
    printf '[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS="XP" /fastdetect\r\nC:\\="DOS"\r\n\xff\x00\x04\x00\x00\x00\x00\x07\x05\x00\x00\x00\x00\x08' > corpus/xp
    printf '; c\n[operating systems]\nsignature(1234abcd)disk(0)rdisk(1)partition(2)\\W="x"\nOS Loader V5.1\xff\x00\x02\x01\x02\x03\x04\x00\x09\x00\x00\x00' > corpus/signature
    # The road disk's: three systems on logical partitions, with options.
    printf '[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS="Windows XP" /fastdetect\r\nmulti(0)disk(0)rdisk(0)partition(3)\\LINUX="Linux loader" /noexecute=optin\r\nmulti(0)disk(0)rdisk(0)partition(4)\\KV="Backup" /fastdetect /sos\r\n\xff\x00\x03\x02\x01\x00\x05' > corpus/logicals
    ;;
names)
    printf '\x00\\DosDevices\\C:' > corpus/dos
    printf '\x01\\??\\Volume{6B29FC40-CA47-1067-B31D-00DD010662DA}' > corpus/volume
    printf '\x02DMIO:ID:0123456789abcdef' > corpus/dmio
    printf '\x03STORAGE#Volume#1&30a96598&0&Signature8B4C3F2EOffset7E00Length1FFE7E00' > corpus/instance
    printf '\x041&3735c57b&0&LDM#{6b29fc40-ca47-1067-b31d-00dd010662da}' > corpus/dynamic
    printf '\x05\x2e\x3f\x4c\x8b\x00\x7e\x00\x00\x00\x00\x00\x00' > corpus/mounted
    ;;
bcd)
    # The stores of the inspection's tests: with a boot manager, without
    # one, and one entry chained to a boot sector.
    for kind in store no-manager chain; do
        rm -rf store-folder
        python3 "$src/tests/os_inspection/scripts/make_bcd.py" store-folder "$kind" 0x5A17C0DE 32256 >/dev/null
        cp store-folder/Boot/BCD "corpus/$kind"
    done
    rm -rf store-folder
    python3 "$src/tests/config/hive/make_hives.py" crafted corpus/crafted
    ;;
grub_stages)
    # The loader's stages are seeds only where a loader test has unpacked
    # them already; without them (a fresh machine, tests in another order)
    # the fuzzer starts from its own seed alone.
    stage=$(ls "$HOME"/.cache/wzt-cleanup/grub-legacy/x/usr/lib/grub/*/stage1 2>/dev/null | head -1) || stage=
    [ -n "$stage" ] && cp "$stage" corpus/stage1 && head -c 512 "$(dirname "$stage")/stage2" > corpus/stage2_start
    printf 'GRUB ' > corpus/name
    ;;
pe_version)
    bash "$src/tests/os_inspection/scripts/make_kernels.sh" kernels >/dev/null
    cp kernels/*.exe corpus/
    ;;
*)
    [ -d "$src/tests/os_inspection/fuzz/seeds/$name" ] && cp "$src/tests/os_inspection/fuzz/seeds/$name"/* corpus/ || true
    ;;
esac

fuzz_run "$name" "$seconds" run.log ./"$name" -max_len=65536 -rss_limit_mb=2048 corpus
