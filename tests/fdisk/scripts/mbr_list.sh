#!/bin/bash
# The engine's MBR listing equals sfdisk's on fixtures made by sfdisk:
# primaries with a logical chain of three, a chain whose first EBR only
# links, a looping chain, and entries hidden as 0xBB / 0x00 with the real
# type in the hidden-type area.
source "${FDISK_TEST_LIB:-$(dirname "$0")/lib.sh}"
cd "$WORK"

# 1. primaries and a logical chain of three
make_mbr_image a.img
sfdisk_mbr a.img > want
engine_mbr a.img > got
[ "$(wc -l < want)" = 5 ] || fail "fixture a has $(wc -l < want) partitions"
expect_same want got "plain chain"
if command -v mmls >/dev/null 2>&1; then   # a second, independent reader
    mmls a.img | python3 "$PY" mmls > want.mmls
    expect_same want.mmls got "plain chain against mmls"
elif [ "${CI:-}" = true ]; then
    fail "mmls (sleuthkit) missing: setup installs it"
fi

# 2. the first EBR holds only the link: its logical partition is gone
make_mbr_image b.img
python3 - <<'PY'
with open('b.img', 'r+b') as f:
    f.seek(160000 * 512 + 446)
    f.write(bytes(16))
PY
sfdisk_mbr b.img > want
engine_mbr b.img > got
grep -q '^162048 ' got && fail "link-only EBR still shows its old logical"
expect_same want got "first EBR only links"

# 3. the last EBR links back to the second: each partition is listed once
make_mbr_image c.img
read -r -a tables <<< "$(python3 "$PY" chain c.img)"
python3 - "${tables[2]}" "${tables[3]}" <<'PY'
import struct, sys
second, third = int(sys.argv[1]), int(sys.argv[2])
with open('c.img', 'r+b') as f:
    f.seek(third * 512 + 446 + 16)
    f.write(struct.pack('<B3sB3sII', 0, b'\0\0\0', 5, b'\0\0\0', second - 160000, 30000))
PY
sfdisk_mbr c.img > want   # sfdisk repeats the loop; the helper keeps each start once
timeout 60 "$DRIVER" c.img -- list > c.list || fail "looping chain: driver did not finish"
python3 "$PY" engine-mbr < c.list > got
expect_same want got "looping chain"

# 4. hidden entries: primary 0x07 as 0xBB, logical 0xBC as 0xBB, logical
#    0x0B as 0x00; the listing shows the real types
make_mbr_image d.img
sfdisk_mbr d.img > want
read -r -a tables <<< "$(python3 "$PY" chain d.img)"
python3 "$PY" hide d.img 0 1 bb
python3 "$PY" hide d.img "${tables[2]}" 0 bb
python3 "$PY" hide d.img "${tables[3]}" 0 00
sfdisk -J d.img 2>/dev/null | grep -q '"type": "bb"' || fail "fixture d not hidden"
engine_mbr d.img > got
expect_same want got "hidden entries"

# 5. the hidden-type area is ignored when its checksum is wrong: the 0x00
#    entry then reads as empty and the 0xBB entry as type 0xBB
cp d.img e.img
python3 - "${tables[3]}" <<'PY'
import sys
t = int(sys.argv[1])
with open('e.img', 'r+b') as f:
    f.seek(t * 512 + 0x1B5)
    b = f.read(1)[0]
    f.seek(t * 512 + 0x1B5)
    f.write(bytes([(b + 1) & 0xFF]))
PY
engine_mbr e.img > got
grep -q '^220000 ' got && fail "entry hidden behind a bad checksum was listed"
grep -q '^190000 20000 bc$' got || fail "valid hidden area of another EBR not used"

# 6. stored type 0x17 reads as 0x07 hidden; 0x12 stays 0x12
make_mbr_image f.img
printf 'start=2048, size=100000, type=12\nstart=102048, size=50000, type=17\n' | sfdisk -q -N 1 f.img 2>/dev/null || true
sfdisk --part-type f.img 1 12 >/dev/null 2>&1
sfdisk --part-type f.img 2 17 >/dev/null 2>&1
engine_mbr f.img > got
grep -q '^2048 100000 12$' got || fail "type 0x12 changed"
grep -q '^102048 50000 07$' got || fail "type 0x17 not read as hidden 0x07"

# 7. a sector 0 without the boot signature is no MBR: only the raw disk
truncate -s 10M g.img
"$DRIVER" g.img -- list > g.list
grep -q '^raw disk=1' g.list || fail "blank disk not passed on as raw"
grep -q '^mbr' g.list && fail "blank disk listed as MBR"
echo PASS
