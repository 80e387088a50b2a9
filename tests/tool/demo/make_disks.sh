#!/usr/bin/env bash
# The demonstration machine's disks, one image per disk in BIOS order, made
# with the Linux partitioning and FAT tools:
#   disk0.img  MBR (disk id 0x5A17C0DE):
#     1  active FAT32 (0x0B) "SYSTEM": a Windows XP installation (its boot sector
#        naming the NT loader, boot.ini, ntldr,
#        the kernel image, SYSTEM and SOFTWARE hives with MountedDevices and
#        the session manager's BootExecute);
#     2  FAT16 below 32 MiB (0x04) "DATA" with the user's files;
#     3  the product's hidden partition: type 0xBC, FAT32 "CORVANE KV",
#        its root holding the launcher's component record and ".meta";
#     4  a small FAT12 volume of type 0x01 "TOOLS" (FAT12 keeps that type).
#   disk1.img  GPT, an unrelated product's disk: an EFI system partition,
#     a basic data FAT32 volume labelled "CORVANE KV" (another type: not the
#     hidden partition) and a Linux data partition.
#   disk2.img  MBR (disk id 0x0BADF00D), an unrelated disk without an active
#     partition: a FAT32 volume of type 0x0C "ARCHIVE" and a decoy of the
#     hidden type (0xBC) whose FAT32 volume is labelled "SPARE", not the
#     product's label.  Writing its table would mark a partition active.
#   make_disks.sh <folder>
# Needs: sfdisk, mkfs.fat, mtools, hivexregedit, mingw-w64 (the kernel image).
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
out=$1
here=$(cd "$(dirname "$0")" && pwd)
scripts="$here/../../os_inspection/scripts"
hives="$here/../../config/hive"
py=/usr/bin/python3
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Disk 0's layout (sectors of 512 bytes).
# The system partition has room for the recovery launcher's container (its
# activation asks for 300 MiB free); the images are sparse.
system_start=2048 system_size=704512
data_start=706560 data_size=32768
kvt_start=739328 kvt_size=69632
tools_start=808960 tools_size=8192
disk0_sectors=819200
signature=5A17C0DE

# The installation's hives: empty ones from the hive generator, filled by
# hivexregedit.  MountedDevices gives C: and D: as 12-byte records (disk
# signature, partition offset in bytes).
"$scripts/make_kernels.sh" "$work/kernels" >/dev/null
mkdir -p "$work/system/WINDOWS/system32/config" "$work/data/Documents" "$work/kvt/.meta" "$work/tools"
cp "$work/kernels/ntoskrnl-i686-5.1.exe" "$work/system/WINDOWS/system32/ntoskrnl.exe"
printf '%s' "$(head -c 4000 /dev/zero | tr '\0' 'n')OS Loader V5.1$(head -c 200 /dev/zero | tr '\0' 'n')" \
    > "$work/system/ntldr"
printf '[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS="Windows XP Professional" /fastdetect\r\n' \
    > "$work/system/boot.ini"
printf 'boot.ini +r +h +s\nntldr +r +h +s\n' > "$work/system.attr"
"$py" - "$work" "$signature" "$system_start" "$data_start" <<'PY'
import struct, sys
work, signature, system_start, data_start = sys.argv[1], int(sys.argv[2], 16), int(sys.argv[3]), int(sys.argv[4])

def hexbytes(data):
    return ",".join("%02x" % b for b in data)

def multi_sz(items):
    return "hex(7):" + hexbytes("".join(i + "\0" for i in items).encode("utf-16-le") + b"\0\0")

def mounted(start):
    return "hex:" + hexbytes(struct.pack("<IQ", signature, start * 512))

system = {
    "Select": ['"Current"=dword:00000001', '"Default"=dword:00000001', '"Failed"=dword:00000000',
               '"LastKnownGood"=dword:00000002'],
    "MountedDevices": ['"\\\\DosDevices\\\\C:"=' + mounted(system_start),
                       '"\\\\DosDevices\\\\D:"=' + mounted(data_start)],
    "ControlSet001\\Control\\Session Manager": ['"BootExecute"=' + multi_sz(["autocheck autochk *"])],
    "ControlSet001\\Control\\Session Manager\\Environment": ['"OS"="Windows_NT"'],
    "ControlSet001\\Services\\disk": ['"Start"=dword:00000000'],
    # The product's snapshot driver, installed with it.
    "ControlSet001\\Services\\frzman": ['"Start"=dword:00000000', '"Type"=dword:00000001'],
}
software = {
    "Microsoft\\Windows NT\\CurrentVersion": ['"ProductName"="Windows XP Professional"', '"CurrentVersion"="5.1"',
                                               '"CurrentBuildNumber"="2600"', '"SystemRoot"="C:\\\\WINDOWS"'],
}

def reg_text(keys):
    # hivexregedit creates a key only below an existing one: every key is
    # preceded by its parents.
    lines, made = ["Windows Registry Editor Version 5.00", ""], set()
    for key, values in keys.items():
        parts = key.split("\\")
        for depth in range(1, len(parts) + 1):
            path = "\\".join(parts[:depth])
            if path in made:
                continue
            made.add(path)
            lines.append("[\\" + path + "]")
            if depth == len(parts):
                lines.extend(values)
            lines.append("")
    return "\n".join(lines)

for name, keys in (("SYSTEM", system), ("SOFTWARE", software)):
    with open(f"{work}/{name}.reg", "w", encoding="utf-8", newline="\r\n") as reg:
        reg.write(reg_text(keys))
PY
for hive in SYSTEM SOFTWARE; do
    target="$work/system/WINDOWS/system32/config/$hive"
    "$py" "$hives/make_hives.py" empty "$target" --minor 5
    hivexregedit --merge "$target" --prefix '\' "$work/$hive.reg"
done

printf 'Quarterly figures\r\n' > "$work/data/Documents/report.txt"
head -c 200000 /dev/urandom > "$work/data/Documents/photo.jpg"
# The hidden partition as the product leaves it: the launcher's component
# record (its identifier, a line feed and the vault's two texts, UTF-16) and
# the product's own folder.
"$py" -c 'import sys; sys.stdout.buffer.write("{7E2F0537-E793-4461-B7B6-73A47574E9C1}\nKeepvault\n1\n".encode("utf-16-le"))' \
    > "$work/kvt/7E2F0537_E793_4461_B7B6_73A47574E9C1"
printf 'vault 1\r\n' > "$work/kvt/.meta/vault.ini"
printf 'disk tools\r\n' > "$work/tools/readme.txt"

"$scripts/make_fat.sh" "$work/system.img" $((system_size / 2)) 32 "$work/system" "$work/system.attr"
"$scripts/make_fat.sh" "$work/data.img" $((data_size / 2)) 16 "$work/data"
"$scripts/make_fat.sh" "$work/kvt.img" $((kvt_size / 2)) 32 "$work/kvt"
"$scripts/make_fat.sh" "$work/tools.img" $((tools_size / 2)) 12 "$work/tools"
# The system partition boots Windows XP: its boot code names the NT loader
# at the place the XP FAT32 boot sector holds it (0x170), in the boot
# sector and in its backup copy (sector 6), as the OS inspection expects.
for sector in 0 6; do
    printf 'NTLDR      ' | dd of="$work/system.img" bs=1 seek=$((sector * 512 + 0x170)) conv=notrunc status=none
done
# Each volume its own label and serial number.
export MTOOLS_SKIP_CHECK=1
mlabel -i "$work/system.img" -N 5A170001 ::SYSTEM
mlabel -i "$work/data.img" -N 5A170002 ::DATA
mlabel -i "$work/kvt.img" -N 5A170003 "::CORVANE KV"
mlabel -i "$work/tools.img" -N 5A170004 ::TOOLS

image="$out/disk0.img"
rm -f "$image"
truncate -s $((disk0_sectors * 512)) "$image"
sfdisk -q "$image" <<TABLE
label: dos
label-id: 0x$signature
unit: sectors
start=$system_start, size=$system_size, type=b, bootable
start=$data_start, size=$data_size, type=4
start=$kvt_start, size=$kvt_size, type=bc
start=$tools_start, size=$tools_size, type=1
TABLE
for part in system:$system_start data:$data_start kvt:$kvt_start tools:$tools_start; do
    dd if="$work/${part%%:*}.img" of="$image" bs=512 seek="${part#*:}" conv=notrunc,sparse status=none
done

# Disk 1: an unrelated product's GPT disk.
image="$out/disk1.img"
rm -f "$image"
truncate -s 80M "$image"
sfdisk -q "$image" <<'TABLE'
label: gpt
label-id: 3C1B2A09-8E7D-4C6B-9A58-473625140312
unit: sectors
start=2048, size=16384, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=6E0A1B2C-3D4E-4F50-8162-738495A6B7C8, name="EFI system"
start=18432, size=69632, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=7F1B2C3D-4E5F-4061-9273-8495A6B7C8D9, name="Backups"
start=88064, size=32768, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=802C3D4E-5F60-4172-A384-95A6B7C8D9EA, name="Linux data"
TABLE
mkdir -p "$work/other/EFI/BOOT" "$work/other-data"
printf 'other product\r\n' > "$work/other/EFI/BOOT/readme.txt"
printf 'not ours\r\n' > "$work/other-data/archive.txt"
"$scripts/make_fat.sh" "$work/esp.img" 8192 12 "$work/other"
"$scripts/make_fat.sh" "$work/backups.img" 34816 32 "$work/other-data"
mlabel -i "$work/esp.img" -N 0E1F0001 ::ESP
mlabel -i "$work/backups.img" -N 0E1F0002 "::CORVANE KV"
dd if="$work/esp.img" of="$image" bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc,sparse status=none
dd if="$work/backups.img" of="$image" bs=1M oflag=seek_bytes seek=$((18432 * 512)) conv=notrunc,sparse status=none
head -c $((32768 * 512)) /dev/urandom | dd of="$image" bs=512 seek=88064 conv=notrunc,sparse status=none

# Disk 2: an unrelated MBR disk without an active partition, carrying a
# decoy of the hidden partition's type.
image="$out/disk2.img"
rm -f "$image"
truncate -s 100M "$image"
sfdisk -q "$image" <<'TABLE'
label: dos
label-id: 0x0BADF00D
unit: sectors
start=2048, size=102400, type=c
start=104448, size=69632, type=bc
TABLE
mkdir -p "$work/archive" "$work/spare"
printf 'old archive\r\n' > "$work/archive/index.txt"
printf 'spare space\r\n' > "$work/spare/notes.txt"
"$scripts/make_fat.sh" "$work/archive.img" 51200 32 "$work/archive"
"$scripts/make_fat.sh" "$work/spare.img" 34816 32 "$work/spare"
mlabel -i "$work/archive.img" -N 0BAD0001 ::ARCHIVE
mlabel -i "$work/spare.img" -N 0BAD0002 ::SPARE
dd if="$work/archive.img" of="$image" bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc,sparse status=none
dd if="$work/spare.img" of="$image" bs=1M oflag=seek_bytes seek=$((104448 * 512)) conv=notrunc,sparse status=none
