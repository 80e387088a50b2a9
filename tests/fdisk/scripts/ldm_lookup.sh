#!/bin/bash
# The dynamic-disk group's lookups over groups made by Windows (whole and
# with a disk absent) and over a group of converted disks with volumes of
# every layout made here: the group's name and GUID, the next free disk
# record name, each disk's state, and per volume its GUID, redundancy,
# first plex's stripe and each plex's column length, each compared with
# ldmtool; every find (by GUID, object id, RID, plex index, the volume of
# each sub-disk) gives back what it was asked for, and taking the volume
# objects out of the group's list leaves none.
source "$(dirname "$0")/ldm_lib.sh"
require_tools sfdisk mkfs.fat

check_lookups() {   # IMAGES...
    "$DRIVER" "$@" -- ldm-lookups > lookups.json || fail "ldm-lookups $*"
    python3 - lookups.json "$@" <<'PY' || fail "lookups of $*"
import json, subprocess, sys
found = json.load(open(sys.argv[1]))
args = [a for i in sys.argv[2:] for a in ('-d', i)]
def ldmtool(*words):
    out = subprocess.run(['ldmtool'] + args + list(words), capture_output=True, text=True, check=True).stdout
    return json.loads(out)
bad = []
def want(what, got, expected):
    if got != expected:
        bad.append('%s: %r, ldmtool %r' % (what, got, expected))
guids = ldmtool('scan')
want('groups', sorted(g['guid'].lower() for g in found), sorted(guids))
for g in found:
    guid = g['guid'].lower()
    if guid not in guids:
        continue
    dg = ldmtool('show', 'diskgroup', guid)
    want('group name', g['name'], dg['name'])
    want('group GUID read', g['guid-read'], True)
    names = {dg['name']}
    disks = {}
    for d in dg['disks']:
        disks[d] = ldmtool('show', 'disk', guid, d)
        names.add(d)
    want('disks', sorted(d['name'] for d in g['disks']), sorted(disks))
    for d in g['disks']:
        if d['name'] in disks:
            want('state of ' + d['name'], d['state'], 3 if disks[d['name']].get('present', True) else 5)
    volumes = {v: ldmtool('show', 'volume', guid, v) for v in dg['volumes']}
    for v in volumes.values():
        names.add(v['name'])
        names.update(v['partitions'])
    n = 1
    while 'Disk%d' % n in names:
        n += 1
    want('next disk record name', g['next-disk-name'], 'Disk%d' % n)
    want('volumes', sorted(v['name'] for v in g['volumes']), sorted(volumes))
    for v in g['volumes']:
        t = volumes.get(v['name'])
        if not t:
            continue
        name = v['name']
        for key in ('by-guid', 'by-object-id', 'by-rid', 'of-sub-disks'):
            want('%s %s' % (name, key), v[key], True)
        if 'guid' in t:
            want(name + ' GUID', v['guid'], t['guid'])
        want(name + ' redundant', v['redundant'], t['type'] in ('mirrored', 'RAID5'))
        want(name + ' stripe', v['stripe'], t['chunk-size'])
        want(name + ' plexes', len(v['plexes']), 2 if t['type'] == 'mirrored' else 1)
        for p in v['plexes']:
            want('%s plex %d found' % (name, p['index']), p['found'], True)
            data = {'striped': p['columns'], 'RAID5': p['columns'] - 1}.get(t['type'], 1)
            want('%s plex %d column length x data columns' % (name, p['index']), p['extent'] * data, t['size'])
    want('unlisted', g['unlisted'], True)
    want('volume objects left', g['volume-objects-left'], 0)
for line in bad:
    print(line)
sys.exit(1 if bad else 0)
PY
}

for set in 2003-simple 2003-spanned 2003-striped 2003-mirrored 2003-raid5; do W2003="${W2003:-} $(set_images $set)"; done
check_lookups $W2003
W2008=""
for set in 2008-spanned 2008-striped 2008-mirrored 2008-raid5; do W2008="$W2008 $(set_images $set)"; done
check_lookups $W2008
# A RAID-5 column's disk absent: the disk is missing, the volume still found.
check_lookups ldm-2003r2-raid5-1.img ldm-2003r2-raid5-2.img

# Three converted disks with a partition each (three simple volumes), then
# a volume of each other layout.
new_disk() {   # IMAGE, sfdisk lines on stdin
    rm -f "$1"
    truncate -s 64M "$1"
    sfdisk -q "$1" >/dev/null || fail "sfdisk $1"
}
for n in 1 2 3; do
    new_disk g$n.img <<EOF
label: dos
start=2048, size=20480, type=c
EOF
done
GW="g1.img g2.img g3.img"
for n in 1 2 3; do
    "$DRIVER" $GW -- ldm-convert $n > out.txt || fail "ldm-convert $n of three: $(cat out.txt)"
done
while read -r words; do
    "$DRIVER" $GW -- ldm-create $words > out.txt || fail "ldm-create $words: $(cat out.txt)"
done <<'CASES'
raid5 40000 Disk1 Disk2 Disk3
mirrored 30000 Disk2 Disk3
striped 20000 Disk1 Disk3 --stripe 64
spanned 30000 Disk1:10000 Disk2:20000
CASES
check_lookups $GW
echo "ok"
