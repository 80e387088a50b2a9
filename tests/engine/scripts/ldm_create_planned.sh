#!/bin/bash
# Dynamic volumes the object model plans over its pseudo-disk's free space
# and has the engine core create, on Windows-made images (libldm's test
# data, about 3900 free sectors per disk): a mirror of 2000 sectors on two
# disks, a RAID-5 volume of three members, and a mirror of 3000 sectors,
# which no two disks hold in whole 2048-sector members and which falls back
# to a spanned volume.  Each new volume is found again among the core's
# portions; ldmtool and the header checks read the group; a FAT image
# written through the dynamic-disk driver reads back from every plex and
# is clean, and the RAID-5 parity is right.
# Then the copy of a basic partition of 2000 sectors as a dynamic volume:
# in the model only, a holder of 2048 sectors whose space leaves the free-
# space holder and no image changed; for real, a simple volume of 2000
# sectors on the disks and its holder on the pseudo-disk.
source "${ENGINE_TEST_LIB:?}" "$1"
FDISK_DRIVER=${2:?usage: $0 engine_driver fdisk_driver}
for tool in ldmtool mkfs.fat fsck.fat; do
    command -v "$tool" >/dev/null 2>&1 || fail "oracle $tool missing"
done
LDM_CHECK="$HERE/../../fdisk/scripts/ldm_check.py"
tar -C "$WORK" -SJxf "$HERE/../../fdisk/data/ldm-data.tar.xz"
cd "$WORK"
W=$(ls ldm-2008r2-*.img)

"$DRIVER" --hooked $W -- ldm-create-planned 5 2000 2000 2000 \; refresh-volumes \; \
    ldm-create-planned 6 4000 2000 2000 2000 \; refresh-volumes \; ldm-create-planned 5 3000 3000 3000 > out.txt ||
    { cat out.txt; fail "the planned creations"; }
grep '^planned' out.txt | sed 's/ [0-9]*:/ D:/g' > got.txt
cat > want.txt <<'EOF'
planned type=5 size=2000 D:2048 D:2048
planned type=6 size=4000 D:2048 D:2048 D:2048
planned type=3 size=3000 D:2048 D:2048
EOF
expect_same want.txt got.txt "the plans"
[ "$(grep -c '^found=1$' out.txt)" = 3 ] || { cat out.txt; fail "a new volume not found among the portions"; }

"$FDISK_DRIVER" $W -- ldm-scan > scan.json
python3 "$LDM_CHECK" ldmtool scan.json $W || fail "ldmtool after the creations"
python3 "$LDM_CHECK" stored $W || fail "headers after the creations"
python3 - scan.json > volumes.txt <<'PY' || fail "the new volumes"
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
v = {x['name']: x for x in g['volumes']}
shape = lambda n: (v[n]['type'], v[n]['size'], sorted(p['size'] for p in v[n]['partitions']))
assert shape('Volume6') == ('mirrored', 2000, [2000, 2000]), shape('Volume6')
assert shape('Raid1') == ('RAID5', 3840, [1920, 1920, 1920]), shape('Raid1')
assert shape('Volume7') == ('spanned', 3000, [2048, 2048]), shape('Volume7')
assert len({p['disk'] for p in v['Volume6']['partitions']}) == 2
for p in v['Volume6']['partitions']:
    print(next(d['device'] for d in g['disks'] if d['name'] == p['disk']))
PY

for volume in Volume6:2000 Raid1:3840 Volume7:3000; do
    name=${volume%:*}
    rm -f fat.img
    mkfs.fat -C -n "$name" fat.img $((${volume#*:} / 2)) > /dev/null || fail "mkfs.fat $name"
    "$FDISK_DRIVER" $W -- ldm-write $name fat.img 2> /dev/null || fail "ldm-write $name"
    "$FDISK_DRIVER" $W -- ldm-read $name got.img 2> /dev/null || fail "ldm-read $name"
    cmp -s -n $(stat -c %s fat.img) fat.img got.img || fail "$name reads otherwise than written"
    fsck.fat -n got.img > /dev/null || fail "fsck.fat $name"
done
"$FDISK_DRIVER" $W -- ldm-parity Raid1 | grep -q " bad=0$" || fail "the parity of Raid1"
# Each plex of the mirror alone, the other's disk left out.
rm -f fat.img
mkfs.fat -C -n Volume6 fat.img 1000 > /dev/null
"$FDISK_DRIVER" $W -- ldm-write Volume6 fat.img 2> /dev/null || fail "ldm-write Volume6"
while read -r gone; do
    "$FDISK_DRIVER" $(ls ldm-2008r2-*.img | grep -v -x -F "$gone") -- ldm-read Volume6 plex.img 2> /dev/null ||
        fail "ldm-read Volume6 without $gone"
    cmp -s -n $(stat -c %s fat.img) fat.img plex.img || fail "the plex beside $gone differs"
    fsck.fat -n plex.img > /dev/null || fail "fsck.fat of the plex beside $gone"
done < volumes.txt

rm -f ldm-2008r2-*.img
tar -C "$WORK" -SJxf "$HERE/../../fdisk/data/ldm-data.tar.xz"
rm -f ldm-2003r2-*.img
truncate -s 8M basic.img
echo 'start=2048, size=2000, type=c' | sfdisk -q basic.img || fail "sfdisk basic.img"
source_id() { "$DRIVER" --hooked basic.img $W -- list | sed -n 's/^mbr disk=1 id=\([0-9]*\) start=2048 size=2000 .*/\1/p'; }
id=$(source_id)
[ -n "$id" ] || fail "the source partition"
md5sum basic.img $W > before.md5
"$DRIVER" --hooked basic.img $W -- ldm-holders \; copy-dynamic $id 2000 model \; ldm-holders > out.txt ||
    { cat out.txt; fail "copy-dynamic in the model"; }
md5sum -c --quiet before.md5 || fail "a copy in the model only changed an image"
grep -q "^copied id=[0-9]* size=2048 voltype=3 " out.txt || { cat out.txt; fail "the holder made in the model"; }
free=($(sed -n 's/^visible id=0 free=1 size=\([0-9]*\) .*/\1/p' out.txt))
[ "${#free[@]}" = 2 ] && [ $((free[0] - free[1])) = 2048 ] || { cat out.txt; fail "the free space after the copy in the model"; }
made=$(sed -n 's/^copied id=\([0-9]*\) .*/\1/p' out.txt)
grep -q "^visible id=$made free=0 size=2048 " out.txt || fail "the new holder is not visible"

"$DRIVER" --hooked basic.img $W -- copy-dynamic $(source_id) 2000 direct \; ldm-holders > out.txt ||
    { cat out.txt; fail "copy-dynamic for real"; }
grep -q "^copied id=[0-9]* size=2000 voltype=2 handler=1 " out.txt || { cat out.txt; fail "the holder of the new volume"; }
made=$(sed -n 's/^copied id=\([0-9]*\) .*/\1/p' out.txt)
grep -q "^visible id=$made free=0 size=2000 handler=1$" out.txt || fail "the new volume's holder is not visible"
"$FDISK_DRIVER" $W -- ldm-scan > scan.json
python3 "$LDM_CHECK" ldmtool scan.json $W || fail "ldmtool after the copy"
python3 "$LDM_CHECK" stored $W || fail "headers after the copy"
python3 -c 'import json, sys
v = next(x for x in json.load(open(sys.argv[1]))["groups"][0]["volumes"] if x["name"] == "Volume6")
assert v["type"] == "simple" and v["size"] == 2000, v' scan.json || fail "the copied volume"
rm -f fat.img
mkfs.fat -C -n COPY fat.img 1000 > /dev/null
"$FDISK_DRIVER" $W -- ldm-write Volume6 fat.img 2> /dev/null || fail "ldm-write of the copied volume"
"$FDISK_DRIVER" $W -- ldm-read Volume6 got.img 2> /dev/null || fail "ldm-read of the copied volume"
cmp -s got.img fat.img || fail "the copied volume reads otherwise than written"
fsck.fat -n got.img > /dev/null || fail "fsck.fat of the copied volume"
echo "ok"
