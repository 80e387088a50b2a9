#!/bin/bash
# A change to a dynamic-disk group whose store meets a failed sector write
# leaves the group as it was.  Groups whose database lies on one disk (a
# basic disk with a FAT partition holding files converted by the engine,
# and one Windows-made disk carried alone) and a group of two converted
# disks; changes: a volume created, grown and deleted, and a basic disk
# converted into the group.  For each sector the change writes (found by
# running it once without a failure and comparing the images), the change
# is run again with a write failure at that sector: it must report the
# failure with its text, every image must equal what it was, the engine's
# reader and ldmtool must list every volume as before, and the FAT volume's
# files must read as before.
#
# CTest runs a few sectors of a few changes (the second slot sector
# written, a KLOG sector and, for a conversion, the new disk's partition
# table); LDM_FAULT_ROWS=all runs every change at every sector it writes
# (the sweep beside the benchmarks, tests/fdisk/bench/ldm_store_faults_sweep.sh).  Each row
# prints "fixture change image sector: result".
#
# Also: commit ids and sequence numbers do not fall when a change removes
# the records that held the highest ones, and after a failed change of a
# group of two disks ldmtool reads the same group whichever image it reads
# first; a new drive hint cut short by a power cut (the stop mode) reads
# as before until the first disk's committed sequence has risen.
source "$(dirname "$0")/ldm_lib.sh"
require_tools sfdisk mkfs.fat fsck.fat mcopy
ROWS=${LDM_FAULT_ROWS:-some}
PICK=slot
export MTOOLS_SKIP_CHECK=1

# A 16 MiB image with one FAT partition at 2048 of 16384 sectors holding
# a few files (kept in files-LABEL/ to compare with).
fat_disk() {   # IMAGE LABEL
    rm -f "$1" part.img
    truncate -s 16M "$1"
    printf 'label: dos\nstart=2048, size=16384, type=c\n' | sfdisk -q "$1" >/dev/null || fail "sfdisk $1"
    mkfs.fat -C -n "$2" part.img 8192 >/dev/null || fail "mkfs.fat $2"
    rm -rf "files-$2" && mkdir "files-$2"
    for n in 1 2 3; do head -c $((n * 7000 + 13)) /dev/urandom > "files-$2/file$n.bin"; done
    echo "$2 text" > "files-$2/read me.txt"
    (cd "files-$2" && mcopy -i ../part.img -- * ::/) || fail "mcopy into $2"
    dd if=part.img of="$1" bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none
}

# The volume names of every group as the engine and as ldmtool read them
# (one line, sorted; read without a Python start per call, as these run
# for every sector).
engine_volumes() {
    "$DRIVER" --read-only "$@" -- ldm-scan |
        sed -n 's/^ *{"name": "\([^"]*\)", "guid": "[^"]*", "type".*/\1/p' | sort | tr '\n' ' '
}
ldmtool_volumes() {
    local args=() i group
    for i in "$@"; do args+=(-d "$i"); done
    for group in $(ldmtool scan "$@" 2>/dev/null | sed -n 's/^ *"\([^"]*\)",\{0,1\}$/\1/p'); do
        ldmtool "${args[@]}" show diskgroup "$group" 2>/dev/null |
            awk '/"volumes" : \[/ { on = 1; next } on && /\]/ { on = 0 } on { gsub(/[ ",]/, ""); print }'
    done | sort | tr '\n' ' '
}
# FAT volume VOLUME of the images holds the files of LABEL.
files_equal() {   # LABEL VOLUME IMAGES...
    local label=$1 volume=$2
    shift 2
    "$DRIVER" --read-only "$@" -- ldm-read "$volume" vol.img 2>/dev/null || return 1
    fsck.fat -n vol.img >/dev/null 2>&1 || return 1
    rm -rf got && mkdir got
    mcopy -n -i vol.img '::/*' got/ 2>/dev/null || return 1
    diff -r "files-$label" got >/dev/null
}

# The sectors in which image A and image B differ, one a line.
changed_sectors() { { cmp -l "$1" "$2" || true; } | awk '{ s = int(($1 - 1) / 512); if (NR == 1 || s != last) print s; last = s }'; }

# fault_case NAME FILES-LABEL FAT-VOLUME "IMAGES" CHANGE...: the images are
# the fixture (kept as they are); the change runs on copies.
fault_case() {
    local name=$1 label=$2 fatvol=$3 images=($4)
    shift 4
    local change=("$@") i n copies=()
    for i in "${images[@]}"; do copies+=("c-$i"); done
    # What the readers see of the fixture, read once per fixture.
    if [ "$before_images" != "${images[*]}" ]; then
        before_images="${images[*]}"
        before_engine=$(engine_volumes "${images[@]}")
        before_ldmtool=$(ldmtool_volumes "${images[@]}")
    fi
    [ -n "$before_engine" ] || fail "$name: no volume before the change"
    # The change once, without a failure: the sectors it writes.
    for i in "${images[@]}"; do cp --sparse=always "$i" "c-$i"; done
    "$DRIVER" "${copies[@]}" -- "${change[@]}" > out.txt || fail "$name: ${change[*]}: $(cat out.txt)"
    [ "$(engine_volumes "${copies[@]}")" != "$before_engine" ] || [ "${change[0]}" = ldm-grow ] ||
        [ "${change[0]}" = ldm-convert ] || fail "$name: the change changed no volume"
    rm -f rows.txt
    n=0
    for i in "${images[@]}"; do
        n=$((n + 1))
        changed_sectors "$i" "c-$i" > "sectors-$n.txt"
        [ -s "sectors-$n.txt" ] || continue
        [ -z "${ONLY:-}" ] || [ "$ROWS" = all ] || [ "$ONLY" = "$n" ] || continue
        if [ "$ROWS" = all ]; then
            # A new disk's region of empty slots: every 64th of its sectors.
            python3 - "sectors-$n.txt" "$n" >> rows.txt <<'PY'
import sys
s = [int(x) for x in open(sys.argv[1])]
runs, start = [], 0
for k in range(1, len(s) + 1):
    if k == len(s) or s[k] != s[k - 1] + 1:
        runs.append(s[start:k]); start = k
for r in runs:
    for k, x in enumerate(r):
        if len(r) < 64 or k % 64 == 0 or k == len(r) - 1:
            print(sys.argv[2], x)
PY
        else
            # The sectors PICK names: slot (the second slot sector written,
            # or the first), privhead (the end-of-region PRIVHEAD copy),
            # klog (the last KLOG sector); table (the partition table of a
            # disk converted into the group).
            python3 - "sectors-$n.txt" "$n" "$i" "$PICK" >> rows.txt <<'PY'
import struct, sys
s = [int(x) for x in open(sys.argv[1])]
kinds = sys.argv[4].split(',')
picked = []
# The private region from the PRIVHEAD in sector 6 (an MBR dynamic disk),
# the config area from its first TOCBLOCK.
f = open(sys.argv[3], 'rb')
f.seek(6 * 512)
head = f.read(512)
if head[:8] == b'PRIVHEAD':
    private = struct.unpack('>Q', head[0x12B:0x133])[0]
    f.seek((private + 2) * 512)
    toc = f.read(512)
    config = private + struct.unpack('>Q', toc[0x22 + 0x0C:0x22 + 0x14])[0]
    slots = [x for x in s if config < x < private + 1498]
    if 'slot' in kinds and slots:
        picked.append(slots[min(1, len(slots) - 1)])
    if 'privhead' in kinds:
        picked += [x for x in s if x == private + 2047][-1:]
    if 'klog' in kinds:
        picked += [x for x in s if x in (private + 1498, private + 1499)][-1:]
elif 'table' in kinds:
    picked += [x for x in s if x == 0]
for x in sorted(set(picked)):
    print(sys.argv[2], x)
PY
        fi
    done
    [ -s rows.txt ] || fail "$name: no sector to fail"
    local disk sector out result
    while read -r disk sector; do
        # The error simulation cannot fail a disk's last sector (a Windows-
        # made disk's last PRIVHEAD copy): the unit tests fail that write.
        if [ "$sector" = $(( $(stat -c %s "${images[$((disk - 1))]}") / 512 - 1 )) ]; then
            echo "$name ${change[*]} ${images[$((disk - 1))]} $sector: skipped (a disk's last sector)"
            continue
        fi
        for i in "${images[@]}"; do cp --sparse=always "$i" "c-$i"; done
        result=ok
        if "$DRIVER" --disk "$disk" --fail-write "$sector:1" "${copies[@]}" -- "${change[@]}" > out.txt; then
            result="reported success"
        elif ! grep -q "^error .* code=0x[0-9A-F]* text=..*$" out.txt; then
            result="reported $(head -1 out.txt)"
        elif ! grep -q "code=0x109003 text=The I/O operation for the LDM disk failed\.$" out.txt &&
             [ "$sector" != 0 ]; then
            result="reported $(head -1 out.txt)"
        else
            for i in "${images[@]}"; do cmp -s "$i" "c-$i" || result="c-$i changed"; done
            [ "$result" = ok ] && [ "$(engine_volumes "${copies[@]}")" != "$before_engine" ] && result="the engine reads other volumes"
            [ "$result" = ok ] && [ "$(ldmtool_volumes "${copies[@]}")" != "$before_ldmtool" ] && result="ldmtool reads other volumes"
            if [ "$result" = ok ] && [ -n "$label" ] && ! files_equal "$label" "$fatvol" "${copies[@]}"; then
                result="the files of $fatvol differ"
            fi
        fi
        echo "$name ${change[*]} ${images[$((disk - 1))]} $sector: $result"
        [ "$result" = ok ] || failed=1
    done < rows.txt
}
failed=0
before_images=

# The one-disk group of a converted FAT disk, with a second volume.
fat_disk a.img FIRST
"$DRIVER" a.img -- ldm-convert 1 > out.txt || fail "ldm-convert: $(cat out.txt)"
"$DRIVER" a.img -- ldm-create simple 4096 Disk1 > out.txt || fail "ldm-create: $(cat out.txt)"
[ "$(engine_volumes a.img)" = "Volume1 Volume2 " ] || fail "the converted disk: $(engine_volumes a.img)"
files_equal FIRST Volume1 a.img || fail "the FAT volume of the converted disk"
PICK=slot,klog fault_case converted FIRST Volume1 a.img ldm-create simple 2048 Disk1
[ "$ROWS" = all ] && fault_case converted FIRST Volume1 a.img ldm-grow Volume2 5120 Disk1:1024
fault_case converted FIRST Volume1 a.img ldm-delete Volume2
# A second basic disk with a FAT partition converted into the group: a
# failure at its partition table, the conversion's last write, undoes the
# store on both disks.
fat_disk b.img SECOND
PICK=slot,table fault_case converted FIRST Volume1 "a.img b.img" ldm-convert 2

# A Windows-made disk alone: its group's other disks are missing, and 71
# sectors of it are free.
cp --sparse=always ldm-2003r2-simple-1.img w.img
if [ "$ROWS" = all ]; then
    fault_case windows "" "" w.img ldm-create simple 64 Disk1
    fault_case windows "" "" w.img ldm-grow Volume1 96320 Disk1:64
fi
fault_case windows "" "" w.img ldm-delete Volume1

# A group of two converted disks.
"$DRIVER" a.img b.img -- ldm-convert 2 > out.txt || fail "ldm-convert into the group: $(cat out.txt)"
before_images=
[ "$(engine_volumes a.img b.img)" = "Volume1 Volume2 Volume3 " ] || fail "the group of two: $(engine_volumes a.img b.img)"
files_equal SECOND Volume3 a.img b.img || fail "the FAT volume of the second disk"
PICK=slot ONLY=2 fault_case two FIRST Volume1 "a.img b.img" ldm-delete Volume3
# A failed deletion leaves both disks as they were: ldmtool reads the same
# group whichever it reads first.
cp --sparse=always a.img c-a.img
cp --sparse=always b.img c-b.img
sector=$(sed -n 2p sectors-2.txt)
"$DRIVER" --disk 2 --fail-write "$sector:1" c-a.img c-b.img -- ldm-delete Volume3 > out.txt &&
    fail "a deletion failing on the second disk reported success"
group=$(ldmtool scan c-a.img c-b.img 2>/dev/null | python3 -c 'import json, sys; print(json.load(sys.stdin)[0])')
[ "$(ldmtool -d c-a.img -d c-b.img show diskgroup "$group" 2>/dev/null)" = \
  "$(ldmtool -d c-b.img -d c-a.img show diskgroup "$group" 2>/dev/null)" ] ||
    fail "ldmtool reads the group differently by the order of the images"
[ "$(ldmtool_volumes c-b.img c-a.img)" = "Volume1 Volume2 Volume3 " ] || fail "ldmtool after the failed deletion"

# The committed sequence and the sequence numbers rise across every
# change: a new drive hint (its record changes in place) and a deletion
# that takes the records of the highest commit ids away.
while read -r change; do
python3 - a.img b.img > seq-before.txt <<'PY'
import struct, sys
for path in sys.argv[1:]:
    f = open(path, 'rb')
    f.seek(6 * 512); ph = f.read(512)
    p = struct.unpack('>Q', ph[0x12B:0x133])[0]
    f.seek((p + 17) * 512); v = f.read(512)
    print(struct.unpack('>Q', v[0x75:0x7D])[0], struct.unpack('>Q', ph[0x18:0x20])[0])
PY
"$DRIVER" a.img b.img -- $change > out.txt || fail "$change: $(cat out.txt)"
python3 - seq-before.txt a.img b.img <<'PY' || fail "a sequence did not rise across $change"
import struct, sys
before = [tuple(map(int, l.split())) for l in open(sys.argv[1])]
assert len(before) == len(sys.argv) - 2, before
for path, (commit, sequence) in zip(sys.argv[2:], before):
    f = open(path, 'rb')
    f.seek(6 * 512); ph = f.read(512)
    p = struct.unpack('>Q', ph[0x12B:0x133])[0]
    f.seek((p + 17) * 512); v = f.read(512)
    now = struct.unpack('>Q', v[0x75:0x7D])[0], struct.unpack('>Q', ph[0x18:0x20])[0]
    assert now[0] > commit and now[1] > sequence, (path, (commit, sequence), now)
PY
done <<'CHANGES'
ldm-hint Volume1 L:
ldm-delete Volume3
CHANGES
python3 "$LDM_CHECK" stored a.img b.img || fail "headers after the deletion"
"$DRIVER" a.img b.img -- ldm-scan > scan.json
python3 "$LDM_CHECK" ldmtool scan.json a.img b.img || fail "ldmtool after the deletion"

# A power cut during a new drive hint of the group of two: from the cut
# on no write or flush lands, so nothing can be put back.  The change
# must answer its failure, and the engine must read the old hint while the
# first disk's committed sequence is the old one, whichever image it reads
# first; the records written before the cut are beyond the committed
# sequence and are no part of the group.  CTest cuts at the first disk's
# header write and at the second disk's first write; LDM_FAULT_ROWS=all
# at every write.
volume_hint() { "$DRIVER" --read-only "$@" -- ldm-scan | sed -n 's/^ *{"name": "Volume1", .*"hint": "\([^"]*\)".*/\1/p'; }
vmdb_sector() { python3 -c 'import struct, sys; f = open(sys.argv[1], "rb"); f.seek(6 * 512); print(struct.unpack(">Q", f.read(512)[0x12B:0x133])[0] + 17)' "$1"; }
committed() { dd if="$1" bs=1 skip=$(($(vmdb_sector "$1") * 512 + 0x75)) count=8 status=none | od -An -tx1; }
old_hint=$(volume_hint a.img b.img)
cp --sparse=always a.img c-a.img && cp --sparse=always b.img c-b.img
"$DRIVER" --list-writes c-a.img c-b.img -- ldm-hint Volume1 N: 2> writes.txt > out.txt || fail "ldm-hint Volume1 N:: $(cat out.txt)"
[ "$(volume_hint c-a.img c-b.img)" = N: ] && [ "$old_hint" != N: ] || fail "the new hint: $(volume_hint c-a.img c-b.img)"
header=$(vmdb_sector a.img)
if [ "$ROWS" = all ]; then
    cuts=$(sed -n 's/^write=\([0-9]*\):.*/\1/p' writes.txt)
else
    cuts="$(sed -n "s/^write=\([0-9]*\):c-a.img:$header:1\$/\1/p" writes.txt | tail -1) $(sed -n 's/^write=\([0-9]*\):c-b.img:.*/\1/p' writes.txt | head -1)"
fi
[ "$(echo $cuts | wc -w)" -ge 2 ] || fail "the writes of the new hint: $(cat writes.txt)"
for cut in $cuts; do
    cp --sparse=always a.img c-a.img && cp --sparse=always b.img c-b.img
    if "$DRIVER" --fail-writes-from "$cut" c-a.img c-b.img -- ldm-hint Volume1 N: > out.txt 2>&1; then
        echo "cut hint write $cut: success"; failed=1; continue
    fi
    want=N:
    [ "$(committed c-a.img)" = "$(committed a.img)" ] && want=$old_hint
    first=$(volume_hint c-a.img c-b.img)
    second=$(volume_hint c-b.img c-a.img)
    if [ "$first" = "$want" ] && [ "$second" = "$want" ]; then
        echo "cut hint write $cut: ok"
    else
        echo "cut hint write $cut: hint '$first' / '$second', want '$want'"; failed=1
    fi
done

[ "$failed" = 0 ] || fail "a failed store left a changed group (rows above)"
echo "ok"
