#!/bin/bash
# An HPFS volume through the command interface, written by make_hpfs.py from
# the published layout into the NTFS-typed primary of the standard chain.
# The command interface recognises HPFS and changes it as raw sectors: a
# disk clone copies them byte for byte and a move carries every sector to
# the new place with the boot sector stamped for it; blkid -p reads the
# same kind, label and serial at both places.
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
MAKE_HPFS="$HERE/../../resizer/scripts/make_hpfs.py"
source "$HERE/road_lib.sh"
road_start sfdisk blkid python3 cmp dd

# The chain's second primary (102048, 50000 sectors, type 07) holds a
# 40000-sector HPFS volume.
make_mbr_image base.img
python3 "$MAKE_HPFS" hpfs.vol 40000 --label "OS2 DATA" --serial 1A2B3C4D --bad 3
dd if=hpfs.vol of=base.img bs=1M oflag=seek_bytes seek=$((102048 * 512)) conv=notrunc status=none
blkid -p -o export hpfs.vol | grep -E '^(TYPE|LABEL|UUID)=' > hpfs.blkid
grep -qx "TYPE=hpfs" hpfs.blkid || fail "fixture: blkid does not see HPFS"
# blkid reads the volume at $2 of image $1 as the fixture.
same_hpfs() {
    dd if="$1" of=at.vol bs=1M iflag=skip_bytes,count_bytes skip=$(($2 * 512)) count=$((40000 * 512)) status=none
    blkid -p -o export at.vol | grep -E '^(TYPE|LABEL|UUID)=' > at.blkid
    diff -u hpfs.blkid at.blkid || fail "$1: blkid at $2"
}

# 1. A clone of the disk: the partition's sectors as they are.
make_mbr_image clone.img "label: dos
label-id: 0x0badf00d
start=2048, size=50000, type=83
"
"$DRIVER" base.img clone.img -- c tmp 0 c cur_disk 2 c copy_disk 1 expect-error 0 c tmp 1 commit > clone.out ||
    { cat clone.out; fail "clone: driver"; }
grep -q "^commit error=0 cause=0x000000" clone.out || { cat clone.out; fail "clone: commit"; }
cmp -i $((102048 * 512)):$((102048 * 512)) -n $((50000 * 512)) base.img clone.img || fail "clone: the partition's sectors"
same_hpfs clone.img 102048

# 2. Moved into 64 KiB units (102144, 55040 sectors), still HPFS: the
#    processor of no file system carries every sector to the new place and
#    stamps the boot sector's geometry and hidden sectors for it; the
#    partition keeps its type.
cp base.img raw.img
"$DRIVER" raw.img -- c tmp 0 c id @7 q 120 c align_mode 8 c size 55000 expect-error 0 unchanged \
    c tmp 1 commit > raw.out || { cat raw.out; fail "raw: driver"; }
grep -qx "query 120=11 error=0" raw.out || { cat raw.out; fail "raw: not seen as HPFS"; }
grep -q "^commit error=0 cause=0x000000" raw.out || { cat raw.out; fail "raw: commit"; }
rows_sfdisk raw.img > raw.rows
grep -qx "102144 55040 07" raw.rows || { cat raw.rows; fail "raw: sfdisk after the commit"; }
raw_moved base.img 102048 raw.img 102144 50000 102144
same_hpfs raw.img 102144

echo "hpfs road: ok"
