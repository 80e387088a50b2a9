#!/bin/bash
# Merges of two FAT volumes made by mkfs.fat and filled by mcopy, through
# rsz: the first volume's tree stays as it was, the second's whole tree
# becomes a folder of its root.  After every merge fsck.fat -n has nothing
# to report, every file taken out by mcopy equals its source, and mdir's
# listing of the first's tree and of the folder equal the sources' (names,
# short names, sizes, times).  Cases: FAT16 into FAT32 and back, clusters
# of 4 and 8 sectors in every order (the larger ones cut into units),
# smaller destination clusters, a FAT12/16 second whose fixed root becomes
# a directory, a name clash (" (2)" and a ~1 short name), merges in place
# (onto the first's grown partition with the second beside it, over both
# neighbours in either order), FAT32 roots whose cluster is full, and writes
# failing mid-way (reported; the retry is clean).
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mkfs.fat fsck.fat mcopy mmd mdir sfdisk md5sum dd truncate; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
export MTOOLS_SKIP_CHECK=1 TZ=UTC LC_ALL=C
value() { sed -n "s/^$1=//p"; }

# The sources' trees: long and short names, a deep directory, an empty
# file, files of several clusters.
mkdir -p one/Docs/Old two/Sub/Deep two/Empty
head -c 70000 /dev/urandom > one/Docs/data.bin
head -c 300 /dev/urandom > "one/A long name.txt"
head -c 9000 /dev/urandom > one/Docs/Old/LOG.TXT
head -c 5000 /dev/urandom > two/Sub/Deep/x.bin
head -c 40000 /dev/urandom > "two/second file.dat"
: > two/Sub/empty
for i in 1 2 3 4 5 6 7 8 9; do head -c $((i * 700)) /dev/urandom > "two/Sub/file number $i.txt"; done
# A second root of several clusters once it is a folder.
for i in $(seq 1 30); do echo "$i" > "two/a rather long name in the root $i.txt"; done

# An image of kind FAT ("12", "16" or "32") with S sectors per cluster and N
# KiB holding the tree of DIR, with a fixed serial and label.
make_volume() {   # IMAGE FAT S N DIR LABEL
    rm -f "$1"
    mkfs.fat -C -i 1234ABCD -n "$6" -F "$2" -s "$3" "$1" "$4" >/dev/null || fail "mkfs.fat $1"
    (cd "$5" && mcopy -s -m -i "../$1" -- * ::/) || fail "mcopy into $1"
}
md5list() {   # IMAGE [PATH]
    rm -rf out && mkdir out && mcopy -s -n -m -i "$1" "::${2:-}/*" out/ && (cd out && find . -type f | sort | xargs -d '\n' md5sum)
}
# mdir's listing of every entry below PATH (no "." and "..", no totals),
# directory headers relative to PATH.
listing() {   # IMAGE [PATH]
    mdir -/ -a -i "$1" "::${2:-}" | awk -v base="::${2:-}" '
        /^Directory for / { d = substr($0, 15); if (index(d, base) == 1) d = substr(d, length(base) + 1);
                            if (d == "" || d == "/") d = "/"; dir = d; next }
        /^ Volume/ || /^ *[0-9]+ files/ || /^Total files/ || /bytes free/ || /^$/ { next }
        $1 == "." || $1 == ".." { next }
        { print dir "|" $0 }'
}
check_fsck() {   # IMAGE WHAT
    fsck.fat -n -c 437 "$1" > fsck.txt 2>&1 || { cat fsck.txt; fail "fsck.fat after $2"; }
    [ "$(grep -cv "^fsck.fat \|^$1: " fsck.txt)" = 0 ] || { cat fsck.txt; fail "fsck.fat findings after $2"; }
}
# The merged image IMAGE (the merged volume at OFFSET bytes) against the
# sources FIRST and SECOND: files, listings, the folder's names.
check_merge() {   # IMAGE FIRST SECOND FOLDER SHORT WHAT
    local image=$1 first=$2 second=$3 folder=$4 short=$5 what=$6
    check_fsck "$image" "$what"
    md5list "$first" > want.txt && md5list "$second" | sed "s|^\([0-9a-f]*  \)\./|\1./$folder/|" >> want.txt \
        || fail "md5 lists of the sources ($what)"
    sort -k2 want.txt > want.sorted && md5list "$image" | sort -k2 > got.sorted || fail "md5 list ($what)"
    cmp -s want.sorted got.sorted || { diff want.sorted got.sorted; fail "files after $what"; }
    listing "$image" "/$folder" > got.txt && listing "$second" > want.txt || fail "listings ($what)"
    cmp -s want.txt got.txt || { diff want.txt got.txt; fail "the folder's listing after $what"; }
    listing "$image" | grep -v "^/$folder/\|^/$folder|" | grep -v "^/|$short  *<DIR> " > got.txt
    listing "$first" > want.txt
    cmp -s want.txt got.txt || { diff want.txt got.txt; fail "the first's listing after $what"; }
    # The folder's entry: its short name, and its long name when that differs.
    local long="  *$folder"
    [ "$folder" = "$short" ] && long=""
    mdir -a -i "$image" :: | grep -qx "$short  *<DIR>  *[0-9-]*  *[0-9:]*$long *" || { mdir -a -i "$image" ::; fail "folder entry after $what"; }
}

# Copies to a new image: first, second, target kind and cluster size,
# requested folder name, the name it gets, its short name ('+' a space).
while read -r name f1 s1 n1 f2 s2 n2 kind size sectors request folder short; do
    make_volume first.img "$f1" "$s1" "$n1" one FIRST
    make_volume second.img "$f2" "$s2" "$n2" two SECOND
    rm -f target.img && truncate -s $((sectors * 512)) target.img
    requested=${request//+/ }
    # The layout the engine asks for first (from the volumes' records)
    # is the one the merge writes.
    "$RSZ" merge --layout --kinds 0x3000 --kind "$kind" --block-size "$size" --folder "$requested" first.img second.img \
        target.img > layout.txt || { cat layout.txt; fail "merged layout $name"; }
    "$RSZ" merge --kinds 0x3000 --kind "$kind" --block-size "$size" --folder "$requested" first.img second.img target.img \
        > out.txt || { cat out.txt; fail "merge $name"; }
    [ "$(value kind < out.txt)" = "$kind" ] && [ "$(value label < out.txt)" = FIRST ] || { cat out.txt; fail "record of $name"; }
    keys='^\(fs_sectors\|sectors_per_block\|blocks\|free_blocks\|files\|directories\)='
    [ "$(grep "$keys" layout.txt)" = "$(grep "$keys" out.txt)" ] || { diff layout.txt out.txt; fail "layout of $name"; }
    check_merge target.img first.img second.img "${folder//+/ }" "$short" "$name"
done <<'EOF'
fat16_into_fat32_4_to_8     16 4 40000   32 8 540000  13 8 1200000 My:+Data      My_+Data      MY_DAT~1
fat32_8_and_fat16_4_to_8    32 8 540000  16 4 40000   13 8 1200000 Second        Second        SECOND
fat16_2_fat12_4_to_fat16_8  16 2 40000   12 4 8000    12 8 100000  a:b           a_b           A_B
fat16_4_fat16_4_to_1        16 4 40000   16 4 30000   12 1 60000   DATA          DATA          DATA
fat32_1_fat16_8_to_fat16_4  32 1 70000   16 8 40000   12 4 200000  ..back..      ..back        BACK~1
EOF

# A clash: the first's root already holds the name.
make_volume first.img 16 4 40000 one FIRST
mmd -i first.img "::/Clash" || fail "mmd"
make_volume second.img 32 1 70000 two SECOND
rm -f target.img && truncate -s $((300000 * 512)) target.img
"$RSZ" merge --kinds 0x3000 --kind 13 --folder clash first.img second.img target.img > out.txt || { cat out.txt; fail "merge onto a clash"; }
check_merge target.img first.img second.img "clash (2)" "CLASH(~1" "a merge onto a clash"

# In place: the first volume's partition grows over the free space after
# it and takes the second, which lies in another partition of the disk.
make_volume first.img 16 4 30000 one FIRST
make_volume second.img 16 2 30000 two SECOND
truncate -s $((240000 * 512)) disk.img
printf 'start=2048, size=160000, type=6\nstart=170000, size=60000, type=6\n' | sfdisk -q disk.img >/dev/null || fail "sfdisk"
dd if=first.img of=disk.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none
dd if=second.img of=disk.img bs=1M oflag=seek_bytes seek=$((170000 * 512)) conv=notrunc status=none
"$RSZ" merge --kinds 0x3000 --kind 12 --folder Merged disk.img@1 disk.img@2 disk.img@1 > out.txt \
    || { cat out.txt; fail "merge in place"; }
dd if=disk.img of=merged.img bs=1M iflag=skip_bytes,count_bytes skip=$((2048 * 512)) count=$((160000 * 512)) status=none
check_merge merged.img first.img second.img Merged MERGED "a merge in place"
[ "$(od -An -t u4 -j 28 -N 4 merged.img | tr -d ' ')" = 2048 ] || fail "hidden sectors after the merge in place"

# In place over both: two neighbouring volumes become one that spans them,
# either of them the first.  A write failing there (at the new FAT, after
# the data moved) is reported as a partly written disk.
make_volume first.img 16 4 30000 one FIRST
make_volume second.img 16 2 30000 two SECOND
truncate -s $((130000 * 512)) pair.img
dd if=first.img of=pair.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none
dd if=second.img of=pair.img bs=1M oflag=seek_bytes seek=$((62048 * 512)) conv=notrunc status=none
for order in "2048 62048 first.img second.img" "62048 2048 second.img first.img"; do
    set -- $order
    cp pair.img both.img
    "$RSZ" merge --kinds 0x3000 --kind 12 --folder Both "both.img:$1:60000" "both.img:$2:60000" both.img:2048:120000 \
        > out.txt || { cat out.txt; fail "merge over both from $1"; }
    dd if=both.img of=merged.img bs=1M iflag=skip_bytes,count_bytes skip=$((2048 * 512)) count=$((120000 * 512)) status=none
    check_merge merged.img "$3" "$4" Both BOTH "a merge over both from $1"
done
cp pair.img both.img
"$RSZ" merge --kinds 0x3000 --kind 12 --folder Both --fail-write $((2048 + 1)) both.img:2048:60000 both.img:62048:60000 \
    both.img:2048:120000 > out.txt && fail "a failing merge over both succeeded"
grep -q '^error=Write error' out.txt && [ "$(value partly_written < out.txt)" = 1 ] || { cat out.txt; fail "a failing merge over both"; }

# FAT32 roots whose one cluster is full (a label and 15 entries in 512
# bytes): a plain copy, and merges with such a volume first (the folder's
# entries need a new root cluster) and second (its "." and ".." do).
mkdir -p full/SUB
for i in $(seq 1 14); do head -c $((i * 300)) /dev/urandom > "full/F$i.BIN"; done
head -c 3000 /dev/urandom > full/SUB/IN.BIN
make_volume fullroot.img 32 1 40000 full FULLROOT
[ "$(mshowfat -i fullroot.img ::/)" = "::/ <2>" ] || fail "the full root is not one cluster"
rm -f target.img && truncate -s $((100000 * 512)) target.img
"$RSZ" resize --kinds 0x3000 --kind 13 fullroot.img target.img > out.txt || { cat out.txt; fail "copy of a full root"; }
check_fsck target.img "the copy of a full root"
md5list fullroot.img > want.txt && md5list target.img > got.txt && cmp -s want.txt got.txt || fail "files of the full root's copy"
make_volume first.img 16 4 40000 one FIRST
for order in "fullroot.img first.img" "first.img fullroot.img"; do
    set -- $order
    rm -f target.img && truncate -s $((300000 * 512)) target.img
    "$RSZ" merge --kinds 0x3000 --kind 13 --folder Full "$1" "$2" target.img > out.txt || { cat out.txt; fail "merge $order"; }
    check_merge target.img "$1" "$2" Full FULL "the merge $order"
done

# A write failing mid-way (at the new FAT, after the data): reported, the
# sources untouched, the retry clean.
make_volume first.img 16 4 40000 one FIRST
make_volume second.img 32 1 70000 two SECOND
cp first.img first.keep && cp second.img second.keep
rm -f target.img && truncate -s $((300000 * 512)) target.img
"$RSZ" merge --kinds 0x3000 --kind 13 --folder Retry --fail-write 32 first.img second.img target.img > out.txt \
    && fail "a failing merge succeeded"
grep -q '^error=Write error' out.txt || { cat out.txt; fail "failing merge: error"; }
cmp -s first.img first.keep && cmp -s second.img second.keep || fail "a failing merge changed a source"
"$RSZ" merge --kinds 0x3000 --kind 13 --folder Retry first.img second.img target.img > out.txt || { cat out.txt; fail "merge retried"; }
check_merge target.img first.img second.img Retry RETRY "the retried merge"
echo "fat merge: ok"
