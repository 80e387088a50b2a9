#!/bin/bash
# The scanner's view of MBR/EBR chains made by sfdisk and patched byte by
# byte equals sfdisk's and mmls's, with hidden types restored from the
# boot-record info block and damaged chains stopped.
source "${ENGINE_TEST_LIB:-$(dirname "$0")/lib.sh}"
cd "$WORK"

# 1. primaries and a logical chain of three
make_chain a.img
sfdisk_mbr a.img > want
engine_mbr a.img > got
[ "$(wc -l < want)" = 5 ] || fail "fixture a has $(wc -l < want) partitions"
expect_same want got "plain chain against sfdisk"
mmls_mbr a.img > want.mmls
expect_same want.mmls got "plain chain against mmls"
"$DRIVER" a.img -- list | python3 "$ENGPY" field num > nums
printf '2048 1,1,1\n102048 2,2,2\n162048 5,3,3\n190000 6,4,4\n220000 7,5,5\n' > want.nums
expect_same want.nums nums "numbering: primaries by slot, logicals from 5"

# 2. the first EBR holds only the link: its logical is gone, the others stay
make_chain b.img
python3 - <<'PY'
with open('b.img', 'r+b') as f:
    f.seek(160000 * 512 + 446)
    f.write(bytes(16))
PY
sfdisk_mbr b.img > want
engine_mbr b.img > got
grep -q '^162048 ' got && fail "link-only EBR still shows its logical"
expect_same want got "link-only first EBR"

# 3. the last EBR links back to the second: the walk ends, each partition once
make_chain c.img
read -r -a tables <<< "$(python3 "$PY" chain c.img)"
python3 - "${tables[2]}" "${tables[3]}" <<'PY'
import struct, sys
second, third = int(sys.argv[1]), int(sys.argv[2])
with open('c.img', 'r+b') as f:
    f.seek(third * 512 + 446 + 16)
    f.write(struct.pack('<B3sB3sII', 0, b'\0\0\0', 5, b'\0\0\0', second - 160000, 30000))
PY
timeout 60 "$DRIVER" c.img -- list > c.list || fail "looping chain: the driver did not finish"
listing_mbr < c.list > got
[ -z "$(sort got | uniq -d)" ] || fail "looping chain lists a partition twice"
sfdisk_mbr a.img > want
expect_same want got "looping chain"

# 4. an entry hidden as 0xBB with its type 0x07 in the 14-byte block
make_chain d.img
python3 "$PY" hide d.img 0 1 bb
"$DRIVER" d.img -- list > d.list
grep -q 'start=102048 size=50000 type=0x07 free=0 restore=1' d.list || { cat d.list; fail "0xBB not restored to 0x07"; }

# 5. 0x17 without a block: shown as 0x07, hidden by bit 0x10
make_chain e.img
printf 'label: dos\nlabel-id: 0x12345678\nstart=2048, size=100000, type=17\nstart=102048, size=50000, type=1b\n' > layout.e
make_chain e.img "$(cat layout.e)"
"$DRIVER" e.img -- list > e.list
grep -q 'start=2048 size=100000 type=0x07 free=0 restore=1' e.list || { cat e.list; fail "0x17 not shown as 0x07"; }
grep -q 'start=102048 size=50000 type=0x0b free=0 restore=1' e.list || { cat e.list; fail "0x1B not shown as 0x0B"; }

# 6. type 0 with start and count and a saved type: restore code 2, kept out of schemes 1 and 2
make_chain f.img
python3 "$PY" hide f.img 0 0 00
"$DRIVER" f.img -- list > f.list
grep -q 'start=2048 size=100000 type=0x83 free=0 restore=2 active=0 primary=1 num=1,65535,65535' f.list ||
    { cat f.list; fail "zeroed entry not restored with code 2"; }

# 7. the older 16-byte block and the CHS form
make_chain g.img
python3 "$ENGPY" info16 g.img 0x80 102050 00000000
"$DRIVER" g.img -- list | python3 "$ENGPY" disk-field infosector > got
echo 102050 > want
expect_same want got "16-byte info block"
make_chain h.img
python3 "$ENGPY" infochs h.img 0x80 6 30 5   # cylinder 6, head 30, sector 5
"$DRIVER" h.img -- list | python3 "$ENGPY" disk-field infosector > got
echo $(( (6 * 255 + 30) * 63 + 4 )) > want
expect_same want got "CHS info block"

# 8. no 0xAA55: no partitions, the root table flagged
make_chain i.img
printf '\0\0' | dd of=i.img bs=1 seek=510 conv=notrunc status=none
"$DRIVER" i.img -- list > i.list
grep -q '^mbr .* free=0' i.list && fail "partitions read from an MBR without signature"
grep -q '^table disk=1 start=0 flags=4' i.list || { cat i.list; fail "bad signature not flagged"; }

# 9. 0xDA 0xBE at byte 508 keeps the drive out of the model
make_chain j.img
printf '\xda\xbe' | dd of=j.img bs=1 seek=508 conv=notrunc status=none
"$DRIVER" j.img a.img -- list > j.list
[ "$(grep -c '^disk ' j.list)" = 1 ] || { cat j.list; fail "a hidden drive became a disk"; }

echo "mbr_scan: ok"
