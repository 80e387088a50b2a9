#!/bin/bash
# Basic MBR disks made dynamic and back: each ordinary partition becomes a
# simple volume at its old place that reads the partition's bytes, the
# partitions turn 0x42 (a leading OEM partition stays), ldmtool reads the
# new group; layouts that leave no room for the database, or whose
# partitions the PRIVHEAD copy in sector 6 would overwrite, are refused
# without a write; a conversion whose store fails leaves the partition
# table as it was; an empty dynamic disk goes back to basic with its OEM
# partition kept; raw operations on a converted group of three disks; a
# retained volume with a partition of its own; GPT disks both ways.
source "$(dirname "$0")/ldm_lib.sh"
require_tools sfdisk sgdisk mkfs.fat fsck.fat
# A 64 MiB image: 63 sectors a track, 255 heads; its private region starts
# at the end of the last whole track (131039) minus 2047.
P=128992
new_disk() {   # IMAGE, sfdisk lines on stdin
    rm -f "$1"
    truncate -s 64M "$1"
    sfdisk -q "$1" >/dev/null || fail "sfdisk $1"
}
put_fat() {   # IMAGE START SECTORS LABEL
    rm -f part.img
    mkfs.fat -C -n "$4" part.img $(($3 / 2)) >/dev/null || fail "mkfs.fat $4"
    dd if=part.img of="$1" bs=1M oflag=seek_bytes seek=$(($2 * 512)) conv=notrunc status=none
    cp part.img "$4.fat"
}
group_of() { ldmtool -d "$1" scan 2>/dev/null | python3 -c 'import json, sys; print(json.load(sys.stdin)[0])'; }

# Two FAT partitions, the second active, the last ending exactly at the
# private start.
new_disk a.img <<EOF
label: dos
start=2048, size=20480, type=c
start=22528, size=$((P - 22528)), type=7, bootable
EOF
put_fat a.img 2048 20480 FIRST
put_fat a.img 22528 $((P - 22528)) SECOND
"$DRIVER" a.img -- ldm-convert 1 > out.txt || fail "ldm-convert: $(cat out.txt)"
[ "$(cat out.txt)" = "converted Disk1" ] || fail "ldm-convert: $(cat out.txt)"
sfdisk -d a.img | grep -c "type=42" | grep -qx 2 || fail "the partitions are not 0x42: $(sfdisk -d a.img)"
"$DRIVER" a.img -- ldm-scan > scan.json
python3 "$LDM_CHECK" ldmtool scan.json a.img || fail "ldmtool after the conversion"
G=$(group_of a.img)
[ -n "$G" ] || fail "ldmtool finds no group"
python3 - scan.json <<EOF || fail "the volumes of the converted disk"
import json
g = json.load(open('scan.json'))['groups'][0]
assert g['name'] == 'ParvellDg0', g['name']
d = g['disks'][0]
assert d['name'] == 'Disk1' and d['data-start'] == 63 and d['metadata-start'] == $P and d['metadata-size'] == 2048, d
assert d['data-size'] == $P - 63, d
v = sorted((x['name'], x['type'], x['size'], [(p['start'], p['size']) for p in x['partitions']]) for x in g['volumes'])
assert v == [('Volume1', 'simple', 20480, [(2048 - 63, 20480)]),
             ('Volume2', 'simple', $P - 22528, [(22528 - 63, $P - 22528)])], v
EOF
for v in Volume1:FIRST Volume2:SECOND; do
    "$DRIVER" a.img -- ldm-read ${v%:*} got.img 2>/dev/null || fail "ldm-read ${v%:*}"
    cmp -s got.img ${v#*:}.fat || fail "${v%:*} differs from the partition it was"
    fsck.fat -n got.img >/dev/null || fail "fsck.fat ${v%:*}"
done
"$DRIVER" a.img -- ldm-store > out.txt || fail "ldm-store: $(cat out.txt)"
python3 "$LDM_CHECK" stored a.img || fail "headers after the conversion and a store"

# A leading OEM partition stays and the public region starts behind it;
# ldmtool reads only disks whose first entry is 0x42, so the engine's own
# scan and the header checks judge this one.
new_disk b.img <<EOF
label: dos
start=63, size=1985, type=12
start=4096, size=16384, type=b
EOF
put_fat b.img 4096 16384 THIRD
"$DRIVER" b.img -- ldm-convert 1 > out.txt || fail "ldm-convert with OEM: $(cat out.txt)"
sfdisk -d b.img > table.txt
grep -q "start= *63, size= *1985, type=12" table.txt || fail "the OEM partition changed: $(cat table.txt)"
grep -q "start= *4096, size= *16384, type=42" table.txt || fail "the data partition is not 0x42: $(cat table.txt)"
"$DRIVER" b.img -- ldm-scan > scan.json
python3 - scan.json <<EOF || fail "the volume behind the OEM partition"
import json
g = json.load(open('scan.json'))['groups'][0]
d = g['disks'][0]
assert d['data-start'] == 2048 and d['data-size'] == $P - 2048, d
v = [(x['name'], [(p['start'], p['size']) for p in x['partitions']]) for x in g['volumes']]
assert v == [('Volume1', [(4096 - 2048, 16384)])], v
EOF
"$DRIVER" b.img -- ldm-read Volume1 got.img 2>/dev/null || fail "ldm-read behind the OEM partition"
cmp -s got.img THIRD.fat || fail "the volume differs from the partition it was"
"$DRIVER" b.img -- ldm-store > out.txt || fail "ldm-store: $(cat out.txt)"
python3 "$LDM_CHECK" stored b.img || fail "headers of the disk with an OEM partition"

# An OEM partition in the second slot, in front of the data partition of
# the first, both ending on cylinder ends (255 heads, 63 sectors): the
# table is laid out again with the OEM partition first, the data partition
# (0x42 now, still active) second and the free space's 0x42 partition
# third, none of them moved.
new_disk o.img <<EOF
label: dos
start=16065, size=32130, type=b, bootable
start=63, size=16002, type=12
EOF
put_fat o.img 16065 32130 SLOTS
"$DRIVER" o.img -- ldm-convert 1 > out.txt || fail "ldm-convert with the OEM partition second: $(cat out.txt)"
sfdisk -d o.img | grep "^o.img" | sed 's/ *: */ /; s/  */ /g' > table.txt
cat > want.txt <<EOF
o.img1 start= 63, size= 16002, type=12
o.img2 start= 16065, size= 32130, type=42, bootable
o.img3 start= 48195, size= 80325, type=42
EOF
expect_same want.txt table.txt "the table laid out again"
"$DRIVER" o.img -- ldm-read Volume1 got.img 2>/dev/null || fail "ldm-read after the table was laid out again"
cmp -s got.img SLOTS.fat || fail "the volume differs after the table was laid out again"
"$DRIVER" o.img -- ldm-store > out.txt || fail "ldm-store: $(cat out.txt)"
python3 "$LDM_CHECK" stored o.img || fail "headers after the table was laid out again"

# Back to basic: refused while a volume is on the disk (nothing changes);
# with the volume deleted, the 0x42 partitions and the PRIVHEAD copies go
# and the OEM partition stays.
cp b.img before.img
"$DRIVER" b.img -- ldm-basic 1 > out.txt && fail "a disk with a volume went basic"
grep -q "code=0x10901D" out.txt || fail "ldm-basic on a disk with a volume: $(cat out.txt)"
cmp -s b.img before.img || fail "a refused ldm-basic changed the disk"
"$DRIVER" b.img -- ldm-delete Volume1 > out.txt || fail "ldm-delete: $(cat out.txt)"
"$DRIVER" b.img -- ldm-basic 1 > out.txt || fail "ldm-basic: $(cat out.txt)"
sfdisk -d b.img > table.txt
grep -q "type=42" table.txt && fail "0x42 partitions left: $(cat table.txt)"
grep -q "start= *63, size= *1985, type=12" table.txt || fail "the OEM partition went: $(cat table.txt)"
for s in 6 $((P + 1856)) $((P + 2047)); do
    [ "$(dd if=b.img bs=512 skip=$s count=1 status=none | tr -d '\0' | wc -c)" = 0 ] ||
        fail "PRIVHEAD sector $s not cleared"
done

# Refusals, before any write: a partition ending one sector beyond the
# private start, one over sector 6, one starting before the public region.
while read -r what lines; do
    printf 'label: dos\n%s\n' "$lines" | tr ';' '\n' | new_disk r.img
    cp r.img before.img
    "$DRIVER" r.img -- ldm-convert 1 > out.txt && fail "$what: converted"
    grep -q "code=0x10901B" out.txt || fail "$what: $(cat out.txt)"
    cmp -s r.img before.img || fail "$what: the refused conversion wrote"
done <<EOF
one-past start=2048, size=$((P - 2048 + 1)), type=7
sector-6 start=1, size=4095, type=7
below-public start=32, size=4000, type=7
EOF

# A conversion whose store fails on the new database's first slot sector
# reports it, and the partition table is as it was.
new_disk f.img <<EOF
label: dos
start=2048, size=20480, type=c
EOF
sfdisk -d f.img > before.txt
"$DRIVER" --disk 1 --fail-write $((P + 18)):1 f.img -- ldm-convert 1 > out.txt && fail "a failed store converted"
grep -q "^error convert code=" out.txt || fail "the conversion whose store failed: $(cat out.txt)"
sfdisk -d f.img > after.txt
expect_same before.txt after.txt "the partition table after a failed conversion"

# Three converted disks form one group; a RAID-5 volume and a mirror made
# on them hold what the engine writes, as ldmtool places them.
for n in 1 2 3; do
    new_disk g$n.img <<EOF
label: dos
start=2048, size=20480, type=c
EOF
    put_fat g$n.img 2048 20480 DATA$n
done
GW="g1.img g2.img g3.img"
for n in 1 2 3; do
    "$DRIVER" $GW -- ldm-convert $n > out.txt || fail "ldm-convert $n of three: $(cat out.txt)"
    [ "$(cat out.txt)" = "converted Disk$n" ] || fail "ldm-convert $n of three: $(cat out.txt)"
done
while read -r name words; do
    "$DRIVER" $GW -- ldm-create $words > out.txt || fail "ldm-create $words: $(cat out.txt)"
    [ "$(cat out.txt)" = "created $name" ] || fail "ldm-create $words: $(cat out.txt)"
done <<'CASES'
Raid1 raid5 40000 Disk1 Disk2 Disk3
Volume4 mirrored 30000 Disk2 Disk3
CASES
"$DRIVER" $GW -- ldm-scan > scan.json
python3 "$LDM_CHECK" ldmtool scan.json $GW || fail "ldmtool on the converted group"
python3 "$LDM_CHECK" stored $GW || fail "headers of the converted group"
G=$(group_of g1.img)
for v in Raid1:39936 Volume4:30000; do
    name=${v%:*} size=${v#*:}
    rm -f fat.img
    mkfs.fat -C -n ${name^^} fat.img $((size / 2)) >/dev/null || fail "mkfs.fat $name"
    "$DRIVER" $GW -- ldm-write $name fat.img 2>/dev/null || fail "ldm-write $name"
    python3 "$LDM_CHECK" describe --scan scan.json $G $name $GW > $name.json
    python3 "$LDM_CHECK" assemble $name.json got.img
    cmp -s -n $(stat -c %s fat.img) fat.img got.img || fail "assembly of $name"
    fsck.fat -n got.img >/dev/null || fail "fsck.fat $name"
done
[ "$(python3 "$LDM_CHECK" parity Raid1.json)" = 0 ] || fail "parity of Raid1"
for n in 1 2 3; do
    "$DRIVER" $GW -- ldm-read Volume$n got.img 2>/dev/null || fail "ldm-read Volume$n"
    cmp -s got.img DATA$n.fat || fail "Volume$n differs from the partition it was"
done

# Grown and shrunk, volumes keep their first sectors: the simple volume
# grows on its disk, the mirror plex by plex, RAID-5 and the mirror shrink;
# ldmtool reads the new sizes and places.
"$DRIVER" $GW -- ldm-read Raid1 raid.img 2>/dev/null || fail "ldm-read Raid1"
"$DRIVER" $GW -- ldm-read Volume4 mirror.img 2>/dev/null || fail "ldm-read Volume4"
while read -r name size words; do
    "$DRIVER" $GW -- ldm-$words > out.txt || fail "ldm-$words: $(cat out.txt)"
    "$DRIVER" $GW -- ldm-read $name got.img 2>/dev/null || fail "ldm-read $name after ldm-$words"
    [ $(stat -c %s got.img) = $((size * 512)) ] || fail "$name after ldm-$words: $(stat -c %s got.img) bytes"
    case $name in
    Volume1) want=DATA1.fat ;;
    Raid1) want=raid.img ;;
    Volume4) want=mirror.img ;;
    esac
    n=$(( $(stat -c %s $want) < size * 512 ? $(stat -c %s $want) : size * 512 ))
    cmp -s -n $n got.img $want || fail "$name lost its first sectors in ldm-$words"
done <<'CASES'
Volume1 30000 grow Volume1 30000 Disk1
Volume4 40000 grow Volume4 40000 Disk2:10000:0 Disk3:10000:1
Volume4 20000 shrink Volume4 20000
Raid1 20000 shrink Raid1 20000
CASES
"$DRIVER" $GW -- ldm-scan > scan.json
python3 "$LDM_CHECK" ldmtool scan.json $GW || fail "ldmtool after the size changes"
python3 "$LDM_CHECK" stored $GW || fail "headers after the size changes"
# The group chooses the disks: a spanned volume spread evenly over the three.
"$DRIVER" $GW -- ldm-create spanned 30000 --auto 6 > out.txt || fail "ldm-create --auto: $(cat out.txt)"
[ "$(cat out.txt)" = "created Volume5" ] || fail "ldm-create --auto: $(cat out.txt)"
"$DRIVER" $GW -- ldm-scan > scan.json
python3 "$LDM_CHECK" ldmtool scan.json $GW || fail "ldmtool after the automatic allocation"
python3 - scan.json <<'PY' || fail "the automatically placed volume"
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
v = next(x for x in g['volumes'] if x['name'] == 'Volume5')
assert sorted((p['disk'], p['size']) for p in v['partitions']) == [('Disk1', 10000), ('Disk2', 10000), ('Disk3', 10000)], v
PY

# A retained simple volume keeps a 0x42 partition of its own, active and
# exactly over its sub-disk (the record follows where the partition table
# puts it); the converted volume keeps its partition and its bytes, and
# what the engine writes to the new volume is what its partition holds.
new_disk t.img <<EOF
label: dos
start=2048, size=20480, type=c
EOF
put_fat t.img 2048 20480 KEPT
"$DRIVER" t.img -- ldm-convert 1 > out.txt || fail "ldm-convert before the retained volume: $(cat out.txt)"
"$DRIVER" t.img -- ldm-create simple 30000 Disk1 --retain --active > out.txt || fail "ldm-create --retain: $(cat out.txt)"
[ "$(cat out.txt)" = "created Volume2" ] || fail "ldm-create --retain: $(cat out.txt)"
"$DRIVER" t.img -- ldm-scan > scan.json
python3 "$LDM_CHECK" ldmtool scan.json t.img || fail "ldmtool after the retained volume"
read -r start size <<< "$(python3 -c 'import json, sys
g = json.load(open(sys.argv[1]))["groups"][0]
v = next(x for x in g["volumes"] if x["name"] == "Volume2")
p = v["partitions"]
assert len(p) == 1 and p[0]["size"] == v["size"], v
print(g["disks"][0]["data-start"] + p[0]["start"], v["size"])' scan.json)"
sfdisk -d t.img > table.txt
grep -q "start= *$start, size= *$size, type=42, bootable" table.txt || fail "no active partition at $start+$size: $(cat table.txt)"
grep -q "start= *2048, size= *20480, type=42$" table.txt || fail "the converted volume's partition changed: $(cat table.txt)"
"$DRIVER" t.img -- ldm-read Volume1 got.img 2>/dev/null || fail "ldm-read Volume1 beside the retained volume"
cmp -s got.img KEPT.fat || fail "Volume1 changed beside the retained volume"
rm -f fat.img
mkfs.fat -C -n RETAINED fat.img $((size / 2)) >/dev/null || fail "mkfs.fat RETAINED"
"$DRIVER" t.img -- ldm-write Volume2 fat.img 2>/dev/null || fail "ldm-write Volume2"
dd if=t.img of=got.img bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) count=$((size * 512)) status=none
cmp -s -n $(stat -c %s fat.img) fat.img got.img || fail "the retained partition does not hold the volume"
fsck.fat -n got.img >/dev/null || fail "fsck.fat of the retained partition"

# GPT disks: the private region takes the last 2048 sectors of an MS
# reserved partition of 2304 sectors, which shrinks to make room for the
# LDM metadata partition; the data partition behind it becomes a simple
# volume at its old start less the public start and LDM data partitions
# cover the public region.  A reserved partition of 2303 sectors is refused
# without a write, as is a disk without one whose new reserved partition
# could only go behind its data partition (0x10901B) or nowhere (0x10901C).
# Back to basic, the LDM partitions go and the reserved partition stays.
gpt_disk() {   # IMAGE MSR-SECTORS (0: none; full: none, and a data partition to the end)
    rm -f "$1"
    truncate -s 64M "$1"
    if [ "$2" = 0 ]; then
        sgdisk -n 1:6144:+40960 -t 1:0700 "$1" >/dev/null || fail "sgdisk $1"
    elif [ "$2" = full ]; then
        sgdisk -n 1:2048:0 -t 1:0700 "$1" >/dev/null || fail "sgdisk $1"
    else
        sgdisk -n 1:2048:+$2 -t 1:0C01 -n 2:6144:+40960 -t 2:0700 "$1" >/dev/null || fail "sgdisk $1"
    fi
}
while read -r msr code; do
    gpt_disk r.img $msr
    cp r.img before.img
    "$DRIVER" r.img -- ldm-convert 1 > out.txt && fail "GPT with a reserved partition of $msr: converted"
    grep -q "code=$code" out.txt || fail "GPT with a reserved partition of $msr: $(cat out.txt)"
    cmp -s r.img before.img || fail "GPT with a reserved partition of $msr: the refusal wrote"
done <<CASES
2303 0x10901B
0 0x10901B
full 0x10901C
CASES

# A disk without a partition table is refused, with the reason, and stays
# as it was.
rm -f blank.img
truncate -s 64M blank.img
cp blank.img before.img
"$DRIVER" blank.img -- ldm-convert 1 > out.txt && fail "a disk without a partition table was converted: $(cat out.txt)"
grep -q "^error convert code=0x1090D4 text=The disk has no partition table" out.txt ||
    fail "the refusal of a disk without a partition table: $(cat out.txt)"
cmp -s blank.img before.img || fail "the refused conversion of a disk without a partition table wrote"

# Without a reserved partition, on a disk whose first 32 MiB are free: the
# new reserved partition takes them, less the metadata partition's 2048
# sectors at their end, and the data partition behind becomes a volume.
rm -f n.img
truncate -s 96M n.img
sgdisk -n 1:69632:+40960 -t 1:0700 n.img >/dev/null || fail "sgdisk n.img"
put_fat n.img 69632 40960 NOMSR
"$DRIVER" n.img -- ldm-convert 1 > out.txt || fail "ldm-convert GPT without a reserved partition: $(cat out.txt)"
sgdisk -p n.img > table.txt
grep -Eq "^ +1 +34 +63521 .* 0C01" table.txt || fail "no reserved partition made: $(cat table.txt)"
sgdisk -i 1 n.img | grep -qx "Partition name: 'Microsoft reserved partition'" ||
    fail "the reserved partition's name: $(sgdisk -i 1 n.img)"
grep -Eq "^ +2 +63522 +65569 .* 4201 +LDM metadata partition" table.txt || fail "no metadata partition: $(cat table.txt)"
grep -Eq "^ +3 +65570 .* 4200 +LDM data partition" table.txt || fail "no data partition: $(cat table.txt)"
"$DRIVER" n.img -- ldm-scan > scan.json
python3 "$LDM_CHECK" ldmtool scan.json n.img || fail "ldmtool after the conversion without a reserved partition"
"$DRIVER" n.img -- ldm-store > out.txt || fail "ldm-store: $(cat out.txt)"
python3 "$LDM_CHECK" stored n.img || fail "headers after the conversion without a reserved partition and a store"
python3 - scan.json <<'PY' || fail "the volume of the disk without a reserved partition"
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
v = [(x['name'], [(p['start'], p['size']) for p in x['partitions']]) for x in g['volumes']]
assert v == [('Volume1', [(69632 - 65570, 40960)])], v
PY
"$DRIVER" n.img -- ldm-read Volume1 got.img 2>/dev/null || fail "ldm-read on the disk without a reserved partition"
cmp -s got.img NOMSR.fat || fail "the volume differs from the partition it was"
fsck.fat -n got.img >/dev/null || fail "fsck.fat of the volume"
# On an empty disk of 16 GiB the new reserved partition has 128 MiB.
rm -f n.img
truncate -s 16G n.img
sgdisk -o n.img >/dev/null || fail "sgdisk n.img"
"$DRIVER" n.img -- ldm-convert 1 > out.txt || fail "ldm-convert of an empty 16 GiB disk: $(cat out.txt)"
sgdisk -p n.img > table.txt
grep -Eq "^ +1 +34 +260129 .* 0C01" table.txt || fail "the reserved partition of a 16 GiB disk: $(cat table.txt)"
sgdisk -i 1 n.img | grep -qx "Partition name: 'Microsoft reserved partition'" ||
    fail "the reserved partition's name on a 16 GiB disk: $(sgdisk -i 1 n.img)"
grep -Eq "^ +2 +260130 +262177 .* 4201 " table.txt || fail "the metadata partition of a 16 GiB disk: $(cat table.txt)"
rm -f n.img
gpt_disk p.img 2304
put_fat p.img 6144 40960 GPTDATA
"$DRIVER" p.img -- ldm-convert 1 > out.txt || fail "ldm-convert GPT: $(cat out.txt)"
sgdisk -p p.img > table.txt
grep -Eq "^ +1 +2048 +2303 .* 0C01" table.txt || fail "the reserved partition did not shrink: $(cat table.txt)"
grep -Eq "^ +2 +2304 +4351 .* 4201 +LDM metadata partition" table.txt || fail "no metadata partition: $(cat table.txt)"
grep -Eq "^ +3 +4352 .* 4200 +LDM data partition" table.txt || fail "no data partition: $(cat table.txt)"
"$DRIVER" p.img -- ldm-scan > scan.json
python3 "$LDM_CHECK" ldmtool scan.json p.img || fail "ldmtool after the GPT conversion"
python3 - scan.json <<'PY' || fail "the volume of the GPT disk"
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
d = g['disks'][0]
assert d['metadata-start'] == 2304 and d['data-start'] == 4352, d
v = [(x['name'], [(p['start'], p['size']) for p in x['partitions']]) for x in g['volumes']]
assert v == [('Volume1', [(6144 - 4352, 40960)])], v
PY
"$DRIVER" p.img -- ldm-read Volume1 got.img 2>/dev/null || fail "ldm-read on the GPT disk"
cmp -s got.img GPTDATA.fat || fail "the GPT volume differs from the partition it was"
fsck.fat -n got.img >/dev/null || fail "fsck.fat of the GPT volume"
"$DRIVER" p.img -- ldm-delete Volume1 > out.txt || fail "ldm-delete on the GPT disk: $(cat out.txt)"
"$DRIVER" p.img -- ldm-basic 1 > out.txt || fail "ldm-basic GPT: $(cat out.txt)"
sgdisk -p p.img > table.txt
grep -Eq " 420[01] " table.txt && fail "LDM partitions left: $(cat table.txt)"
grep -Eq "^ +1 +2048 +2303 .* 0C01" table.txt || fail "the reserved partition went: $(cat table.txt)"
echo "ok"
