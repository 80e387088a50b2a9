#!/bin/bash
# Merges judged by what the disk can give, on FAT volumes made by sfdisk,
# mkfs.fat and mtools, checked by sfdisk, fsck.fat -n, mdir listings and
# mcopy with every file's digest.
#  - "shrinks": a FAT16 source of 40 MiB holding a 20 MB file in DIR, in
#    front of a FAT32 destination of 44 MiB holding 35 MB (its own free
#    space is less than what moves; the source gives up its free end).  The
#    recording accepts it with error word 0 and the commit ends with error
#    word 0 as the plan shows: one FAT32 partition over both, DIR whole in
#    OLD, the destination's own file whole.
#  - "front": the same merge with the FAT32 destination first (holding 30
#    MiB) and the FAT16 source behind it (24 MiB in DIR), which gives up
#    its front: one FAT32 partition over both, every file whole.
#  - "gives": a FAT32 source of 1-sector clusters holding 20 MB, with a
#    FAT16 destination of 44 MiB holding 35 MB right behind it: the source
#    has the free space, but shrunk to its least cluster count it gives up
#    too little of it.  The recording is refused with error word 8 and the
#    commit changes no byte: the table, both listings and every file stay
#    as they were, with no copy of DIR/a.bin on the destination.
#  - "reserve": a FAT32 source holding 15 MB, a partition between it and a
#    FAT16 destination of 44 MiB holding 30 MB: the destination's own free
#    space holds what moves but not the reserve a move keeps.  The commit
#    stops before anything moves and names the cause 0x70015; the table and
#    every file stay as they were.
#
#   merge_fits.sh DRIVER
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
source "$HERE/road_lib.sh"
road_start sfdisk mkfs.fat fsck.fat mcopy mdir cmp python3
export MTOOLS_SKIP_CHECK=1

# image source-type source-bits source-cluster destination-type
# destination-bits destination-cluster gap moved-bytes held-bytes: a source
# of 81920 sectors at 2048 holding DIR/a.bin of moved-bytes, `gap` sectors
# of a partition of type 83 behind it when not 0, then a destination of
# 90112 sectors holding fill.bin of held-bytes.
make_image() {
    local image=$1 stype=$2 sbits=$3 scl=$4 dtype=$5 dbits=$6 dcl=$7 gap=$8 moved=$9 held=${10}
    DSTART=$((83968 + gap))
    rm -f "$image"
    truncate -s $(((DSTART + 90112 + 2048) * 512)) "$image"
    {
        echo 'label: dos'
        echo "start=2048, size=81920, type=$stype, bootable"
        [ "$gap" = 0 ] || echo "start=83968, size=$gap, type=83"
        echo "start=$DSTART, size=90112, type=$dtype"
    } | sfdisk -q "$image"
    mkfs.fat -F "$sbits" -s "$scl" -n SRC --offset 2048 "$image" 40960 >/dev/null 2>&1
    mkfs.fat -F "$dbits" -s "$dcl" -n DST --offset "$DSTART" "$image" 45056 >/dev/null 2>&1
    rm -rf tree
    mkdir -p tree/DIR
    head -c "$moved" /dev/urandom > tree/DIR/a.bin
    head -c "$held" /dev/urandom > tree/fill.bin
    mcopy -s -i "$image@@$((2048 * 512))" tree/DIR ::/
    mcopy -i "$image@@$((DSTART * 512))" tree/fill.bin ::/
}

# image start sectors path original: the file at path of the FAT volume
# there is the original, byte for byte.
same_at() {
    rm -f got.bin
    mcopy -n -i "$1@@$(($2 * 512))" "::/$4" got.bin 2>/dev/null && cmp -s got.bin "$5" ||
        fail "$1: $4 is not whole at $2"
}

# image start sectors: the FAT volume there is clean.
clean_at() {
    dd if="$1" of=vol.bin bs=512 skip="$2" count="$3" status=none
    fsck_clean vol.bin
    rm -f vol.bin
}

# The source gives up its free end to a destination behind it.
make_image shrinks.img 6 16 8 b 32 1 0 20000000 35000000
"$DRIVER" --mount-cache shrinks.img -- c tmp 0 c id @0b c merge_init @06 c merge_set_path "'OLD'" c merge_start 1 \
    expect-error 0 list c tmp 1 commit list > shrinks.out 2>&1 || { cat shrinks.out; fail "shrinks: recorded"; }
grep -qx 'commit error=0 cause=0x000000 watcher=0x000000' shrinks.out || { cat shrinks.out; fail "shrinks: commit"; }
plan_kept shrinks.out shrinks.img
[ "$(cat plan.rows)" = "2048 172032 0b" ] || fail "shrinks: the destination does not cover the source"
clean_at shrinks.img 2048 172032
same_at shrinks.img 2048 172032 OLD/DIR/a.bin tree/DIR/a.bin
same_at shrinks.img 2048 172032 fill.bin tree/fill.bin
echo "shrinks: ok"

# The source behind the destination gives up its front.
rm -f front.img
truncate -s $(((92160 + 81920 + 2048) * 512)) front.img
printf 'label: dos\nstart=2048, size=90112, type=b, bootable\nstart=92160, size=81920, type=6\n' | sfdisk -q front.img
mkfs.fat -F 32 -s 1 -n DST --offset 2048 front.img 45056 >/dev/null 2>&1
mkfs.fat -F 16 -s 8 -n SRC --offset 92160 front.img 40960 >/dev/null 2>&1
rm -rf tree
mkdir -p tree/DIR/Sub
head -c 3000 /dev/urandom > tree/DIR/a.txt
head -c $((24 * 1048576)) /dev/urandom > tree/DIR/Sub/big.bin
head -c $((30 * 1048576)) /dev/urandom > tree/fill.bin
mcopy -s -i "front.img@@$((92160 * 512))" tree/DIR ::/
mcopy -i "front.img@@$((2048 * 512))" tree/fill.bin ::/
"$DRIVER" --mount-cache front.img -- c tmp 0 c id @0b c merge_init @06 c merge_set_path "'OLD'" c merge_start 1 \
    expect-error 0 list c tmp 1 commit list > front.out 2>&1 || { cat front.out; fail "front: recorded"; }
grep -qx 'commit error=0 cause=0x000000 watcher=0x000000' front.out || { cat front.out; fail "front: commit"; }
plan_kept front.out front.img
[ "$(cat plan.rows)" = "2048 172032 0b" ] || fail "front: the destination does not cover the source"
clean_at front.img 2048 172032
for f in DIR/a.txt DIR/Sub/big.bin; do same_at front.img 2048 172032 "OLD/$f" "tree/$f"; done
same_at front.img 2048 172032 fill.bin tree/fill.bin
echo "front: ok"

# A source whose free space is more than it can give up.
listing() {
    mdir -/ -i "$1@@$(($2 * 512))" :: 2>&1 | grep -v 'bytes free$'
}
make_image gives.img b 32 1 6 16 8 0 20000000 35000000
cp gives.img gives.orig
listing gives.img 2048 > gives.source.before
listing gives.img "$DSTART" > gives.destination.before
"$DRIVER" --mount-cache gives.img -- c tmp 0 c id @06 c merge_init @0b c merge_set_path "'OLD'" c merge_start 1 \
    expect-error 8 c tmp 1 commit list > gives.out 2>&1 || { cat gives.out; fail "gives: recorded"; }
grep -qx 'commit error=8 cause=0x070008 watcher=0x000000' gives.out || { cat gives.out; fail "gives: commit"; }
clean_at gives.img 2048 81920
clean_at gives.img "$DSTART" 90112
listing gives.img 2048 | diff gives.source.before - || fail "gives: the source's listing changed"
listing gives.img "$DSTART" | diff gives.destination.before - || fail "gives: the destination's listing changed"
same_at gives.img 2048 81920 DIR/a.bin tree/DIR/a.bin
same_at gives.img "$DSTART" 90112 fill.bin tree/fill.bin
if mcopy -n -i "gives.img@@$((DSTART * 512))" ::/OLD/DIR/a.bin got.bin 2>/dev/null; then
    fail "gives: a copy of DIR/a.bin on the destination"
fi
cmp -s gives.img gives.orig || fail "gives: the image changed"
rm -f gives.img gives.orig
echo "gives: ok"

# The destination holds what moves but not the reserve.
make_image reserve.img b 32 1 6 16 8 20480 15000000 30000000
sfdisk -d reserve.img > table.before
"$DRIVER" --mount-cache reserve.img -- c tmp 0 c id @06 c merge_init @0b c merge_set_path "'OLD'" c merge_start 1 \
    expect-error 0 c tmp 1 commit > reserve.out 2>&1 || { cat reserve.out; fail "reserve: recorded"; }
grep -qx 'commit error=8 cause=0x070015 watcher=0x000000' reserve.out || { cat reserve.out; fail "reserve: commit"; }
sfdisk -d reserve.img | diff table.before - || fail "reserve: the table changed"
clean_at reserve.img 2048 81920
clean_at reserve.img "$DSTART" 90112
same_at reserve.img 2048 81920 DIR/a.bin tree/DIR/a.bin
same_at reserve.img "$DSTART" 90112 fill.bin tree/fill.bin
if mcopy -n -i "reserve.img@@$((DSTART * 512))" ::/OLD/DIR/a.bin got.bin 2>/dev/null; then
    fail "reserve: a copy of DIR/a.bin on the destination"
fi
echo "reserve: ok"

echo "merge fits: ok"
