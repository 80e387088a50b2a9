#!/bin/bash
# The disk of the boot restore's road tests: an sfdisk image whose FAT32
# system partition holds an XP-like installation started by a boot manager
# (boot.ini +r +h +s, ntldr, bootmgr, Boot\BCD, WINDOWS\bootstat.dat,
# WINDOWS\system32\ntoskrnl.exe, its SYSTEM and SOFTWARE hives), followed by
# a Windows 98 FAT16 partition, a Linux partition and the backup product's
# hidden partition (type 0xBC, FAT16 labelled "CORVANE KV").
#   make_road_disk.sh IMAGE KERNEL_DIR [logicals]
# With "logicals" the partitions after the system partition are three
# logical partitions (the Windows 98 one first) and boot.ini names the two
# later ones too, as the NT loader numbers them (primaries, then logicals).  The hives come from the hive generator, filled by
# hivexregedit --merge: MountedDevices holds a 12-byte record (signature,
# byte offset) per partition.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
image=$1 kernels=$2 kind=${3:-plain}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../support/python_once.sh"
hive_tools=$here/../../config/hive
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1

signature=0x8b4c3f2e
xp_start=2048 xp_size=70000
if [ "$kind" = logicals ]; then
    # primary, extended 73728..139263 with three logicals
    w98_start=75776 w98_size=30000 lx_start=108544 lx_size=4096 kv_start=114688 kv_size=20480
else
    w98_start=73728 w98_size=40000 lx_start=114688 lx_size=4096 kv_start=118784 kv_size=20480
fi

# ---- the system partition's files
xp=$work/xp
mkdir -p "$xp/WINDOWS/system32/config"
{
    printf '[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n'
    printf '[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS="Windows XP" /fastdetect\r\n'
    if [ "$kind" = logicals ]; then
        printf 'multi(0)disk(0)rdisk(0)partition(3)\\LINUX="Linux loader" /noexecute=optin\r\n'
        printf 'multi(0)disk(0)rdisk(0)partition(4)\\KV="Backup" /fastdetect /sos\r\n'
    fi
} > "$xp/boot.ini"
{ head -c 4000 /dev/zero | tr '\0' n; printf 'OS Loader V5.1'; head -c 200 /dev/zero | tr '\0' n; } > "$xp/ntldr"
python3 "$here/make_bcd.py" "$xp" chain "$signature" $((xp_start * 512)) >/dev/null
cp "$kernels/ntoskrnl-i686-5.1.exe" "$xp/WINDOWS/system32/ntoskrnl.exe"
head -c 2048 /dev/zero | tr '\0' ' ' > "$xp/WINDOWS/bootstat.dat"

record() {   # the 12 bytes of a MountedDevices record
    python3 -c "import struct,sys; print(','.join('%02x' % b for b in struct.pack('<IQ', $signature, $1 * 512)))"
}
cat > "$work/system.reg" <<REG
Windows Registry Editor Version 5.00

[\\Select]
"Current"=dword:00000001
"Default"=dword:00000001

[\\ControlSet001]

[\\ControlSet001\\Control]

[\\ControlSet001\\Control\\Session Manager]
"BootExecute"=hex(7):61,00,00,00,00,00

[\\MountedDevices]
"\\\\DosDevices\\\\C:"=hex:$(record $xp_start)
"\\\\DosDevices\\\\D:"=hex:$(record $w98_start)
"\\\\DosDevices\\\\E:"=hex:$(record $lx_start)
"\\\\DosDevices\\\\F:"=hex:$(record $kv_start)
REG
cat > "$work/software.reg" <<REG
Windows Registry Editor Version 5.00

[\\Microsoft]

[\\Microsoft\\Windows NT]

[\\Microsoft\\Windows NT\\CurrentVersion]
"CurrentVersion"="5.1"
"SystemRoot"="C:\\\\WINDOWS"
REG
for hive in system software; do
    out=$xp/WINDOWS/system32/config/$(echo $hive | tr a-z A-Z)
    python3 "$hive_tools/make_hives.py" empty "$out" --minor 5
    hivexregedit --merge "$out" --prefix '\' "$work/$hive.reg"
done
printf 'boot.ini +r +h +s\nntldr +r +h +s\n' > "$work/xp.attr"
"$here/make_fat.sh" "$work/xp.img" $((xp_size / 2)) 32 "$xp" "$work/xp.attr"
# the boot code names the loader it starts
printf 'NTLDR      ' | dd of="$work/xp.img" bs=1 seek=390 conv=notrunc status=none

# ---- Windows 98 and the hidden partition
w98=$work/w98
mkdir -p "$w98"
{ head -c 120000 /dev/zero | tr '\0' i; printf 'Windows 98'; head -c 100 /dev/zero | tr '\0' i; } > "$w98/io.sys"
printf '[Paths]\r\nWinDir=D:\\WINDOWS\r\nWinBootDir=D:\\WINDOWS\r\n[Options]\r\nBootGUI=1\r\n' > "$w98/msdos.sys"
"$here/make_fat.sh" "$work/w98.img" $((w98_size / 2)) 16 "$w98"
printf 'IO      SYSMSDOS   SYS' | dd of="$work/w98.img" bs=1 seek=362 conv=notrunc status=none
mkdir -p "$work/kv"
printf 'archive\n' > "$work/kv/INDEX.DAT"
"$here/make_fat.sh" "$work/kv.img" $((kv_size / 2)) 16 "$work/kv"
mlabel -i "$work/kv.img" ::"CORVANE KV"

if [ "$kind" = logicals ]; then
    layout="$xp_start $xp_size c $work/xp.img
73728 65536 5
$w98_start $w98_size 6 $work/w98.img
$lx_start $lx_size 83
$kv_start $kv_size bc $work/kv.img"
else
    layout="$xp_start $xp_size c $work/xp.img
$w98_start $w98_size 6 $work/w98.img
$lx_start $lx_size 83
$kv_start $kv_size bc $work/kv.img"
fi
printf '%s\n' "$layout" | "$here/make_disk.sh" "$image" 80
