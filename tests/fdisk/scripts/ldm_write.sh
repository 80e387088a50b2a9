#!/bin/bash
# RAID-5 volumes: Windows' parity is right; writes through the engine keep
# it right and land where an independent assembly finds them, also while a
# member fails every write.
source "$(dirname "$0")/ldm_lib.sh"
G3=03c0c4fc-8b6f-402b-9431-4be2e5823b1c
G8=06495a84-fbfd-11e1-8cf9-52540061f5db
parity_clean() {   # description, volume, images...
    local desc=$1 volume=$2
    shift 2
    "$DRIVER" "$@" -- ldm-parity $volume | grep -q " bad=0$" || fail "ldm-parity $volume after $STEP"
    [ "$(python3 "$LDM_CHECK" parity $desc)" = 0 ] || fail "parity of $volume after $STEP"
}
STEP="nothing"
python3 "$LDM_CHECK" describe $G3 Raid1 ldm-2003r2-*.img > raid1.json
parity_clean raid1.json Raid1 ldm-2003r2-raid5-*.img

for i in 1 2 3; do cp --sparse=always ldm-2008r2-raid5-$i.img w$i.img; done
python3 "$LDM_CHECK" describe $G8 Volume4 w1.img w2.img w3.img > volume4.json
parity_clean volume4.json Volume4 w1.img w2.img w3.img
"$DRIVER" w1.img w2.img w3.img -- ldm-read Volume4 expected.img 2>/dev/null || fail "ldm-read Volume4"
size=$(( $(stat -c %s expected.img) / 512 ))
# start, count: one sector, across a chunk, across a stripe, the whole volume.
for step in "1000 1" "127 2" "250 12" "0 $size"; do
    set -- $step
    STEP="writing $2 sectors at $1"
    head -c $(($2 * 512)) /dev/urandom > data.bin
    "$DRIVER" w1.img w2.img w3.img -- ldm-write Volume4 data.bin $1 2>/dev/null || fail "ldm-write: $STEP"
    dd if=data.bin of=expected.img bs=1M oflag=seek_bytes seek=$(($1 * 512)) conv=notrunc status=none
    parity_clean volume4.json Volume4 w1.img w2.img w3.img
    python3 "$LDM_CHECK" assemble volume4.json got.img
    cmp -s got.img expected.img || fail "assembly after $STEP"
done

# A write while the second member fails every write: what the volume took
# is still there when that member is left out.  Unaligned requests make the
# flushes read the failed column while the caller's sectors for it wait.
for i in 1 2 3; do cp --sparse=always ldm-2008r2-raid5-$i.img w$i.img; done
head -c $((65000 * 512)) /dev/urandom > data.bin
"$DRIVER" --disk 2 --fail-write 0:100000 w1.img w2.img w3.img -- ldm-write Volume4 data.bin 100 2>/dev/null ||
    fail "degraded ldm-write"
"$DRIVER" w1.img w3.img -- ldm-read Volume4 got.img 100 65000 2>/dev/null || fail "read after the degraded write"
cmp -s got.img data.bin || fail "a degraded write lost data"
# A mirror's first plex copied onto its second: the second disk's copy,
# spoiled first, reads as the whole volume again and the first disk is left
# as it was.  A copy whose target fails a write says so.
python3 "$LDM_CHECK" describe $G8 Volume3 ldm-2008r2-*.img > mirror.json
read -r image start count <<< "$(python3 -c 'import json, sys; print(*json.load(open(sys.argv[1]))["parts"][1])' mirror.json)"
[ "$image" = ldm-2008r2-mirrored-2.img ] || fail "the mirror's second plex lies on $image"
for i in 1 2; do cp --sparse=always ldm-2008r2-mirrored-$i.img m$i.img; done
"$DRIVER" m1.img m2.img -- ldm-read Volume3 mirror.img 2>/dev/null || fail "ldm-read Volume3"
dd if=/dev/urandom of=m2.img bs=1M iflag=count_bytes oflag=seek_bytes seek=$((start * 512)) count=$((count * 512)) conv=notrunc status=none
cp m2.img spoiled.img
"$DRIVER" m2.img -- ldm-read Volume3 got.img 2>/dev/null || fail "ldm-read the spoiled plex"
cmp -s got.img mirror.img && fail "the spoiled plex still reads as the mirror"
"$DRIVER" m1.img m2.img -- ldm-copy-plex Volume3 1 2 2>/dev/null || fail "ldm-copy-plex"
"$DRIVER" m2.img -- ldm-read Volume3 got.img 2>/dev/null || fail "ldm-read the copied plex"
cmp -s got.img mirror.img || fail "the copied plex differs from the mirror"
cmp -s m1.img ldm-2008r2-mirrored-1.img || fail "the source plex's disk changed"
cp spoiled.img m2.img
out=$("$DRIVER" --disk 2 --fail-write $((start + 100)):1 m1.img m2.img -- ldm-copy-plex Volume3 1 2 2>/dev/null) &&
    fail "a copy whose target failed a write succeeded"
echo "$out" | grep -q "^error copy-plex code=" || fail "the copy whose target failed a write: $out"
echo "ok"
