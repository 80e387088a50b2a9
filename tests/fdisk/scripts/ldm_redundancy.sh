#!/bin/bash
# Raw mirrors, RAID-5 and RAID 0+1 volumes on a copy of a Windows-made
# group: made, written through the engine, read back by an independent
# assembly of each plex; a mirror added to a simple volume and a RAID-5
# column moved to another disk stay out of reads until a reactivation has
# copied or rebuilt their data; a mirror removed gives its space back; a
# drive hint set.
# ldmtool reads the results (RAID 0+1, which it does not read, is checked
# here and by the header checks), and refusals leave every disk unchanged.
source "$(dirname "$0")/ldm_lib.sh"
require_tools mkfs.fat fsck.fat
G=03c0c4fc-8b6f-402b-9431-4be2e5823b1c
for i in ldm-2003r2-*.img; do cp --sparse=always "$i" "w-$i"; done
W=$(ls w-ldm-2003r2-*.img)
for v in Volume1 Volume2 Volume4 Stripe1; do
    "$DRIVER" $W -- ldm-delete $v > out.txt || fail "ldm-delete $v: $(cat out.txt)"
done

# RAID 0+1 over four disks: two striped plexes of two columns each, the
# third disk column 0 of the second plex; both plexes hold what the engine
# wrote.  Deleted again, the group reads in ldmtool as before.
"$DRIVER" $W -- ldm-create raid01 40000 Disk1 Disk2 Disk3 Disk4 > out.txt || fail "ldm-create raid01: $(cat out.txt)"
[ "$(cat out.txt)" = "created Stripe1" ] || fail "ldm-create raid01: $(cat out.txt)"
python3 "$LDM_CHECK" stored $W || fail "headers after the RAID 0+1 creation"
"$DRIVER" $W -- ldm-scan > scan.json
python3 - scan.json <<'PY' || fail "the RAID 0+1 layout"
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
v = next(x for x in g['volumes'] if x['name'] == 'Stripe1')
assert v['type'] == 'raid01' and v['size'] == 39936 and v['chunk-size'] == 128, v
parts = sorted((p['plex'], p['column'], p['disk'], p['size'], p['offset']) for p in v['partitions'])
assert parts == [(1, 0, 'Disk1', 19968, 0), (1, 1, 'Disk2', 19968, 0),
                 (2, 0, 'Disk3', 19968, 0), (2, 1, 'Disk4', 19968, 0)], parts
PY
write_fat Stripe1 39936
[ "$(plex_images scan.json Stripe1)" = 2 ] || fail "RAID 0+1 plexes"
fat_check Stripe1
# Grown to 60000 sectors: every column of both plexes grows to 30080, the
# whole row that holds the last sector (a column of 30000 would end inside
# the last row, whose sectors could then be neither read nor written), with
# the passes of that growth in the log; the FAT
# image stays where it was in both plexes and the sectors behind it take
# new data, which reads back through the engine and from each plex.
"$DRIVER" --log $W -- ldm-grow Stripe1 60000 Disk1:1 Disk2:1 Disk3:1 Disk4:1 > out.txt 2> log.txt ||
    fail "ldm-grow Stripe1: $(cat out.txt)"
python3 - log.txt <<'PY' || fail "the log of the RAID 0+1 growth"
import sys
lines = [l.split(' ', 1)[1].rstrip('\n') for l in open(sys.argv[1]) if l.startswith('log[12] ')]
passes = ['VOLUME GROW', 'GrowVolume: RAID0+1', 'GrowVolume: 00', 'GrowVolume: Scan Plex rid=', 'GrowVolume: Scan Plex rid=',
          'GrowVolume: 01', 'GrowVolume: check existing of columns', 'GrowVolume: 03', 'GrowVolume: check free spaces']
passes += ['DiskRid = ', 'GetLdmFreeSpaces() ok', 'GetTotalFreeSpace() ok'] * 4
passes += ['GrowVolume: 04', 'GrowVolume: free space check ok', 'GrowVolume: Create partitions']
passes += ['Disk Rid for Stripe Column 0 = ', 'Disk Rid for Stripe Column 1 = '] * 2
at = 0
for p in passes:
    while at < len(lines) and not lines[at].startswith(p):
        at += 1
    assert at < len(lines), (p, lines)
    at += 1
PY
"$DRIVER" $W -- ldm-scan > scan.json
python3 - scan.json <<'PY' || fail "the grown RAID 0+1 layout"
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
v = next(x for x in g['volumes'] if x['name'] == 'Stripe1')
assert v['type'] == 'raid01' and v['size'] == 60000, v
columns = {}
for p in v['partitions']:
    columns[(p['plex'], p['column'])] = columns.get((p['plex'], p['column']), 0) + p['size']
assert columns == {(1, 0): 30080, (1, 1): 30080, (2, 0): 30080, (2, 1): 30080}, columns
PY
rm -f plex-*.img
[ "$(plex_images scan.json Stripe1)" = 2 ] || fail "RAID 0+1 plexes after the growth"
fat_check Stripe1
head -c $((20064 * 512)) /dev/urandom > tail.bin
"$DRIVER" $W -- ldm-write Stripe1 tail.bin 39936 2>/dev/null || fail "ldm-write behind the FAT image"
"$DRIVER" $W -- ldm-read Stripe1 got.img 39936 20064 2>/dev/null || fail "ldm-read behind the FAT image"
cmp -s got.img tail.bin || fail "the grown sectors read back otherwise"
rm -f plex-*.img
plex_images scan.json Stripe1 > /dev/null
for p in plex-*.img; do
    cmp -s -i $((39936 * 512)):0 -n $((20064 * 512)) $p tail.bin || fail "$p behind the FAT image"
    cmp -s -n $(stat -c %s fat.img) fat.img $p || fail "$p lost the FAT image"
done
python3 "$LDM_CHECK" stored $W || fail "headers after the RAID 0+1 growth"
"$DRIVER" $W -- ldm-delete Stripe1 > out.txt || fail "ldm-delete Stripe1: $(cat out.txt)"
"$DRIVER" $W -- ldm-scan > scan.json
python3 "$LDM_CHECK" ldmtool scan.json $W || fail "ldmtool after the RAID 0+1 deletion"

while read -r name words; do
    "$DRIVER" $W -- ldm-create $words > out.txt || fail "ldm-create $words: $(cat out.txt)"
    [ "$(cat out.txt)" = "created $name" ] || fail "ldm-create $words: $(cat out.txt)"
done <<'CASES'
Volume1 mirrored 40000 Disk1 Disk2
Raid2 raid5 60000 Disk3 Disk4 Disk5
Volume2 simple 1000 Disk5
CASES

# Refusals: too few or an odd number of disks, a stripe of 0, a mirror
# count that leaves no column, more space than the disks have.
expect_refused_creations $W <<'CASES'
0x10900E mirrored 1000 Disk1
0x10900E raid5 1000 Disk1 Disk2
0x10900E raid01 1000 Disk1 Disk2 Disk3
0x10900E raid01 1000 Disk1 Disk2 Disk3 Disk4 Disk5
0x109009 raid5 1000 Disk1 Disk2 Disk3 --stripe 0
0x109009 raid01 4000 Disk1 Disk2 Disk3 Disk4 --mirrors 4294967295
0x109009 raid5 200 Disk1 Disk2 Disk3
0x10900B mirrored 90000 Disk1 Disk2
CASES

"$DRIVER" $W -- ldm-scan > scan.json
python3 "$LDM_CHECK" ldmtool scan.json $W || fail "ldmtool after the creations"
python3 "$LDM_CHECK" stored $W || fail "headers after the creations"
python3 - scan.json <<'PY' || fail "the new volumes' layout"
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
v = {x['name']: x for x in g['volumes']}
parts = lambda n: sorted((p['plex'], p['column'], p['disk'], p['start'], p['size']) for p in v[n]['partitions'])
assert v['Volume1']['type'] == 'mirrored' and v['Volume1']['size'] == 40000
assert parts('Volume1') == [(1, 0, 'Disk1', 0, 40000), (2, 0, 'Disk2', 0, 40000)], parts('Volume1')
assert v['Raid2']['type'] == 'RAID5' and v['Raid2']['size'] == 59904 and v['Raid2']['chunk-size'] == 128
assert parts('Raid2') == [(1, 0, 'Disk3', 0, 29952), (1, 1, 'Disk4', 0, 29952), (1, 2, 'Disk5', 0, 29952)], parts('Raid2')
PY
write_fat Volume1 40000
[ "$(plex_images scan.json Volume1)" = 2 ] || fail "mirror plexes"
fat_check Volume1
write_fat Raid2 59904
python3 "$LDM_CHECK" describe --scan scan.json $G Raid2 $W > raid2.json
python3 "$LDM_CHECK" assemble raid2.json plex-1.img
fat_check Raid2
[ "$(python3 "$LDM_CHECK" parity raid2.json)" = 0 ] || fail "parity of Raid2"
cp fat.img raid2-fat.img
write_fat Volume2 1000
cp fat.img volume2-fat.img

# A mirror added to the simple volume: 600 sectors on one disk, the other
# 400 on the next.  Until the reactivation the new plex holds nothing of
# the volume and is left out: without the first plex's disk the volume
# cannot be read.  A reactivation whose copy fails a write says so and
# keeps the plex out; the next one copies it, and the volume reads from
# the new plex alone.
"$DRIVER" $W -- ldm-add-mirror Volume2 Disk1:600 Disk2:600 > out.txt || fail "ldm-add-mirror: $(cat out.txt)"
"$DRIVER" $W -- ldm-scan > scan.json
python3 - scan.json <<'PY' || fail "the added mirror's layout"
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
v = next(x for x in g['volumes'] if x['name'] == 'Volume2')
assert v['type'] == 'mirrored', v
parts = sorted((p['plex'], p['offset'], p['disk'], p['size']) for p in v['partitions'])
assert parts == [(1, 0, 'Disk5', 1000), (2, 0, 'Disk1', 600), (2, 600, 'Disk2', 400)], parts
PY
python3 "$LDM_CHECK" stored $W || fail "headers after the added mirror"
first=$(image_of Disk5)
"$DRIVER" $(without $first) -- ldm-read Volume2 got.img 2>/dev/null &&
    fail "the new plex was read before it was synchronised"
target=$(image_of Disk1)
start=$("$DRIVER" $W -- ldm-scan | python3 -c 'import json, sys
g = json.load(sys.stdin)["groups"][0]
d = next(d for d in g["disks"] if d["name"] == "Disk1")
v = next(x for x in g["volumes"] if x["name"] == "Volume2")
print(d["data-start"] + next(p["start"] for p in v["partitions"] if p["disk"] == "Disk1"))')
"$DRIVER" --disk $(number_of $target) --fail-write $((start + 10)):1 $W -- ldm-reactivate Volume2 > out.txt &&
    fail "a reactivation whose copy failed succeeded"
grep -q "^error reactivate code=" out.txt || fail "the failed reactivation: $(cat out.txt)"
"$DRIVER" $(without $first) -- ldm-read Volume2 got.img 2>/dev/null &&
    fail "the new plex was read after a failed synchronisation"
"$DRIVER" $W -- ldm-reactivate Volume2 > out.txt || fail "ldm-reactivate Volume2: $(cat out.txt)"
"$DRIVER" $(without $first) -- ldm-read Volume2 got.img 2>/dev/null || fail "read from the new plex"
cmp -s got.img volume2-fat.img || fail "the new plex differs from the volume"
"$DRIVER" $W -- ldm-scan > scan.json
cp volume2-fat.img fat.img
rm -f plex-*.img
[ "$(plex_images scan.json Volume2)" = 2 ] || fail "Volume2's plexes"
fat_check Volume2

# RAID-5 column 1 moved to another disk: until the reactivation the column
# is rebuilt from the parity on every read, then it holds its data and the
# parity is right.
"$DRIVER" $W -- ldm-replace-column Raid2 1 Disk1 > out.txt || fail "ldm-replace-column: $(cat out.txt)"
"$DRIVER" $W -- ldm-read Raid2 got.img 2>/dev/null || fail "ldm-read Raid2 with a column to rebuild"
cmp -s -n $(stat -c %s raid2-fat.img) got.img raid2-fat.img || fail "Raid2 read the new column before its rebuild"
"$DRIVER" $W -- ldm-reactivate Raid2 > out.txt || fail "ldm-reactivate Raid2: $(cat out.txt)"
"$DRIVER" $W -- ldm-scan > scan.json
python3 "$LDM_CHECK" describe --scan scan.json $G Raid2 $W > raid2.json
python3 -c 'import json, sys; print(*json.load(open(sys.argv[1]))["parts"][1])' raid2.json | grep -q "^$(image_of Disk1) " ||
    fail "column 1 is not on Disk1"
cp raid2-fat.img fat.img
rm -f plex-*.img
python3 "$LDM_CHECK" assemble raid2.json plex-1.img
fat_check Raid2
[ "$(python3 "$LDM_CHECK" parity raid2.json)" = 0 ] || fail "parity of Raid2 after the rebuild"
"$DRIVER" $W -- ldm-parity Raid2 | grep -q " bad=0$" || fail "ldm-parity Raid2 after the rebuild"

# The second plex of the mirror removed: a simple volume, and its disk's
# space back.
free_before=$("$DRIVER" $W -- ldm-scan | python3 -c 'import json, sys; print(next(d["free"] for d in json.load(sys.stdin)["groups"][0]["disks"] if d["name"] == "Disk2"))')
# A removal whose store fails on the primary disk's first slot sector
# reports the failure, and the group reads as before.
primary=$("$DRIVER" $W -- ldm-store | sed -n 's/.* primary=//p')
read -r _ _ _ config <<< "$(python3 "$LDM_CHECK" where "$primary")"
"$DRIVER" $W -- ldm-scan | sed 's/^ *//; s/[]},]*$//' | sort > before.txt
"$DRIVER" --disk $(number_of "$primary") --fail-write $((config + 1)):1 $W -- ldm-remove-mirror Volume1 2 > out.txt &&
    fail "a removal whose store failed succeeded"
grep -q "code=0x109003" out.txt || fail "the failed store of a removal: $(cat out.txt)"
"$DRIVER" $W -- ldm-scan | sed 's/^ *//; s/[]},]*$//' | sort > after.txt
expect_same before.txt after.txt "the group after a removal whose store failed"
"$DRIVER" $W -- ldm-remove-mirror Volume1 2 > out.txt || fail "ldm-remove-mirror: $(cat out.txt)"
"$DRIVER" $W -- ldm-scan > scan.json
python3 - scan.json $free_before <<'PY' || fail "the volume after the removed mirror"
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
v = next(x for x in g['volumes'] if x['name'] == 'Volume1')
assert v['type'] == 'simple' and [p['disk'] for p in v['partitions']] == ['Disk1'], v
free = next(d['free'] for d in g['disks'] if d['name'] == 'Disk2')
assert free == int(sys.argv[2]) + 40000, (free, sys.argv[2])
PY
"$DRIVER" $W -- ldm-hint Volume2 L: > out.txt || fail "ldm-hint: $(cat out.txt)"
"$DRIVER" $W -- ldm-scan > scan.json
python3 -c 'import json, sys
v = next(x for x in json.load(open(sys.argv[1]))["groups"][0]["volumes"] if x["name"] == "Volume2")
assert v["hint"] == "L:", v["hint"]' scan.json || fail "the drive hint of Volume2"
python3 "$LDM_CHECK" ldmtool scan.json $W || fail "ldmtool after the redundancy changes"
python3 "$LDM_CHECK" stored $W || fail "headers after the redundancy changes"

# Refusals of the image driver and the driver, each with its text, and no
# disk changes.  Fields: options, images (all, or all but a disk's),
# command, what the answer says.
for i in $W; do cp --sparse=always "$i" "k-$i"; done
while IFS='|' read -r options images command want; do
    set -- $W
    [ "$images" = all ] || set -- $(without $(image_of ${images#without-}))
    "$DRIVER" $options "$@" -- $command > out.txt 2>&1 && fail "$command succeeded: $(cat out.txt)"
    grep -q -F "$want" out.txt || fail "$options $command: $(cat out.txt)"
    for i in $W; do cmp -s "$i" "k-$i" || fail "$command changed $i"; done
done <<'REFUSED'
--disk 99 --fail-write 0:1|all|ldm-scan|no disk 99 to fail
|all|ldm-grow Volume2 500 Disk1:1|error grow: 500 sectors is not above the volume's 1000
|all|ldm-shrink Volume2 5000|error shrink: 5000 sectors is not below the volume's 1000
|all|ldm-remove-mirror Volume2 7|code=0x101C11 text=Object 'Plex' cannot be found.
|without-Disk3|ldm-reactivate Raid2|code=0x10900D text=Can't reactivate volume, disks it used missing or corrupted
|without-Disk3|ldm-replace-column Raid2 1 Disk2|code=0x109010 text=Cannot replace a column on failed volumes.
|all|ldm-replace-column Raid2 0 Disk5|code=0x10900C text=No such disk in the LDM database.
REFUSED
rm -f k-*
echo "ok"
