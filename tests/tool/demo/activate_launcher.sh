#!/usr/bin/env bash
# Activates the boot-time recovery launcher on the demonstration machine's
# disk 0 as the product leaves it, with the loader's own activation (the
# native loader tool over the image):
#   - the loader MBR, the saved MBR and the loader store in the container
#     "C:\lodekit\btwk.bin" (the launcher's boot files, kernel, ramdisk and
#     the hidden-partition marker), made unmovable as the package writer asks;
#   - the installation's offline SYSTEM hive: the re-activation program's
#     BootExecute entry and the container in the snapshot driver's
#     UnmovableFiles, written in the form the package writer writes them;
#   - the hidden partition: the launcher's files the product copies there
#     (the loader image as "f11.sys" in the root, the "f11" folder), which
#     the deactivation removes and the activation itself does not write.
# Before anything is written it notes what the deactivation must give back:
# disk 0's boot code (check_disks.sh original), its first sectors, the
# installation's hives and boot.ini, in STATE.
#   activate_launcher.sh DISKS LOADER_TOOL STATE
# Needs: nasm, mtools, hivexregedit, hivexget, cpio, gzip, sfdisk.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin" MTOOLS_SKIP_CHECK=1
disks=$1 tool=$2 state=$3
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../.." && pwd)
image="$disks/disk0.img"
[ -x "$tool" ] || { echo "activate_launcher: no loader tool at $tool" >&2; exit 1; }
for t in nasm mcopy mmd hivexregedit hivexget cpio gzip sfdisk; do
    command -v "$t" >/dev/null || { echo "activate_launcher: $t missing" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The partitions by their types: the active system partition (0x0B) and
# the hidden partition (0xBC).
offset_of() {   # offset_of TYPE: the byte offset of disk 0's partition of that type
    sfdisk -d "$image" | awk -F'[=,]' -v want="$1" '/start=/ {
        type = $6; gsub(/ /, "", type); if (type == want) { print ($2 + 0) * 512; exit } }'
}
system="$image@@$(offset_of b)"
kvt="$image@@$(offset_of bc)"

# What was there before the launcher came.
"$here/check_disks.sh" original "$disks" "$state"
mkdir -p "$state/before-activation"
dd if="$image" of="$state/before-activation/disk0.sector0" bs=512 count=1 status=none
dd if="$image" of="$state/before-activation/system.bootsector" bs=512 skip=$(($(offset_of b) / 512)) count=1 status=none
for file in SYSTEM SOFTWARE; do
    mcopy -n -i "$system" "::/WINDOWS/system32/config/$file" "$state/before-activation/$file"
done
mcopy -n -i "$system" ::/boot.ini "$state/before-activation/boot.ini"
# The partition that holds the installation: its hives change by the
# deactivation, so its bytes are judged file by file, not as a whole.
echo $(($(offset_of b) / 512)) > "$state/disk0.installation"

# The launcher's package as the loader source folder holds it: the loader
# image (a boot test image), its menu program, libraries, kernel and a
# gzip newc ramdisk.
nasm -f bin -o "$work/lodekit.bin" "$src/tests/loader/boot/test_loader_image.asm"
head -c 20000 /dev/urandom > "$work/kernel.dat"
mkdir -p "$work/rd/bin" "$work/files"
echo "launcher" > "$work/rd/bin/agent"
(cd "$work/rd" && find . | cpio -o -H newc 2>/dev/null | gzip -9 > "$work/agent_ramdisk.dat")
printf '[28-3-28]\r\nECHO Starting Corvane Bootwick...\r\nVGA VESA\r\nMBRCRCS ON\r\nINITRD ramdisk.dat /S\r\nKERNEL kernel.dat quiet\r\nRESTART\r\n' \
    > "$work/f11.cfg"
libraries="cpp.so libgcc_s.so libc.so threads.so icu38.so icudt38.so graphapi.so fox.so resource.so osfiles.so"
boot_files=()
for name in bootmenu.exe pv_boot.so $libraries mouse.com; do
    head -c 3000 /dev/urandom > "$work/files/$name"
    boot_files+=(--file "$name=$work/files/$name")
done

# The activation: the unmovable container, flags as the package writer
# passes them.
"$tool" activate "$image" "$work/lodekit.bin" --kernel "$work/kernel.dat" --ramdisk "$work/agent_ramdisk.dat" \
    "${boot_files[@]}" --config "$work/f11.cfg" --kvt --unmovable --flags 0x90003 --name btwk.bin \
    > "$work/activate.log" || { echo "activate_launcher: the activation failed:" >&2; cat "$work/activate.log" >&2; exit 1; }
grep -qx 'stored C:\\lodekit\\ btwk.bin' "$work/activate.log" ||
    { echo "activate_launcher: unexpected container:" >&2; cat "$work/activate.log" >&2; exit 1; }
"$tool" check-mbr "$image" > /dev/null || { echo "activate_launcher: no loader MBR after the activation" >&2; exit 1; }

# The installation's registration: the package writer's BootExecute entry
# (the program's stem, a space and the container's path in the
# installation's own form) after the existing ones, and the container in
# the snapshot driver's list of files that must not move.
container='C:\lodekit\btwk.bin'
hive="$work/SYSTEM"
mcopy -n -i "$system" ::/WINDOWS/system32/config/SYSTEM "$hive"
python3 - "$hive" "$container" > "$work/launcher.reg" <<'PY'
import subprocess, sys
hive, container = sys.argv[1], sys.argv[2]
key = r"\ControlSet001\Control\Session Manager"
old = subprocess.run(["hivexget", hive, key, "BootExecute"], check=True, capture_output=True, text=True).stdout.splitlines()
def multi_sz(items):
    data = "".join(i + "\0" for i in items).encode("utf-16-le") + b"\0\0"
    return "hex(7):" + ",".join("%02x" % b for b in data)
print("Windows Registry Editor Version 5.00\n")
print("[" + key + "]")
print('"BootExecute"=' + multi_sz([e for e in old if e] + ["auto_reactivate " + container]) + "\n")
print(r"[\ControlSet001\Services\frzman]")
print('"UnmovableFiles"=' + multi_sz([container]) + "\n")
PY
hivexregedit --merge "$hive" --prefix '\' "$work/launcher.reg"
mcopy -o -n -i "$system" "$hive" ::/WINDOWS/system32/config/SYSTEM

# The hidden partition: the launcher's files the product copies there.
mkdir -p "$work/f11"
cp "$work/f11.cfg" "$work/f11/f11.cfg"
cp "$work/files/bootmenu.exe" "$work/f11/bootmenu.exe"
cp "$work/agent_ramdisk.dat" "$work/f11/ramdisk.dat"
cp "$work/kernel.dat" "$work/f11/kernel.dat"
for name in pv_boot.so mouse.com $libraries; do cp "$work/files/$name" "$work/f11/$name"; done
printf 'state 1\r\n' > "$work/f11/pv.dat"
head -c 4000 /dev/urandom > "$work/f11/ramd_oem.dat"
head -c 4000 /dev/urandom > "$work/f11/kern_oem.dat"
mcopy -n -i "$kvt" "$work/lodekit.bin" ::/f11.sys
mcopy -s -n -i "$kvt" "$work/f11" ::/
