#!/bin/bash
# Splits and merges of FAT volumes carried out end to end by the command
# driver on images made by sfdisk, mkfs.fat and mtools, and judged by
# sfdisk, mtools (mcopy out and cmp, mattrib), sleuthkit (fls times) and
# fsck.fat -n:
#  - a split of a FAT16 and of a FAT32 volume recorded and committed: the
#    partitions `list` shows after the recording are the plan, and sfdisk
#    shows exactly those after the commit; the chosen folder tree lies in
#    the new partition, byte for byte with its attributes and times, and is
#    gone from the source, whose other files stay; both volumes are clean;
#  - a merge recorded and committed, with the destination after and before
#    the source: the same plan rule; the source's line is gone and the
#    destination covers the source's range; every file lies under the
#    target folder, byte for byte with its times; the volume is clean;
#  - a merge that ends with an object not moved (a name the target folder
#    already holds): error word 8, the table as it was (sfdisk -d), every
#    file at one end (cmp);
#  - a merge whose destination writes fail mid-copy: error word 8, the
#    source file intact.
# The tables are made with the type bytes and active flag the engine writes
# when it changes a disk (FAT16 above 65535 sectors 0x06, FAT32 0x0b, the
# first partition active), so that what the table shows after a run is the
# run's own doing.
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
source "$HERE/road_lib.sh"
road_start sfdisk mkfs.fat fsck.fat mcopy mmd mattrib mdir fls cmp python3

MIB=1048576

# image, then rows "start size type bits label": the table, each volume
# formatted with `bits` and labelled, and an MTOOLSRC naming them s:, d:, ...
make_image() {
    local image=$1 end=0 drives=(s d e) n=0 start size type bits label
    shift
    for row in "$@"; do
        read -r start size type bits label <<< "$row"
        [ $((start + size)) -gt "$end" ] && end=$((start + size))
    done
    rm -f "$image"
    truncate -s $(((end + 2048) * 512)) "$image"
    {
        echo 'label: dos'
        for row in "$@"; do
            read -r start size type bits label <<< "$row"
            printf 'start=%s, size=%s, type=%s%s\n' "$start" "$size" "$type" "$([ $n = 0 ] && echo ', bootable')"
            n=$((n + 1))
        done
    } | sfdisk -q "$image"
    : > "$image.rc"
    n=0
    for row in "$@"; do
        read -r start size type bits label <<< "$row"
        mkfs.fat -F "$bits" -s $((bits == 16 ? 8 : 1)) -n "$label" --offset "$start" "$image" $((size / 2)) >/dev/null 2>&1
        echo "drive ${drives[$n]}: file=\"$PWD/$image\" offset=$((start * 512))" >> "$image.rc"
        n=$((n + 1))
    done
    printf 'default_codepage=437\nmtools_skip_check=1\n' >> "$image.rc"
    export MTOOLSRC="$PWD/$image.rc"
}

# The same drives after a run, at the volumes' new starts.
remap_drives() {
    local image=$1 n=0 drives=(s d e) start
    shift
    : > "$image.rc"
    for start in "$@"; do
        echo "drive ${drives[$n]}: file=\"$PWD/$image\" offset=$((start * 512))" >> "$image.rc"
        n=$((n + 1))
    done
    printf 'default_codepage=437\nmtools_skip_check=1\n' >> "$image.rc"
}

data() { head -c "$2" /dev/urandom > "$1"; }

# The files of the tree the runs move: 0 B, 1 B, 7 MiB, 7 MiB + 1 and
# 14 MiB + 1, long names, nested folders, attributes.
put_tree() {
    data f0 0; data f1 1; data f7 $((7 * MIB)); data f7p $((7 * MIB + 1)); data f14 $((14 * MIB + 1))
    mmd s:/DIR s:/DIR/Sub s:/DIR/Sub/Deeper
    mcopy f0 s:/DIR/Sub/empty.txt
    mcopy f1 "s:/DIR/One byte with a long name.bin"
    mcopy f7 "s:/DIR/Sub/Seven mebibytes exactly.dat"
    mcopy f7p s:/DIR/Sub/Deeper/SEVENP.BIN
    mcopy f14 "s:/Fourteen and one.bin"
    mattrib +r +h "s:/DIR/One byte with a long name.bin"
    mattrib +s s:/DIR/Sub/empty.txt
}

# drive prefix (s:/ or d:/OLD/): each file of the tree equals its original.
tree_at() {
    same_file "$1DIR/Sub/empty.txt" f0
    same_file "$1DIR/One byte with a long name.bin" f1
    same_file "$1DIR/Sub/Seven mebibytes exactly.dat" f7
    same_file "$1DIR/Sub/Deeper/SEVENP.BIN" f7p
}

same_file() {
    rm -f out.bin
    mcopy -n "$1" out.bin 2>/dev/null || fail "cannot copy out $1"
    cmp out.bin "$2" || fail "$1 differs from $2"
}

gone() { if mdir "$1" >/dev/null 2>&1; then fail "$1 is still there"; fi; }

attributes() { mattrib -/ "$1" | sed "s#$2##" | sort; }

# image, volume start, folder: the times of the files below the folder,
# named relative to it (sleuthkit's body format; the volume label and
# sleuthkit's own entries are left out).
file_times() {
    fls -r -m / -o "$2" "$1" | grep -v -e '(Volume Label Entry)' -e '|/\$' |
        awk -F'|' -v p="$3" '$4 ~ /^r/ && index($2, p) == 1 {
        sub(p, "", $2); print $2 "|" $4 "|" $7 "|" $8 "|" $9 "|" $11 }' | sort
}

run() {
    local out=$1
    shift
    "$DRIVER" --mount-cache "$@" > "$out" || { cat "$out"; fail "$out: driver"; }
}

fsck_at() {   # image, then "start size" rows
    local image=$1 start size
    shift
    for row in "$@"; do
        read -r start size <<< "$row"
        dd if="$image" of=part.img bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) count=$((size * 512)) status=none
        fsck_clean part.img
    done
    rm -f part.img
}

# ---- split ----------------------------------------------------------------------------------
# The folder DIR goes to a new partition made behind the source's files; at
# the end the space is shared half and half.  Rows: FAT bits, type byte,
# sectors (the commit cuts the source to its minimum and an eighth of the
# rest; the FAT32 volume is large enough for that cut to keep 65525
# clusters whatever the minimum answers).
while read -r bits type sectors; do
    make_image split.img "2048 $sectors $type $bits SRC"
    put_tree
    attributes s:/DIR "S:/DIR" > attrs.before
    file_times split.img 2048 /DIR/ > times.before
    [ "$(wc -l < times.before)" = 4 ] || { cat times.before; fail "split $bits: fls does not list the tree"; }
    run split.out split.img -- c tmp 0 c id "@$type" c split_init expect-error 0 c split_add_path "'DIR'" \
        c split_start 1 expect-error 0 list c tmp 1 commit list
    grep -qx 'commit error=0 cause=0x000000 watcher=0x000000' split.out || { cat split.out; fail "split $bits: commit"; }
    plan_kept split.out split.img
    [ "$(wc -l < plan.rows)" = 2 ] || fail "split $bits: not two partitions"
    read -r sstart ssize _ < <(sed -n 1p plan.rows)
    read -r dstart dsize _ < <(sed -n 2p plan.rows)
    [ "$sstart" = 2048 ] || fail "split $bits: the source moved"
    remap_drives split.img "$sstart" "$dstart"
    tree_at d:/
    attributes d:/DIR "D:/DIR" > attrs.after
    diff attrs.before attrs.after || fail "split $bits: the attributes differ"
    file_times split.img "$dstart" /DIR/ | diff times.before - || fail "split $bits: the times differ"
    gone s:/DIR
    same_file "s:/Fourteen and one.bin" f14
    fsck_at split.img "$sstart $ssize" "$dstart $dsize"
    rm -f split.img
done <<ROWS
16 06 491520
32 0b 573440
ROWS

# ---- merge ----------------------------------------------------------------------------------
# The destination grows over the source's range (down when the source lies
# before it, up when after) and holds the source's files under OLD.  Rows:
# the source's and the destination's "start size", the plan.
while IFS='|' read -r source destination plan; do
    make_image merge.img "$source 6 16 SRC" "$destination b 32 DST"
    put_tree
    file_times merge.img "${source%% *}" / > times.before
    [ "$(wc -l < times.before)" = 5 ] || { cat times.before; fail "merge: fls does not list the tree"; }
    run merge.out merge.img -- c tmp 0 c id @0b c merge_init @06 expect-error 0 c merge_set_path "'OLD'" \
        c merge_start 1 expect-error 0 list c tmp 1 commit list
    grep -qx 'commit error=0 cause=0x000000 watcher=0x000000' merge.out || { cat merge.out; fail "merge: commit"; }
    plan_kept merge.out merge.img
    [ "$(cat plan.rows)" = "$plan" ] || { cat plan.rows; fail "merge: the destination does not cover the source"; }
    read -r start size _ <<< "$plan"
    remap_drives merge.img "$start"
    tree_at s:/OLD/
    same_file "s:/OLD/Fourteen and one.bin" f14
    file_times merge.img "$start" /OLD/ | diff times.before - || fail "merge: the times differ"
    fsck_at merge.img "$start $size"
    rm -f merge.img
done <<ROWS
2048 81920|83968 90112|2048 172032 0b
92160 81920|2048 90112|2048 172032 0b
ROWS
SRC="2048 81920 6 16 SRC"
DST="83968 90112 b 32 DST"

# ---- a merge that keeps both partitions ------------------------------------------------------
# A name the target folder already holds stays at both ends (status 7): the
# merge fails with error word 8 and changes no table; each file lies whole
# at one end.
make_image kept.img "$SRC" "$DST"
put_tree
data theirs 50
mmd d:/OLD d:/OLD/DIR
mcopy theirs "d:/OLD/DIR/One byte with a long name.bin"
sfdisk -d kept.img > table.before
run kept.out kept.img -- c tmp 0 c id @0b c merge_init @06 c merge_set_path "'OLD'" c merge_start 1 \
    expect-error 0 c tmp 1 commit
grep -q '^commit error=8 ' kept.out || { cat kept.out; fail "kept: error word"; }
grep -q '^reported 0 [0-9]* 81 0x070024$' kept.out || { cat kept.out; fail "kept: the failed merge was not reported"; }
sfdisk -d kept.img | diff table.before - || fail "kept: the table changed"
same_file "s:/DIR/One byte with a long name.bin" f1
same_file "d:/OLD/DIR/One byte with a long name.bin" theirs
same_file d:/OLD/DIR/Sub/empty.txt f0
same_file "d:/OLD/DIR/Sub/Seven mebibytes exactly.dat" f7
same_file d:/OLD/DIR/Sub/Deeper/SEVENP.BIN f7p
same_file "d:/OLD/Fourteen and one.bin" f14
gone s:/DIR/Sub
fsck_at kept.img "2048 81920" "83968 90112"
rm -f kept.img

# ---- a merge whose destination writes fail -----------------------------------------------------
# Every destination sector from 4 MiB into its data on fails: the large
# files cannot be copied, their sources stay whole, the merge fails and
# both partitions stay.
make_image failed.img "$SRC" "$DST"
put_tree
sfdisk -d failed.img > table.before
"$DRIVER" --mount-cache --fail "1:3:$((83968 + 8192)):$((90112 - 8192))" failed.img -- c tmp 0 c id @0b \
    c merge_init @06 c merge_set_path "'OLD'" c merge_start 1 c tmp 1 commit > failed.out || true
grep -q '^commit error=8 ' failed.out || { cat failed.out; fail "failed: error word"; }
sfdisk -d failed.img | diff table.before - || fail "failed: the table changed"
same_file "s:/Fourteen and one.bin" f14
same_file s:/DIR/Sub/Deeper/SEVENP.BIN f7p
fsck_at failed.img "2048 81920"
rm -f failed.img f0 f1 f7 f7p f14 theirs out.bin

echo "split and merge road: ok"
