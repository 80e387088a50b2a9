# What the resizer fuzzers share; sourced after tests/support/fuzz_build.sh.
#   resizer_sources SRC        the library's sources and what they need, into `sources`
#   resizer_boot_templates SRC WORK   the FAT boot sectors and the NTFS boot area, as the library's build makes them
resizer_sources() {
    local src=$1 f
    sources+=("$src"/src/resizer/*.cpp "$src"/src/resizer/ext/*.cpp "$src"/src/resizer/fat/*.cpp
              "$src"/src/resizer/jfs/*.cpp "$src"/src/resizer/ntfs/*.cpp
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
    cmake -DNASM=nasm -DSOURCE="$src/src/resizer/ntfs/boot/ntfs_boot.asm" -DWORK="$work" \
          -DOUTPUT=generated/resizer/ntfs_boot_images.h -P "$src/src/resizer/ntfs/boot/assemble_images.cmake"
    fuzz_generated generated
}
