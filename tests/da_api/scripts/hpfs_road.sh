#!/bin/bash
# An HPFS volume through the command interface, written by make_hpfs.py from
# the published layout into the NTFS-typed primary of the standard chain.
# Its kind (11), label and serial are what blkid -p reads, its length the
# boot sector's, its bad-sector count the superblock's.  Nothing lays HPFS
# out: a resize asks for a layout of its kind and is refused with error 5
# and "Format impossible" (0x70007).  Taken as having no file system (fs 0)
# it moves raw: every sector of the partition goes to the new place, whose
# boot sector gets the new hidden-sector count (its absolute start, as a
# primary) and the disk's geometry, and blkid -p reads it as before.  A
# place shorter than the partition is refused before anything is written.
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
MAKE_HPFS="$HERE/../../resizer/scripts/make_hpfs.py"
source "$HERE/road_lib.sh"
road_start sfdisk blkid python3 cmp dd od

# The chain's second primary (102048, 50000 sectors, type 07) holds a
# 40000-sector HPFS volume with 3 bad sectors.
make_mbr_image base.img
python3 "$MAKE_HPFS" hpfs.vol 40000 --label "OS2 DATA" --serial 1A2B3C4D --bad 3
dd if=hpfs.vol of=base.img bs=512 seek=102048 conv=notrunc status=none
blkid_field() { blkid -p -o export "$1" | sed -n "s/^$2=//p"; }
[ "$(blkid_field hpfs.vol TYPE)" = hpfs ] || fail "fixture: blkid does not see HPFS"
LABEL=$(blkid_field hpfs.vol LABEL)
UUID=$(blkid_field hpfs.vol UUID)
[ -n "$LABEL" ] && [ -n "$UUID" ] || fail "fixture: no label or serial for blkid"
# blkid shows the serial as its 32-bit value; the record keeps its bytes.
SERIAL=$(echo "$UUID" | tr -d - | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/')

# 1. Detection: kind, label, serial, length and bad sectors; a resize of
#    the kind is refused at its layout.
cp base.img query.img
"$DRIVER" query.img -- c id @7 q fs q 272 qt label qx 331 4 q 275 q 203 \
    c tmp 0 c size 30000 expect-error 5 q 326 unchanged > query.out || { cat query.out; fail "query: driver"; }
grep -qx "query 120=11 error=0" query.out || { cat query.out; fail "query: kind"; }
grep -qx "query 272=0 error=0" query.out || { cat query.out; fail "query: an error in the record"; }
grep -qx "query 75='$LABEL' error=0" query.out || { cat query.out; fail "query: label, blkid says $LABEL"; }
grep -qx "query 331=$SERIAL error=0" query.out || { cat query.out; fail "query: serial, blkid says $UUID"; }
grep -qx "query 275=40000 error=0" query.out || { cat query.out; fail "query: length"; }
grep -qx "query 203=3 error=0" query.out || { cat query.out; fail "query: bad sectors"; }
grep -qx "query 326=458759 error=0" query.out || { cat query.out; fail "resize: not refused by the layout"; }
cmp query.img base.img || fail "query: the image changed"

# 2. Raw move into 64 KiB units: 102144, 55040 sectors.
cp base.img raw.img
"$DRIVER" raw.img -- c tmp 0 c id @7 c fs 0 c align_mode 8 c size 55000 expect-error 0 unchanged \
    c tmp 1 commit > raw.out || { cat raw.out; fail "raw: driver"; }
grep -q "^commit error=0 cause=0x000000" raw.out || { cat raw.out; fail "raw: commit"; }
rows_sfdisk raw.img > raw.rows
grep -qx "102144 55040 bb" raw.rows || { cat raw.rows; fail "raw: sfdisk after the commit"; }
dd if=raw.img of=moved.part bs=512 skip=102144 count=55040 status=none
[ "$(blkid_field moved.part TYPE)" = hpfs ] || fail "raw: blkid does not see HPFS at the new place"
[ "$(blkid_field moved.part LABEL)" = "$LABEL" ] || fail "raw: label"
[ "$(blkid_field moved.part UUID)" = "$UUID" ] || fail "raw: serial"
raw_moved base.img 102048 raw.img 102144 50000 102144

# 3. A place shorter than the partition's 50000 sectors: error 8 with the
#    raw copy's "Resize impossible", nothing written.
cp base.img short.img
"$DRIVER" short.img -- c tmp 0 c id @7 c fs 0 c align_mode 8 c size 45000 expect-error 0 unchanged \
    c tmp 1 commit list > short.out || { cat short.out; fail "short: driver"; }
grep -q "^reported 8 [0-9]* 8 0x070008" short.out || { cat short.out; fail "short: refusal not reported"; }
grep -q "^commit error=8 cause=0x070008" short.out || { cat short.out; fail "short: commit"; }
grep -q "start=102048 size=50000 type=0x07" short.out || { cat short.out; fail "short: the partition left the model"; }
cmp short.img base.img || fail "short: the image changed"

echo "hpfs road: ok"
