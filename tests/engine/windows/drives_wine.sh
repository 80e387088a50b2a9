#!/usr/bin/env bash
# The local computer on Windows and its drives over the raw-disk library
# stand-in, under Wine: images made here by sfdisk are served as drives; the
# test program compares the model with sfdisk -J and reads the stand-in's
# call log.  A second run from a folder without the library checks that a
# failed binding stops the start-up.
set -uo pipefail
command -v sfdisk >/dev/null || { echo "sfdisk missing" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 missing" >&2; exit 1; }
build="$WZT_BUILD"
c="$WINEPREFIX/drive_c"
disks="$c/drives"
mkdir -p "$c/t" "$c/nolib" "$disks"
cp "$build/tests/engine/engine_drives_test.exe" "$c/t/"
cp "$build/standins/frzcore/frzcore.dll" "$c/t/"
cp "$build/tests/engine/engine_drives_test.exe" "$c/nolib/"

# A disk with two primary partitions (FAT, the hidden backup type) and an
# extended one holding NTFS and Linux logical partitions.
truncate -s 64M "$disks/mbr.img"
sfdisk -q "$disks/mbr.img" <<'TABLE'
label: dos
label-id: 0x1234abcd
start=2048, size=40960, type=c
start=43008, size=20480, type=bc
start=63488, size=65536, type=5
start=65536, size=20480, type=7
start=88064, size=20480, type=83
TABLE
truncate -s 8M "$disks/small.img"
sfdisk -q "$disks/small.img" <<'TABLE'
label: dos
start=2048, size=8192, type=83
TABLE
: >"$disks/empty.img"
# A GPT disk with the Microsoft reserved partition and a basic data one.
truncate -s 32M "$disks/gpt.img"
sfdisk -q "$disks/gpt.img" <<'TABLE'
label: gpt
start=2048, size=32768, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE
start=34816, size=16384, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
TABLE

# The tables as sfdisk reads them: the MBR's entries, and every partition
# that holds data (the extended container is a table, not a partition).
sfdisk -J "$disks/mbr.img" | python3 -c '
import json, re, sys
table = json.load(sys.stdin)["partitiontable"]
for p in table["partitions"]:
    number = int(re.search(r"(\d+)$", p["node"]).group(1))
    kind = int(p["type"], 16)
    if number <= 4:
        print("primary %d %d %x" % (p["start"], p["size"], kind))
    if kind not in (0x05, 0x0f, 0x85):
        print("partition %d %d %x" % (p["start"], p["size"], kind))
' >"$disks/mbr_expected.txt" || { echo "sfdisk -J failed" >&2; exit 1; }

export WZT_DRIVES='C:\drives'
"$WZT_WINE" 'C:\t\engine_drives_test.exe' '--gtest_filter=-LibraryMissing.*'
main=$?
"$WZT_WINE" 'C:\nolib\engine_drives_test.exe' '--gtest_filter=LibraryMissing.*'
missing=$?
# The write test's image, compared with cmp against the expected bytes:
# sector 100 of the small image filled with 0xAB, nothing else changed.
python3 - "$disks/small.img" "$disks/want-write.img" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[100 * 512:101 * 512] = b"\xab" * 512
open(sys.argv[2], "wb").write(data)
PY
written=0
cmp "$disks/write.img" "$disks/want-write.img" || written=1

echo "main run $main, missing-library run $missing, written image $written"
[ "$main" -eq 0 ] && [ "$missing" -eq 0 ] && [ "$written" -eq 0 ]
