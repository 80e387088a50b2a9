#!/bin/bash
# Deleting a GPT partition and committing: sgdisk -v finds no problem, the
# other entries keep their GUIDs, both headers and arrays are rewritten and
# agree, nothing outside the GPT areas changes.
source "${FDISK_TEST_LIB:-$(dirname "$0")/lib.sh}"
cd "$WORK"

make_gpt a.img
cp a.img before.img
sgdisk_gpt a.img | grep -v '^22528 ' > want
"$DRIVER" a.img -- delete 22528 > out || { cat out; fail "delete failed"; }
sgdisk_clean a.img "after delete"
sgdisk_gpt a.img > got
expect_same want got "entries after delete"
[ "$(python3 "$PY" gpt-arrays a.img)" = 1 ] || fail "headers or arrays disagree"
# only sector 0 (untouched here), the headers and the arrays may change
n=$(( $(stat -c %s a.img) / 512 ))
python3 "$PY" changed before.img a.img > changed
for s in $(cat changed); do
    if [ "$s" -ge 1 ] && [ "$s" -le 33 ]; then continue; fi
    if [ "$s" -ge $((n - 33)) ] && [ "$s" -le $((n - 1)) ]; then continue; fi
    fail "sector $s changed"
done
grep -qx 1 changed || fail "primary header not rewritten"
grep -qx $((n - 1)) changed || fail "backup header not rewritten"
engine_gpt a.img > engine
expect_same want engine "engine reads back its own table"

# A required partition (attribute bit 0) is refused and nothing is written.
make_gpt b.img
sgdisk -A 1:set:0 b.img >/dev/null
cp b.img before.img
"$DRIVER" b.img -- delete 2048 > out && fail "required partition deleted"
grep -q 'code=0x100401' out || fail "unexpected error: $(cat out)"
grep -q 'cause code=0x108803' out || fail "missing in-use cause: $(cat out)"
cmp before.img b.img || fail "refused delete wrote"

# Create, rename and retype, checked by sgdisk.
make_gpt c.img
"$DRIVER" c.img -- create-gpt 100000 20000 EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 > out || { cat out; fail "create"; }
sgdisk_clean c.img "after create"
sgdisk -i 4 c.img | grep -q "First sector: 100000" || fail "created entry"
sgdisk -i 4 c.img | grep -q "Partition name: 'Basic data partition'" || fail "default name"
"$DRIVER" c.img -- change 2048 name=Data typeguid=C12A7328-F81F-11D2-BA4B-00A0C93EC93B > out || { cat out; fail "change"; }
sgdisk_clean c.img "after change"
sgdisk -i 1 c.img | grep -q "Partition name: 'Data'" || fail "rename"
sgdisk -i 1 c.img | grep -q "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" || fail "retype"
sgdisk -i 1 c.img | grep -q "AAAAAAAA-0000-4000-8000-000000000001" || fail "unique GUID kept"
# overlapping create is refused
"$DRIVER" c.img -- create-gpt 100000 20000 EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 > out && fail "overlap accepted"
echo PASS
