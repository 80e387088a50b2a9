#!/bin/bash
# NTFS volumes changed through the command interface and the NTFS resizer,
# on an image made by sfdisk and mkntfs and filled by the fixture maker (a
# folder, two files written in turns of 64 KiB pieces, a sparse file): the
# primary is grown, shrunk, given smaller clusters, shrunk to its smallest
# length (query 309, at least the clusters ntfsinfo counts in use), moved
# up and back down by cylinders (not a whole number of clusters: the place
# begins where the resizer keeps the clusters on their grid, or on the
# cylinder when told to keep its start), relabelled with a check request,
# and copied by a disk clone; a shrink below the data, and a grow of a
# volume whose log holds unfinished work, are refused with the image as it
# was; new logical partitions are formatted NTFS.
# After each commit sfdisk shows the place, and the volume there passes
# ntfsresize --info --force (no "mismatch") and ntfsfix -n, ntfsls -R -l
# lists the source's tree, ntfscat reads the files' bytes, blkid and
# ntfslabel read the source's serial and label, and the boot sector counts
# its hidden sectors from the partition's start.
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver ntfs_fixture}
FIXTURE=${2:?usage: $0 da_api_driver ntfs_fixture}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
source "$HERE/road_lib.sh"
road_start sfdisk mkntfs ntfsresize ntfsfix ntfsls ntfscat ntfscp ntfsinfo ntfslabel blkid python3 dd cmp diff od
[ -x "$FIXTURE" ] || fail "the fixture maker $FIXTURE is missing"

# One 160000-sector primary at 2048 in a 200 MiB image; the volume is made
# on its own for the partition's place (hidden sectors 2048) and filled.
make_mbr_image base.img "label: dos
label-id: 0x12345678
start=2048, size=160000, type=7
"
truncate -s $((160000 * 512)) src.vol
mkntfs -F -Q -q -L ROADVOL -p 2048 -H 255 -S 63 src.vol >/dev/null 2>&1
mkdir tree
head -c 700000 /dev/urandom > tree/b.bin
head -c 5000 /dev/urandom > tree/c.bin
for i in 0 1 2 3 4 5 6 7 8 9 10 11; do head -c 65536 /dev/urandom > "piece.$i"; done
{
    printf 'mkdir\t/dir\ncreate\t/dir/one\ncreate\t/dir/two\ncreate\t/b.bin\ncreate\t/dir/c.bin\ncreate\t/sparse\n'
    for i in 0 1 2 3 4 5; do
        printf 'write\t/dir/one\t\t%d\tpiece.%d\n' $((i * 65536)) $((2 * i))
        printf 'write\t/dir/two\t\t%d\tpiece.%d\n' $((i * 65536)) $((2 * i + 1))
    done
    printf 'write\t/b.bin\t\t0\ttree/b.bin\nwrite\t/dir/c.bin\t\t0\ttree/c.bin\n'
    printf 'write\t/sparse\t\t2000000\ttree/c.bin\n'
} > fill.script
"$FIXTURE" src.vol < fill.script || fail "fixture: the fixture maker"
cat piece.0 piece.2 piece.4 piece.6 piece.8 piece.10 > tree/one
cat piece.1 piece.3 piece.5 piece.7 piece.9 piece.11 > tree/two
{ head -c 2000000 /dev/zero; cat tree/c.bin; } > tree/sparse
dd if=src.vol of=base.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none
ntfsls -R -l src.vol > source.ls
SERIAL=$(blkid -p -s UUID -o value src.vol)
[ -n "$SERIAL" ] || fail "fixture: blkid reads no serial"
# Files by their paths in the volume and in tree/.
FILES="/dir/one:one /dir/two:two /b.bin:b.bin /dir/c.bin:c.bin /sparse:sparse"

# The volume file $1 is clean by both oracles (ntfsls -f reads a volume
# marked for a check).
ntfs_clean() {
    local out
    out=$(ntfsresize --info --force "$1" 2>&1) || { echo "$out"; fail "$1: ntfsresize --info"; }
    if grep -qi mismatch <<< "$out"; then echo "$out"; fail "$1: ntfsresize finds a mismatch"; fi
    ntfsfix -n "$1" >ntfsfix.out 2>&1 || { cat ntfsfix.out; fail "$1: ntfsfix -n"; }
}

# The volume of image $1 at start $2, $3 sectors long, holds the source's
# tree, bytes, serial and label $4, within the partition, its hidden
# sectors $5.
same_volume() {
    local image=$1 start=$2 size=$3 label=$4 hidden=$5 entry
    dd if="$image" of=at.vol bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) count=$((size * 512)) status=none
    ntfs_clean at.vol
    ntfsls -f -R -l at.vol > at.ls 2>/dev/null
    diff -u source.ls at.ls || fail "$image: ntfsls at $start"
    for entry in $FILES; do
        ntfscat -f at.vol "${entry%%:*}" > at.file 2>/dev/null || fail "$image: ntfscat ${entry%%:*}"
        cmp at.file "tree/${entry##*:}" || fail "$image: the bytes of ${entry%%:*}"
    done
    [ "$(blkid -p -s UUID -o value at.vol)" = "$SERIAL" ] || fail "$image: serial"
    [ "$(ntfslabel -f at.vol 2>/dev/null)" = "$label" ] || fail "$image: label"
    [ "$(od -An -tu4 -j 28 -N4 at.vol | tr -d ' ')" = "$hidden" ] || fail "$image: hidden sectors"
    local total
    total=$(od -An -tu8 -j 40 -N8 at.vol | tr -d ' ')
    [ "$total" -lt "$size" ] || fail "$image: $total sectors of file system in a place of $size"
}

# name, source image, steps, the row sfdisk shows for the volume afterwards,
# the label it has and its cluster bytes.
change_case() {
    local name=$1 from=$2 steps=$3 row=$4 label=${5:-ROADVOL} cluster=${6:-4096}
    cp "$from" "$name.img"
    # shellcheck disable=SC2086
    drive_committed "$name" "$name.img" -- c tmp 0 c id @7 $steps expect-error 0 unchanged c tmp 1 commit
    has_row "$name.img" "$row"
    set -- $row
    same_volume "$name.img" "$1" "$2" "$label" "$1"
    ntfsinfo -f -m at.vol > at.info 2>/dev/null
    grep -qx $'\tCluster Size: '"$cluster" at.info || { cat at.info; fail "$name: not $cluster-byte clusters"; }
}
# The command interface sees the volume as NTFS.
"$DRIVER" base.img -- c id @7 q 120 > kind.out || { cat kind.out; fail "kind: driver"; }
grep -qx "query 120=10 error=0" kind.out || { cat kind.out; fail "kind: not NTFS"; }
change_case grow base.img "c size 300000" "2048 300032 07"
change_case shrink base.img "c size 60000" "2048 60032 07"
# Cylinders (16065 sectors) move the volume by a number of sectors that is
# not a multiple of its 8-sector clusters: the moved file system begins on
# the source's cluster grid, 6 sectors behind the cylinder up and 7 behind
# it down, and the partition begins there.
change_case up base.img "c align_mode 6 c begin 40000 c size 160000" "32136 160644 07"
change_case down up.img "c align_mode 6 c begin 16065 c size 160000" "16072 160643 07"
# Told to keep the start (nofit), the resizer moves every cluster by the 6
# sectors that do not make a whole one, and the volume begins on the
# cylinder.
change_case kept base.img "c align_mode 6 c nofit 1 c begin 40000 c size 160000" "32130 160650 07"
# Smaller clusters in place: halved, and an eighth (one sector).
change_case halved base.img "c block 4" "2048 160000 07" ROADVOL 2048
change_case eighth base.img "c block 1" "2048 160000 07" ROADVOL 512
# The label is written and the volume marked for a check.
change_case label base.img "c label 'RELABELLED' c force_check" "2048 160000 07" RELABELLED
grep -q $'^\tVolume Flags: 0x0001' at.info || { cat at.info; fail "label: not marked for a check"; }

# The smallest length holds the clusters in use by ntfsinfo's count, and a
# change in place to exactly that length leaves the source's volume.
"$DRIVER" base.img -- c id @7 c context c full 1 c align_mode 8 q 309 q 326 unchanged > min.q ||
    { cat min.q; fail "minimum: query"; }
smallest=$(sed -n 's/^query 309=\([0-9]*\) error=0$/\1/p' min.q)
info=$(ntfsinfo -m src.vol)
clusters=$(printf '%s\n' "$info" | sed -n 's/^\tVolume Size in Clusters: \([0-9]*\)$/\1/p')
free=$(printf '%s\n' "$info" | sed -n 's/^\tFree Clusters: \([0-9]*\) .*$/\1/p')
[ -n "$clusters" ] && [ -n "$free" ] || { echo "$info"; fail "minimum: ntfsinfo's counts"; }
used=$(((clusters - free) * 4096))
[ -n "$smallest" ] && [ $((smallest * 512)) -ge "$used" ] ||
    { cat min.q; fail "minimum: smallest length ${smallest:-none} below the $used bytes in use"; }
[ "$smallest" -lt 60000 ] || fail "minimum: $smallest sectors for $used bytes in use"
cp base.img min.img
drive_committed min min.img -- c tmp 0 c id @7 c context c full 1 c align_mode 8 c size "$smallest" expect-error 0 \
    q 278 unchanged c tmp 1 commit
grep -qx "query 278=$smallest error=0" min.out || { cat min.out; fail "minimum: not placed at the smallest"; }
has_row min.img "2048 $smallest 07"
same_volume min.img 2048 "$smallest" ROADVOL 2048

# Half the bytes in use: the resizer refuses ("Resize impossible") and
# nothing is written, the table included.
cp base.img tiny.img
"$DRIVER" tiny.img -- c tmp 0 c id @7 c size $((used / 1024)) c tmp 1 commit > tiny.out ||
    { cat tiny.out; fail "tiny: driver"; }
grep -q "^commit error=8 cause=0x070008" tiny.out || { cat tiny.out; fail "tiny: not refused by the resizer"; }
cmp tiny.img base.img || fail "tiny: the refused shrink changed the image"

# A volume whose log still holds work (restart pages with a client in use
# and no clean mark, written into $LogFile by ntfscp) is not grown in place:
# the resizer refuses ("Journal contains unfinished transactions") and
# nothing is written.
cp src.vol unclean.vol
python3 - "$HERE/../../fsdriver/scripts" unclean.log <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
from ntfs_log import LOG_SIZE, PAGE, restart_page
page = restart_page(False, 0x2000, 0x1800, 0x2400)
with open(sys.argv[2], 'wb') as f:
    f.write(page + page + b'\xff' * (LOG_SIZE - 2 * PAGE))
EOF
[ "$(ntfscat -f -i 2 src.vol | wc -c)" = "$(stat -c %s unclean.log)" ] || fail "unclean: the log's length"
ntfscp -f -i unclean.vol unclean.log 2 >/dev/null 2>&1 || fail "unclean: ntfscp"
cp base.img unclean.img
dd if=unclean.vol of=unclean.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none
cp unclean.img unclean.orig
"$DRIVER" unclean.img -- c tmp 0 c id @7 c size 300000 c tmp 1 commit > unclean.out ||
    { cat unclean.out; fail "unclean: driver"; }
grep -q "^commit error=8 cause=0x07001E" unclean.out || { cat unclean.out; fail "unclean: not refused for its log"; }
cmp unclean.img unclean.orig || fail "unclean: the refused grow changed the image"

# A clone onto a second disk: the volume at the same place, copied by the
# resizer.
make_mbr_image clone.img "label: dos
label-id: 0x0badf00d
start=2048, size=50000, type=83
"
drive_committed clone base.img clone.img -- c tmp 0 c cur_disk 2 c copy_disk 1 expect-error 0 c tmp 1 commit
has_row clone.img "2048 160000 07"
same_volume clone.img 2048 160000 ROADVOL 2048

# A new logical partition formatted NTFS: version 1.2, clean, its clusters
# as asked (or chosen by its length: 512 bytes below 256 MiB), the system
# files of records 0 to 10 and no other file; a file written by ntfscp reads
# back; hidden sectors count from its table's sector.  Name, steps, cluster
# bytes.
new_case() {
    local name=$1 steps=$2 cluster=$3
    cp base.img "$name.img"
    # shellcheck disable=SC2086
    drive_committed "$name" "$name.img" -- c tmp 0 c cur_disk 1 c create c fs 10 $steps c size 120000 expect-error 0 \
        unchanged c tmp 1 commit
    has_row "$name.img" "176778 128457 07"
    dd if="$name.img" of="$name.vol" bs=1M iflag=skip_bytes,count_bytes skip=$((176778 * 512)) count=$((128457 * 512)) status=none
    ntfs_clean "$name.vol"
    ntfsinfo -m "$name.vol" > "$name.info"
    grep -qx $'\tVolume Version: 1.2' "$name.info" || { cat "$name.info"; fail "$name: not version 1.2"; }
    grep -qx $'\tCluster Size: '"$cluster" "$name.info" || { cat "$name.info"; fail "$name: not $cluster-byte clusters"; }
    [ "$(od -An -tu4 -j 28 -N4 "$name.vol" | tr -d ' ')" = 63 ] || fail "$name: hidden sectors"
    # Records 0 to 10 but the root folder itself (5).
    ntfsls -s "$name.vol" | sort > "$name.ls"
    printf '%s\n' '$AttrDef' '$BadClus' '$Bitmap' '$Boot' '$LogFile' '$MFT' '$MFTMirr' '$Quota' '$UpCase' '$Volume' |
        sort > new.want
    diff -u new.want "$name.ls" || fail "$name: the system files"
    [ -z "$(ntfsls "$name.vol")" ] || { ntfsls "$name.vol"; fail "$name: files in the new volume"; }
    ntfscp "$name.vol" tree/b.bin /b.bin >/dev/null 2>&1 || fail "$name: ntfscp"
    ntfscat "$name.vol" /b.bin | cmp - tree/b.bin || fail "$name: the written file"
}
new_case new "" 512
new_case new4k "c block 8" 4096

echo "ntfs road: ok"
