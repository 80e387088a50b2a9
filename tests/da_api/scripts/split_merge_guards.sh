#!/bin/bash
# What a split or merge refuses, and what it leaves where it is, on FAT
# volumes made by sfdisk, mkfs.fat and mtools, judged by mtools (each file
# copied out and compared), fsck.fat -n (its output read), sfdisk and cmp:
#  - a source folder that cannot be read, by a failed read of its cluster or
#    by misplaced "." and ".." entries (as fsck.fat's own damaged volumes
#    have them): a merge reports the folder skipped ("Not read:" in the
#    log), answers failure and keeps its source partition and the table; a
#    split's cut meets the folder first and stops it before anything is
#    written; every file is whole on exactly one volume, the volumes are
#    clean; a plain move of such a folder ends with status 7, not 6;
#  - the driver's move mounts the partitions without --mount-cache;
#  - a merge into the partition itself is refused (error 7) and the commit
#    changes nothing;
#  - a merge whose destination cannot take the source's files even with
#    all the room the source could give up is refused when it is recorded
#    (error 8, cause 0x70008), and its commit changes no byte of the image,
#    type bytes and active flag included; a split of a full volume whose
#    minimal size is read whole is accepted and commits.
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
HELP="$HERE/split_merge_faults.py"
source "$HERE/road_lib.sh"
road_start sfdisk mkfs.fat fsck.fat mcopy mattrib fls istat cmp python3
export MTOOLS_SKIP_CHECK=1

MIB=1048576

# image, then rows "start size type bits label [cluster sectors]".
make_image() {
    local image=$1 end=0 n=0 start size type bits label cluster
    shift
    for row in "$@"; do
        read -r start size type bits label cluster <<< "$row"
        [ $((start + size)) -gt "$end" ] && end=$((start + size))
    done
    rm -f "$image"
    truncate -s $(((end + 2048) * 512)) "$image"
    {
        echo 'label: dos'
        for row in "$@"; do
            read -r start size type bits label cluster <<< "$row"
            printf 'start=%s, size=%s, type=%s%s\n' "$start" "$size" "$type" "$([ $n = 0 ] && echo ', bootable')"
            n=$((n + 1))
        done
    } | sfdisk -q "$image"
    for row in "$@"; do
        read -r start size type bits label cluster <<< "$row"
        mkfs.fat -F "$bits" -s "${cluster:-$((bits == 16 ? 8 : 1))}" -i 12345678 -n "$label" --offset "$start" \
            "$image" $((size / 2)) >/dev/null 2>&1
    done
}

# A small tree with a nested folder DIR/Sub (two files and a folder in it).
put_tree() {
    local at="$1@@$(($2 * 512))"
    rm -rf tree
    mkdir -p tree/DIR/Sub/Deeper
    head -c 3000 /dev/urandom > tree/DIR/a.txt
    head -c 5000 /dev/urandom > tree/DIR/Sub/b.txt
    head -c 7000 /dev/urandom > tree/DIR/Sub/Deeper/c.txt
    head -c 1000 /dev/urandom > tree/keep.txt
    mcopy -s -i "$at" tree/* ::/
}

# The first sector (absolute) of a folder's or file's first cluster.
first_sector() {
    local image=$1 start=$2 path=$3 inode
    inode=$(fls -r -p -o "$start" "$image" |
        awk -F'\t' -v p="${path#/}" '$2 == p && !found { split($1, a, " "); sub(/:$/, "", a[2]); print a[2]; found = 1 }')
    [ -n "$inode" ] || fail "fls does not find $path"
    istat -o "$start" "$image" "$inode" | awk '/^Sectors:/ { getline; print $1 + s; exit }' s="$start"
}

# "." and ".." of the folder whose cluster begins at that sector swap
# places, as in fsck.fat's test volume of misplaced dot entries.
misplace_dots() {
    python3 - "$1" "$2" <<'PY'
import sys
with open(sys.argv[1], 'r+b') as f:
    f.seek(int(sys.argv[2]) * 512)
    b = bytearray(f.read(64))
    assert {bytes(b[0:11]), bytes(b[32:43])} == {b'.          ', b'..         '}, b[:64]
    b[0:32], b[32:64] = b[32:64], b[0:32]
    f.seek(int(sys.argv[2]) * 512)
    f.write(b)
PY
}

# Every FAT volume of the table clean, and every file of the tree whole on
# exactly one of them (at its path or under OLD/).
files_once() {
    local image=$1 name=$2 start size type out
    : > volumes
    while read -r start size type; do
        case $type in 0b|0c|06|0e|04|01) ;; *) continue ;; esac
        echo "$image@@$((start * 512))" >> volumes
        dd if="$image" of=part.img bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) \
            count=$((size * 512)) conv=sparse status=none
        fsck_clean part.img
    done < <(rows_sfdisk "$image")
    python3 "$HELP" census tree $(cat volumes) > census
    awk '$2 != 1 || $3 != 0' census | grep . && fail "$name: not every file is whole exactly once"
    return 0
}

# The table as sfdisk dumps it, the image's name left out.
table_of() { sfdisk -d "$1" | sed -e '/^device:/d' -e 's/^[^ ]*\.img\([0-9]*\) :/p\1 :/'; }

expect() {   # output, then lines it must hold
    local out=$1 line
    shift
    for line in "$@"; do
        grep -qxF -- "$line" "$out" || { cat "$out"; fail "$out: no line '$line'"; }
    done
}

MERGE=("2048 81920 06 16 SRC" "83968 90112 0b 32 DST")
SPLIT=("2048 409600 06 16 SRC")

# ---- a folder that cannot be read ---------------------------------------------------------
# damage: "read" (the folder's cluster fails every read) or "dots".
for damage in read dots; do
    for kind in merge split; do
        name=$kind-$damage
        if [ "$kind" = merge ]; then make_image "$name.img" "${MERGE[@]}"; else make_image "$name.img" "${SPLIT[@]}"; fi
        put_tree "$name.img" 2048
        sub=$(first_sector "$name.img" 2048 /DIR/Sub)
        fail_option=()
        if [ "$damage" = read ]; then fail_option=(--fail "1:2:$sub:8"); else misplace_dots "$name.img" "$sub"; fi
        table_of "$name.img" > "$name.table"
        if [ "$kind" = merge ]; then
            steps=(c tmp 0 c id @0b c merge_init @06 c merge_set_path "'OLD'" c merge_start 1 c tmp 1 commit list)
        else
            steps=(c tmp 0 c id @06 c split_init c split_add_path "'DIR'" c split_start 1 c tmp 1 commit list)
        fi
        "$DRIVER" --mount-cache --log "${fail_option[@]}" "$name.img" -- "${steps[@]}" > "$name.out" 2>&1 ||
            { cat "$name.out"; fail "$name: driver"; }
        grep -q '^commit error=8 ' "$name.out" || { cat "$name.out"; fail "$name: the run did not fail"; }
        if [ "$kind" = split ]; then
            # The cut meets the folder first (the resizer walks the volume's
            # folders: a read error, or "not supported" for the damaged
            # folder) and stops the split before it writes anything.
            grep -q '^reported 8 219 8 0x0700' "$name.out" || { cat "$name.out"; fail "$name: the cut was not refused"; }
        else
            expect "$name.out" "log W 81 262145 Not read: DIR\\Sub\\"
        fi
        table_of "$name.img" | diff "$name.table" - || fail "$name: the table changed"
        # The folder and what it holds stay on the source.
        for path in DIR/Sub/b.txt DIR/Sub/Deeper/c.txt; do
            mcopy -n -i "$name.img@@$((2048 * 512))" "::/$path" got.bin 2>/dev/null || fail "$name: $path left the source"
            cmp got.bin "tree/$path" || fail "$name: $path changed on the source"
        done
        [ "$damage" = dots ] && misplace_dots "$name.img" "$sub"   # back, so that fsck.fat judges the rest
        files_once "$name.img" "$name"
        rm -f "$name.img"
    done
done

# A plain move of such a folder: status 7 with the folder's files left.
make_image move.img "${MERGE[@]}"
put_tree move.img 2048
sub=$(first_sector move.img 2048 /DIR/Sub)
"$DRIVER" --fail "1:2:$sub:8" move.img -- move @06 @0b path DIR target OLD ';' > move.out 2>&1 ||
    { cat move.out; fail "move: driver"; }
expect move.out 'move status 7'
grep -q '^move status 6$' move.out && { cat move.out; fail "move: status 6 with a folder not read"; }

# ---- the driver's move mounts without --mount-cache ------------------------------------
make_image mount.img "${MERGE[@]}"
put_tree mount.img 2048
"$DRIVER" mount.img -- move @06 @0b path DIR target OLD ';' > mount.out 2>&1 || { cat mount.out; fail "mount: driver"; }
expect mount.out 'move prepare=1 status=1' 'move status 6'
grep -q '^move counts .* entries=6 finished=6 notmoved=0 ' mount.out || { cat mount.out; fail "mount: nothing moved"; }
mcopy -n -i "mount.img@@$((83968 * 512))" ::/OLD/DIR/Sub/Deeper/c.txt got.bin && cmp got.bin tree/DIR/Sub/Deeper/c.txt ||
    fail "mount: the tree did not arrive"

# ---- a merge into the partition itself ------------------------------------------------------
make_image self.img "${MERGE[@]}"
cp self.img self.orig
"$DRIVER" --mount-cache self.img -- c tmp 0 c id @0b q 279 c merge_init @0b expect-error 7 q 279 c tmp 1 commit list \
    > self.out 2>&1 || { cat self.out; fail "self: driver"; }
[ "$(grep -c '^query 279=1 error=0$' self.out)" = 2 ] || { cat self.out; fail "self: the refused merge was recorded"; }
cmp self.img self.orig || fail "self: the image changed"

# ---- refused when recorded: the commit changes no byte --------------------------------------
# The merge: the destination lies first and cannot take the source's files
# by itself, nor with the free space the FAT16 source holding them could
# give up (read whole, its minimal size is true).  The tables carry type
# bytes the engine would write otherwise (0x0e, 0x0c) and no active flag.
make_image room.img "92160 81920 0e 16 SRC" "2048 90112 0c 32 DST"
put_tree room.img 92160
head -c $((32 * MIB)) /dev/urandom > big.bin
mcopy -i "room.img@@$((92160 * 512))" big.bin ::/DIR/Sub/big.bin
head -c $((40 * MIB)) /dev/urandom > fill.bin
mcopy -i "room.img@@$((2048 * 512))" fill.bin ::/fill.bin
printf 'label: dos\nstart=92160, size=81920, type=e\nstart=2048, size=90112, type=c\n' | sfdisk -q room.img >/dev/null 2>&1
cp room.img room.orig
"$DRIVER" --mount-cache room.img -- c tmp 0 c id @0c c merge_init @0e c merge_set_path "'OLD'" c merge_start 1 \
    expect-error 8 q resizer_error c tmp 1 commit > room.out 2>&1 || { cat room.out; fail "room: driver"; }
expect room.out 'query 326=458760 error=0'
grep -q '^commit error=8 ' room.out || { cat room.out; fail "room: the commit did not fail"; }
cmp room.img room.orig || fail "room: the image changed"

# The split: a FAT32 volume of one-sector clusters holding 70 MiB.  Its
# minimal size is read from the whole volume, so the commit's cut (that
# minimal and an eighth of the rest) holds the files: the split is accepted
# when it is recorded and commits, every file whole on exactly one volume.
make_image cut.img "2048 573440 0c 32 SRC 1"
put_tree cut.img 2048
head -c $((70 * MIB)) /dev/urandom > fill.bin
mcopy -i "cut.img@@$((2048 * 512))" fill.bin ::/fill.bin
printf 'label: dos\nstart=2048, size=573440, type=c\n' | sfdisk -q cut.img >/dev/null 2>&1
"$DRIVER" --mount-cache cut.img -- c tmp 0 c id @0c c split_init c split_add_path "'DIR'" c split_start 1 \
    expect-error 0 q resizer_error c tmp 1 commit > cut.out 2>&1 || { cat cut.out; fail "cut: driver"; }
expect cut.out 'query 326=0 error=0' 'commit error=0 cause=0x000000 watcher=0x000000'
cp fill.bin tree/fill.bin
files_once cut.img cut

echo "split and merge guards: ok"
