#!/bin/bash
# A GPT disk's partitions in the driver's listing: the engine core reads
# them and hands them back to the object model as holders of the
# pseudo-disk (--easy), one per partition as sfdisk lists them, the
# reserved partition left out; the disk itself shows only its root table
# and the protective area.  Without the pseudo-disk nothing is handed back.
source "$(dirname "$0")/lib.sh"
cd "$WORK"
truncate -s 80M gpt.img
sfdisk -q gpt.img <<'TABLE' || fail "sfdisk"
label: gpt
unit: sectors
start=2048, size=16384, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B
start=18432, size=32768, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE
start=51200, size=69632, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
start=120832, size=32768, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4
TABLE
# sfdisk's partitions but the reserved one, as "start size".
sfdisk -J gpt.img | python3 -c '
import json, sys
for p in json.load(sys.stdin)["partitiontable"]["partitions"]:
    if p["type"] != "E3C9E316-0B5C-4DB8-817D-F92DF00215AE":
        print(p["start"], p["size"])' > want.txt
[ "$(wc -l < want.txt)" = 3 ] || fail "sfdisk lists $(wc -l < want.txt) partitions"

"$DRIVER" --easy gpt.img -- list > list.txt || fail "driver --easy"
cat list.txt
grep -q '^disk number=1 .* scheme=0xee ' list.txt || fail "the disk is not reported as a GPT disk"
[ "$(grep -c '^mbr .* free=0' list.txt)" = 0 ] || fail "the protective MBR listed as a partition"
grep -q '^easy disk=2 ' list.txt || fail "no pseudo-disk"
# Each volume: one extent on disk 1 (its position 1), type 7.
awk '$1 == "volume" {
    for (i = 2; i <= NF; ++i) { split($i, kv, "="); f[kv[1]] = kv[2] }
    if (f["free"] != 0 || f["type"] != "0x07") { print "bad", $0; next }
    split(f["extents"], e, ":")
    if (e[1] != 1 || e[2] != 1 || e[4] != f["size"] || index(f["extents"], ",")) { print "bad", $0; next }
    print e[3], e[4]
}' list.txt > got.txt
expect_same want.txt got.txt "the pseudo-disk's volumes differ from sfdisk's partitions"

"$DRIVER" gpt.img -- list > plain.txt || fail "driver"
grep -q '^easy\|^volume' plain.txt && fail "volumes listed without the pseudo-disk"
echo "ok"
