#!/bin/bash
# The disks the dynamic-disk fuzzers' seeds come from, as sparse images in
# OUT: the dynamic disks Windows made (the fixture of the tests) and a
# group of three basic disks the engine (FDISK_DRIVER) converted, holding a
# spanned, a striped, a mirrored and a RAID-5 volume beside the simple
# volumes the conversion made.
#   make_ldm_disks.sh FDISK_DRIVER SOURCE_DIR OUT
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
driver=$1 src=$2 out=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -C "$work" -SJxf "$src/tests/fdisk/data/ldm-data.tar.xz"
cd "$work"
images=(ldm-*.img)

# The converted group: 64 MiB disks of one FAT partition each, made dynamic
# one after the other, then the volumes across them.
disks=()
for n in 1 2 3; do
    truncate -s 64M "c$n.img"
    printf 'label: dos\nstart=2048, size=20480, type=c\n' | sfdisk -q "c$n.img" >/dev/null
    rm -f part.img && mkfs.fat -C -n "DATA$n" part.img 10240 >/dev/null
    dd if=part.img of="c$n.img" bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none
    disks+=("c$n.img")
done
for n in 1 2 3; do
    "$driver" "${disks[@]}" -- ldm-convert "$n" > answer.txt || { cat answer.txt; echo "FAIL: ldm-convert $n"; exit 1; }
done
while read -r words; do
    "$driver" "${disks[@]}" -- ldm-create $words > answer.txt || { cat answer.txt; echo "FAIL: ldm-create $words"; exit 1; }
done <<'VOLUMES'
spanned 30000 Disk1:20000 Disk2:10000
striped 24000 Disk2 Disk3
mirrored 8000 Disk1 Disk3
raid5 16000 Disk1 Disk2 Disk3
VOLUMES
"$driver" "${disks[@]}" -- ldm-scan > scan.json
python3 - scan.json <<'PY'
import json, sys
kinds = sorted(v['type'] for v in json.load(open(sys.argv[1]))['groups'][0]['volumes'])
for kind in ('RAID5', 'mirrored', 'simple', 'spanned', 'striped'):
    if kind not in kinds:
        sys.exit(f'FAIL: no {kind} volume in the converted group: {kinds}')
PY
mv c1.img c2.img c3.img "${images[@]}" "$out/"
