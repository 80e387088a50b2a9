#!/bin/bash
# Seeds of the dynamic-disk fuzzers: the MBR dynamic disks Windows made
# (the fixture of the tests) and a group of three basic disks the engine
# converted, holding a spanned, a striped, a mirrored and a RAID-5 volume
# beside the simple volumes the conversion made; in the target's form.
#   make_ldm_seeds.sh FDISK_DRIVER SOURCE_DIR ldm_scan|ldm_edit|ldm_record|ldm_winsync OUT
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
driver=$1 src=$2 name=$3 out=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/images"
tar -C "$work/images" -SJxf "$src/tests/fdisk/data/ldm-data.tar.xz"
cd "$work"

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
mv c1.img c2.img c3.img images/

python3 - "$name" images "$out" <<'PY'
import os, struct, sys
name, images, corpus = sys.argv[1:]
for image in sorted(os.listdir(images)):
    with open(os.path.join(images, image), 'rb') as f:
        sector0 = f.read(512)
        f.seek(6 * 512)
        head = f.read(512)
        if head[:8] != b'PRIVHEAD':
            continue
        start, length = struct.unpack('>QQ', head[0x12B:0x13B])
        f.seek(start * 512)
        private = f.read(length * 512)
    if name in ('ldm_scan', 'ldm_edit'):
        open(os.path.join(corpus, image), 'wb').write(sector0 + head + private)
        continue
    # Records: every first block with its continuation blocks, from the
    # config area behind the VMDB.
    config = private[17 * 512:1498 * 512]
    slots = [config[i:i + 128] for i in range(0, len(config), 128)]
    used = {}
    for s in slots[4:]:
        if s[:4] == b'VBLK' and struct.unpack('>H', s[14:16])[0]:
            used[(s[8:12], struct.unpack('>H', s[12:14])[0])] = s
    for (group, number), s in used.items():
        if number:
            continue
        count = struct.unpack('>H', s[14:16])[0]
        blocks = [used.get((group, j)) for j in range(count)]
        if all(blocks):
            open(os.path.join(corpus, '%s-%s' % (image, group.hex())), 'wb').write(b''.join(blocks))
PY
