#!/bin/bash
# The operation layer on images made by sfdisk and mkfs.fat: the report of a
# recorded delete against sfdisk -J and fatlabel, an operation whose batch
# deletes the partition (gone in sfdisk -d afterwards), the state script
# written and read back on the unchanged image, and the MBR code checksum
# against python's zlib.adler32 of the masked sector.
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 operations_driver}
for tool in sfdisk mkfs.fat fatlabel python3 dd cmp; do
    command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: oracle $tool missing" >&2; exit 1; }
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

LAYOUT='label: dos
label-id: 0x2468ace0
start=2048, size=40960, type=6
start=43008, size=61440, type=b, bootable
start=104448, size=20480, type=83
'

make_image() {
    rm -f "$1"
    truncate -s 64M "$1"
    printf '%s' "$LAYOUT" | sfdisk -q "$1"
    mkfs.fat -F 16 -n "OLDDATA" --offset 2048 "$1" $((40960 / 2)) >/dev/null 2>&1
    mkfs.fat -F 32 -n "STORE" --offset 43008 "$1" $((61440 / 2)) >/dev/null 2>&1
}

# sfdisk -J of the partition of a type: start and size.
part_of_type() {
    sfdisk -J "$1" | python3 -c '
import json, sys
want = int(sys.argv[1], 16)
for p in json.load(sys.stdin)["partitiontable"]["partitions"]:
    if int(p["type"], 16) == want:
        print(p["start"], p["size"])
        break
' "$2"
}

label_of() {
    dd if="$1" of=label.img bs=1M iflag=skip_bytes,count_bytes skip=$(($2 * 512)) count=$(($3 * 512)) status=none
    fatlabel label.img
}

# ---- the report of a recorded delete --------------------------------------
make_image disk.img
cp disk.img disk.orig
read -r start size < <(part_of_type disk.img 6)
label=$(label_of disk.img "$start" "$size")
[ "$label" = "OLDDATA" ] || fail "fixture label '$label'"
"$DRIVER" disk.img report 6 > report.out || { cat report.out; fail "report driver"; }
cmp -s disk.img disk.orig || fail "the report changed the image"
python3 - report.out "$size" "$label" <<'PY' || { cat report.out; exit 1; }
import re, sys
out = open(sys.argv[1], encoding="utf-8").read()
size = int(sys.argv[2]); label = sys.argv[3]
def need(cond, what):
    if not cond:
        print("FAIL:", what); sys.exit(1)
need("count 1 total 1" in out or re.search(r"count 1 total \d+", out), "one operation")
need("title=Deleting partition\n" in out, "title")
text = re.search(r"^text=(.*)$", out, re.M).group(1)
need(text.startswith("<bold>1. Deleting partition </bold><endl/>"), "numbered bold header: " + text)
# The type line shows only a type that disagrees with the file system.
types = re.findall(r"Type:\\t<indent value=10>([^<]*)</indent>", text)
need(all(t.startswith("0x6 (") for t in types), "type line: " + text)
need("Volume label:\\t<indent value=10>" + label + "</indent>" in text, "label line: " + text)
mib = size * 512 / 1048576
sizes = re.findall(r"Size:\\t<indent value=10>([^<]*)</indent>", text)
need(len(sizes) == 1, "one size line")
number, unit = sizes[0].split(" ")
need(unit == "MB" and abs(float(number) - mib) < 0.05, "size %s for %d sectors" % (sizes[0], size))
need("File system:\\t<indent value=10>FAT16</indent>" in text, "file system line: " + text)
need("quote character" not in out, "U+F800 left in the entry")
detail = re.search(r"^detail=(.*)$", out, re.M).group(1)
# The label and, for a Windows file system, the drive letter (none here).
need(detail == label + " (-)", "detail line: " + detail)
# The amount is the operation's work estimate (at least 1 ms); the weights
# are the amounts scaled so that they sum to about 1000 when more is
# estimated in all.
weight = re.search(r"entry code=16 amount=(\d+) weight=(\d+)", out)
need(weight, "the weight line")
amount = int(weight.group(1))
divisor = amount // 1000 if amount > 1000 else 1
need(amount >= 1 and int(weight.group(2)) == amount // divisor, "weight of a single operation: " + weight.group(0))
PY

# ---- an operation whose batch deletes the partition ------------------------
for reboot in "" reboot; do
    make_image op.img
    sfdisk -d op.img > op.before
    "$DRIVER" op.img operate 6 $reboot > op.out || { cat op.out; fail "operate driver $reboot"; }
    grep -q "^captured 1 pending after capture 0$" op.out || { cat op.out; fail "capture"; }
    grep -q "^prepare 1 pending 2$" op.out || { cat op.out; fail "prepare replays the batch"; }
    want=0
    [ -n "$reboot" ] && want=4
    grep -q "^run $want$" op.out || { cat op.out; fail "run result (want $want)"; }
    sfdisk -d op.img > op.after
    # The deleted partition is gone; the others' lines are as they were.
    grep '^op.img' op.before | grep -v 'type=6$' > op.want
    grep '^op.img' op.after > op.got
    diff -u op.want op.got || fail "sfdisk -d after the run ($reboot)"
    read -r s2 z2 < <(part_of_type op.img b)
    [ "$(label_of op.img "$s2" "$z2")" = "STORE" ] || fail "the FAT32 volume lost its label"
done

# ---- the state script written and read back --------------------------------
make_image rt.img
cp rt.img rt.orig
"$DRIVER" rt.img roundtrip 6 > rt.out || { cat rt.out; fail "roundtrip driver"; }
grep -q "^write 0$" rt.out || { cat rt.out; fail "writer result"; }
grep -q "^read 0$" rt.out || { cat rt.out; fail "reader result"; }
grep -q "^same state$" rt.out || { cat rt.out; fail "ids, locks or pending commands differ after the read"; }
grep -q "^capture dropped the pending commands$" rt.out || { cat rt.out; fail "the writer kept the pending commands"; }
grep -q "^same script$" rt.out || { cat rt.out; fail "the script written again differs"; }
grep -q "^pending 16 " rt.out || { cat rt.out; fail "no pending delete"; }
grep -q "lock [1-9]" rt.out || { cat rt.out; fail "no lock restored"; }
cmp -s rt.img rt.orig || fail "the round trip changed the image"

# ---- the MBR code checksum ----------------------------------------------------
make_image sum.img
got=$("$DRIVER" sum.img checksum | sed -n 's/^checksum //p')
want=$(python3 - sum.img <<'PY'
import sys, zlib
sector = bytearray(open(sys.argv[1], "rb").read(512))
for entry in range(4):
    base = 446 + 16 * entry
    sector[base] = 0                      # boot flag
    sector[base + 1:base + 4] = b"\0\0\0"   # first CHS
    sector[base + 5:base + 8] = b"\0\0\0"   # last CHS
sector[510:512] = b"\0\0"
print(zlib.adler32(bytes(sector)))
PY
)
[ "$got" = "$want" ] || fail "checksum $got, python's adler32 $want"
# The boot flag does not count.
printf '\x00' | dd of=sum.img bs=1 seek=462 conv=notrunc status=none
got2=$("$DRIVER" sum.img checksum | sed -n 's/^checksum //p')
[ "$got2" = "$want" ] || fail "the boot flag changed the checksum"

echo "operations images: ok"
