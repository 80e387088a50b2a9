#!/bin/bash
# The engine core's dynamic volumes as holders of the object model's
# pseudo-disk: on Windows-made images (libldm's test data) each healthy or
# degraded volume is one holder of type 7 with its extents and group table,
# a rescan keeps every holder ("Reuse easy_volume"), and the volume read
# through the holder's handler (hooked, or the emulated computer's own)
# equals the dynamic-disk driver's ldm-read.
source "${ENGINE_TEST_LIB:?}" "$1"
FDISK_DRIVER=${2:?usage: $0 engine_driver fdisk_driver}
tar -C "$WORK" -SJxf "$HERE/../../fdisk/data/ldm-data.tar.xz"
cd "$WORK"
IMAGES=$(ls ldm-2003r2-*.img)

# The volumes as the dynamic-disk driver reads them.
for volume in Volume1 Volume2 Volume3 Volume4 Stripe1 Raid1; do
    "$FDISK_DRIVER" $IMAGES -- ldm-read $volume $volume.img >/dev/null 2>&1 || fail "ldm-read $volume"
    md5sum < $volume.img | cut -d' ' -f1
done | sort > want.sums

# Reads every holder's volume and lists their sums.
read_holders() {   # options, images...
    local options=$1
    shift
    local ids
    ids=$("$DRIVER" $options "$@" -- ldm-holders | sed -n 's/^holder kind=ldm id=\([0-9]*\) .*/\1/p')
    [ -n "$ids" ] || fail "$options: no holder"
    local commands=()
    for id in $ids; do commands+=(holder-read $id got-$id.img \;); done
    "$DRIVER" $options "$@" -- "${commands[@]}" > /dev/null || fail "$options: holder-read"
    for id in $ids; do
        md5sum < got-$id.img | cut -d' ' -f1
        rm -f got-$id.img
    done | sort
}

for options in --hooked --easy; do
    "$DRIVER" $options --log $IMAGES -- ldm-holders \; refresh-volumes \; ldm-holders > out.txt || fail "$options run"
    [ "$(grep -c '^holder kind=ldm .* type=7 .* handler=1 stale=0 .*record=0x10 .*state=1 ' out.txt)" = 12 ] ||
        { cat out.txt; fail "$options: six healthy dynamic-volume holders before and after the rescan"; }
    [ "$(grep -c '^log Add easy_volume' out.txt)" = 6 ] || fail "$options: six holders added"
    [ "$(grep -c '^log Reuse easy_volume' out.txt)" = 6 ] || fail "$options: the rescan reuses the six holders"
    [ "$(grep -c '^ldmfree ' out.txt)" = 2 ] || fail "$options: one free-space holder per listing"
    # The mirror is one group of two plexes, the RAID-5 volume one of three columns.
    grep -q 'voltype=5 state=1 groups=[0-9]*:63:96256/[0-9]*:63:96256$' out.txt || fail "$options: mirror groups"
    grep -q 'voltype=6 state=1 groups=[0-9]*:63:96256,[0-9]*:63:96256,[0-9]*:63:96256$' out.txt ||
        fail "$options: RAID-5 group"
    read_holders $options $IMAGES > got.sums
    expect_same want.sums got.sums "$options: the volumes read through the holders"
done

# A mirror missing a disk is degraded: its holder stays and reads the same;
# a spanned volume missing a member fails and has no holder.
PARTIAL=$(ls ldm-2003r2-*.img | grep -v -e mirrored-2 -e spanned-2)
"$DRIVER" --hooked $PARTIAL -- ldm-holders > partial.txt || fail "partial run"
grep -q '^holder kind=ldm .* voltype=5 state=2 ' partial.txt || fail "degraded mirror listed"
grep -q 'extents=[0-9:]*:63:96256,[0-9:]*:63:96256 record=0x10 voltype=3' partial.txt && fail "failed spanned volume listed"
[ "$(grep -c '^holder kind=ldm' partial.txt)" = 5 ] || { cat partial.txt; fail "five holders of the partial set"; }
id=$(sed -n 's/^holder kind=ldm id=\([0-9]*\) .* voltype=5 state=2 .*/\1/p' partial.txt)
"$DRIVER" --hooked $PARTIAL -- holder-read $id mirror.img > /dev/null || fail "degraded mirror read"
cmp -s mirror.img Volume3.img || fail "the degraded mirror reads as the whole one"
# The 2008 R2 group: its GPT disks carry dynamic volumes, so every disk of
# the group is reported as a dynamic disk.
# Its free space is one holder listing each disk's free region of more
# than 1 MiB (one per disk; the regions of 65 and 94 sectors stay out).
"$DRIVER" --easy ldm-2008r2-*.img -- list \; ldm-holders > list.txt || fail "2008 list"
[ "$(grep -c '^disk .* scheme=0x42 ' list.txt)" = 9 ] || { grep '^disk' list.txt; fail "GPT dynamic disks reported as dynamic"; }
[ "$(grep -c '^ldmfree ' list.txt)" = 1 ] || fail "one free-space holder for the 2008 R2 group"
grep '^ldmfree ' list.txt | sed 's/.* extents=//' | tr ',' '\n' > free.txt
[ "$(wc -l < free.txt)" = 9 ] || { cat free.txt; fail "one free extent per disk"; }
awk -F: '$4 <= 2048 { bad = 1 } END { exit bad }' free.txt || fail "free extents of 1 MiB or less listed"

# Both groups at once: each keeps its own free-space holder in the list the
# engine sees, beside the eleven volumes.
"$DRIVER" --easy ldm-200*.img -- ldm-holders > both.txt || fail "both groups"
[ "$(grep -c '^visible id=0 free=1 size=710 ' both.txt)" = 1 ] || { cat both.txt; fail "2003 R2 free space visible"; }
[ "$(grep -c '^visible id=0 free=1 size=36277 ' both.txt)" = 1 ] || { cat both.txt; fail "2008 R2 free space visible"; }
[ "$(grep -c '^visible id=[1-9][0-9]* free=0 .* handler=1$' both.txt)" = 11 ] || { cat both.txt; fail "eleven volumes visible"; }

# A GPT partition is one holder of type 7; the reserved partition none.
command -v sgdisk >/dev/null 2>&1 || fail "oracle sgdisk missing"
truncate -s 4M gpt.img
sgdisk -n1:2048:+1M -t1:0700 -n2:0:+1M -t2:0c01 gpt.img > /dev/null || fail "sgdisk"
dd if=/dev/urandom of=gpt.img bs=1M iflag=count_bytes oflag=seek_bytes seek=$((2048 * 512)) count=$((2048 * 512)) conv=notrunc status=none
for options in --hooked --easy; do
    "$DRIVER" $options gpt.img -- ldm-holders > gpt.txt || fail "$options gpt run"
    [ "$(grep -c '^holder ' gpt.txt)" = 1 ] || { cat gpt.txt; fail "$options: one GPT holder"; }
    grep -q '^holder kind=gpt id=[0-9]* type=7 size=2048 handler=1 .* extents=1:1:2048:2048 record=0x08 ' gpt.txt ||
        { cat gpt.txt; fail "$options: the GPT holder"; }
    id=$(sed -n 's/^holder kind=gpt id=\([0-9]*\) .*/\1/p' gpt.txt)
    "$DRIVER" $options gpt.img -- holder-read $id part.img > /dev/null || fail "$options: GPT holder read"
    dd if=gpt.img of=want-part.img bs=1M iflag=skip_bytes,count_bytes skip=$((2048 * 512)) count=$((2048 * 512)) status=none
    cmp -s part.img want-part.img || fail "$options: the GPT partition read through its holder"
done
echo "ok"
