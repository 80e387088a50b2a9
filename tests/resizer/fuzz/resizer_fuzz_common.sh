# What the resizer fuzzers share; sourced after tests/support/fuzz_build.sh.
#   resizer_sources SRC        the library's sources and what they need, into `sources`
#   resizer_boot_templates SRC WORK   the FAT boot sectors and the NTFS boot area, as the library's build makes them
resizer_sources() {
    local src=$1 f
    sources+=("$src"/src/resizer/*.cpp "$src"/src/resizer/*/*.cpp
              "$src/src/fdisk/simple_disk.cpp" "$src/src/fdisk/snapshot_volume.cpp" "$src/src/fdisk/chs.cpp"
              "$src/src/fdisk/fdisk_error.cpp" "$src/src/file/file_object.cpp" "$src/src/file/time_zone_posix.cpp"
              "$src/tests/fdisk/fuzz/fuzz_support.cpp")
    for f in error error_text text convert convert_posix sync sync_posix thread thread_posix tree_balance log_text \
             large_file large_file_posix md5 catalog_entries guid random_posix; do
        [ -f "$src/src/common/$f.cpp" ] && sources+=("$src/src/common/$f.cpp")
    done
}
resizer_boot_templates() {
    local src=$1 work=$2
    mkdir -p generated/resizer
    cmake -DNASM=nasm -DSOURCE="$src/src/resizer/fat/boot/fat_boot.asm" -DWORK="$work" \
          -DOUTPUT=generated/resizer/fat_boot_templates.h -P "$src/src/resizer/fat/boot/assemble_templates.cmake"
    local image
    for image in A:4037 B:3362; do
        mkdir -p "$work/ntfs_boot_${image%%:*}"
        nasm -f bin -DAREA_BYTES="${image##*:}" -o "$work/ntfs_boot_${image%%:*}/ntfs_boot.bin" \
             "$src/src/resizer/ntfs/boot/ntfs_boot.asm"
        cmake -DINPUT="$work/ntfs_boot_${image%%:*}/ntfs_boot.bin" \
              -DOUTPUT="generated/resizer/ntfs_boot_image_${image%%:*}.h" -DNAME="kNtfsBootImage${image%%:*}" \
              -DSIZE="${image##*:}" -DNAMESPACE=resizer -P "$src/src/loader/boot/bin_to_header.cmake"
    done
    fuzz_generated generated
}
