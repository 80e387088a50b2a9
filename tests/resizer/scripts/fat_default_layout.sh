#!/bin/bash
# FAT volumes resized, moved and minimized by rsz with its defaults: no
# --kinds (every kind is tried), no --kind (the detected one is kept), no
# cluster size (the layout chooses it).  A FAT16 volume of 500 MiB holding
# 200 MiB and a FAT32 volume of 600 MiB with 4 KiB clusters holding 50 MiB,
# both made by mkfs.fat and filled by mcopy.  After each run fsck.fat -n has
# nothing but its summary to say, every file mcopy takes out equals the
# source's, and minfo shows the cluster size: the source's wherever it
# still gives a FAT of that type few enough clusters (a FAT16 volume grown
# past what 8 KiB clusters address takes 16 KiB ones).  A minimized volume
# is no longer than the smallest layout rsz gives for any cluster size.
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mkfs.fat fsck.fat mcopy minfo md5sum dd truncate; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
export MTOOLS_SKIP_CHECK=1 LC_ALL=C
value() { sed -n "s/^$1=//p"; }
md5list() { rm -rf out && mkdir out && mcopy -s -n -m -i "$1" '::/*' out/ && (cd out && find . -type f | sort | xargs -d '\n' md5sum); }
clean() {
    local out
    out=$(fsck.fat -n "$1" 2>&1) || { echo "$out"; fail "$2: fsck.fat"; }
    [ "$(printf '%s\n' "$out" | grep -vc '^fsck.fat ')" = 1 ] || { echo "$out"; fail "$2: fsck.fat findings"; }
}
cluster() { minfo -i "$1" :: | sed -n 's/^cluster size: \([0-9]*\) sectors$/\1/p'; }

# 200 MiB for the FAT16 volume: twenty files of 10 MiB in a folder and a
# few small ones; the FAT32 volume holds five of the large ones.
mkdir -p tree/Big tree32/Big
for i in $(seq 1 20); do head -c 10M /dev/urandom > "tree/Big/part $i.bin"; done
for i in 1 2 3; do head -c $((i * 3000)) /dev/urandom > "tree/small$i.txt"; done
for i in 1 2 3 4 5; do cp "tree/Big/part $i.bin" tree32/Big/; done
cp tree/small1.txt tree32/

# name, image, source place, target place, the cluster size expected
# (sectors), options.
run() {
    local name=$1 image=$2 from=$3 to=$4 want=$5
    shift 5
    cp --sparse=always "$image" c.img
    "$RSZ" resize "$@" "c.img:$from" "c.img:$to" > out.txt || { cat out.txt; fail "$name"; }
    grep -q "^detected_kind=$(value kind < "$image.query")$" out.txt || { cat out.txt; fail "$name: detected kind"; }
    local start=${to%%:*} fs r=c.img
    fs=$(value fs_sectors < out.txt)
    # The checkers read a volume at the start of a file that may be longer.
    if [ "$start" != 0 ]; then dd if=c.img of=r.img bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) count=$((fs * 512)) status=none; r=r.img; fi
    clean $r "$name"
    md5list $r > r.md5 || fail "$name: md5 list"
    cmp -s r.md5 "$image.md5" || { diff r.md5 "$image.md5" | head; fail "$name: files differ"; }
    [ "$(cluster $r)" = "$want" ] || fail "$name: cluster size $(cluster $r), not $want"
}

# The smallest layout over all cluster sizes rsz takes for the source.
smallest() {
    local image=$1 best= b fs
    for b in 1 2 4 8 16 32 64; do
        "$RSZ" layout --minimize --block-size $b "$image" "$image" > layout.txt || continue
        fs=$(value fs_sectors < layout.txt)
        if [ -z "$best" ] || [ "$fs" -lt "$best" ]; then best=$fs; fi
    done
    echo "$best"
}

# A minimized volume in place: clean, the same files, and no longer than
# the smallest layout of any cluster size.
minimized() {
    local name=$1 image=$2 place=$3 least fs
    least=$(smallest "$image:$place")
    [ -n "$least" ] || fail "$name: no layout at all"
    cp --sparse=always "$image" c.img
    "$RSZ" resize --minimize "c.img:$place" "c.img:$place" > out.txt || { cat out.txt; fail "$name"; }
    fs=$(value fs_sectors < out.txt)
    [ "$fs" -le "$least" ] || fail "$name: $fs sectors where $least will do"
    clean c.img "$name"
    md5list c.img | cmp -s - "$image.md5" || fail "$name: files differ"
}

# FAT16 of 500 MiB: mkfs.fat chooses 16-sector clusters (8 KiB).
rm -f f16.img && truncate -s 500M f16.img
mkfs.fat -F 16 -n DEFAULT16 -i 16161616 f16.img >/dev/null || fail "mkfs.fat FAT16"
(cd tree && mcopy -s -i ../f16.img -- * ::/) || fail "mcopy FAT16"
"$RSZ" query f16.img > f16.img.query || fail "query FAT16"
[ "$(value kind < f16.img.query)" = 12 ] || { cat f16.img.query; fail "FAT16 not detected without --kinds"; }
md5list f16.img > f16.img.md5
[ "$(cluster f16.img)" = 16 ] || fail "mkfs.fat chose $(cluster f16.img) sectors"
truncate -s 1000M f16.img
s16=$((500 * 2048))
run fat16-shrink f16.img "0:$s16" "0:$((300 * 2048))" 16
run fat16-grow f16.img "0:$s16" "0:$((1000 * 2048))" 32
run fat16-move f16.img "0:$s16" "2048:$s16" 16
minimized fat16-minimize f16.img "0:$s16"

# FAT32 of 600 MiB with 4 KiB clusters.
rm -f f32.img && truncate -s 600M f32.img
mkfs.fat -F 32 -s 8 -n DEFAULT32 -i 32323232 f32.img >/dev/null || fail "mkfs.fat FAT32"
(cd tree32 && mcopy -s -i ../f32.img -- * ::/) || fail "mcopy FAT32"
"$RSZ" query f32.img > f32.img.query || fail "query FAT32"
[ "$(value kind < f32.img.query)" = 13 ] || { cat f32.img.query; fail "FAT32 not detected without --kinds"; }
md5list f32.img > f32.img.md5
truncate -s 800M f32.img
s32=$((600 * 2048))
run fat32-shrink f32.img "0:$s32" "0:$((400 * 2048))" 8
run fat32-grow f32.img "0:$s32" "0:$((800 * 2048))" 8
run fat32-move f32.img "0:$s32" "2048:$s32" 8
minimized fat32-minimize f32.img "0:$s32"
echo PASS
