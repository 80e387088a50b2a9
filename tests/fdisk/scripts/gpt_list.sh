#!/bin/bash
# The engine's GPT listing equals sgdisk's: every entry with its place, its
# type and its unique GUID; free gaps fill the usable area.
source "${FDISK_TEST_LIB:-$(dirname "$0")/lib.sh}"
cd "$WORK"

make_gpt a.img
sgdisk_gpt a.img > want
engine_gpt a.img > got
[ "$(wc -l < want)" = 3 ] || fail "fixture has $(wc -l < want) entries"
expect_same want got "GPT listing"

# The free portions run from the first to the last usable sector.
"$DRIVER" a.img -- list > list
first=$(sgdisk -p a.img | sed -n 's/.*First usable sector is \([0-9]*\), last usable sector is \([0-9]*\).*/\1/p')
last=$(sgdisk -p a.img | sed -n 's/.*First usable sector is \([0-9]*\), last usable sector is \([0-9]*\).*/\2/p')
head -1 list | grep -q "start=$first " || fail "first free portion does not start at $first"
python3 - "$last" list <<'PY' || fail "last free portion does not end at the last usable sector"
import sys
last = int(sys.argv[1])
rows = [dict(kv.split('=', 1) for kv in l.split()[1:]) for l in open(sys.argv[2]) if l.startswith('gpt')]
end = int(rows[-1]['start']) + int(rows[-1]['size']) - 1
sys.exit(0 if end == last else 1)
PY

# An empty GPT gives one free portion over the whole usable area.
rm -f b.img; truncate -s 20M b.img
sgdisk -o b.img >/dev/null
"$DRIVER" b.img -- list > list
[ "$(grep -c '^gpt' list)" = 1 ] || fail "empty GPT: $(cat list)"
grep -q 'start=34 size=40893 .*free=1' list || fail "empty GPT free portion: $(cat list)"

# A hybrid of MBR partitions and GPT is seen through its protective entry
# only; an MBR disk next to a GPT disk keeps its MBR portions.
rm -f c.img; truncate -s 50M c.img
printf 'label: dos\nstart=2048, size=20000, type=83\n' | sfdisk -q c.img
"$DRIVER" a.img c.img -- list > list
grep -q '^mbr disk=2 start=2048 size=20000 type=0x83' list || fail "MBR disk beside a GPT disk"
[ "$(grep -c '^gpt disk=1' list)" = 5 ] || fail "GPT disk beside an MBR disk"
# Converting a blank disk: the protective entry covers the disk, sgdisk
# finds a valid empty table whose usable area runs from 34 to N - 34.
rm -f d.img; truncate -s 30M d.img
put_boot_code d.img
printf '\x55\xaa' | dd of=d.img bs=1 seek=510 conv=notrunc status=none
"$DRIVER" d.img -- convert-gpt > out || { cat out; fail "convert"; }
sgdisk_clean d.img "after conversion"
sfdisk -d d.img 2>&1 | grep -q 'PMBR size mismatch' && fail "protective entry does not cover the disk"
n=$(( $(stat -c %s d.img) / 512 ))
sgdisk -p d.img | grep -q "First usable sector is 34, last usable sector is $((n - 34))" || fail "usable area after conversion"
"$DRIVER" d.img -- list > list
grep -q "^gpt disk=1 start=34 size=$((n - 67)) .*free=1" list || fail "free portion after conversion: $(cat list)"
# the protective entry covers the disk behind sector 0
python3 - "$n" <<'PY' || fail "protective entry"
import struct, sys
n = int(sys.argv[1])
with open('d.img', 'rb') as f:
    f.seek(446)
    e = f.read(16)
status, t, first, count = e[0], e[4], *struct.unpack('<II', e[8:16])
last = n - 1
sys.exit(0 if (t == 0xEE and first == 1 and count == last) else 1)
PY
echo PASS
