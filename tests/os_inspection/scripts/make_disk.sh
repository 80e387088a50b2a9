#!/bin/bash
# Makes an MBR disk image with sfdisk and copies volume images into its
# partitions.
#   make_disk.sh IMAGE SIZE_MIB < lines "START SIZE TYPE [VOLUME_IMAGE]" (sectors)
# A partition of type 5 is an extended one; its logicals follow as further
# lines whose START lies inside it.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
image=$1 size=$2
rm -f "$image"
truncate -s "${size}M" "$image"
layout="label: dos
label-id: 0x8b4c3f2e
unit: sectors
"
volumes=()
while read -r start count type volume; do
    [ -z "$start" ] && continue
    layout+="start=$start, size=$count, type=$type
"
    [ -n "${volume:-}" ] && volumes+=("$start:$volume")
done
printf '%s' "$layout" | sfdisk -q "$image" >/dev/null
for entry in "${volumes[@]}"; do
    start=${entry%%:*} file=${entry#*:}
    dd if="$file" of="$image" bs=1M oflag=seek_bytes seek=$((start * 512)) conv=notrunc status=none
done
