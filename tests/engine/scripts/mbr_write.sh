#!/bin/bash
# Table writes of the object model checked by sfdisk, fdisk and byte
# comparisons: delete with the repair splice, primary and logical creation,
# activation and its rule, normalisation, hidden types and the info block,
# the standard boot code; each write touches exactly the modified tables,
# the deepest extended boot record first, the MBR last, one sector each.
source "${ENGINE_TEST_LIB:-$(dirname "$0")/lib.sh}"
cd "$WORK"
SRC="$HERE/../../.."

# An extended partition that ends before the disk does.
LAYOUT2='label: dos
label-id: 0x12345678
start=2048, size=100000, type=83
start=102048, size=50000, type=7, bootable
start=160000, size=100000, type=5
start=162048, size=20000, type=83
start=190000, size=20000, type=bc
start=220000, size=30000, type=b
'

id_of() {  # the id of the partition starting at $2 on image $1
    "$DRIVER" "$1" -- list | sed -n "s/^mbr disk=1 id=\([0-9]*\) start=$2 .*/\1/p"
}

check_written() {  # image, expected data partitions, expected writes, what
    local img=$1 want=$2 trace=$3 what=$4
    sfdisk_mbr "$img" > got
    printf "$want" > want
    expect_same want got "$what: partitions"
    verify_clean "$img" "$what"
    writes < out > got.w
    printf "$trace" > want.w
    expect_same want.w got.w "$what: written sectors"
    grep -q '^error' out && { cat out; fail "$what: reported an error"; }
    python3 "$ENGPY" expect-chs "$img" || fail "$what: CHS fields"
    cmp -n 426 "$img" orig.img || fail "$what: boot code changed"
}

# 1. delete the middle logical: its EBR is spliced out of the chain
make_chain a.img "$LAYOUT2"
cp a.img orig.img
"$DRIVER" --trace a.img -- delete "$(id_of a.img 190000)" > out
check_written a.img '2048 100000 83\n102048 50000 07\n162048 20000 83\n220000 30000 0b\n' '160000 1\n' "delete logical"
"$DRIVER" a.img -- list | grep -q 'start=187952' && fail "the spliced EBR is still listed"

# 2. create a primary in the free MBR slot
make_chain b.img "$LAYOUT2"
cp b.img orig.img
"$DRIVER" --trace b.img -- create-primary 262144 20480 0x0c > out
check_written b.img '2048 100000 83\n102048 50000 07\n162048 20000 83\n190000 20000 bc\n220000 30000 0b\n262144 20480 0c\n' '0 1\n' "create primary"

# 3. a logical partition after the last one: a new EBR chained to the last
make_chain c.img "$LAYOUT2"
cp c.img orig.img
"$DRIVER" --trace c.img -- create-logical 252048 2048 5000 0x83 > out
check_written c.img '2048 100000 83\n102048 50000 07\n162048 20000 83\n190000 20000 bc\n220000 30000 0b\n252048 5000 83\n' '250000 1\n217952 1\n' "logical after the last"

# 4. a logical partition between two: the old link moves into the new EBR
LAYOUT3='label: dos
label-id: 0x12345678
start=2048, size=100000, type=83
start=160000, size=100000, type=5
start=162048, size=20000, type=83
start=220000, size=30000, type=b
'
make_chain d.img "$LAYOUT3"
cp d.img orig.img
"$DRIVER" --trace d.img -- create-logical 192048 2048 10000 0x07 > out
check_written d.img '2048 100000 83\n162048 20000 83\n192048 10000 07\n220000 30000 0b\n' '190000 1\n160000 1\n' "logical between two"
python3 "$PY" chain d.img > got
echo '0 160000 190000 217952' > want
expect_same want got "logical between two: chain order"

# 5. make active: only the MBR is written, one active entry
make_chain e.img "$LAYOUT2"
cp e.img orig.img
"$DRIVER" --trace e.img -- activate "$(id_of e.img 2048)" > out
writes < out > got.w
printf '0 1\n' > want.w
expect_same want.w got.w "activate: written sectors"
sfdisk -d e.img | grep -c 'bootable' | grep -qx 1 || fail "activate: not exactly one active entry"
sfdisk -d e.img | grep 'start=        2048' | grep -q bootable || fail "activate: the first primary is not active"
cmp -n 426 e.img orig.img || fail "activate: boot code changed"

# 6. the active rule: none active -> the first FAT primary; two active -> both kept
make_chain f.img 'label: dos
start=2048, size=100000, type=83
start=102048, size=50000, type=6
start=152048, size=50000, type=b
'
"$DRIVER" f.img -- rewrite-root > out
sfdisk -d f.img | grep bootable | grep -q 'start=      102048' || { sfdisk -d f.img; fail "active rule: first FAT not chosen"; }
make_chain g.img 'label: dos
start=2048, size=100000, type=83, bootable
start=102048, size=50000, type=6, bootable
'
"$DRIVER" g.img -- rewrite-root > out
[ "$(sfdisk -d g.img | grep -c bootable)" = 2 ] || fail "active rule: two active entries not kept"

# 7. normalisation: FAT16 by size, FAT32 to 0x0B, extended to 0x05
make_chain h.img 'label: dos
start=2048, size=60000, type=e
start=62048, size=100000, type=e
start=162048, size=50000, type=c
start=212048, size=100000, type=f
start=214096, size=20000, type=83
'
"$DRIVER" h.img -- normalize > out
sfdisk -d h.img | sed -n 's/.*start= *\([0-9]*\),.*type=\([0-9a-f]*\).*/\1 \2/p' > got
printf '2048 4\n62048 6\n162048 b\n212048 5\n214096 83\n' > want
expect_same want got "normalisation"
verify_clean h.img "normalisation"

# 7b. beyond the CHS limit (8 GiB): a lettered FAT32 primary ending past it
# becomes 0x0C, one below stays 0x0B; a lettered FAT logical past it makes
# the extended partition 0x0F
rm -f n.img
truncate -s 12G n.img
printf 'label: dos\nstart=2048, size=1000000, type=b\nstart=16000000, size=2000000, type=b\nstart=18000000, size=4000000, type=5\nstart=18002048, size=1000000, type=c\n' | sfdisk -q n.img
"$DRIVER" n.img -- normalize > out
sfdisk -d n.img | sed -n 's/.*start= *\([0-9]*\),.*type=\([0-9a-f]*\).*/\1 \2/p' > got
printf '2048 b\n16000000 c\n18000000 f\n18002048 b\n' > want
expect_same want got "normalisation beyond the CHS limit"
verify_clean n.img "normalisation beyond the CHS limit"

# 8. a 0xBB entry goes back as 0xBB with its type in the checksummed block
make_chain i.img "$LAYOUT2"
python3 "$PY" hide i.img 0 1 bb
"$DRIVER" i.img -- rewrite-root > out
python3 "$PY" hidden-area i.img 0 > got
echo 'marker=14 sum_ok=1 types=00070000' > want
expect_same want got "hidden block after the write"
[ "$(od -An -tx1 -j 466 -N 1 i.img | tr -d ' \n')" = bb ] || fail "hidden entry not written back as 0xBB"

# 9. an MBR without signature gets the standard boot code, the signature and 0xAA55
make_chain j.img "$LAYOUT2"
printf '\0\0' | dd of=j.img bs=1 seek=510 conv=notrunc status=none
"$DRIVER" j.img -- rewrite-root > out
nasm -f bin -o std.bin "$SRC/src/engine/boot/standard_mbr.asm"
cmp -n 426 j.img std.bin || fail "standard boot code not installed"
[ "$(od -An -tx1 -j 510 -N 2 j.img | tr -d ' \n')" = 55aa ] || fail "boot signature not written"
[ "$(od -An -tx4 -j 440 -N 4 j.img | tr -d ' \n')" = 12345678 ] || fail "NT signature not kept"

# 10. fdisk's CHS view equals the computed one (cylinder capped at 1023) on a disk past 8 GiB
rm -f k.img
truncate -s 10G k.img
printf 'label: dos\nstart=2048, size=4194304, type=83\nstart=16771072, size=2097152, type=7\n' | sfdisk -q k.img
cp k.img orig.img
"$DRIVER" --trace k.img -- create-primary 20000000 100000 0x83 > out
fdisk -l -x k.img | awk '$1 == "k.img3" { print $7, $8 }' > got
python3 -c "
import sys; sys.path.insert(0, '$HERE'); import engine
print('%d/%d/%d %d/%d/%d' % (engine.chs(20000000) + engine.chs(20099999)))" > want
expect_same want got "CHS past cylinder 1023 (fdisk -l -x)"
writes < out > got.w
printf '0 1\n' > want.w
expect_same want.w got.w "create primary past 8 GiB: written sectors"

echo "mbr_write: ok"
