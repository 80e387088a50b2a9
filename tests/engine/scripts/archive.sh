#!/bin/bash
# Disk images kept in a backup archive: the archive computer's read-only
# plain copies read the images' tables as sfdisk and mmls see them, never
# write, read each table of a looping chain once and stop a long chain at
# the table limit.
source "${ENGINE_TEST_LIB:-$(dirname "$0")/lib.sh}"
cd "$WORK"

archive_mbr() {
    "$DRIVER" "$@" -- archive-list | awk '$1 == "archive" {
        for (i = 2; i <= NF; ++i) { split($i, kv, "="); f[kv[1]] = kv[2] }
        print f["start"], f["size"], substr(f["type"], 3)
    }'
}

# 1. the standard chain: the copy's partitions equal sfdisk's and mmls's;
#    every holder of a copy has id 0; the image is not written
make_chain a.img
cp a.img a.orig
sfdisk_mbr a.img > want
archive_mbr a.img > got
[ "$(wc -l < want)" = 5 ] || fail "fixture a has $(wc -l < want) partitions"
expect_same want got "archive copy against sfdisk"
mmls_mbr a.img > want.mmls
expect_same want.mmls got "archive copy against mmls"
"$DRIVER" a.img -- archive-list | grep '^archive ' | grep -qv ' id=0 ' && fail "archive copy holders carry ids"
cmp a.img a.orig || fail "the archive wrote to its image"

# 2. two disks of one archive point: each copy reads its own image
printf 'label: dos\nlabel-id: 0x0badcafe\nstart=4096, size=8192, type=c\n' > layout.b
make_chain b.img "$(cat layout.b)"
"$DRIVER" a.img b.img -- archive-list > ab.list
grep -c '^archive disk=1 ' ab.list | grep -qx 5 || fail "first archive disk"
grep -q '^archive disk=2 id=0 start=4096 size=8192 type=0x0c$' ab.list || { cat ab.list; fail "second archive disk"; }

# 3. the last EBR links back to the second: each table is read once
make_chain c.img
read -r -a tables <<< "$(python3 "$PY" chain c.img)"
python3 - "${tables[2]}" "${tables[3]}" <<'PY'
import struct, sys
second, third = int(sys.argv[1]), int(sys.argv[2])
with open('c.img', 'r+b') as f:
    f.seek(third * 512 + 446 + 16)
    f.write(struct.pack('<B3sB3sII', 0, b'\0\0\0', 5, b'\0\0\0', second - 160000, 30000))
PY
timeout 60 "$DRIVER" c.img -- archive-list > c.list || fail "looping chain: the archive walk did not finish"
grep '^archive ' c.list | awk '{print $4}' | sort | uniq -d | grep -q . && fail "looping chain lists a partition twice"
reads=$(awk '$1 == "archive-reads" {print $2}' c.list)
# sector 0 for the scheme, then the MBR and the three EBRs once each
[ "$reads" -le 5 ] || fail "looping chain: $reads sectors read"

# 4. a chain of 1100 EBRs: the walk stops at 1024 tables with the read-error flag
truncate -s 4M d.img
python3 - <<'PY'
import struct
def entry(kind, start, count):
    return struct.pack('<B3sB3sII', 0, b'\0\0\0', kind, b'\0\0\0', start, count)
with open('d.img', 'r+b') as f:
    f.seek(446); f.write(entry(5, 100, 3000)); f.seek(510); f.write(b'\x55\xaa')
    for i in range(1100):
        ebr = 100 + 2 * i
        f.seek(ebr * 512 + 446)
        f.write(entry(0x83, 1, 1) + entry(5, 2 * (i + 1), 2))
        f.seek(ebr * 512 + 510); f.write(b'\x55\xaa')
PY
timeout 60 "$DRIVER" d.img -- archive-list > d.list || fail "long chain: the archive walk did not finish"
[ "$(grep -c '^archive ' d.list)" = 1023 ] || fail "long chain: $(grep -c '^archive ' d.list) partitions"
reads=$(awk '$1 == "archive-reads" {print $2}' d.list)
[ "$reads" -le 1026 ] || fail "long chain: $reads sectors read"
grep -q '^archive-table disk=1 start=2146 flags=2$' d.list || { grep '^archive-table' d.list | tail -3; fail "long chain: no read-error flag at the limit"; }
echo "archive: ok"
