#!/bin/bash
# Creating and changing MBR partitions, checked by sfdisk.
source "${FDISK_TEST_LIB:-$(dirname "$0")/lib.sh}"
cd "$WORK"

rm -f a.img; truncate -s 200M a.img
printf 'label: dos\nstart=16065, size=32130, type=83\n' | sfdisk -q a.img
put_boot_code a.img
cp a.img before.img

# a primary in free space, aligned to the track and the cylinder
"$DRIVER" a.img -- create-mbr 48195 48195 7 primary > out || { cat out; fail "create primary"; }
sfdisk -J a.img | python3 "$PY" sfdisk > got
printf '16065 32130 83\n48195 48195 07\n' > want
expect_same want got "primary created"

# a logical on a disk without an extended partition: a new extended
# partition of exactly its size in slot 2 (the first free of 2, 3, 4, 1)
"$DRIVER" a.img -- create-mbr 112455 32130 bc logical > out || { cat out; fail "create logical"; }
sfdisk -d a.img > dump
grep -q 'a.img3 : start=      112455, size=       32130, type=5' dump || { cat dump; fail "extended partition"; }
grep -q 'a.img5 : start=      112518, size=       32067, type=bc' dump || { cat dump; fail "logical partition"; }
sfdisk -V a.img >/dev/null 2>&1 || fail "sfdisk -V after creates"
cmp -n 426 before.img a.img || fail "boot code changed"

# a second logical behind the first: the chain grows, the extended area too
"$DRIVER" a.img -- create-mbr 144585 32130 83 logical > out || { cat out; fail "second logical"; }
sfdisk -d a.img > dump
grep -q 'a.img6 : start=      144648, size=       32067, type=83' dump || { cat dump; fail "second logical"; }
grep -q 'a.img3 : start=      112455, size=       64260, type=5' dump || { cat dump; fail "extended area"; }
sfdisk -V a.img >/dev/null 2>&1 || fail "sfdisk -V after the chain grew"

# type change, active flag, and a crossing create that is refused
"$DRIVER" a.img -- change 48195 type=0xb active=1 > out || { cat out; fail "change"; }
sfdisk -d a.img | grep -q 'a.img2 : start=       48195, size=       48195, type=b, bootable' || fail "type/active"
cp a.img mid.img
"$DRIVER" a.img -- create-mbr 96390 40000 83 primary > out && fail "crossing create accepted"
grep -q 'cause code=0x108405' out || fail "crossing error: $(cat out)"
cmp mid.img a.img || fail "refused create wrote"
# a partition beyond the end of the disk is refused
"$DRIVER" a.img -- create-mbr 176715 300000 83 primary > out && fail "create beyond the disk accepted"
grep -q 'cause code=0x10840F' out || fail "beyond-disk error: $(cat out)"
cmp mid.img a.img || fail "refused create wrote"

# hiding a logical keeps its entry and records the real type
"$DRIVER" a.img -- change 112518 hidden=1 > out || { cat out; fail "hide"; }
sfdisk -d a.img | grep -q 'a.img5 : start=      112518, size=       32067, type=bb' || fail "hidden type byte"
"$DRIVER" a.img -- list | grep -q 'start=112518 size=32067 type=0xbc' || fail "real type of hidden logical"
# a primary whose table has no valid hidden-type area cannot be hidden
rm -f b.img; truncate -s 50M b.img
printf 'label: dos\nstart=2048, size=20000, type=83\n' | sfdisk -q b.img
"$DRIVER" b.img -- change 2048 hidden=1 > out && fail "primary hidden"
grep -q 'cause code=0x10840C' out || fail "hide error: $(cat out)"
# A chain whose last EBR links back to the first: the engine does not follow
# that link, and a logical partition added behind the chain replaces it (a
# second link in the same EBR would break the chain for every other tool).
rm -f l.img; truncate -s 200M l.img
printf 'label: dos\nstart=16065, size=160650, type=5\nstart=16128, size=16002, type=83\nstart=32193, size=16002, type=83\n' \
    | sfdisk -q l.img
python3 - <<'PY'
import struct
with open('l.img', 'r+b') as f:
    f.seek(32192 * 512 + 446 + 16)   # the last EBR's link slot
    f.write(bytes([0, 0, 0, 0, 5, 0, 0, 0]) + struct.pack('<II', 0, 16065))
PY
"$DRIVER" l.img -- create-mbr 64260 16065 83 logical > out || { cat out; fail "logical behind a looping chain"; }
sfdisk -V l.img > verify 2>&1 || { cat verify; fail "sfdisk -V after replacing an ignored link"; }
[ "$(python3 "$PY" chain l.img)" = "0 16065 32192 64260" ] || fail "chain: $(python3 "$PY" chain l.img)"
sfdisk -J l.img | python3 "$PY" sfdisk > got
printf '16128 16002 83\n32193 16002 83\n64323 16002 83\n' > want
expect_same want got "the new logical partition is in the chain"
echo PASS
