#!/bin/bash
# Raw changes on a copy of the Windows Server 2008 group (disk records of
# version 4, binary GUIDs): a spanned volume deleted; a RAID-5, a mirrored
# and a simple volume made on its space; a mirror added to the simple
# volume and synchronised; a RAID-5 column moved to another disk and
# rebuilt; the Windows-made mirror's second plex removed; the Windows-made
# spanned volume shrunk and grown.  After every change ldmtool reads the
# group as the engine has it and the headers of every disk agree; the FAT
# file systems written through the engine are whole in every plex, the
# RAID-5 parity is right, and the volumes changed keep their bytes.
source "$(dirname "$0")/ldm_lib.sh"
require_tools mkfs.fat fsck.fat
for i in ldm-2008r2-*.img; do cp --sparse=always "$i" "w-$i"; done
W=$(ls w-ldm-2008r2-*.img)
G=$("$DRIVER" $W -- ldm-scan | python3 -c 'import json, sys; print(json.load(sys.stdin)["groups"][0]["guid"])')
checked() {   # WHAT: ldmtool and the header checks after a change
    "$DRIVER" $W -- ldm-scan > scan.json
    python3 "$LDM_CHECK" ldmtool scan.json $W || fail "ldmtool after $1"
    python3 "$LDM_CHECK" stored $W || fail "headers after $1"
}
size_of() { python3 -c 'import json, sys
print(next(v["size"] for v in json.load(open("scan.json"))["groups"][0]["volumes"] if v["name"] == sys.argv[1]))' "$1"; }
change() {   # EXPECTED-OUTPUT WORDS...: one change, stored, and checked
    local want=$1
    shift
    "$DRIVER" $W -- "$@" > out.txt || fail "$*: $(cat out.txt)"
    [ "$(cat out.txt)" = "$want" ] || fail "$*: $(cat out.txt)"
    checked "$*"
}
for v in Volume1 Volume3; do
    "$DRIVER" $W -- ldm-read $v $v-before.img 2>/dev/null || fail "ldm-read $v"
done

change deleted ldm-delete Volume5
change "created Raid1" ldm-create raid5 6000 Disk3 Disk5 Disk7
change "created Volume5" ldm-create mirrored 20000 Disk3 Disk5
change "created Volume6" ldm-create simple 5000 Disk7

write_fat Raid1 $(size_of Raid1)
cp fat.img raid1-fat.img
python3 "$LDM_CHECK" describe --scan scan.json $G Raid1 $W > raid1.json
python3 "$LDM_CHECK" assemble raid1.json plex-1.img
fat_check Raid1
[ "$(python3 "$LDM_CHECK" parity raid1.json)" = 0 ] || fail "parity of Raid1"
write_fat Volume5 20000
[ "$(plex_images scan.json Volume5)" = 2 ] || fail "Volume5's plexes"
fat_check Volume5

# The simple volume gets a mirror of 3000 + 2000 sectors on two disks,
# which the reactivation fills: both plexes then hold the file system.
write_fat Volume6 5000
change changed ldm-add-mirror Volume6 Disk8:3000 Disk9:2000
change changed ldm-reactivate Volume6
[ "$(plex_images scan.json Volume6)" = 2 ] || fail "Volume6's plexes"
fat_check Volume6

# Column 1 of the new RAID-5 volume moves to Disk1 and is rebuilt.
change changed ldm-replace-column Raid1 1 Disk1
"$DRIVER" $W -- ldm-read Raid1 got.img 2>/dev/null || fail "ldm-read Raid1 with a column to rebuild"
cmp -s -n $(stat -c %s raid1-fat.img) got.img raid1-fat.img || fail "Raid1 before its rebuild"
change changed ldm-reactivate Raid1
python3 "$LDM_CHECK" describe --scan scan.json $G Raid1 $W > raid1.json
python3 -c 'import json, sys; print(*json.load(open(sys.argv[1]))["parts"][1])' raid1.json | grep -q "^$(image_of Disk1) " ||
    fail "column 1 is not on Disk1"
cp raid1-fat.img fat.img
rm -f plex-*.img
python3 "$LDM_CHECK" assemble raid1.json plex-1.img
fat_check Raid1
[ "$(python3 "$LDM_CHECK" parity raid1.json)" = 0 ] || fail "parity of Raid1 after the rebuild"

# The Windows-made mirror without its second plex, the spanned volume
# shrunk and grown again: what they held stays.
change changed ldm-remove-mirror Volume3 2
"$DRIVER" $W -- ldm-read Volume3 got.img 2>/dev/null || fail "ldm-read Volume3"
cmp -s got.img Volume3-before.img || fail "Volume3 without its second plex"
change changed ldm-shrink Volume1 100000
change changed ldm-grow Volume1 102000 Disk2:2000
[ "$(size_of Volume1)" = 102000 ] || fail "the size of Volume1"
"$DRIVER" $W -- ldm-read Volume1 got.img 0 100000 2>/dev/null || fail "ldm-read Volume1"
cmp -s got.img <(head -c $((100000 * 512)) Volume1-before.img) || fail "Volume1 lost its first bytes"
echo "ok"
