#!/bin/bash
# Dynamic volumes read through the engine hold the NTFS file system Windows
# wrote (ntfsfix, fls, icat) and equal the same volumes assembled
# independently from ldmtool's description.  Partial sets read the same
# where a copy or the parity is left; volumes that lost a member fail only
# where it lay.
source "$(dirname "$0")/ldm_lib.sh"
for tool in ntfsfix fls icat; do
    if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ] && [ ! -x "/sbin/$tool" ]; then
        if [ "${CI:-}" = true ]; then echo "FAIL: oracle $tool missing"; exit 1; fi
        echo "skipped: $tool missing"
        exit 77
    fi
done
G3=03c0c4fc-8b6f-402b-9431-4be2e5823b1c
G8=06495a84-fbfd-11e1-8cf9-52540061f5db

ntfs_ok() {   # volume image, what
    ntfsfix -n "$1" 2>&1 | grep -q "processed successfully" || fail "ntfsfix: $2"
    local inode
    inode=$(fls "$1" | awk '$NF == "test.txt" {sub(":", "", $2); print $2}')
    [ -n "$inode" ] || fail "fls: no test.txt on $2"
    [ "$(icat "$1" "${inode%%-*}")" = "Filesystem test" ] || fail "icat: test.txt of $2"
}

# Every volume of both groups (every layout, on MBR and GPT disks) holds its
# file system and equals its assembly.
for item in "2003r2 $G3 Volume1 Volume2 Volume3 Volume4 Stripe1 Raid1" \
            "2008r2 $G8 Volume1 Volume2 Volume3 Volume4 Volume5"; do
    set -- $item
    group=$1 guid=$2
    shift 2
    for volume; do
        "$DRIVER" ldm-$group-*.img -- ldm-read $volume $group-$volume.img 2>/dev/null || fail "ldm-read $group $volume"
        ntfs_ok $group-$volume.img "$group $volume"
        python3 "$LDM_CHECK" describe $guid $volume ldm-$group-*.img > desc.json || fail "describe $group $volume"
        python3 "$LDM_CHECK" assemble desc.json want.img || fail "assemble $group $volume"
        cmp -s want.img $group-$volume.img || fail "$group $volume differs from its assembly"
    done
done

# Partial sets read as the whole set: a mirror from either copy, RAID-5
# without any one column.
for image in ldm-2003r2-mirrored-1.img ldm-2003r2-mirrored-2.img; do
    "$DRIVER" $image -- ldm-read Volume3 got.img 2>/dev/null || fail "ldm-read Volume3 from $image"
    cmp -s got.img 2003r2-Volume3.img || fail "Volume3 from $image alone"
done
for image in ldm-2008r2-mirrored-1.img ldm-2008r2-mirrored-2.img; do
    "$DRIVER" $image -- ldm-read Volume3 got.img 2>/dev/null || fail "ldm-read Volume3 from $image"
    cmp -s got.img 2008r2-Volume3.img || fail "Volume3 from $image alone"
done
for pair in "1 2" "2 3" "1 3"; do
    set -- $pair
    "$DRIVER" ldm-2003r2-raid5-$1.img ldm-2003r2-raid5-$2.img -- ldm-read Raid1 got.img 2>/dev/null || fail "Raid1 $pair"
    cmp -s got.img 2003r2-Raid1.img || fail "Raid1 from columns $pair"
    "$DRIVER" ldm-2008r2-raid5-$1.img ldm-2008r2-raid5-$2.img -- ldm-read Volume4 got.img 2>/dev/null || fail "Volume4 $pair"
    cmp -s got.img 2008r2-Volume4.img || fail "Volume4 from columns $pair"
done

# Groups written by ldm.py, each used once ldmtool finds it without an
# error: RAID-5 over five disks and striping over four read as their
# assembly, and the RAID-5 volume without any one of its five columns reads
# the same.
LDM_PY="$(dirname "$LDM_CHECK")/ldm.py"
for group in "raid5 5" "striped 4"; do
    set -- $group
    mkdir $1
    python3 "$LDM_PY" write $1 $1 $2 8 --fill > /dev/null || fail "ldm.py write $1"
    ldmtool scan $1/disk-*.img > $1/scan.json 2> $1/scan.err || fail "ldmtool scan $1"
    ! grep -v '^Unable to determine sector size' $1/scan.err || fail "ldmtool on the $1 group"
    guid=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[0])' $1/scan.json)
    python3 "$LDM_CHECK" describe $guid Volume1 $1/disk-*.img > desc.json || fail "describe $1"
    python3 "$LDM_CHECK" assemble desc.json $1.img || fail "assemble $1"
    "$DRIVER" $1/disk-*.img -- ldm-read Volume1 got.img 2>/dev/null || fail "ldm-read $1"
    cmp -s got.img $1.img || fail "the $1 group differs from its assembly"
done
for gone in 1 2 3 4 5; do
    "$DRIVER" $(ls raid5/disk-*.img | grep -v "disk-$gone.img") -- ldm-read Volume1 got.img 2>/dev/null ||
        fail "ldm-read without column $gone"
    cmp -s got.img raid5.img || fail "RAID-5 over five disks without column $gone"
done

# A copy of the driver reads a degraded volume on its own after the driver
# it was copied from forgot every disk.
"$DRIVER" ldm-2003r2-raid5-1.img ldm-2003r2-raid5-3.img -- ldm-clone-read Raid1 got.img > clone.txt 2>/dev/null ||
    fail "ldm-clone-read Raid1"
grep -qx 'clone id=new' clone.txt || fail "the copy has an id of its own"
cmp -s got.img 2003r2-Raid1.img || fail "Raid1 read through the driver's copy"

# A spanned volume without its second disk reads its first disk's part;
# past it the read fails with "no healthy plex".  A striped volume without
# its second column reads chunk 0 and fails on chunk 1.
"$DRIVER" ldm-2008r2-spanned-1.img -- ldm-read Volume1 got.img 0 96256 2>/dev/null || fail "first part of Volume1"
cmp -s got.img <(head -c $((96256 * 512)) 2008r2-Volume1.img) || fail "first part of Volume1 differs"
out=$("$DRIVER" ldm-2008r2-spanned-1.img -- ldm-read Volume1 got.img 96256 8 2>/dev/null) && fail "second part of Volume1 read"
echo "$out" | grep -q "code=0x102C03" || fail "second part of Volume1: $out"
"$DRIVER" ldm-2008r2-striped-1.img -- ldm-read Volume2 got.img 0 128 2>/dev/null || fail "chunk 0 of Volume2"
out=$("$DRIVER" ldm-2008r2-striped-1.img -- ldm-read Volume2 got.img 128 1 2>/dev/null) && fail "chunk 1 of Volume2 read"
echo "$out" | grep -q "code=0x102C03" || fail "chunk 1 of Volume2: $out"

echo "ok"
