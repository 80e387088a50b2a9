#!/bin/bash
# A GPT disk with a hybrid MBR (sgdisk -h): the GPT entries are the disk's
# partitions, MBR edits that contradict them are refused, and deleting a
# GPT partition also removes its MBR twin.
source "${FDISK_TEST_LIB:-$(dirname "$0")/lib.sh}"
cd "$WORK"

make_gpt h.img
sgdisk -n 4:90112:+10M -t 4:8300 -u 4:AAAAAAAA-0000-4000-8000-000000000004 h.img > /dev/null
sgdisk -h 2:3 h.img > /dev/null
sgdisk_clean h.img "hybrid fixture"
sgdisk_gpt h.img > want
engine_gpt h.img > got
expect_same want got "hybrid disk: the GPT entries and nothing beside them"

# An MBR partition inside GPT partition 4 is refused and nothing is written.
cp h.img before.img
"$DRIVER" --mbr-layer h.img -- create-mbr 92000 4000 83 primary > out && fail "MBR partition inside a GPT one accepted"
grep -q 'cause code=0x108405' out || fail "crossing error: $(cat out)"
cmp before.img h.img || fail "refused MBR create wrote"

# Deleting GPT partition 2 removes its MBR twin too.
"$DRIVER" h.img -- delete 22528 > out || { cat out; fail "delete"; }
sgdisk_clean h.img "after deleting a hybrid partition"
grep -v '^22528 ' want > want2
sgdisk_gpt h.img > got2
expect_same want2 got2 "entries after delete"
python3 - <<'PY' || fail "MBR twin left behind"
import struct
b = open('h.img', 'rb').read(512)
starts = [struct.unpack('<I', b[446 + 16 * i + 8:446 + 16 * i + 12])[0] for i in range(4)]
assert 22528 not in starts, starts
assert 63488 in starts, starts
PY
echo PASS
