#!/bin/bash
# A table write that fails reaches the caller: the operation reports the
# error, the image stays as it was, the acceptance keeps the on-disk state
# and a re-read shows the partitions that are really there.
source "${ENGINE_TEST_LIB:-$(dirname "$0")/lib.sh}"
cd "$WORK"

LAYOUT2='label: dos
label-id: 0x12345678
start=2048, size=100000, type=83
start=102048, size=50000, type=7, bootable
start=160000, size=100000, type=5
start=162048, size=20000, type=83
start=190000, size=20000, type=bc
start=220000, size=30000, type=b
'
id_of() {
    "$DRIVER" "$1" -- list | sed -n "s/^mbr disk=1 id=\([0-9]*\) start=$2 .*/\1/p"
}

# 1. the MBR write fails while creating a primary
make_chain a.img "$LAYOUT2"
cp a.img orig.img
set +e
"$DRIVER" --trace --fail 1:3:0:1 a.img -- create-primary 262144 20480 0x0c ';' accept ';' reread ';' list > out
status=$?
set -e
[ "$status" = 3 ] || { cat out; fail "failed MBR write: exit status $status"; }
grep -q '^error op=create-primary code=0x1001A0' out || { cat out; fail "failed MBR write not reported"; }
cmp a.img orig.img || fail "failed MBR write changed the image"
grep -q 'start=262144' out && fail "the partition that was not written is still in the model"
listing_mbr < out > got
sfdisk_mbr orig.img > want
expect_same want got "failed MBR write: the model after the re-read"
grep -q '^io op=W disk=1 sector=0 count=1 failed=1' out || fail "no failed write in the trace"

# 2. the EBR write of a delete fails: the partition is still there after the re-read
make_chain b.img "$LAYOUT2"
cp b.img orig.img
id=$(id_of b.img 190000)
set +e
"$DRIVER" --fail 1:3:160000:1 b.img -- delete "$id" ';' accept ';' reread ';' list > out
status=$?
set -e
[ "$status" = 3 ] || { cat out; fail "failed EBR write: exit status $status"; }
grep -q '^error op=delete code=0x1001A0' out || { cat out; fail "failed EBR write not reported"; }
cmp b.img orig.img || fail "failed EBR write changed the image"
grep -q "^mbr disk=1 id=$id start=190000 size=20000 type=0xbc" out || { cat out; fail "deleted partition gone after the re-read"; }
listing_mbr < out > got
sfdisk_mbr orig.img > want
expect_same want got "failed EBR write: the model after the re-read"

# 3. sector 0 cannot be read before the MBR is rebuilt
make_chain c.img "$LAYOUT2"
cp c.img orig.img
set +e
"$DRIVER" --fail 1:2:0:1 c.img -- activate "$(id_of c.img 2048)" > out
status=$?
set -e
grep -q '^error op=activate code=0x1001A1' out || { cat out; fail "failed read of sector 0 not reported"; }
cmp c.img orig.img || fail "failed read of sector 0 changed the image"

# 4. the new EBR of a logical made at the end of the chain fails: the EBR
#    that would link to it is not written either, so the chain on the disk
#    still ends where it ended and links to no table that is not there
make_chain d.img "$LAYOUT2"
cp d.img orig.img
set +e
"$DRIVER" --trace --fail 1:3:251936:1 d.img -- create-logical 252000 64 5000 0x83 ';' accept ';' reread ';' list > out
status=$?
set -e
[ "$status" = 3 ] || { cat out; fail "failed new EBR: exit status $status"; }
grep -q '^io op=W disk=1 sector=251936 count=1 failed=1' out || { cat out; fail "failed new EBR: not met"; }
grep -q '^io op=W disk=1 sector=217952 ' out && { cat out; fail "failed new EBR: the EBR linking to it was written"; }
cmp d.img orig.img || fail "failed new EBR changed the image"
listing_mbr < out > got
sfdisk_mbr orig.img > want
expect_same want got "failed new EBR: the model after the re-read"

echo "write_failure: ok"
