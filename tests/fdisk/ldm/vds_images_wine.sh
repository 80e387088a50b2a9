#!/usr/bin/env bash
# Volumes made and disks converted through the disk service's stand-in on
# copies of the Windows-made LDM images and on two basic images: the test
# program checks the call log and its own model; ldmtool then reads the new
# volumes (with their layouts and stripes) and the converted disks from the
# images.
#   vds_images_wine.sh <test program> <image archive>
set -euo pipefail
program=$1 archive=$2
for tool in ldmtool tar xz python3 sfdisk mkfs.fat mcopy; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || [ -x "/sbin/$tool" ] || {
        echo "FAIL: $tool missing"; exit 1; }
done
export PATH="$PATH:/usr/sbin:/sbin" MTOOLS_SKIP_CHECK=1
work=$(mktemp -d "${TMPDIR:-/tmp}/wzt-vds.XXXXXX")
trap 'rm -rf "$work"' EXIT
tar -C "$work" -SJxf "$archive" --wildcards 'ldm-2003r2-*.img'
images=$(cd "$work" && ls ldm-2003r2-*.img)
# Two basic disks of 32 MiB with one FAT partition each, given after the
# Windows-made ones (disks 11 and 12).
for b in basic-1 basic-2; do
    truncate -s 32M "$work/$b.img"
    printf 'label: dos\nstart=2048, size=16384, type=c\n' | sfdisk -q "$work/$b.img" >/dev/null
    mkfs.fat -C -n "${b^^}" "$work/$b.fat" 8192 >/dev/null
    echo "$b" > "$work/$b.txt"
    mcopy -i "$work/$b.fat" "$work/$b.txt" ::/
    dd if="$work/$b.fat" of="$work/$b.img" bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none
done
list=""
for i in $images basic-1.img basic-2.img; do list="$list${list:+;}Z:$work/$i"; done
WZT_VDS_IMAGES=$list "$WZT_WINE" "$program" --gtest_filter='VdsImages.*' > "$work/out.txt" 2>&1 || {
    cat "$work/out.txt"; echo "FAIL: the test program"; exit 1; }
cat "$work/out.txt"
if grep -q '\[  SKIPPED \]' "$work/out.txt" || ! grep -q '\[  PASSED  \] 5 tests' "$work/out.txt"; then
    echo "FAIL: the image tests did not all run"; exit 1
fi
cd "$work"
# ldmtool reads a volume: its name, type, size and chunk size.
check_volume() {   # GROUP "IMAGES" NAME TYPE SIZE CHUNK
    printf 'scan %s\nshow volume %s %s\n' "$2" "$1" "$3" | ldmtool 2>/dev/null > show.txt
    python3 - show.txt "$3" "$4" "$5" "$6" <<'PY'
import json, re, sys
text, name, kind, size, chunk = open(sys.argv[1]).read(), sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
blocks = re.findall(r'\{.*?\n\}', text, re.S)
assert blocks, "ldmtool does not show " + name + ":\n" + text
volume = json.loads(blocks[-1])
got = (volume["name"], volume["type"], volume["size"], volume["chunk-size"])
assert got == (name, kind, size, chunk), volume
print("ldmtool:", *got)
PY
}
all="$(echo $images) basic-1.img"
group=$(ldmtool scan $all 2>/dev/null | python3 -c 'import json, sys; print(json.load(sys.stdin)[0])')
for expected in "Volume5 simple 64 0" "Volume6 spanned 128 0" "Stripe1 striped 4096 128" \
                "Volume3 mirrored 2048 0" "Raid1 RAID5 4096 128" "Stripe2 striped 4096 256"; do
    check_volume "$group" "$all" $expected
done
# basic-1 joined the Windows-made group: its FAT partition is a simple
# volume on its disk record, the group's eleventh.
printf 'scan %s\nshow diskgroup %s\n' "$all" "$group" | ldmtool 2>/dev/null > group.txt
python3 - group.txt <<'PY'
import json, re, sys
g = json.loads(re.findall(r'\{.*?\n\}', open(sys.argv[1]).read(), re.S)[-1])
assert len(g["disks"]) == 11 and "Disk11" in g["disks"], g
PY
printf 'scan %s\nshow disk %s Disk11\n' "$all" "$group" | ldmtool 2>/dev/null > disk.txt
grep -q '"device" : ".*basic-1.img"' disk.txt || { cat disk.txt; echo "FAIL: Disk11 is not basic-1.img"; exit 1; }
# basic-2 alone makes a group of its own named after the service's pack.
group2=$(ldmtool scan basic-2.img 2>/dev/null | python3 -c 'import json, sys; print(json.load(sys.stdin)[0])')
printf 'scan basic-2.img\nshow diskgroup %s\n' "$group2" | ldmtool 2>/dev/null > group.txt
python3 - group.txt <<'PY'
import json, re, sys
g = json.loads(re.findall(r'\{.*?\n\}', open(sys.argv[1]).read(), re.S)[-1])
assert g["name"] == "Pack1" and len(g["volumes"]) == 1, g
PY
echo PASS
