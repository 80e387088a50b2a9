#!/bin/bash
# A copy placed on the easy-volume disk through the command interface
# becomes a new dynamic volume of the disk group (Windows-made images,
# libldm's test data, with a basic image holding the source partition of
# 2000 sectors): in read-only mode the volume made in the model goes again
# (error 5) and nothing is written; in recording mode the model shows a
# volume of whole MiB (2048 sectors) and no image changes; the commit
# creates it on the disks, where ldmtool and the header checks read a
# simple volume of the source's 2000 sectors.  The FAT resizer writes the
# copy through the new volume itself: read back through the dynamic-disk
# driver it is a clean FAT volume with the source's files, byte for byte;
# the volume then takes another FAT file system and reads it back clean.
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver fdisk_driver}
FDISK_DRIVER=${2:?usage: $0 da_api_driver fdisk_driver}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
source "$HERE/road_lib.sh"
road_start sfdisk ldmtool mkfs.fat fsck.fat mcopy mmd mdir python3 cmp tar xz
LDM_CHECK="$HERE/../../fdisk/scripts/ldm_check.py"
tar -SJxf "$HERE/../../fdisk/data/ldm-data.tar.xz"
rm -f ldm-2003r2-*.img
W=$(ls ldm-2008r2-*.img)
truncate -s 64M basic.img
echo 'start=2048, size=2000, type=c' | sfdisk -q basic.img || fail "sfdisk basic.img"
mkfs.fat -C -n SOURCE source.fat 1000 > /dev/null || fail "mkfs.fat SOURCE"
# Files of one sector, of several clusters and in a folder.
mkdir files
printf 'first file\n' > files/ONE.TXT
head -c 70000 /dev/urandom > files/TWO.BIN
head -c 3000 /dev/urandom > files/THREE.BIN
export MTOOLS_SKIP_CHECK=1
mcopy -i source.fat files/ONE.TXT files/TWO.BIN ::/ || fail "mcopy into SOURCE"
mmd -i source.fat ::/SUB || fail "mmd SUB"
mcopy -i source.fat files/THREE.BIN ::/SUB/ || fail "mcopy into SOURCE/SUB"
dd if=source.fat of=basic.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none
md5sum basic.img $W > before.md5
# Recording, the pseudo-disk, its volumes shown.
FLAGS=0x1999
# The pseudo-disk is the last disk: the basic image, the nine dynamic ones, then it.
EASY=11
"$DRIVER" --flags $FLAGS basic.img $W -- c cur_disk $EASY q easy_vol_disk > out.txt || fail "driver"
grep -qx "query 18=1 error=0" out.txt || { cat out.txt; fail "disk $EASY is not the easy-volume disk"; }

# Read-only: placed, made in the model and taken back.
"$DRIVER" --flags $FLAGS basic.img $W -- c tmp 1 c id @0c c copy c fs 0 c disk $EASY q 163 list > out.txt ||
    { cat out.txt; fail "read-only copy"; }
grep -qx "query 163=5 error=5" out.txt || { cat out.txt; fail "read-only copy: error word"; }
grep -q "size=2048 type=0x07$" out.txt && { cat out.txt; fail "read-only copy: the volume stayed in the model"; }
md5sum -c --quiet before.md5 || fail "read-only copy changed an image"

# Recording: the new volume in the model only; undone it goes, redone it
# comes back.
"$DRIVER" --flags $FLAGS basic.img $W -- c tmp 0 c id @0c c copy c fs 0 c disk $EASY expect-error 0 \
    list undo-all expect-error 0 list redo-all expect-error 0 list unchanged > out.txt ||
    { cat out.txt; fail "recorded copy"; }
[ "$(grep -c "^partition id=[0-9]* start=0 size=2048 type=0x07$" out.txt)" = 2 ] ||
    { cat out.txt; fail "recorded copy: the volume in the model, undone and redone"; }
[ "$(grep -c "^partition" out.txt)" = 20 ] || { cat out.txt; fail "recorded copy: the lists"; }
grep -q "^changed" out.txt && fail "recorded copy: an image changed"
md5sum -c --quiet before.md5 || fail "recorded copy changed an image"

# The commit: the volume on the disks.
"$DRIVER" --flags $FLAGS basic.img $W -- c tmp 0 c id @0c c copy c fs 0 c disk $EASY expect-error 0 \
    commit > out.txt || { cat out.txt; fail "committed copy"; }
grep -q "^commit error=0 " out.txt || { cat out.txt; fail "committed copy: the data copy"; }
"$FDISK_DRIVER" $W -- ldm-scan > scan.json
python3 "$LDM_CHECK" ldmtool scan.json $W || fail "ldmtool after the copy"
python3 "$LDM_CHECK" stored $W || fail "headers after the copy"
G=$(ldmtool -d ldm-2008r2-spanned-1.img scan 2>/dev/null | python3 -c 'import json, sys; print(json.load(sys.stdin)[0])')
ldmtool $(for i in $W; do echo -d $i; done) show volume "$G" Volume6 2>/dev/null > volume.json ||
    fail "ldmtool: no new volume"
python3 -c 'import json, sys
v = json.load(open(sys.argv[1]))
assert v["type"] == "simple" and v["size"] == 2000 and len(v["partitions"]) == 1, v' volume.json ||
    fail "the new volume: $(cat volume.json)"
# The copy's data, read through the volume.
"$FDISK_DRIVER" $W -- ldm-read Volume6 copy.img 2> /dev/null || fail "ldm-read of the copy"
[ "$(stat -c %s copy.img)" = $((2000 * 512)) ] || fail "the copy's volume: $(stat -c %s copy.img) bytes"
fsck.fat -n copy.img > /dev/null || fail "fsck.fat of the copy"
mdir -i copy.img -/ -b :: | sort > copy.list || fail "mdir of the copy"
[ "$(cat copy.list)" = "$(printf '%s\n' ::/ONE.TXT ::/SUB/ ::/SUB/THREE.BIN ::/TWO.BIN)" ] ||
    fail "the copy's files: $(cat copy.list)"
mkdir out
mcopy -i copy.img ::/ONE.TXT ::/TWO.BIN ::/SUB/THREE.BIN out/ || fail "mcopy out of the copy"
for f in ONE.TXT TWO.BIN THREE.BIN; do cmp -s "files/$f" "out/$f" || fail "the copy's $f differs"; done
mkfs.fat -C -n COPY fat.img 1000 > /dev/null
"$FDISK_DRIVER" $W -- ldm-write Volume6 fat.img 2> /dev/null || fail "ldm-write of the new volume"
"$FDISK_DRIVER" $W -- ldm-read Volume6 got.img 2> /dev/null || fail "ldm-read of the new volume"
cmp -s got.img fat.img || fail "the new volume reads otherwise than written"
fsck.fat -n got.img > /dev/null || fail "fsck.fat of the new volume"
dd if=basic.img of=source.img bs=1M iflag=skip_bytes,count_bytes skip=$((2048 * 512)) count=$((2000 * 512)) status=none
cmp -s source.img source.fat || fail "the commit changed the source partition"
echo "ok"
