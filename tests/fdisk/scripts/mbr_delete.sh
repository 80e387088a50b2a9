#!/bin/bash
# Deleting one partition and committing changes exactly that partition:
# sfdisk's view loses that line (plus the documented normalisation of the
# EBR chain), the boot code stays, only table sectors change, and the
# hidden-type area of the edited table is valid.
source "${FDISK_TEST_LIB:-$(dirname "$0")/lib.sh}"
cd "$WORK"

LAYOUT=$MBR_CHAIN_LAYOUT
ORIGINAL_LAYOUT=$LAYOUT
make_chain() {
    make_mbr_image "$1" "$LAYOUT"
    put_boot_code "$1"
}

# Every changed sector must be a table sector before or after.
only_tables_changed() {
    local before=$1 after=$2
    local tables
    tables=" $(python3 "$PY" chain "$before") $(python3 "$PY" chain "$after") "
    for s in $(python3 "$PY" changed "$before" "$after"); do
        case "$tables" in
            *" $s "*) ;;
            *) fail "sector $s changed but holds no table" ;;
        esac
    done
}

delete_and_check() {  # image start
    local img=$1 start=$2
    cp "$img" before.img
    sfdisk_mbr "$img" | grep -v "^$start " > want
    "$DRIVER" "$img" -- delete "$start" > out || { cat out; fail "delete $start failed"; }
    sfdisk_mbr "$img" > got
    expect_same want got "partitions after deleting $start"
    cmp -n 426 before.img "$img" || fail "boot code changed"
    only_tables_changed before.img "$img"
    sfdisk -V "$img" >/dev/null 2>&1 || { sfdisk -V "$img"; fail "sfdisk -V after deleting $start"; }
    # the engine reads back what it wrote, the same as sfdisk does
    engine_mbr "$img" > engine
    expect_same got engine "engine listing after deleting $start"
}

# 1. the hidden partition (type 0xBC) in the middle of the chain
make_chain a.img
delete_and_check a.img 190000

# 2. a primary: sfdisk -d differs only by that line.  The extended partition
#    starts on a cylinder, close to its logical partition, so the chain needs
#    no normalisation.
LAYOUT='label: dos
label-id: 0x12345678
start=2048, size=100000, type=83
start=102048, size=50000, type=7, bootable
start=160650, type=5
start=162698, size=20000, type=83
start=190000, size=20000, type=bc
start=220000, size=30000, type=b
'
make_chain b.img
sfdisk -d b.img | grep -v 'b.img2 ' > want.d
"$DRIVER" b.img -- delete 102048 > /dev/null
sfdisk -d b.img > got.d
expect_same want.d got.d "sfdisk -d after deleting a primary"
# ... and deleting the last logical of such a chain changes only its line
# and the extended partition's size, which now ends with the chain
sfdisk -d b.img | grep -v -e 'b.img7 ' -e 'type=5' > want.d
"$DRIVER" b.img -- delete 220000 > /dev/null
sfdisk -d b.img | grep -v 'type=5' > got.d
expect_same want.d got.d "sfdisk -d after deleting the last logical"
sfdisk -d b.img | grep -q 'start=      160650, size=       49350, type=5' || fail "extended area not ending with the chain"

LAYOUT=$ORIGINAL_LAYOUT

# 3. the first logical: the second EBR becomes the primary extended partition
make_chain c.img
delete_and_check c.img 162048

# 4. the last logical
make_chain d.img
delete_and_check d.img 220000

# 5. the only logical partition: the extended entry leaves the MBR
rm -f e.img; truncate -s 100M e.img
printf 'label: dos\nstart=2048, size=50000, type=83\nstart=60000, type=5\nstart=62048, size=20000, type=bc\n' | sfdisk -q e.img
put_boot_code e.img
cp e.img before.img
"$DRIVER" e.img -- delete 62048 > /dev/null
sfdisk -d e.img | grep -q 'type=5' && fail "extended entry left behind"
sfdisk_mbr e.img > got
echo "2048 50000 83" > want
expect_same want got "only logical deleted"
cmp -n 426 before.img e.img || fail "boot code changed"

# 6. a hidden primary (0xBB with 0xBC in the hidden-type area): the slot's
#    hidden byte is cleared and the area stays valid (marker 14, sum 0)
make_chain f.img
python3 - <<'PY'
with open('f.img', 'r+b') as f:
    f.seek(446 + 16 + 4)
    f.write(bytes([0xBC]))
PY
python3 "$PY" hide f.img 0 1 bb
python3 "$PY" hidden-area f.img 0 | grep -Eq 'marker=14 sum_ok=1 types=..bc....' || fail "fixture f"
"$DRIVER" f.img -- list | grep -q 'start=102048 size=50000 type=0xbc' || fail "hidden primary not read as 0xBC"
"$DRIVER" f.img -- delete 102048 > /dev/null
python3 "$PY" hidden-area f.img 0 > area
grep -Eq 'marker=14 sum_ok=1 types=..00....' area || { cat area; fail "hidden-type area after delete"; }
sfdisk -d f.img | grep -q 'start=      102048' && fail "hidden primary still there"

# 7. deleting a free region or a missing start fails and writes nothing
make_chain g.img
cp g.img before.img
"$DRIVER" g.img -- delete 63 > out && fail "deleting free space succeeded"
cmp before.img g.img || fail "failed delete wrote"
echo PASS
