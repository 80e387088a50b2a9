#!/bin/bash
# The disk and partition queries on an image made by sfdisk and mkfs.fat,
# opened as an emulated computer: places, types and flags as sfdisk -J
# reports them, serials as blkid reads them, labels as fatlabel reads them,
# cluster counts as fsck.fat counts them (one volume holds files, so its
# free count is not the whole, and its clusters are of 2 sectors), the
# geometry values by their arithmetic.
source "$(dirname "$0")/paths_lib.sh"
for tool in fatlabel fsck.fat mcopy python3; do
    command -v "$tool" >/dev/null 2>&1 || fail "oracle $tool missing"
done
make_fixture
# The first volume again with 2 sectors per cluster, and files on it.
put_fat 2048 16384 16 11112222 PRIMARY 2
head -c 300000 /dev/urandom > "$WORK/payload.bin"
mcopy -i "$IMAGE@@$((2048 * 512))" "$WORK/payload.bin" ::/PAYLOAD.BIN
mcopy -i "$IMAGE@@$((2048 * 512))" "$WORK/payload.bin" ::/SECOND.BIN

"$DRIVER" "$IMAGE" queries > "$WORK/queries.txt" || fail "driver failed"
cat "$WORK/queries.txt"
sfdisk -J "$IMAGE" > "$WORK/table.json"

field() { awk -v k="$1" '{ for (i = 1; i < NF; ++i) if ($i == k) { print $(i + 1); exit } }'; }

# The disk.
disk=$(grep '^disk ' "$WORK/queries.txt")
[ "$(echo "$disk" | field error)" = 0 ] || fail "disk queries left an error word"
last=$(( $(stat -c %s "$IMAGE") / 512 - 1 ))
[ "$(echo "$disk" | field last)" = "$last" ] || fail "last sector differs from the image size"
sector=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["partitiontable"]["sectorsize"])' "$WORK/table.json")
[ "$(echo "$disk" | field sector)" = "$sector" ] || fail "sector size differs from sfdisk's"
spt=$(echo "$disk" | field spt)
heads=$(( $(echo "$disk" | field lasthead) + 1 ))
cylinders=$(echo "$disk" | field cylinders)
[ "$spt" -gt 0 ] || fail "no sectors per track"
[ "$(echo "$disk" | field trackend)" = $(( (last + 1) / spt * spt - 1 )) ] || fail "track end of the last sector"
limit=$([ "$heads" -gt 64 ] && echo 1023 || echo 4095)
[ "$cylinders" -lt "$limit" ] && limit=$cylinders
[ "$(echo "$disk" | field cyllimit)" = "$limit" ] || fail "cylinder limit"
[ "$(echo "$disk" | field self)" = 1 ] || fail "query 254 is not the disk itself"
[ "$(echo "$disk" | field archpit)" = 0 ] || fail "a live disk has no archive point"
[ "$(echo "$disk" | field counters)" = 0/0 ] || fail "counters of a disk that reports none"

# The partitions, against sfdisk -J (numbers 1-4 are the primaries).
python3 - "$WORK/table.json" > "$WORK/sfdisk.txt" <<'PY'
import json, re, sys
table = json.load(open(sys.argv[1]))["partitiontable"]
for p in table["partitions"]:
    number = int(re.search(r"(\d+)$", p["node"]).group(1))
    if p["type"] in ("5", "f", "85"):
        continue
    print(p["start"], p["size"], int(p["type"], 16), 1 if p.get("bootable") else 0, 1 if number <= 4 else 0)
PY
count=0
while read -r start size type boot primary; do
    line=$(awk -v s="$start" '$1 == "part" && $3 == s' "$WORK/queries.txt")
    [ -n "$line" ] || fail "no answers for the partition at $start"
    [ "$(echo "$line" | field error)" = 0 ] || fail "partition $start: error word"
    [ "$(echo "$line" | field size)" = "$size" ] || fail "partition $start: size"
    [ "$((16#$(echo "$line" | field type)))" = "$type" ] || fail "partition $start: type"
    [ "$(echo "$line" | field active)" = "$boot" ] || fail "partition $start: active flag"
    [ "$(echo "$line" | field primary)" = "$primary" ] || fail "partition $start: primary"
    [ "$(echo "$line" | field extents)" = 1 ] || fail "partition $start: one extent"
    [ "$(echo "$line" | field extent0)" = "$start" ] || fail "partition $start: its extent"
    align=$([ $(( (start + size) % 128 )) = 0 ] && echo 8 || echo 6)
    [ "$(echo "$line" | field align)" = "$align" ] || fail "partition $start: alignment"
    # Nothing of an image is mounted by the system: the file system's own counts.
    [ "$(echo "$line" | field path)" = 0 ] || fail "partition $start: a path"
    free=$(echo "$line" | field free)
    [ "$(echo "$line" | field free205)" = "$free" ] || fail "partition $start: query 205"
    spb=$(echo "$line" | field spb)
    [ "$(echo "$line" | field free267)" = $((free * spb)) ] || fail "partition $start: query 267"
    [ "$(echo "$line" | field free269)" = $((free * spb)) ] || fail "partition $start: query 269"
    serial=$(blkid_serial "$start" || true)
    if [ -n "$serial" ]; then
        [ "$(echo "$line" | field serial)" = "$serial" ] || fail "partition $start: serial, blkid says $serial"
        dd if="$IMAGE" of="$WORK/volume.img" bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) count=$((size * 512)) status=none
        label=$(fatlabel "$WORK/volume.img" | sed 's/ *$//; s/ /_/g')
        got=$(echo "$line" | sed 's/.*label \[\([^]]*\)\].*/\1/')
        [ "$got" = "$label" ] || fail "partition $start: label [$got], fatlabel says [$label]"
        counts=$(fsck.fat -n "$WORK/volume.img" | tail -1 | sed 's/.* \([0-9]*\)\/\([0-9]*\) clusters.*/\1 \2/')
        used=${counts% *}
        total=${counts#* }
        [ "$(echo "$line" | field blocks)" = "$total" ] || fail "partition $start: clusters, fsck.fat counts $total"
        [ "$free" = $((total - used)) ] || fail "partition $start: free clusters, fsck.fat counts $((total - used))"
        kind=$([ "$type" = 6 ] && echo 12 || echo 13)
        [ "$(echo "$line" | field kind)" = "$kind" ] || fail "partition $start: file-system kind"
    else
        [ "$(echo "$line" | field kind)" = 0 ] || fail "partition $start: a kind without a file system"
    fi
    count=$((count + 1))
done < "$WORK/sfdisk.txt"
[ "$count" -eq 5 ] || fail "checked $count partitions, expected 5"
grep -q '^images 5$' "$WORK/queries.txt" || fail "query 274: one image per volume expected"
# The volume with files has fewer free clusters than clusters.
awk '$1 == "part" && $3 == 2048' "$WORK/queries.txt" | awk '{ for (i = 1; i < NF; ++i) { if ($i == "blocks") b = $(i+1); if ($i == "free") f = $(i+1) } exit !(f < b - 100) }' ||
    fail "the volume with files shows no used clusters"
echo "queries: disk and $count partitions agree with sfdisk, blkid, fatlabel and fsck.fat"
