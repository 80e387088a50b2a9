#!/usr/bin/env bash
# Builds the loader's libFuzzer targets with clang++ and makes their seeds.
#   build_fuzzers.sh <repository> <output folder>
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
src=$1
out=$2
mkdir -p "$out/generated/loader"
cxx=${WZT_FUZZ_CXX:-clang++}
python3=$(python3 -c 'import sys; print(sys.executable)')
source "$src/tests/support/fuzz_build.sh"
fuzz_setup "$cxx" "$src" "$out"

# The boot programs, as the library's build makes them.
nasm -f bin -o "$out/loader_mbr.bin" "$src/src/loader/boot/loader_mbr.asm"
nasm -f bin -o "$out/loader_boot_sector.bin" "$src/src/loader/boot/loader_boot_sector.asm"
cmake -DINPUT="$out/loader_mbr.bin" -DOUTPUT="$out/generated/loader/loader_mbr_code_image.h" \
      -DNAME=kLoaderMbrCodeImage -DSIZE=426 -P "$src/src/loader/boot/bin_to_header.cmake"
cmake -DINPUT="$out/loader_boot_sector.bin" -DOUTPUT="$out/generated/loader/loader_boot_sector_image.h" \
      -DNAME=kLoaderBootSectorImage -DSIZE=512 -P "$src/src/loader/boot/bin_to_header.cmake"
nasm -f bin -o "$out/generic_mbr.bin" "$src/src/loader/boot/generic_mbr.asm"
cmake -DINPUT="$out/generic_mbr.bin" -DOUTPUT="$out/generated/loader/generic_mbr_image.h" \
      -DNAME=kGenericMbrImage -DSIZE=512 -P "$src/src/loader/boot/bin_to_header.cmake"

# The portable sources the targets stand on, as one archive (thin: it names
# the shared objects): the link takes only what they need, and only that is
# compiled.  The zone identifier (ICU) is not among them.  The targets compile
# beside them.
fuzz_generated "$out/generated"
targets=(gzip_appender loader_dir grub_menu pe_machine)
mapfile -t sources < <(find "$src/src/common" "$src/src/file" "$src/src/config" "$src/src/fdisk" "$src/src/loader" -name '*.cpp' \
           ! -name '*_win32.cpp' ! -name 'ramdisk_time_zone.cpp' ! -name 'time_zone_source_*' | sort)
target_sources=()
for target in "${targets[@]}"; do target_sources+=("$src/tests/loader/fuzz/${target}_fuzz.cpp"); done
fuzz_link_needed "$out" _fuzz "${#sources[@]}" "${sources[@]}" "${target_sources[@]}" -- "${targets[@]}" -- -lz -lpthread

# Seeds of the gzip appender: members from gzip, pigz and Python.
seeds="$out/seeds/gzip_appender"
mkdir -p "$seeds" "$out/corpus-gzip_appender"
printf 'a' | gzip -1 -n > "$seeds/one_byte.gz"
head -c 3000 /dev/zero | gzip -9 -n > "$seeds/zeros.gz"
seq 1 4000 | gzip -6 -N > "$seeds/numbers.gz"
seq 1 3000 | pigz -3 > "$seeds/pigz.gz"
"$python3" -c "
import gzip, io, sys
buf = io.BytesIO()
with gzip.GzipFile(filename='initrd', mode='wb', fileobj=buf, compresslevel=0, mtime=0) as g:
    g.write(b'stored block data ' * 40)
open(sys.argv[1], 'wb').write(buf.getvalue())
" "$seeds/stored.gz"

# Seeds of the loader directory: partitions holding areas made by the
# independent writer (the partition's bytes from its first sector on, the
# loader boot sector moved there).
seeds="$out/seeds/loader_dir"
mkdir -p "$seeds" "$out/corpus-loader_dir"
work="$out/area-seeds"
rm -rf "$work"
mkdir -p "$work"
printf 'ECHO hello\n' > "$work/cfg"
head -c 3000 /dev/urandom > "$work/kernel"
head -c 512 /dev/urandom > "$work/mbr"
for spb in 1 2; do
    truncate -s 1M "$work/d.img"
    printf 'label: dos\nstart=8, size=2040, type=c\n' | sfdisk -q "$work/d.img"
    "$python3" "$src/tests/loader/scripts/make_loader_area.py" "$work/d.img" --spb $spb \
        --file "LODEKIT CFG=$work/cfg" --file "KERNEL  DAT=$work/kernel" --file "PREV_MBRDAT=$work/mbr" \
        --file "README     =$work/cfg"
    # The generator puts the boot sector at +20 and the index at +10: the
    # fuzzer's boot sector is the partition's first sector, so copy it there.
    dd if="$work/d.img" of="$work/d.img" bs=512 skip=28 seek=8 count=1 conv=notrunc status=none
    dd if="$work/d.img" of="$seeds/area-spb$spb" bs=1M iflag=skip_bytes,count_bytes skip=$((8 * 512)) count=$((400 * 512)) status=none
done
rm -rf "$work"

# Seeds of the menu editor: a GRUB 2 menu, a classic one with carriage
# returns and one that already holds the entry.
seeds="$out/seeds/grub_menu"
mkdir -p "$seeds" "$out/corpus-grub_menu"
printf '\001set timeout=5\nmenuentry "Debian" {\n\tlinux /vmlinuz\n}\n' > "$seeds/grub2.cfg"
printf '\000default 0\r\ntitle Debian\r\nroot (hd0,0)\r\n' > "$seeds/menu.lst"
printf '\000title Corvane Bootwick\n\tchainloader (hd0,0)/grub/mbr.dat\n' > "$seeds/entry.lst"
# A GRUB 2 menu of submenus, functions and quoting, and a classic one of many
# entries with a default, a fallback and hidden ones.
printf '\001set default="1>0"\nfunction load { insmod "$1"; }\nsubmenu "Advanced" --id adv {\n\tmenuentry '"'"'Debian, rescue'"'"' --class debian {\n\t\tlinux /vmlinuz root=UUID=1 single\n\t}\n}\nmenuentry "Other" { chainloader +1 }\nif [ -f /x ]; then source /x; fi\n' > "$seeds/grub2-submenus.cfg"
{ printf '\000default 2\nfallback 0\ntimeout 5\nhiddenmenu\n'
  for k in 1 2 3 4 5 6; do printf 'title System %s\n\troot (hd0,%s)\n\tkernel /boot/vmlinuz-%s ro\n\n' "$k" "$k" "$k"; done; } > "$seeds/many.lst"

# Seeds of the PE machine reader: the DOS stubs of a few made-up images.
seeds="$out/seeds/pe_machine"
mkdir -p "$seeds" "$out/corpus-pe_machine"
"$python3" -c "
import struct, sys
for name, machine in (('x86', 0x14c), ('x64', 0x8664), ('ia64', 0x200)):
    b = bytearray(256)
    b[0:2] = b'MZ'
    struct.pack_into('<I', b, 60, 128)
    b[128:132] = b'PE\\0\\0'
    struct.pack_into('<H', b, 132, machine)
    open(sys.argv[1] + '/' + name, 'wb').write(bytes(b))
" "$seeds"
