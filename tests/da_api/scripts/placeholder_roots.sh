#!/bin/bash
# The root table of a disk that a whole-disk scheme owns (a dynamic disk of
# Windows-made images, a GPT disk made by sfdisk) stands for a volume the
# platform keeps, when the computer's open flags ask for it (0x800 dynamic,
# 0x8000 GPT): the command interface reports it as a volume that is open
# (query 296 "is_volume" 2, query 321 "os_unlocked" 1) and a write lock of
# the disk's table structure (command 166) is refused, where an ordinary
# root (an MBR disk, or the flag clear) is a plain volume (296 = 1, 321 = 0)
# whose lock is granted (query 166 = 1).  Nothing is written either way.
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/road_lib.sh"
road_start sfdisk tar xz md5sum

tar -SJxf "$HERE/../../fdisk/data/ldm-data.tar.xz" ldm-2003r2-simple-1.img
truncate -s 40M gpt.img
sfdisk -q gpt.img <<'TABLE' || fail "sfdisk gpt.img"
label: gpt
unit: sectors
start=2048, size=16384, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B
start=18432, size=32768, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
TABLE
truncate -s 40M mbr.img
echo 'start=2048, size=32768, type=c, bootable' | sfdisk -q mbr.img || fail "sfdisk mbr.img"
# The oracles' word on what each image is.
[ "$(sfdisk -J gpt.img | python3 -c 'import json,sys; print(json.load(sys.stdin)["partitiontable"]["label"])')" = gpt ] ||
    fail "gpt.img is no GPT disk"
sfdisk -d ldm-2003r2-simple-1.img | grep -q 'type=42' || fail "the dynamic image has no 0x42 partition"
md5sum gpt.img mbr.img ldm-2003r2-simple-1.img > before.md5

# image  open flags  scheme byte (259)  is_volume (296)  os_unlocked (321)  lock granted (166)
cases=(
    "mbr.img 0x8881 0 1 0 1"
    "gpt.img 0x881 238 1 0 1"
    "gpt.img 0x8881 238 2 1 0"
    "ldm-2003r2-simple-1.img 0x81 66 1 0 1"
    "ldm-2003r2-simple-1.img 0x881 66 2 1 0"
)
for row in "${cases[@]}"; do
    read -r image flags scheme volume unlocked lock <<< "$row"
    # Sector 0's holder is the disk's root table (query 291 "is_mbr").
    "$DRIVER" --flags "$flags" "$image" -- c cur_disk 1 c find_interior 0 q is_mbr q disk_unsup q is_volume \
        q os_unlocked c lock_part_struc 1 q lock_part_struc c lock_part_struc 0 q lock_part_struc > out.txt ||
        { cat out.txt; fail "$row: driver"; }
    printf '%s\n' "query 291=1 error=0" "query 259=$scheme error=0" "query 296=$volume error=0" \
        "query 321=$unlocked error=0" "query 166=$lock error=0" "query 166=0 error=0" > want.txt
    diff -u want.txt out.txt || fail "$row: answers"
    echo "ok $row"
done
md5sum -c --quiet before.md5 || fail "an image changed"
echo "ok"
