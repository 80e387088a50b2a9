#!/usr/bin/env bash
# Windows volume handlers and snapshot volumes over the raw-disk library
# stand-in, under Wine: images made here by sfdisk and mkfs.fat are served
# as drives; the test program compares what the handlers report with
# sfdisk -J and reads the stand-in's call log.
set -uo pipefail
for tool in sfdisk mkfs.fat python3; do
    command -v "$tool" >/dev/null || { echo "$tool missing" >&2; exit 1; }
done
build="$WZT_BUILD"
c="$WINEPREFIX/drive_c"
disks="$c/volumes"
mkdir -p "$c/t" "$disks"
cp "$build/tests/engine/engine_volumes_test.exe" "$c/t/"
cp "$build/standins/frzcore/frzcore.dll" "$c/t/"

# An MBR disk: a FAT volume, an NTFS-typed one, a tiny one of 64 sectors and
# a Linux partition, which Windows shows no volume for.
truncate -s 64M "$disks/mbr.img"
sfdisk -q "$disks/mbr.img" <<'TABLE' || exit 1
label: dos
label-id: 0x5eed1e55
start=2048, size=40960, type=e
start=43008, size=20480, type=7
start=63488, size=64, type=6
start=65536, size=8192, type=83
TABLE
mkfs.fat -F 16 -n VOLUMEONE --offset 2048 "$disks/mbr.img" 20480 >/dev/null 2>&1 || exit 1
# A GPT disk: the Microsoft reserved partition and a basic data partition.
truncate -s 32M "$disks/gpt.img"
sfdisk -q "$disks/gpt.img" <<'TABLE' || exit 1
label: gpt
start=2048, size=32768, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE
start=34816, size=16384, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
TABLE
mkfs.fat -F 16 -s 1 -n VOLUMETWO --offset 34816 "$disks/gpt.img" 8192 >/dev/null 2>&1 || exit 1

# The volumes Windows would show, as sfdisk reads the tables: drive (from 1),
# first sector, sector count; the GPT ones with their partition GUID in the
# byte order the partition entry holds it.
python3 - "$disks/mbr.img" "$disks/gpt.img" >"$disks/expected.txt" <<'PY' || { echo "sfdisk -J failed" >&2; exit 1; }
import json, subprocess, sys, uuid
mountable_mbr = {0x01, 0x04, 0x06, 0x07, 0x0b, 0x0c, 0x0e}
basic_data = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
for drive, image in enumerate(sys.argv[1:], start=1):
    table = json.loads(subprocess.run(["sfdisk", "-J", image], check=True, capture_output=True, text=True).stdout)
    table = table["partitiontable"]
    for p in table["partitions"]:
        if table["label"] == "dos" and int(p["type"], 16) in mountable_mbr:
            print("volume %d %d %d" % (drive, p["start"], p["size"]))
        elif table["label"] == "gpt" and p["type"].upper() == basic_data:
            print("volume %d %d %d" % (drive, p["start"], p["size"]))
            print("guid %d %d %s" % (drive, p["start"], uuid.UUID(p["uuid"]).bytes_le.hex()))
PY

export WZT_VOLUMES='C:\volumes'
"$WZT_WINE" 'C:\t\engine_volumes_test.exe'
