#!/bin/bash
# A failing write during commit leaves the error with the caller and the
# image's other sectors as they were.
source "${FDISK_TEST_LIB:-$(dirname "$0")/lib.sh}"
cd "$WORK"

# MBR: deleting a primary writes only sector 0; make that write fail.
rm -f a.img; truncate -s 100M a.img
printf 'label: dos\nstart=2048, size=50000, type=83\nstart=60000, size=20000, type=bc\n' | sfdisk -q a.img
cp a.img before.img
"$DRIVER" --fail-write 0:1 a.img -- delete 60000 > out && fail "delete succeeded"
grep -q 'code=0x100401' out || fail "error: $(cat out)"
grep -q 'cause code=0x10840E' out || fail "cause: $(cat out)"
cmp before.img a.img || fail "image changed"

# A failed read of sector 0: the disk gets no portion at all, no error.
"$DRIVER" --fail-read 0:1 a.img -- list > list || fail "listing failed"
[ -s list ] && fail "portions from an unreadable disk: $(cat list)"
# A failed read of the EBR: the disk is no MBR disk, only its raw portion.
rm -f b.img; truncate -s 100M b.img
printf 'label: dos
start=2048, size=50000, type=83
start=60000, type=5
start=62048, size=20000, type=bc
' | sfdisk -q b.img
"$DRIVER" --fail-read 60000:1 b.img -- list > list
grep -q '^raw disk=1' list || fail "raw portion missing: $(cat list)"
grep -q '^mbr' list && fail "MBR read through a failing EBR"

# GPT: the primary array write fails; the primary header (written first) is
# the only changed sector, and the next load still finds a valid copy.
make_gpt g.img
cp g.img before.img
"$DRIVER" --fail-write 2:32 g.img -- delete 22528 > out && fail "GPT delete succeeded"
grep -q 'cause code=0x102801' out || fail "GPT error: $(cat out)"
[ "$(python3 "$PY" changed before.img g.img | tr '\n' ' ')" = "1 " ] || fail "sectors changed: $(python3 "$PY" changed before.img g.img)"
engine_gpt g.img > got
sgdisk_gpt before.img > want
expect_same want got "table after a failed commit"

# The primary array cannot be read: the backup copy is used, and the commit
# writes both copies from what was read, never from the failed buffer.
make_gpt h.img
"$DRIVER" --fail-read 2:32 h.img -- delete 22528 > out || { cat out; fail "delete with unreadable primary array"; }
sgdisk_clean h.img "after a commit that followed a failed read"
sgdisk_gpt h.img > got
sgdisk_gpt before.img | grep -v '^22528 ' > want
expect_same want got "entries after a failed read"
echo PASS
