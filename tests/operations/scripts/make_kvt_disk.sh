#!/bin/bash
# Makes the hidden-partition disk: an MBR image whose partitions, in walk
# order, are
#   1  0xBC  FAT16 "corvane kv"   (label differs only in case)
#   2  0xBC  FAT32 "CORVANE KV"   the hidden partition, holding only
#                                  "7E2F0537_E793_4461_B7B6_73A47574E9C1" and ".meta"
#   3  0x0C  FAT16 "CORVANE KV"   (another partition type)
#   5  0xBC  FAT16 "BACKUP"       (logical, another label)
#   6  0xBC  FAT32 "CORVANE KV"   a second hidden partition, later in the walk
# and prints the start sector of each, one "number start" pair a line.
#   make_kvt_disk.sh IMAGE
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
image=$1
small=16384      # 8 MiB
large=69632      # 34 MiB: room for a FAT32 of one sector per cluster
p1=2048
p2=$((p1 + small))
p3=$((p2 + large))
ext=$((p3 + small))
p5=$((ext + 2048))
p6=$((p5 + small + 2048))
end=$((p6 + large))
rm -f "$image"
truncate -s $(((end + 2048) * 512)) "$image"
sfdisk -q --no-reread "$image" >/dev/null <<TABLE
label: dos
label-id: 0x4b565444
unit: sectors
start=$p1, size=$small, type=bc
start=$p2, size=$large, type=bc
start=$p3, size=$small, type=c
start=$ext, size=$((end - ext)), type=5
start=$p5, size=$small, type=bc
start=$p6, size=$large, type=bc
TABLE

fat() {   # start sectors bits label
    mkfs.fat -F "$3" -s 1 -n "$4" --offset="$1" "$image" $(($2 / 2)) 2>&1 >/dev/null |
        { grep -v -e "block count mismatch" -e "Not enough clusters" -e "lowercase labels" >&2 || true; }
}
fat $p1 $small 16 "corvane kv"
fat $p2 $large 32 "CORVANE KV"
fat $p3 $small 16 "CORVANE KV"
fat $p5 $small 16 "BACKUP"
fat $p6 $large 32 "CORVANE KV"

export MTOOLS_SKIP_CHECK=1 MTOOLSRC=$(mktemp)
folder=$(mktemp -d)
trap 'rm -rf "$MTOOLSRC" "$folder"' EXIT
echo 'default_codepage=437' > "$MTOOLSRC"
printf 'component\n' > "$folder/component"
printf 'meta\n' > "$folder/meta"
mcopy -i "$image@@$((p2 * 512))" "$folder/component" ::/7E2F0537_E793_4461_B7B6_73A47574E9C1
mcopy -i "$image@@$((p2 * 512))" "$folder/meta" ::/.meta
mcopy -i "$image@@$((p6 * 512))" "$folder/meta" ::/SECOND.TXT
printf '1 %s\n2 %s\n3 %s\n5 %s\n6 %s\n' $p1 $p2 $p3 $p5 $p6
