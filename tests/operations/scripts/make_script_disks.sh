#!/bin/bash
# Makes the two disks of the state script tests in DIR:
#   one.img  label-id 0x5C417101: 1 FAT16 "ALPHA" (0x06), 2 FAT32 "BETA"
#            (0x0C), 3 an empty Linux partition (0x83)
#   two.img  label-id 0x5C417102: 1 FAT16 "GAMMA" (0x06)
# and prints each partition as "image number type start size", as
# sfdisk -J reports it.
#   make_script_disks.sh DIR
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
dir=$1
for tool in sfdisk mkfs.fat python3 truncate; do
    command -v "$tool" >/dev/null 2>&1 || { echo "oracle $tool missing" >&2; exit 1; }
done
one=$dir/one.img
two=$dir/two.img
rm -f "$one" "$two"
truncate -s 64M "$one"
truncate -s 16M "$two"
sfdisk -q --no-reread "$one" >/dev/null <<'TABLE'
label: dos
label-id: 0x5c417101
unit: sectors
start=2048, size=40960, type=6
start=43008, size=69632, type=c
start=112640, size=8192, type=83
TABLE
sfdisk -q --no-reread "$two" >/dev/null <<'TABLE'
label: dos
label-id: 0x5c417102
unit: sectors
start=2048, size=20480, type=6
TABLE
mkfs.fat -F 16 -n ALPHA --offset 2048 "$one" $((40960 / 2)) >/dev/null 2>&1
mkfs.fat -F 32 -s 1 -n BETA --offset 43008 "$one" $((69632 / 2)) >/dev/null 2>&1
mkfs.fat -F 16 -n GAMMA --offset 2048 "$two" $((20480 / 2)) >/dev/null 2>&1
for image in one two; do
    sfdisk -J "$dir/$image.img" | python3 -c '
import json, sys
for number, p in enumerate(json.load(sys.stdin)["partitiontable"]["partitions"], 1):
    print(sys.argv[1], number, int(p["type"], 16), p["start"], p["size"])
' "$image"
done
