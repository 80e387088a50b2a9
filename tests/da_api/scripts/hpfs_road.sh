#!/bin/bash
# An HPFS volume through the command interface, written by make_hpfs.py from
# the published layout into the NTFS-typed primary of the standard chain.
# No processor of the command interface reads HPFS, so its partition is
# raw sectors there: a disk clone copies them byte for byte and a move
# without a file system (fs 0) carries every sector to the new place; blkid
# -p reads the same kind, label and serial at both places.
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
dd if=hpfs.vol of=base.img bs=512 seek=102048 conv=notrunc status=none
blkid -p -o export hpfs.vol | grep -E '^(TYPE|LABEL|UUID)=' > hpfs.blkid
grep -qx "TYPE=hpfs" hpfs.blkid || fail "fixture: blkid does not see HPFS"
# blkid reads the volume at $2 of image $1 as the fixture.
same_hpfs() {
    dd if="$1" of=at.vol bs=512 skip="$2" count=40000 status=none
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

# 2. Moved raw into 64 KiB units (102144, 55040 sectors): every sector of
#    the partition at the new place, which keeps its type.
cp base.img raw.img
"$DRIVER" raw.img -- c tmp 0 c id @7 c fs 0 c align_mode 8 c size 55000 expect-error 0 unchanged \
    c tmp 1 commit > raw.out || { cat raw.out; fail "raw: driver"; }
grep -q "^commit error=0 cause=0x000000" raw.out || { cat raw.out; fail "raw: commit"; }
rows_sfdisk raw.img > raw.rows
grep -qx "102144 55040 07" raw.rows || { cat raw.rows; fail "raw: sfdisk after the commit"; }
cmp -i $((102048 * 512)):$((102144 * 512)) -n $((50000 * 512)) base.img raw.img || fail "raw: the partition's sectors"
same_hpfs raw.img 102144

echo "hpfs road: ok"
