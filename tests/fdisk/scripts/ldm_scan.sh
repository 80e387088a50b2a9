#!/bin/bash
# The dynamic-disk model read from Windows-made images equals ldmtool's view
# of them: groups, disks (present or not, data and metadata extents),
# volumes (type, size, chunk, hint, GUID) and their partitions; for every
# group and every partial set.  Damaged databases end in
# the disk state they call for, and a damaged record costs only itself;
# a database not read whole is never stored over: the scan reports the
# damage and every change is refused, unless another disk of the group
# holds the same database whole, which the scan reads instead and the next
# store mends the damaged copy from.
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

# Each present disk's free regions are the gaps its partitions leave in its
# data area, as ldmtool lists them; on whole groups and a partial set.
for images in "$(echo ldm-2003r2-*.img)" "$(echo ldm-2008r2-*.img)" "ldm-2008r2-raid5-1.img ldm-2008r2-raid5-3.img"; do
    "$DRIVER" $images -- ldm-free | sort > free.txt || fail "ldm-free $images"
    python3 "$LDM_CHECK" free $images > want-free.txt || fail "free regions of $images by ldmtool"
    [ -s want-free.txt ] || fail "no free region in $images"
    expect_same want-free.txt free.txt "the free regions of $images"
done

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

# The engine's head layer: one portion per dynamic volume (size, layout,
# state as the model has them), one free portion per dynamic disk, and the
# partitions of a basic disk beside them as they were.
truncate -s 20M basic.img
printf 'label: dos\nstart=2048, size=8192, type=7\n' | sfdisk -q basic.img
"$DRIVER" basic.img -- list > basic.list
"$DRIVER" basic.img ldm-2008r2-raid5-1.img ldm-2008r2-raid5-3.img -- list > mixed.list
"$DRIVER" basic.img ldm-2008r2-raid5-1.img ldm-2008r2-raid5-3.img -- ldm-scan > scan.json
grep -v '^ldm' mixed.list > mixed.basic
expect_same basic.list mixed.basic "the basic disk beside dynamic ones"
python3 - mixed.list scan.json <<'PY' || fail "dynamic portions of the head layer"
import json, sys
rows = [dict(kv.split('=', 1) for kv in l.split()[1:]) for l in open(sys.argv[1]) if l.startswith('ldm')]
g = json.load(open(sys.argv[2]))['groups'][0]
types = {'simple': 2, 'spanned': 3, 'striped': 4, 'mirrored': 5, 'RAID5': 6}
states = {'HEALTHY': 1, 'FAILED REDUNDANCY': 2, 'FAILED': 3}
want = sorted((str(v['size']), str(types[v['type']]), str(states[v['state']]), str(len(v['partitions'])))
              for v in g['volumes'])
got = sorted((r['size'], r['layout'], r['state'], str(len(r['extents'].split(','))))
             for r in rows if r['free'] == '0')
assert got == want, (got, want)
free = sorted(int(r['size']) for r in rows if r['free'] == '1')
want_free = sorted(d['free'] for d in g['disks'] if d['present'])
assert free == want_free, (free, want_free)
PY
# With the platform flag 0x20 free regions under 1 MiB are not offered.
"$DRIVER" --platform 0x20 ldm-2008r2-raid5-1.img -- list > small.list
grep -q '^ldm .* size=3968 .* free=1$' small.list || fail "free portion without its small regions: $(cat small.list)"
"$DRIVER" ldm-2008r2-raid5-1.img -- list | grep -q '^ldm .* size=4033 .* free=1$' || fail "free portion"

# Records of more than one block: the 2003 R2 database holds 36 records, 10
# of them in several blocks; the scan's trace takes each one up once.
"$DRIVER" --log ldm-2003r2-simple-1.img -- ldm-scan 2>&1 >/dev/null | grep '^log' > trace.txt
want=$(python3 - ldm-2003r2-simple-1.img <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
head = data[6 * 512:7 * 512]
private = struct.unpack('>Q', head[0x12B:0x133])[0]
toc = data[(private + 1) * 512:(private + 2) * 512]
config = private + struct.unpack('>Q', toc[0x2E:0x36])[0]
size = struct.unpack('>Q', toc[0x36:0x3E])[0]
last = struct.unpack('>I', data[config * 512 + 4:config * 512 + 8])[0]
records = multi = 0
for slot in range(4, min(last + 1, size * 4)):
    block = data[config * 512 + slot * 128:config * 512 + slot * 128 + 128]
    number, count = struct.unpack('>HH', block[12:16])
    if block[:4] == b'VBLK' and count and number == 0:
        records += 1
        multi += count > 1
print(records, multi)
PY
)
got="$(grep -c 'Accept Record' trace.txt) $(grep -c 'Multiple record, len = ' trace.txt)"
[ "$want" = "36 10" ] || fail "records of the 2003 R2 database: $want"
[ "$got" = "$want" ] || fail "records the scan took up: $got, the database holds $want"

# Damaged databases on the one-disk set.  Fields: damage, state of the
# disk, volumes expected ("all" = the intact scan's, minus the record hit).
"$DRIVER" ldm-2003r2-simple-1.img -- ldm-scan > intact.json
for kind in toc-zero vmdb-version slot-bound fragment-count drop-fragment; do
    cp --sparse=always ldm-2003r2-simple-1.img damaged.img
    hit=$(python3 "$LDM_CHECK" damage damaged.img $kind) || fail "damage $kind"
    "$DRIVER" damaged.img -- ldm-scan > damaged.json || fail "ldm-scan after $kind"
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
# Header fields of the one-disk set, one changed at a time.  The TOCBLOCK
# read is the first of strictly highest sequence in the order +1, +2,
# +2046, +2045 (the fixture's sequences: 5, 4, 5, 4): toc:OFFSET:SEQUENCE
# gives one copy a sequence and a config area that holds no database, which
# spoils the disk only when that copy is the one read.  PRIVHEAD versions
# 2.11 and 2.12 are read; with any other (privhead:MAJOR:MINOR) the disk is
# not read further (Unsupported) and brings no group.  Fields: the change,
# what the scan shows (intact, Corrupted, or no group).
for case in "toc:2:6 Corrupted" "toc:2046:6 Corrupted" "toc:2045:6 Corrupted" "toc:2046:5 intact" \
            "toc:1:4 intact" "privhead:2:11 intact" "privhead:2:12 intact" "privhead:2:10 none" \
            "privhead:2:13 none" "privhead:3:11 none"; do
    set -- $case
    cp --sparse=always ldm-2003r2-simple-1.img damaged.img
    python3 "$LDM_CHECK" damage damaged.img $1 > /dev/null || fail "damage $1"
    "$DRIVER" damaged.img -- ldm-scan > damaged.json || fail "ldm-scan after $1"
    python3 - intact.json damaged.json "$2" <<'PY' || fail "ldm-scan after $1"
import json, sys
intact = json.load(open(sys.argv[1]))['groups'][0]
groups = json.load(open(sys.argv[2]))['groups']
if sys.argv[3] == 'none':
    assert groups == [], groups
    sys.exit(0)
present = [d for d in groups[0]['disks'] if d['present']]
assert [d['state'] for d in present] == ['Dynamic' if sys.argv[3] == 'intact' else sys.argv[3]], present
assert groups[0]['volumes'] == (intact['volumes'] if sys.argv[3] == 'intact' else []), groups[0]['volumes']
PY
done
# The primary database is the consistent one (VMDB state 1) of the latest
# timestamp; a disk whose database is older is stale.  The second disk of the
# 2003 R2 RAID-5 set gets a VMDB state and its timestamp moved by DELTA.
# Fields: state, DELTA, the three disks (D Dynamic, S Dynamic Stalled), the
# RAID-5 volume's state.
for case in "1 1000 SDS FAILED" "2 1000 DDD HEALTHY" "1 -1000 DSD FAILED_REDUNDANCY"; do
    set -- $case
    for i in 1 2 3; do cp --sparse=always ldm-2003r2-raid5-$i.img w$i.img; done
    python3 "$LDM_CHECK" damage w2.img vmdb:$1:$2 > /dev/null || fail "damage VMDB $1 $2"
    "$DRIVER" w1.img w2.img w3.img -- ldm-scan > damaged.json || fail "ldm-scan, VMDB $1 $2"
    python3 - damaged.json "$3" "${4/_/ }" <<'PY' || fail "VMDB state $1, timestamp moved by $2"
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
states = ''.join({'Dynamic': 'D', 'Dynamic Stalled': 'S'}.get(d['state'], '?')
                 for d in sorted((d for d in g['disks'] if d['present']), key=lambda d: d['device']))
assert states == sys.argv[2], (states, g['disks'])
assert [v['state'] for v in g['volumes'] if v['name'] == 'Raid1'] == [sys.argv[3]], g['volumes']
PY
done
# A volume record torn (a write cut short left bytes no field reads).
# Fields: the images (joined by +), the one torn, the record, the damage
# the scan reports, the disk a new volume asks for, and whether a change
# is refused.  A refused change answers the
# corrupt database and writes nothing; an accepted one stores a database
# that ldmtool reads and every disk holds whole.
while read -r images torn record damaged disk refused; do
    images=${images//+/ }
    for i in $images; do cp --sparse=always "$i" "t-$i"; done
    copies=$(for i in $images; do echo "t-$i"; done)
    [ "$(python3 "$LDM_CHECK" damage "t-$torn" tear:$record)" = $record ] || fail "tear $record"
    "$DRIVER" $copies -- ldm-scan > damaged.json || fail "ldm-scan with $record torn"
    python3 - damaged.json $record $damaged <<'PY' || fail "ldm-scan with $record torn on $torn"
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
assert g['damaged'] == int(sys.argv[3]), g['damaged']
names = [v['name'] for v in g['volumes']]
assert (sys.argv[2] in names) == (sys.argv[3] == '0'), names
PY
    for i in $copies; do cp --sparse=always "$i" "k-$i"; done
    for change in "ldm-create simple 32 $disk" "ldm-store"; do
        if [ $refused = yes ]; then
            "$DRIVER" $copies -- $change > out.txt && fail "$change over a torn $record succeeded"
            grep -q "code=0x109002 text=LDM database is corrupt.$" out.txt || fail "$change: $(cat out.txt)"
            for i in $copies; do cmp -s "$i" "k-$i" || fail "$change over a torn $record changed $i"; done
        else
            "$DRIVER" $copies -- $change > out.txt || fail "$change with a sound copy: $(cat out.txt)"
            python3 "$LDM_CHECK" stored $copies || fail "headers after $change with $record torn on $torn"
            "$DRIVER" $copies -- ldm-scan > scan.json
            python3 "$LDM_CHECK" ldmtool scan.json $copies || fail "ldmtool after $change with $record torn on $torn"
            grep -q '"damaged": 0,' scan.json || fail "the damage stays after $change"
        fi
    done
    rm -f t-* k-*
done <<'TORN'
ldm-2003r2-simple-1.img ldm-2003r2-simple-1.img Volume1 1 Disk1 yes
ldm-2003r2-mirrored-1.img+ldm-2003r2-mirrored-2.img ldm-2003r2-mirrored-1.img Volume3 0 Disk6 no
ldm-2003r2-mirrored-1.img+ldm-2003r2-mirrored-2.img ldm-2003r2-mirrored-2.img Volume3 0 Disk6 no
TORN
echo "ok"
