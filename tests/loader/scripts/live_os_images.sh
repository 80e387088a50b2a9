#!/bin/bash
# The live-OS description over the demonstration machine's disk images
# (demo/make_disks.sh: disk 0 boots a Windows XP installation from its
# active FAT32 partition, serial 5A170001 at sector 2048; its SOFTWARE hive
# names C:\WINDOWS as its SystemRoot), through the program's own package
# host and lookup, no running Windows: the installation the images boot is
# described.  An activation that asks for the description stores it as
# /etc/live_os.xml of the ramdisk, or as the area's file "live_os.xml"
# without a ramdisk; live_os_check.py reads it back through the loader
# area's layout and an XML reader.  The values are the hand-computed ones:
# the partition's object path (the emulated computer's name, the disk's
# image name, the volume serial and start) and the hive's SystemRoot, also
# after the hive is changed to name another folder.  Without a Windows
# installation there is no description and nothing is stored.
#   live_os_images.sh LOADER_TOOL SOURCE_DIR
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin" MTOOLS_SKIP_CHECK=1 LC_ALL=C
tool=$1
src=$2
for t in nasm cpio gzip mcopy fsck.fat hivexregedit hivexget python3; do
    command -v "$t" >/dev/null || { echo "FAIL: $t missing"; exit 1; }
done
python3=$(python3 -c 'import sys; print(sys.executable)')
check="$src/tests/loader/scripts/live_os_check.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }

"$src/tests/tool/demo/make_disks.sh" disks > make.log 2>&1 || { cat make.log; fail "the demonstration disks"; }
system=$((2048 * 512))
nasm -f bin -o image.bin "$src/tests/loader/boot/test_loader_image.asm"
head -c 20000 /dev/urandom > kernel.bin
mkdir -p rd/bin && echo agent > rd/bin/agent && (cd rd && find . | cpio -o -H newc 2>/dev/null | gzip -9 > ../ramdisk.gz)
# The partition as the object path names it: the emulated computer "demo",
# the disk by its image's name, the FAT32 volume by its serial and start.
partition='\comp_emu(demo)\hd_emu(disk0.img)\part_sn(5A170001)start(2048)'

# case  placement  SystemRoot in the hive (- as made; none: the value
# removed, when the folder as the detection reads it from boot.ini, lower
# case, under the drive the installation's MountedDevices gives the
# partition stands in: F, once its C: record is renamed)
cases=(
    "ramdisk -"
    "file -"
    "ramdisk E:\\WINNT"
    "file none"
)
for row in "${cases[@]}"; do
    read -r where root <<< "$row"
    rm -rf run && mkdir run && cp --sparse=always disks/disk0.img disks/disk1.img disks/disk2.img run/
    expected='C:\WINDOWS'
    if [ "$root" != - ]; then
        mcopy -n -i "run/disk0.img@@$system" ::/WINDOWS/system32/config/SOFTWARE software.hive
        value="\"${root//\\/\\\\}\""
        [ "$root" = none ] && value=-
        printf 'Windows Registry Editor Version 5.00\n\n[\\Microsoft\\Windows NT\\CurrentVersion]\n"SystemRoot"=%s\n' \
            "$value" > root.reg
        hivexregedit --merge software.hive --prefix '\' root.reg
        now=$(hivexget software.hive '\Microsoft\Windows NT\CurrentVersion' SystemRoot 2>/dev/null || echo none)
        [ "$now" = "$root" ] || fail "$row: the hive was not changed ($now)"
        mcopy -o -i "run/disk0.img@@$system" software.hive ::/WINDOWS/system32/config/SOFTWARE
        expected=$root
        if [ "$root" = none ]; then
            mcopy -n -i "run/disk0.img@@$system" ::/WINDOWS/system32/config/SYSTEM system.hive
            hivexregedit --export system.hive '\MountedDevices' > devices.reg
            record=$(sed -n 's/^"\\\\DosDevices\\\\C:"=//p' devices.reg | tr -d '\r')
            [ -n "$record" ] || fail "$row: no C: record in MountedDevices"
            printf 'Windows Registry Editor Version 5.00\n\n[\\MountedDevices]\n"\\\\DosDevices\\\\C:"=-\n"\\\\DosDevices\\\\F:"=%s\n' \
                "$record" > devices-new.reg
            hivexregedit --merge system.hive --prefix '\' devices-new.reg
            mcopy -o -i "run/disk0.img@@$system" system.hive ::/WINDOWS/system32/config/SYSTEM
            expected='F:\windows'
        fi
    fi
    ramdisk=()
    [ "$where" = ramdisk ] && ramdisk=(--ramdisk ../ramdisk.gz)
    (cd run && "$tool" live-os disk0.img,disk1.img,disk2.img --computer demo --activate ../image.bin \
        "${ramdisk[@]}" --kernel ../kernel.bin --name btwk.bin > ../activate.log) ||
        { cat activate.log; fail "$row: the activation"; }
    grep -qx 'stored C:\\lodekit\\ btwk.bin' activate.log || { cat activate.log; fail "$row: the container"; }
    "$python3" "$check" run/disk0.img "$where" "$partition" "$expected" || fail "$row: the description"
    dd if=run/disk0.img of=part.img bs=1M iflag=skip_bytes,count_bytes skip=$system count=$((704512 * 512)) \
        conv=sparse status=none
    fsck.fat -n part.img > fsck.log 2>&1 || { cat fsck.log; fail "$row: fsck.fat"; }
    echo "ok $row"
done

# Without a Windows installation (the unrelated disk alone) the lookup gives
# no description: the log says why, and the activation stores none.
rm -rf run && mkdir run && cp --sparse=always disks/disk2.img run/
(cd run && LOADER_TRACE=1 "$tool" live-os disk2.img --computer demo --print > ../print.log 2> ../trace.log) &&
    fail "a description without Windows"
grep -qx 'no description' print.log || { cat print.log; fail "no Windows: the answer"; }
grep -q '^log 1: System root not found$' trace.log && grep -q '^log 1: System root dir is bad$' trace.log ||
    { grep '^log 1: [A-Z]' trace.log; fail "no Windows: the log"; }
echo "ok"
