#!/bin/bash
# The hidden-partition road through the command interface on images made by
# sfdisk and mkfs.fat: record "tmp 0, id, lock 1, delete, tmp 1", commit
# through the boot-record restore.  Before the commit nothing reaches the
# image (after every step, undo, redo and verification); after it sfdisk and
# mmls see the tables without the hidden partition, only table sectors
# changed, and the other FAT volumes are still clean.  A failed table write
# leaves error word 8 and the image as it was.
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
source "$HERE/road_lib.sh"
road_start sfdisk mmls mkfs.fat fsck.fat blkid python3 cmp dd

# A bystander disk beside every road: no active partition, a FAT32 volume
# of type 0x0C and a decoy of the hidden type with another label.  Nobody
# asks to change it: it stays byte for byte as it was.
BYSTANDER_LAYOUT='label: dos
label-id: 0x0badf00d
start=2048, size=100000, type=c
start=102048, size=70000, type=bc
'
make_mbr_image bystander.orig "$BYSTANDER_LAYOUT"
mkfs.fat -F 32 -n OTHERS --offset 2048 bystander.orig 50000 >/dev/null 2>&1
mkfs.fat -F 32 -n "NOT KV" --offset 102048 bystander.orig 35000 >/dev/null 2>&1

# Runs the road on $1 (layout $2, beside the bystander) and checks it
# against the tools; $3 the rows expected after the commit (default: the
# original rows without 0xBC).
road() {
    local name=$1 layout=$2
    make_mbr_image "$name.img" "$layout"
    format_fat "$name.img"
    cp bystander.orig "$name.by"
    cp "$name.img" "$name.orig"
    rows_sfdisk "$name.orig" > "$name.before"
    local label
    label=$(blkid -p -O "$(awk '$3 == "bc" {print $1 * 512}' "$name.before")" -s LABEL -o value "$name.orig")
    [ "$label" = "CORVANE KV" ] || fail "$name: fixture label '$label'"
    "$DRIVER" "$name.img" "$name.by" -- \
        c tmp 0 unchanged c id @bc unchanged qt label q type \
        c lock 1 unchanged c delete expect-error 0 unchanged q history_len \
        undo-all unchanged redo-all unchanged \
        c consistency 1 c tmp 0 expect-error 0 c tmp 1 expect-error 20 c consistency 0 unchanged \
        c tmp 1 unchanged commit expect-error 0 > "$name.out" || { cat "$name.out"; fail "$name: driver"; }
    grep -q "^query 75='CORVANE KV' error=0" "$name.out" || { cat "$name.out"; fail "$name: label query"; }
    grep -q "^query 100=188 error=0" "$name.out" || { cat "$name.out"; fail "$name: type query"; }
    grep -q "^query 279=2 error=0" "$name.out" || { cat "$name.out"; fail "$name: recorded commands"; }
    grep -q "^commit error=0 cause=0x000000 watcher=0x000000" "$name.out" || { cat "$name.out"; fail "$name: commit"; }
    cmp bystander.orig "$name.by" || fail "$name: the bystander disk changed"
    rows_sfdisk "$name.img" > "$name.after"
    if [ -n "${3:-}" ]; then printf '%s\n' "$3" > "$name.want"; else grep -v ' bc$' "$name.before" > "$name.want"; fi
    diff -u "$name.want" "$name.after" || fail "$name: sfdisk after the commit"
    rows_mmls "$name.img" > "$name.mmls"
    diff -u "$name.after" "$name.mmls" || fail "$name: mmls disagrees with sfdisk"
    sfdisk --verify "$name.img" >/dev/null 2>&1 || { sfdisk --verify "$name.img"; fail "$name: sfdisk --verify"; }
    # Only table sectors (the MBR and the EBRs of the original chain) changed.
    python3 "$PY" chain "$name.orig" | tr ' ' '\n' | sort -n > "$name.tables"
    python3 "$PY" changed "$name.orig" "$name.img" | sort -n > "$name.changed"
    [ -s "$name.changed" ] || fail "$name: nothing was written"
    comm -23 "$name.changed" "$name.tables" > "$name.outside"
    [ ! -s "$name.outside" ] || fail "$name: sectors outside the tables changed: $(tr '\n' ' ' < "$name.outside")"
    fsck_others "$name.img"
}

# The hidden partition as the middle logical of the standard chain.
road chain "$MBR_CHAIN_LAYOUT"

# As a primary, with FAT16 and FAT32 logicals behind it.
PRIMARY_LAYOUT='label: dos
label-id: 0x2468ace0
start=2048, size=100000, type=83, bootable
start=102048, size=50000, type=bc
start=160000, type=5
start=162048, size=20000, type=83
start=190000, size=20000, type=6
start=220000, size=70000, type=b
'
# The refresh after the delete writes the FAT16 logical's type in its form
# by size (a FAT16 volume of fewer than 65536 sectors: 0x04).
road primary "$PRIMARY_LAYOUT" '2048 100000 83
162048 20000 83
190000 20000 04
220000 70000 0b'

# A FAT12 volume of type 0x01 beside the hidden partition: the refresh after
# the delete keeps 0x01 (FAT12 has no other form), its line stays as it was.
FAT12_LAYOUT='label: dos
label-id: 0x13572468
start=2048, size=8192, type=1
start=10240, size=50000, type=bc
start=60240, size=100000, type=83, bootable
'
road fat12 "$FAT12_LAYOUT" '2048 8192 01
60240 100000 83'

# A disk without an active partition: writing its MBR marks the first FAT
# partition active, as every write of a sector-0 table without an active
# data entry does (the FAT32 type takes its CHS form 0x0B, as above).
NOACTIVE_LAYOUT='label: dos
label-id: 0x24681357
start=2048, size=100000, type=c
start=102048, size=50000, type=bc
'
road noactive "$NOACTIVE_LAYOUT" '2048 100000 0b'
sfdisk -d noactive.img | grep -q 'start= *2048, .*bootable' || { sfdisk -d noactive.img; fail "noactive: first FAT partition not active"; }
[ "$(sfdisk -d noactive.img | grep -c bootable)" = 1 ] || fail "noactive: more than one active partition"

# A chain with an extended boot record that lost its 0xAA55 signature:
# damaged_chain NAME LAYOUT RECORD WRITTEN WANT.  RECORD: the place of the
# damaged record in the chain (2 the first record after the MBR); WRITTEN:
# the sectors the commit may write; WANT: the rows once the signature is
# back.  The damaged record and the ones around it keep their links (and
# what they count from), so the logical partitions behind it come back once
# the signature is restored.  Where the commit writes sector 0 alone,
# sfdisk -V says what it said before, but for the hidden partition's
# sectors now unallocated.
damaged_chain() {
    local name=$1 layout=$2 record=$3 written=$4 want=$5 damaged
    make_mbr_image "$name.img" "$layout"
    format_fat "$name.img"
    damaged=$(python3 "$PY" chain "$name.img" | awk -v n="$record" '{print $n}')
    [ -n "$damaged" ] || fail "$name: no record $record in the chain"
    printf '\0\0' | dd of="$name.img" bs=1 seek=$((damaged * 512 + 510)) conv=notrunc status=none
    cp "$name.img" "$name.orig"
    cp bystander.orig "$name.by"
    sfdisk -V "$name.img" > "$name.verify.before" 2>&1 || true
    "$DRIVER" "$name.img" "$name.by" -- c tmp 0 c id @bc c lock 1 c delete c tmp 1 commit > "$name.out" ||
        { cat "$name.out"; fail "$name: driver"; }
    grep -q "^commit error=0 cause=0x000000 watcher=0x000000" "$name.out" || { cat "$name.out"; fail "$name: commit"; }
    cmp bystander.orig "$name.by" || fail "$name: the bystander disk changed"
    python3 "$PY" changed "$name.orig" "$name.img" > "$name.changed"
    [ "$(tr '\n' ' ' < "$name.changed")" = "$written " ] ||
        fail "$name: sectors other than $written changed: $(tr '\n' ' ' < "$name.changed")"
    if [ "$written" = 0 ]; then
        sfdisk -V "$name.img" > "$name.verify.after" 2>&1 || true
        awk '/^Remaining [0-9]+ unallocated/ {$2 += 50000} {print}' "$name.verify.before" > "$name.verify.want"
        diff -u "$name.verify.want" "$name.verify.after" || fail "$name: sfdisk -V"
    fi
    printf '\x55\xaa' | dd of="$name.img" bs=1 seek=$((damaged * 512 + 510)) conv=notrunc status=none
    rows_sfdisk "$name.img" > "$name.after"
    printf '%s\n' "$want" > "$name.want"
    diff -u "$name.want" "$name.after" || fail "$name: the logical partitions after the restored record"
}
# The hidden partition a primary, the middle record damaged: the commit
# writes sector 0 alone.
damaged_chain ebr "$PRIMARY_LAYOUT" 3 0 '2048 100000 83
162048 20000 83
190000 20000 06
220000 70000 0b'
# The hidden partition the first logical, the record after it damaged: its
# own record stays the chain's first, with its data entry emptied (taking
# the chain from the damaged record on would count that record's link from
# the wrong place).
FIRST_LOGICAL_LAYOUT='label: dos
label-id: 0x2468ace1
start=2048, size=100000, type=83, bootable
start=110000, type=5
start=112048, size=50000, type=bc
start=170000, size=20000, type=6
start=200000, size=70000, type=b
'
damaged_chain first "$FIRST_LOGICAL_LAYOUT" 3 110000 '2048 100000 83
170000 20000 06
200000 70000 0b'

# A failed table write: error word 8 with the I/O error, the image unchanged,
# and the model read again from the disk (the partition is still there).
make_mbr_image fail.img "$MBR_CHAIN_LAYOUT"
format_fat fail.img
cp fail.img fail.orig
"$DRIVER" --fail 1:3:0:409599 fail.img -- \
    c tmp 0 c id @bc c lock 1 c delete c tmp 1 commit expect-error 8 list > fail.out || { cat fail.out; fail "failed write: driver"; }
grep -q "^commit error=8 cause=0x1001A0" fail.out || { cat fail.out; fail "failed write: commit result"; }
cmp fail.img fail.orig || fail "failed write changed the image"
grep -q "start=190000 size=20000 type=0xbc" fail.out || { cat fail.out; fail "failed write: the partition left the model"; }

echo "hidden-partition road: ok"
