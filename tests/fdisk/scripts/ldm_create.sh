#!/bin/bash
# Raw volume creation and deletion on a copy of a Windows-made group: two
# volumes deleted, a spanned, a striped and a simple volume made on the
# space they left; ldmtool reads the result as the engine has it, every
# disk's headers agree, each new volume holds a FAT file system written
# through the engine that an independent assembly finds clean, and
# refused requests leave every disk as it was.
source "$(dirname "$0")/ldm_lib.sh"
require_tools mkfs.fat fsck.fat
G=$(ldmtool scan ldm-2003r2-simple-1.img 2>/dev/null | python3 -c 'import json, sys; print(json.load(sys.stdin)[0])')
set -- $(ls ldm-2003r2-*.img)
images="$*"
for i in $images; do cp --sparse=always "$i" "w-$i"; done
W=$(for i in $images; do echo "w-$i"; done)

for v in Volume1 Volume2; do
    "$DRIVER" $W -- ldm-delete $v > out.txt || fail "ldm-delete $v: $(cat out.txt)"
done
# Fields: words of ldm-create, the name the new volume gets.
while read -r name words; do
    "$DRIVER" $W -- ldm-create $words > out.txt || fail "ldm-create $words: $(cat out.txt)"
    [ "$(cat out.txt)" = "created $name" ] || fail "ldm-create $words: $(cat out.txt)"
done <<'CASES'
Volume1 spanned 100000 Disk1:60000 Disk2:40000 --hint K:
Stripe2 striped 60000 Disk2 Disk3
Volume2 simple 20000 Disk3
CASES

# Refusals: a stripe of 0, a size that rounds down to nothing, more space
# than the disk has, a simple volume on two disks, a missing disk name.
expect_refused_creations $W <<'CASES'
0x109009 striped 60000 Disk2 Disk3 --stripe 0
0x109009 striped 200 Disk2 Disk3
0x10900B simple 90000 Disk3
0x10900E simple 100 Disk2 Disk3
0x10900B spanned 100000 Disk1:30000 Disk2:80000
CASES

# A creation whose store fails on the primary disk's first slot sector
# reports the failure, and the group reads as before.
primary=$("$DRIVER" $W -- ldm-store | sed -n 's/.* primary=//p')
number=$(for i in $W; do echo $i; done | grep -n -x -F "$primary" | cut -d: -f1)
read -r _ _ _ config <<< "$(python3 "$LDM_CHECK" where "$primary")"
"$DRIVER" $W -- ldm-scan | sed 's/^ *//; s/[]},]*$//' | sort > before.txt
"$DRIVER" --disk "$number" --fail-write $((config + 1)):1 $W -- ldm-create simple 1000 Disk1 > out.txt &&
    fail "a creation whose store failed succeeded"
grep -q "code=0x109003" out.txt || fail "the failed store of a creation: $(cat out.txt)"
"$DRIVER" $W -- ldm-scan | sed 's/^ *//; s/[]},]*$//' | sort > after.txt
expect_same before.txt after.txt "the group after a creation whose store failed"
"$DRIVER" $W -- ldm-store > out.txt || fail "a store after the failed one: $(cat out.txt)"

"$DRIVER" $W -- ldm-scan > scan.json
python3 "$LDM_CHECK" ldmtool scan.json $W || fail "ldmtool after the changes"
python3 "$LDM_CHECK" stored $W || fail "headers after the changes"
python3 - scan.json <<'PY' || fail "the new volumes' layout"
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
v = {x['name']: x for x in g['volumes']}
parts = lambda n: sorted((p['disk'], p['start'], p['size'], p['offset'], p['column']) for p in v[n]['partitions'])
assert 'Volume1' in v and v['Volume1']['type'] == 'spanned' and v['Volume1']['size'] == 100000
assert parts('Volume1') == [('Disk1', 0, 60000, 0, 0), ('Disk2', 0, 40000, 60000, 0)], parts('Volume1')
# 60000 rounds down to whole rows of two 128-sector chunks.
assert v['Stripe2']['type'] == 'striped' and v['Stripe2']['size'] == 59904 and v['Stripe2']['chunk-size'] == 128
assert parts('Stripe2') == [('Disk2', 40000, 29952, 0, 0), ('Disk3', 0, 29952, 0, 1)], parts('Stripe2')
assert v['Volume2']['type'] == 'simple' and parts('Volume2') == [('Disk3', 29952, 20000, 0, 0)], parts('Volume2')
assert v['Volume1']['hint'] == 'K:'
PY

# The column and offset order of the partitions is the engine's, checked above.
declare -A sizes=([Volume1]=100000 [Stripe2]=59904 [Volume2]=20000)
for name in Volume1 Stripe2 Volume2; do
    python3 "$LDM_CHECK" describe --scan scan.json $G $name $W > $name.json
    size=${sizes[$name]}
    rm -f fat.img
    mkfs.fat -C -n "$name" fat.img $((size / 2)) >/dev/null || fail "mkfs.fat $name"
    "$DRIVER" $W -- ldm-write $name fat.img 2>/dev/null || fail "ldm-write $name"
    python3 "$LDM_CHECK" assemble $name.json got.img
    cmp -s -n $(stat -c %s fat.img) fat.img got.img || fail "assembly of $name"
    fsck.fat -n got.img >/dev/null || fail "fsck.fat $name"
done
echo "ok"
