#!/bin/bash
# The recovery launcher's package writer over disk images opened as an
# emulated computer (the program's engine host), judged by outside tools
# and the independent decoder of the loader area (read_loader_area.py):
#  - every launcher file stored under its name and equal to its source,
#    "lodekit.cfg" the template's first 1024 bytes (plus the "original"
#    section when the launcher's own partition exists and the mode allows
#    it), the ramdisk with the boot parameters and the exported settings
#    (zcat, cpio, gzip -t), "btwk.bin" in the loader folder (mdir);
#  - sector 0 changed only in bytes 0-0x1B7 (cmp), the table kept
#    (sfdisk -d), the file system clean (fsck.fat -n);
#  - the XP installation: "auto_reactivate.exe" in System32 (cmp), its
#    BootExecute and UnmovableFiles entries, the other entries kept
#    (hivexget); an installation of unknown architecture only gets the
#    UnmovableFiles entry;
#  - the launcher's deactivation afterwards puts everything back;
#  - failures before the activation change nothing (cmp of the whole
#    image), failures after it are rolled back.
#  - the boot parameters produced from the media builder's configuration
#    documents ("--products"): etc/config is what builder_tool writes for the
#    product's first Linux configuration; without the product, message 186.
#   package_writer.sh LOADER_TOOL SOURCE_DIR BUILDER_TOOL   (WZT_BUILD: the build folder, for the catalog)
set -euo pipefail
python3=$(python3 -c 'import sys; print(sys.executable)')
export PATH="$PATH:/usr/sbin:/sbin" MTOOLS_SKIP_CHECK=1 LC_ALL=C
tool=$1
src=$2
builder_tool=$3
decoder="$src/tests/loader/scripts/read_loader_area.py"
osinsp="$src/tests/os_inspection/scripts"
for t in nasm sfdisk mkfs.fat fsck.fat mdir mcopy mtype mlabel cpio gzip zcat cmp hivexget x86_64-w64-mingw32-gcc; do
    command -v "$t" >/dev/null || { echo "FAIL: $t missing"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export MTOOLSRC=$work/mtoolsrc
echo 'default_codepage=437' > "$MTOOLSRC"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
part=1048576                      # the Windows partition's byte offset
decode() { "$python3" "$decoder" "$@"; }

"$osinsp/make_kernels.sh" kernels >/dev/null

reg_multi() {   # reg_multi ENTRY... -> hex(7) data of a REG_MULTI_SZ
    "$python3" - "$@" <<'PY'
import sys
data = b''.join(e.encode('utf-16-le') + b'\0\0' for e in sys.argv[1:]) + b'\0\0'
print('hex(7):' + ','.join('%02x' % b for b in data))
PY
}

# The XP installation's SYSTEM hive: C: is the first partition of the
# disk 0x1234abcd, the launcher's neighbours in both lists.
make_hive() {   # make_hive OUT
    cat > system.reg <<REG
Windows Registry Editor Version 5.00

[\\Select]
"Current"=dword:00000001

[\\MountedDevices]
"\\\\DosDevices\\\\C:"=hex:cd,ab,34,12,00,00,10,00,00,00,00,00

[\\ControlSet001]

[\\ControlSet001\\Control]

[\\ControlSet001\\Control\\Session Manager]
"BootExecute"=$(reg_multi 'autocheck autochk *')

[\\ControlSet001\\Services]

[\\ControlSet001\\Services\\frzman]
"UnmovableFiles"=$(reg_multi 'C:\pagefile.keep')

REG
    "$python3" "$src/tests/config/hive/make_hives.py" empty "$1" --minor 5
    "$python3" "$src/tests/config/hive/hive_oracle.py" merge "$1" system.reg
}

make_hive base.SYSTEM

# A 400 MiB disk (the loader wants 300 MiB free): an active FAT32 XP
# partition; with "svc" also the launcher's own FAT16 partition labelled
# "CORVANE SVC".  `ntdll` is the installation's ntdll.dll.
make_disk() {   # make_disk IMG [svc] [NTDLL]
    local img=$1 svc=${2:-} ntdll=${3:-kernels/ntoskrnl-i686-5.1.exe}
    rm -f "$img"
    truncate -s 420M "$img"
    if [ "$svc" = svc ]; then
        printf 'label: dos\nlabel-id: 0x1234abcd\nstart=2048, size=800000, type=c, bootable\nstart=802048, size=20480, type=6\n' |
            sfdisk -q "$img"
    else
        printf 'label: dos\nlabel-id: 0x1234abcd\nstart=2048, size=800000, type=c, bootable\n' | sfdisk -q "$img"
    fi
    mkfs.fat -F 32 -s 8 --offset 2048 "$img" 400000 >/dev/null
    # The boot code names the NT loader, as the detection looks for it.
    printf 'NTLDR      ' | dd of="$img" bs=1 seek=$((part + 390)) conv=notrunc status=none
    rm -rf xp && mkdir -p xp/WINDOWS/system32/config
    printf '[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS="Windows XP" /fastdetect\r\n' > xp/boot.ini
    { head -c 4000 /dev/zero | tr '\0' n; printf 'OS Loader V5.1'; head -c 200 /dev/zero | tr '\0' n; } > xp/ntldr
    cp kernels/ntoskrnl-i686-5.1.exe xp/WINDOWS/system32/ntoskrnl.exe
    cp "$ntdll" xp/WINDOWS/system32/ntdll.dll
    cp base.SYSTEM xp/WINDOWS/system32/config/SYSTEM
    for entry in xp/*; do mcopy -s -i "$img@@$part" "$entry" ::/; done
    if [ "$svc" = svc ]; then
        mkfs.fat -F 16 --offset 802048 -n 'CORVANE SVC' "$img" 10240 >/dev/null
    fi
}
hive() {   # hive IMG KEY VALUE -> the value's lines
    rm -f SYSTEM.out
    mcopy -i "$1@@$part" ::/WINDOWS/system32/config/SYSTEM SYSTEM.out
    hivexget SYSTEM.out "$2" "$3" 2>/dev/null | sed '/^$/d' || true
}
boot_execute() { hive "$1" '\ControlSet001\Control\Session Manager' BootExecute; }
unmovable() { hive "$1" '\ControlSet001\Services\frzman' UnmovableFiles; }
fsck_part() {   # fsck_part IMG
    dd if="$1" of=part.img bs=1M skip=1 count=391 conv=sparse status=none
    fsck.fat -n part.img > fsck.log 2>&1 || { cat fsck.log; return 1; }
    rm -f part.img
}

# ---- the launcher's files, the programs, the settings ------------------------
mkdir source temp settings settings/Software settings/Software/Corvane
nasm -f bin -o source/lodekit.bin "$src/tests/loader/boot/test_loader_image.asm"
# The template is longer than the writer reads.
{ printf '[28-3-28]\r\nECHO Launcher\r\n'; head -c 1600 /dev/zero | tr '\0' t; } > source/f11.cfg
printf '[28-3-28]\r\nECHO Launcher under GRUB\r\n' > source/f11-grub.cfg
for name in ramd_oem.dat kern_oem.dat bootmenu.bin pv_boot.so cpp.so libgcc_s.so libc.so threads.so icu38.so \
            icudt38.so graphapi.so fox.so resource.so osfiles.so mouse.com kernel.dat; do
    head -c $((700 + ${#name} * 37)) /dev/urandom > "source/$name"
done
mkdir rd rd/bin && echo "old file" > rd/bin/old && (cd rd && find . | cpio -o -H newc 2>/dev/null | gzip -9 > ../source/agent_ramdisk.dat)
printf '<parameters><option name="x"/></parameters>\n' > parameters.xml
printf 'console settings\n' > settings/Software/Corvane/console.cfg
printf 'general\n' > settings/general.cfg
head -c 3000 /dev/urandom > are32.exe
head -c 3100 /dev/urandom > are64.exe

common=(--branding autoreactivate_nt_exe_name=AutoReactivate --branding autoreactivate_nta64_exe_name=AutoReactivate64
        --branding 'reg_common_components=Software\Corvane\Common'
        --registry "Software\\Corvane\\Common|AutoReactivate=$work/are32.exe"
        --registry "Software\\Corvane\\Common|AutoReactivate64=$work/are64.exe"
        --parameters parameters.xml --config-name Recovery --temp "$work/temp" --settings "$work/settings")
write() {   # write IMG LOG [options] -> the tool's exit status
    local img=$1 log=$2
    shift 2
    "$tool" write-package "$img" "$@" > "$log" 2>&1
}

# ---- the whole package, the source folder from the product's setting ---------
make_disk disk.img svc
dd if=disk.img of=orig.bin bs=512 count=1 status=none
sfdisk -d disk.img > table.before
write disk.img main.log --working-dir "$work/source" "${common[@]}" || fail "write-package: $(cat main.log)"
grep -qx 'result 1' main.log || fail "no success: $(cat main.log)"
grep -qx 'progress 3 0 Updating files in Corvane Keepvault...' main.log || fail "stage report: $(cat main.log)"
[ "$(tail -n 2 main.log | head -n 1)" = 'progress 2 100 ' ] || fail "final report: $(cat main.log)"
grep -qx "parameters for 'Recovery'" main.log || fail "configuration name: $(cat main.log)"
grep -q '^message' main.log && fail "messages on success: $(cat main.log)"

decode disk.img list > list.txt || fail "the loader area does not decode"
cut -c1-11 list.txt > names.txt
for name in 'KERN_OEMDAT' 'RAMD_OEMDAT' 'BOOTMENUEXE' 'PV_BOOT SO ' 'CPP     SO ' 'LIBGCC_SSO ' 'LIBC    SO ' \
            'THREADS SO ' 'ICU38   SO ' 'ICUDT38 SO ' 'GRAPHAPISO ' 'FOX     SO ' 'RESOURCESO ' 'OSFILES SO ' \
            'MOUSE   COM' 'KVT     DAT' 'KERNEL  DAT' 'RAMDISK DAT' 'LODEKIT CFG' 'ORIG_MBRDAT'; do
    grep -qxF "$name" names.txt || fail "the area lacks '$name': $(tr '\n' '|' < names.txt)"
done
for pair in 'KERN_OEMDAT=kern_oem.dat' 'RAMD_OEMDAT=ramd_oem.dat' 'BOOTMENUEXE=bootmenu.bin' 'PV_BOOT SO =pv_boot.so' \
            'LIBGCC_SSO =libgcc_s.so' 'OSFILES SO =osfiles.so' 'MOUSE   COM=mouse.com' 'KERNEL  DAT=kernel.dat'; do
    decode disk.img cat "${pair%%=*}" | cmp -s - "source/${pair#*=}" || fail "stored ${pair#*=} differs"
done
decode disk.img cat 'KVT     DAT' | cmp -s - /dev/null || fail "kvt.dat is not empty"
decode disk.img cat 'ORIG_MBRDAT' | cmp -s - orig.bin || fail "orig_mbr.dat is not the old sector 0"
decode disk.img image | cmp -s - source/lodekit.bin || fail "the loader image"
# The configuration: the template's first 1024 bytes, then the section.
decode disk.img cat 'LODEKIT CFG' > cfg.out
{ head -c 1024 source/f11.cfg
  printf '\r\n[original]\r\necho Preparing to restore the original system installation...\r\nkernel kern_oem.dat quiet original=hidden\r\nquiet on\r\nmbrcrcs on\r\nvga vesa\r\ninitrd ramd_oem.dat /s\r\n'; } > cfg.expected
cmp -s <(head -c "$(stat -c %s cfg.expected)" cfg.out) cfg.expected || fail "lodekit.cfg does not start with the template and section"
# The ramdisk: the old stream kept, the parameters and the settings added.
decode disk.img cat 'RAMDISK DAT' > ramdisk.out
gzip -t ramdisk.out || fail "gzip -t"
old=$(zcat source/agent_ramdisk.dat | wc -c)
cmp -s -n "$old" <(zcat source/agent_ramdisk.dat) <(zcat ramdisk.out) || fail "the old ramdisk stream is not kept"
zcat ramdisk.out | tail -c +$((old + 1)) | "$python3" -c "
import sys
d = sys.stdin.buffer.read()
sys.stdout.buffer.write(d.lstrip(b'\\0'))" > added.cpio
cpio -t < added.cpio 2>/dev/null > cpio.list
for f in etc/config Software/Corvane/console.cfg general.cfg; do
    grep -qx "$f" cpio.list || fail "the ramdisk lacks $f: $(tr '\n' ' ' < cpio.list)"
done
mkdir x && (cd x && cpio -id --no-absolute-filenames < ../added.cpio 2>/dev/null)
cmp -s x/etc/config parameters.xml || fail "etc/config is not the parameters document"
cmp -s x/Software/Corvane/console.cfg settings/Software/Corvane/console.cfg || fail "exported settings differ"
[ -z "$(ls -A temp)" ] || fail "the export folder stayed in the temporary folder: $(ls -A temp)"
# The container, sector 0, the table, the file system.
mdir -b -i "disk.img@@$part" ::/lodekit | grep -qix '::/lodekit/btwk.bin' || fail "no btwk.bin: $(mdir -b -i disk.img@@$part ::/lodekit)"
dd if=disk.img of=active.bin bs=512 count=1 status=none
cmp -s orig.bin active.bin && fail "sector 0 was not switched"
cmp -s <(tail -c +441 active.bin) <(tail -c +441 orig.bin) || fail "bytes 0x1B8-0x1FF changed"
sfdisk -d disk.img | cmp -s - table.before || fail "partition table changed"
fsck_part disk.img || fail "fsck.fat after the package"
# The installation (i686 ntdll): the 32-bit program, both entries.
mcopy -o -i "disk.img@@$part" ::/WINDOWS/system32/auto_reactivate.exe are.out 2>/dev/null || fail "no auto_reactivate.exe"
cmp -s are.out are32.exe || fail "auto_reactivate.exe is not the 32-bit program"
boot_execute disk.img > be.txt
printf 'autocheck autochk *\nauto_reactivate C:\\lodekit\\btwk.bin\n' | cmp -s - be.txt || fail "BootExecute: $(cat be.txt)"
unmovable disk.img > um.txt
printf 'C:\\pagefile.keep\nC:\\lodekit\\btwk.bin\n' | cmp -s - um.txt || fail "UnmovableFiles: $(cat um.txt)"

# ---- the launcher switched off again ------------------------------------------
"$tool" launcher-deactivate disk.img > off.log 2>&1 || fail "deactivation: $(cat off.log)"
cmp -s -n 440 disk.img orig.bin || fail "the deactivation did not restore sector 0"
boot_execute disk.img | cmp -s - <(printf 'autocheck autochk *\n') || fail "BootExecute after deactivation: $(boot_execute disk.img)"
unmovable disk.img | cmp -s - <(printf 'C:\\pagefile.keep\n') || fail "UnmovableFiles after deactivation: $(unmovable disk.img)"

# ---- the mode byte's bit 0x80: no "original" section, no OEM files; an
# x86-64 installation gets the 64-bit program ------------------------------------
make_disk m80.img svc kernels/ntoskrnl-x86_64-6.1.exe
write m80.img m80.log --mode 0x83 --source "$work/source" "${common[@]}" || fail "mode 0x83: $(cat m80.log)"
decode m80.img list | cut -c1-11 > m80.names
grep -q 'OEM' m80.names && fail "OEM files with bit 0x80: $(tr '\n' '|' < m80.names)"
decode m80.img cat 'LODEKIT CFG' | grep -q original && fail "the original section with bit 0x80"
decode m80.img cat 'LODEKIT CFG' | cmp -s -n 1024 - source/f11.cfg || fail "template with bit 0x80"
mcopy -o -i "m80.img@@$part" ::/WINDOWS/system32/auto_reactivate.exe are.out 2>/dev/null || fail "x86-64: no program"
cmp -s are.out are64.exe || fail "x86-64: auto_reactivate.exe is not the 64-bit program"

# ---- no launcher partition: no section; unknown architecture ------------------
head -c 5000 /dev/urandom > bogus.dll
make_disk plain.img '' bogus.dll
write plain.img plain.log --source "$work/source" "${common[@]}" || fail "no launcher partition: $(cat plain.log)"
decode plain.img list | cut -c1-11 | grep -q 'OEM' && fail "OEM files without the launcher partition"
[ "$(decode plain.img cat 'LODEKIT CFG' | wc -c)" -ge 1024 ] || fail "short configuration text"
mdir -b -i "plain.img@@$part" ::/WINDOWS/system32 | grep -qi auto_reactivate && fail "a program for an unknown architecture"
boot_execute plain.img | cmp -s - <(printf 'autocheck autochk *\n') || fail "BootExecute for an unknown architecture: $(boot_execute plain.img)"
unmovable plain.img | cmp -s - <(printf 'C:\\pagefile.keep\nC:\\lodekit\\btwk.bin\n') || fail "UnmovableFiles for an unknown architecture: $(unmovable plain.img)"

# ---- failures before the activation: a message, the image untouched ----------
make_disk clean.img
cp clean.img before.img
mkdir no_template && cp source/* no_template/ && rm no_template/f11.cfg
while IFS='|' read -r label number text options; do
    cp before.img clean.img
    write clean.img f.log $options "${common[@]}" && fail "$label: succeeded"
    grep -qxF "message $number $text" f.log || fail "$label: $(cat f.log)"
    grep -qx 'result 0' f.log || fail "$label: no result 0"
    cmp -s clean.img before.img || fail "$label: the image changed"
done <<CASES
no source folder|185|Failed to activate Corvane Bootwick: the required files cannot be found. Try to reinstall the bootable components.|
a source folder that is not there|185|Failed to activate Corvane Bootwick: the required files cannot be found. Try to reinstall the bootable components.|--source $work/missing
no template|131|Failed to copy files to Corvane Keepvault.|--source $work/no_template
CASES
cp before.img clean.img
write clean.img f.log --source "$work/source" "${common[@]:0:10}" --temp "$work/temp" && fail "no parameters: succeeded"
grep -qxF 'message 186 Failed to save configuration to Corvane Bootwick.' f.log || fail "no parameters: $(cat f.log)"
cmp -s clean.img before.img || fail "no parameters: the image changed"

# ---- the boot parameters from the media builder's configuration ---------------
products="$src/tests/builder/data/form2.xml"
printf 'multi ProductList %s\nclose ProductList\n' "$products" > builder.registry
"$builder_tool" --registry builder.registry config '{11111111-2222-3333-4444-555555555555}' > builder.config ||
    fail "builder_tool config"
cp before.img clean.img
write clean.img p.log --source "$work/source" "${common[@]:0:10}" --config-name Recovery --temp "$work/temp" \
    --settings "$work/settings" --products "$products" || fail "--products: $(cat p.log)"
grep -qx 'result 1' p.log || fail "--products: no success: $(cat p.log)"
grep -q '^message 186' p.log && fail "--products: message 186"
decode clean.img cat 'RAMDISK DAT' > p-ramdisk.out
gzip -t p-ramdisk.out || fail "--products: gzip -t"
zcat p-ramdisk.out | tail -c +$((old + 1)) | "$python3" -c "
import sys
d = sys.stdin.buffer.read()
sys.stdout.buffer.write(d.lstrip(b'\\0'))" > p-added.cpio
mkdir p && (cd p && cpio -id --no-absolute-filenames < ../p-added.cpio 2>/dev/null)
cmp p/etc/config builder.config || fail "--products: etc/config is not the builder's parameters document"
# A document set without the product the branding names: message 186, nothing written.
cp before.img clean.img
write clean.img p.log --source "$work/source" "${common[@]:0:10}" --config-name Recovery --temp "$work/temp" \
    --settings "$work/settings" --products "$src/tests/builder/data/form1.xml" && fail "--products without the product: succeeded"
grep -qxF 'message 186 Failed to save configuration to Corvane Bootwick.' p.log || fail "--products without the product: $(cat p.log)"
cmp -s clean.img before.img || fail "--products without the product: the image changed"

# ---- the activator fails: message 126, sector 0 and the table as they were ----
cp before.img clean.img
write clean.img f.log --source "$work/source" --no-snapshot "${common[@]}" && fail "no snapshot library: succeeded"
grep -qxF 'message 126 Failed to activate Corvane Bootwick.' f.log || fail "no snapshot library: $(cat f.log)"
cmp -s -n 512 clean.img before.img || fail "no snapshot library: sector 0 changed"
mdir -b -i "clean.img@@$part" ::/lodekit 2>/dev/null | grep -qi btwk.bin && fail "no snapshot library: btwk.bin"
boot_execute clean.img | cmp -s - <(printf 'autocheck autochk *\n') || fail "no snapshot library: BootExecute changed"
fsck_part clean.img || fail "no snapshot library: fsck.fat"

# ---- failures after the activation: silent, rolled back ----------------------
rolled_back() {   # rolled_back LABEL (after a run on clean.img, a copy of before.img)
    grep -qx 'result 0' f.log || fail "$1: $(cat f.log)"
    grep -q '^message' f.log && fail "$1: a message of its own: $(cat f.log)"
    cmp -s -n 512 clean.img before.img || fail "$1: sector 0 not restored"
    mdir -b -i "clean.img@@$part" ::/lodekit 2>/dev/null | grep -qi btwk.bin && fail "$1: btwk.bin stayed"
    boot_execute clean.img | cmp -s - <(printf 'autocheck autochk *\n') || fail "$1: BootExecute changed"
    fsck_part clean.img || fail "$1: fsck.fat"
}
cp before.img clean.img
write clean.img f.log --source "$work/source" "${common[@]:2}" && fail "no 32-bit program name: succeeded"
rolled_back "no 32-bit program name"
cp before.img clean.img
write clean.img f.log --source "$work/source" "${common[@]:0:6}" "${common[@]:8}" && fail "no 32-bit program path: succeeded"
rolled_back "no 32-bit program path"
# GRUB boots the machine: the launcher's sector is meant for the menus,
# which this program cannot open.
cp before.img clean.img
printf 'GRUB ' | dd of=clean.img bs=1 seek=388 conv=notrunc status=none
cp clean.img before.img
write clean.img f.log --source "$work/source" "${common[@]}" && fail "GRUB: succeeded"
rolled_back "GRUB"

[ $failures -eq 0 ] && echo "package writer: all checks passed"
exit $failures
