#!/usr/bin/env bash
# The live-OS description on Windows (under Wine), as the program makes it:
# the demonstration machine's disks (demo/make_disks.sh) served as the
# machine's drives by the raw-disk library stand-in, the first volume of
# disk 0 (its active FAT32 partition, the XP installation's, serial
# 5A170001 at sector 2048, disk signature 5A17C0DE) taking the system's
# drive letter C.  The probe runs an activation that asks for the
# description through the program's package host; the description stored
# in the loader area's ramdisk (read back through the area's layout and an
# XML reader) names that partition by its object path and the Windows
# folder as Windows reports it (%SystemRoot%, asked of Wine's shell).
# Run by the Wine test harness: WINEPREFIX (a fresh prefix), WZT_WINE,
# WZT_BUILD (the Windows tree), WZT_SOURCE.
set -uo pipefail
export PATH="$PATH:/usr/sbin:/sbin" WINEDEBUG=-all MTOOLS_SKIP_CHECK=1
src=$WZT_SOURCE
build=$WZT_BUILD
wine=$WZT_WINE
c="$WINEPREFIX/drive_c"
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in nasm cpio gzip python3 sfdisk mkfs.fat mcopy hivexregedit fsck.fat; do
    command -v "$tool" >/dev/null || fail "$tool missing"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$src/tests/tool/demo/make_disks.sh" "$c/demo/disks" > "$work/make.log" 2>&1 || { cat "$work/make.log"; fail "the disks"; }
mkdir -p "$c/probe" "$c/demo/logs"
cp "$build/tests/tool/live_os_probe.exe" "$c/probe/"
common="$c/Program Files (x86)/Common Files/Corvane/FrzCore"
mkdir -p "$common"
cp "$build/standins/frzcore/frzcore.dll" "$common/"
nasm -f bin -o "$c/probe/image.bin" "$src/tests/loader/boot/test_loader_image.asm"
head -c 20000 /dev/urandom > "$c/probe/kernel.bin"
mkdir -p "$work/rd/bin" && echo agent > "$work/rd/bin/agent"
(cd "$work/rd" && find . | cpio -o -H newc 2>/dev/null | gzip -9 > "$c/probe/ramdisk.gz")

# wreg ARGS: Wine's reg, its output into a file (a pipe would wait for the
# wineserver it starts).
wreg() { "$wine" reg "$@" > "$work/reg.out" 2>&1 || { cat "$work/reg.out"; fail "reg $*"; }; }
settings='HKLM\Software\WztStandins\frzcore'
wreg add "$settings" /v Log /t REG_SZ /d 'C:\demo\logs\frzcore.log' /f /reg:64
# Letters from C on: the system's drive is disk 0's first volume.  Wine
# mounts nothing over the images (no mount paths), so no system view of
# that volume exists here: the library does not flag it as the system
# volume (whose lock the engine refuses), and the activation writes it
# through the engine's own driver.
wreg add "$settings" /v FreeLetters /t REG_DWORD /d 0x03FFFFFC /f /reg:64
wreg add "$settings" /v SystemLetter /t REG_SZ /d Z /f /reg:64
wreg add "$settings" /v MountPaths /t REG_DWORD /d 0 /f /reg:64
for disk in 0 1 2; do
    wreg add "$settings\\Drives\\$disk" /v Image /t REG_SZ /d "C:\\demo\\disks\\disk$disk.img" /f /reg:64
done

# The Windows folder as the system reports it to programs.
"$wine" cmd /c 'echo %SystemRoot%' > "$work/root.txt" 2>/dev/null
root=$(tr -d '\r\n' < "$work/root.txt")
[ -n "$root" ] || fail "Wine reports no SystemRoot"

"$wine" 'C:\probe\live_os_probe.exe' --print --activate 'C:\probe\image.bin' --ramdisk 'C:\probe\ramdisk.gz' \
    --kernel 'C:\probe\kernel.bin' --name btwk.bin > "$work/probe.log" 2>&1
status=$?
tr -d '\r' < "$work/probe.log" > "$work/probe.txt"
cat "$work/probe.txt"
if [ $status -ne 0 ]; then
    echo "the raw-disk library's last calls:" >&2
    tail -n 40 "$c/demo/logs/frzcore.log" >&2
    fail "the probe ($status)"
fi
grep -qx 'stored C:\\lodekit\\ btwk.bin' "$work/probe.txt" || fail "no container stored"
partition='\local\hd_sign(5A17C0DE)\part_sn(5A170001)start(2048)'
python3 "$src/tests/loader/scripts/live_os_check.py" "$c/demo/disks/disk0.img" ramdisk "$partition" "$root" ||
    fail "the stored description"
# The volume the activation wrote through the engine's driver is clean.
dd if="$c/demo/disks/disk0.img" of="$work/system.img" bs=1M iflag=skip_bytes,count_bytes skip=$((2048 * 512)) count=$((704512 * 512)) status=none
fsck.fat -n "$work/system.img" > "$work/fsck.log" 2>&1 || { cat "$work/fsck.log"; fail "fsck.fat of the system volume"; }
echo "ok"
