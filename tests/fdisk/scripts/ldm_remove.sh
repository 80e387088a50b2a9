#!/bin/bash
# Disks taken out of a Windows-made group as departed disks (the dynamic-
# disk driver's cleanup removal, stored for real): the RAID-5 volume loses
# the column on the disk and still reads as before from the other two (the
# parity gives the column back), a spanned volume that used the disk goes,
# the mirror keeps its plex on the other disk and reads as before.  A
# removal whose store fails on the primary disk reports the failure and the
# group reads as before.  An absent disk leaves the same way, and its lost
# RAID-5 column is then rebuilt on another disk.
source "$(dirname "$0")/ldm_lib.sh"
for i in ldm-2008r2-*.img; do cp --sparse=always "$i" "w-$i"; done
W=$(ls w-ldm-2008r2-*.img)
names() {   # the volume names, then the disk names, of the group on the images given
    "$DRIVER" "$@" -- ldm-scan | python3 -c 'import json, sys
g = json.load(sys.stdin)["groups"][0]
print(" ".join(sorted(v["name"] for v in g["volumes"])), "/", " ".join(sorted(d["name"] for d in g["disks"])))'
}
for v in Volume3 Volume4; do
    "$DRIVER" $W -- ldm-read $v $v-before.img 2>/dev/null || fail "ldm-read $v"
done

# A removal whose store fails on the primary disk at the last slot sector
# the removal rewrites (after the others): it reports the failure and every
# disk is as it was.
primary=$("$DRIVER" $W -- ldm-store | sed -n 's/.* primary=//p')
read -r _ private _ config <<< "$(python3 "$LDM_CHECK" where "$primary")"
"$DRIVER" $W -- ldm-scan | sed 's/^ *//; s/[]},]*$//' | sort > before.txt
victim=w-ldm-2008r2-raid5-1.img
[ "$victim" != "$primary" ] || fail "the primary disk is the one to remove"
for i in $W; do cp --sparse=always "$i" "k-$i"; done
"$DRIVER" $W -- ldm-remove-disk $(number_of $victim) > out.txt || fail "ldm-remove-disk: $(cat out.txt)"
last_slot=$( { cmp -l "k-$primary" "$primary" || true; } |
    awk -v c="$config" -v p="$private" '{ s = int(($1 - 1) / 512); if (s > c && s < p + 1498) last = s } END { print last }')
[ -n "$last_slot" ] && [ "$last_slot" -gt $((config + 1)) ] || fail "the removal rewrote no slot sector after another"
for i in $W; do cp --sparse=always "k-$i" "$i"; done
"$DRIVER" --disk $(number_of "$primary") --fail-write $last_slot:1 $W -- ldm-remove-disk $(number_of $victim) > out.txt &&
    fail "a removal whose store failed succeeded"
grep -q "code=0x109003 text=The I/O operation for the LDM disk failed." out.txt ||
    fail "the failed store of a removal: $(cat out.txt)"
for i in $W; do cmp -s "k-$i" "$i" || fail "$i changed after a removal whose store failed"; done
"$DRIVER" $W -- ldm-scan | sed 's/^ *//; s/[]},]*$//' | sort > after.txt
expect_same before.txt after.txt "the group after a removal whose store failed"
rm -f k-w-*.img

# Disk6 (the mirror's second plex) leaves: the mirror is a simple volume.
victim=w-ldm-2008r2-mirrored-2.img
"$DRIVER" $W -- ldm-remove-disk $(number_of $victim) > out.txt || fail "ldm-remove-disk: $(cat out.txt)"
[ "$(cat out.txt)" = "removed Disk6" ] || fail "ldm-remove-disk: $(cat out.txt)"
W=$(without $victim)
"$DRIVER" $W -- ldm-scan > scan.json
python3 - scan.json <<'PY' || fail "the mirror without its second plex"
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
v = next(x for x in g['volumes'] if x['name'] == 'Volume3')
assert v['type'] == 'simple' and v['state'] == 'HEALTHY', v
assert [p['disk'] for p in v['partitions']] == ['Disk5'], v
assert 'Disk6' not in [d['name'] for d in g['disks']]
PY
python3 "$LDM_CHECK" ldmtool scan.json $W || fail "ldmtool after Disk6 left"
python3 "$LDM_CHECK" stored $W || fail "headers after Disk6 left"
"$DRIVER" $W -- ldm-read Volume3 got.img 2>/dev/null || fail "ldm-read Volume3 without Disk6"
cmp -s got.img Volume3-before.img || fail "Volume3 reads otherwise without Disk6"

# Disk7 (RAID-5 column 0, the first part of the spanned Volume5) leaves.
victim=w-ldm-2008r2-raid5-1.img
"$DRIVER" $W -- ldm-remove-disk $(number_of $victim) > out.txt || fail "ldm-remove-disk: $(cat out.txt)"
[ "$(cat out.txt)" = "removed Disk7" ] || fail "ldm-remove-disk: $(cat out.txt)"
W=$(without $victim)
[ "$(names $W)" = "Volume1 Volume2 Volume3 Volume4 / Disk1 Disk2 Disk3 Disk4 Disk5 Disk8 Disk9" ] ||
    fail "after Disk7 left: $(names $W)"
"$DRIVER" $W -- ldm-scan > scan.json
python3 - scan.json <<'PY' || fail "the RAID-5 volume without its first column"
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
v = next(x for x in g['volumes'] if x['name'] == 'Volume4')
assert v['type'] == 'RAID5' and v['size'] == 65536 and v['state'] == 'FAILED REDUNDANCY', v
assert sorted((p['disk'], p['column']) for p in v['partitions']) == [('Disk8', 1), ('Disk9', 2)], v
PY
# ldmtool reads no RAID-5 volume with fewer sub-disks than columns.
ldmtool scan $W > /dev/null 2> ldmtool.txt || true
grep -q "n_columns 3 doesn't match number of partitions 2" ldmtool.txt ||
    fail "ldmtool on the RAID-5 volume without a column: $(cat ldmtool.txt)"
python3 "$LDM_CHECK" stored $W || fail "headers after Disk7 left"
"$DRIVER" $W -- ldm-read Volume4 got.img 2>/dev/null || fail "ldm-read Volume4 without Disk7"
cmp -s got.img Volume4-before.img || fail "Volume4 reads otherwise without Disk7"


# The usual case: the disk is gone.  Named by its record, the absent Disk7
# leaves: the volumes read as before and the headers of the others agree.
for i in ldm-2008r2-*.img; do cp --sparse=always "$i" "w-$i"; done
W=$(ls w-ldm-2008r2-*.img | grep -v raid5-1)
"$DRIVER" $W -- ldm-read Volume4 Volume4-before.img 2>/dev/null || fail "ldm-read Volume4 with Disk7 absent"
"$DRIVER" $W -- ldm-remove-disk Disk7 > out.txt || fail "ldm-remove-disk of the absent Disk7: $(cat out.txt)"
[ "$(names $W)" = "Volume1 Volume2 Volume3 Volume4 / Disk1 Disk2 Disk3 Disk4 Disk5 Disk6 Disk8 Disk9" ] ||
    fail "after the absent Disk7 left: $(names $W)"
python3 "$LDM_CHECK" stored $W || fail "headers after the absent Disk7 left"
"$DRIVER" $W -- ldm-read Volume4 got.img 2>/dev/null || fail "ldm-read Volume4 after the absent Disk7 left"
cmp -s got.img Volume4-before.img || fail "Volume4 reads otherwise after the absent Disk7 left"
# The lost column comes back on Disk3 (free since the spanned volume on
# Disk7 went): rebuilt from the parity by the reactivation, the volume is
# whole again and ldmtool reads the group.
"$DRIVER" $W -- ldm-replace-column Volume4 0 Disk3 > out.txt || fail "ldm-replace-column of the lost column: $(cat out.txt)"
"$DRIVER" $W -- ldm-reactivate Volume4 > out.txt || fail "ldm-reactivate Volume4: $(cat out.txt)"
"$DRIVER" $W -- ldm-parity Volume4 | grep -q " bad=0$" || fail "the parity of Volume4 after the rebuild"
"$DRIVER" $W -- ldm-read Volume4 got.img 2>/dev/null || fail "ldm-read Volume4 after the rebuild"
cmp -s got.img Volume4-before.img || fail "Volume4 reads otherwise after the rebuild"
"$DRIVER" $W -- ldm-scan > scan.json
python3 - scan.json <<'PY' || fail "Volume4 after the rebuild"
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
v = next(x for x in g['volumes'] if x['name'] == 'Volume4')
assert v['state'] == 'HEALTHY', v
assert sorted((p['disk'], p['column']) for p in v['partitions']) == [('Disk3', 0), ('Disk8', 1), ('Disk9', 2)], v
PY
python3 "$LDM_CHECK" ldmtool scan.json $W || fail "ldmtool after the rebuild"
python3 "$LDM_CHECK" stored $W || fail "headers after the rebuild"
echo "ok"
