#!/bin/bash
# The dynamic-disk model read from Windows-made images equals ldmtool's view
# of them: groups, disks (present or not, data and metadata extents),
# volumes (type, size, chunk, hint, GUID) and their partitions; for every
# group and every partial set.  Damaged databases end in
# the disk state they call for, and a damaged record costs only itself.
source "$(dirname "$0")/ldm_lib.sh"

check_set() {
    local only=$1
    shift
    "$DRIVER" "$@" -- ldm-scan > scan.json || fail "ldm-scan $*"
    python3 "$LDM_CHECK" ldmtool $only scan.json "$@" || fail "ldm-scan differs from ldmtool on $*"
}

# Every field on the whole groups; which disks are there on the partial
# sets (every disk of a group is absent from one of them).
check_set "" ldm-2003r2-*.img
check_set "" ldm-2008r2-*.img
while read -r images; do check_set --disks-only $images; done <<< "$PARTIAL_SETS"

# States of the partial sets: the absent disk is Dynamic Missing, the
# redundant volume loses its redundancy, the others on that disk fail.
"$DRIVER" ldm-2008r2-raid5-1.img ldm-2008r2-raid5-3.img -- ldm-scan > scan.json
python3 - scan.json <<'PY' || fail "states of a partial RAID-5 set"
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
disks = {d['name']: d['state'] for d in g['disks']}
vols = {v['name']: v['state'] for v in g['volumes']}
assert disks['Disk8'] == 'Dynamic Missing' and disks['Disk7'] == 'Dynamic', disks
assert vols['Volume4'] == 'FAILED REDUNDANCY', vols
assert vols['Volume1'] == 'FAILED' and vols['Volume2'] == 'FAILED', vols
PY
"$DRIVER" ldm-2003r2-mirrored-2.img -- ldm-scan > scan.json
python3 - scan.json <<'PY' || fail "states of a partial mirror"
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
assert {d['name']: d['state'] for d in g['disks']}['Disk6'] == 'Dynamic Missing'
assert {v['name']: v['state'] for v in g['volumes']}['Volume3'] == 'FAILED REDUNDANCY'
PY

# Damaged databases on the one-disk set.  Fields: damage, state of the
# disk, volumes expected ("all" = the intact scan's, minus the record hit).
"$DRIVER" ldm-2003r2-simple-1.img -- ldm-scan > intact.json
for kind in toc-zero vmdb-version slot-bound fragment-count drop-fragment; do
    cp --sparse=always ldm-2003r2-simple-1.img damaged.img
    hit=$(python3 "$LDM_CHECK" damage damaged.img $kind) || fail "damage $kind"
    start=$SECONDS
    "$DRIVER" damaged.img -- ldm-scan > damaged.json || fail "ldm-scan after $kind"
    [ $((SECONDS - start)) -lt 20 ] || fail "ldm-scan after $kind took $((SECONDS - start)) s"
    python3 - intact.json damaged.json "$kind" "$hit" <<'PY' || fail "ldm-scan after $kind"
import json, sys
intact = json.load(open(sys.argv[1]))['groups'][0]
damaged = json.load(open(sys.argv[2]))['groups'][0]
kind, hit = sys.argv[3], sys.argv[4]
present = [d for d in damaged['disks'] if d['present']]
if kind in ('toc-zero', 'vmdb-version'):
    want = 'Corrupted' if kind == 'toc-zero' else 'Unsupported'
    assert [d['state'] for d in present] == [want], present
    assert damaged['volumes'] == [], damaged['volumes']
    sys.exit(0)
# The rest reads as before, without the record the damage hit.
names = lambda g: sorted(d['name'] for d in g['disks'])
want_disks = [n for n in names(intact) if n != hit]
assert names(damaged) == want_disks, (names(damaged), want_disks)
assert [v['name'] for v in damaged['volumes']] == [v['name'] for v in intact['volumes']]
for a, b in zip(intact['volumes'], damaged['volumes']):
    if not any(p['disk'] == hit for p in a['partitions']):
        assert a == b, (a, b)
PY
done
echo "ok"
