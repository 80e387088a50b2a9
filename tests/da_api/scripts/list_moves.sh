#!/bin/bash
# Mover lists between two FAT partitions of one image, made by sfdisk,
# mkfs.fat and mtools, run by the command driver's `move` step and judged by
# mtools (mcopy out and cmp, mattrib), sleuthkit (fls times) and fsck.fat -n
# on both volumes:
#  - a folder tree (files of 0 B, 1 B, 7 MiB and 7 MiB + 1, long names,
#    nested folders, read-only/hidden/system attributes) moves under a target
#    folder: the data, attributes and times arrive, the source objects are
#    gone, the rest of the source is unchanged; a name already at the
#    destination is never replaced: state 9, both files kept;
#  - room: a file that fits the destination only without the 3 % reserve
#    asks for room (status 3) and then moves; a 14 MiB + 1 file that fits
#    nowhere twice moves in two phases and arrives byte for byte; less than
#    7 MiB free in all gives status 4 and state 7, the source untouched;
#  - a destination write that fails mid-copy leaves the source file intact.
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
source "$HERE/road_lib.sh"
road_start sfdisk mkfs.fat fsck.fat mtools mcopy mmd mattrib mdir fls cmp dd python3

MIB=1048576
SRC_START=2048
DST_START=83968

# image, source sectors, destination sectors, source FAT bits, destination FAT bits
make_pair() {
    local image=$1 srcSize=$2 dstSize=$3
    rm -f "$image"
    truncate -s $(((DST_START + dstSize + 2048) * 512)) "$image"
    printf 'label: dos\nstart=%s, size=%s, type=e\nstart=%s, size=%s, type=c\n' \
        "$SRC_START" "$srcSize" "$DST_START" "$dstSize" | sfdisk -q "$image"
    # Small clusters, so that free space can be left to the byte range wanted.
    mkfs.fat -F "$4" -s $(($4 == 16 ? 2 : 1)) -n SRC --offset "$SRC_START" "$image" $((srcSize / 2)) >/dev/null
    mkfs.fat -F "$5" -s $(($5 == 16 ? 2 : 1)) -n DST --offset "$DST_START" "$image" $((dstSize / 2)) >/dev/null
    cat > "$image.rc" <<RC
drive s: file="$PWD/$image" offset=$((SRC_START * 512))
drive d: file="$PWD/$image" offset=$((DST_START * 512))
default_codepage=437
mtools_skip_check=1
RC
    export MTOOLSRC="$PWD/$image.rc"
}

data() { head -c "$2" /dev/urandom > "$1"; }

free_bytes() { mdir "$1" 2>/dev/null | awk '/bytes free/ { gsub(/ /, "", $0); sub(/bytesfree/, "", $0); print }'; }

# Leaves exactly $2 bytes (rounded to clusters) free on drive $1.
leave_free() {
    local drive=$1 want=$2 free
    free=$(free_bytes "$drive:")
    [ "$free" -gt "$want" ] || fail "drive $drive has only $free bytes free"
    data filler $((free - want - 4096))
    mcopy -o filler "$drive:/FILLER.BIN"
}

fsck_both() {
    local image=$1 start size
    for part in "$SRC_START $2" "$DST_START $3"; do
        read -r start size <<< "$part"
        dd if="$image" of=part.img bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) count=$((size * 512)) status=none
        fsck.fat -n part.img >/dev/null 2>&1 || { fsck.fat -n part.img; fail "$image: fsck.fat at $start"; }
    done
    rm -f part.img
}

run_move() {
    local out=$1
    shift
    "$DRIVER" "$@" > "$out" || { cat "$out"; fail "$out: driver"; }
}

expect_lines() {
    local out=$1 line
    shift
    for line in "$@"; do
        grep -qxF -- "$line" "$out" || { cat "$out"; fail "$out: no line '$line'"; }
    done
}

same_file() {   # drive path, original
    rm -f out.bin
    mcopy -n "$1" out.bin 2>/dev/null || fail "cannot copy out $1"
    cmp out.bin "$2" || fail "$1 differs from $2"
}

gone() { if mdir "$1" >/dev/null 2>&1; then fail "$1 is still there"; fi; }

# The moved files' times and attributes, named relative to the moved folder.
file_times() { fls -r -m / -o "$2" "$1" | awk -F'|' -v p="$3" '$4 ~ /^r/ && index($2, p) == 1 { sub(p, "", $2); print $2 "|" $4 "|" $7 "|" $8 "|" $9 "|" $11 }' | sort; }
attributes() { mattrib -/ "$1" | sed "s#$2##" | sort; }

# ---- a tree moves under a target folder ----------------------------------------------
make_pair tree.img 81920 90112 16 32
data f0 0; data f1 1; data f7 $((7 * MIB)); data f7p $((7 * MIB + 1)); data clash 100; data theirs 50
mmd s:/DIR s:/DIR/Sub s:/DIR/Sub/Deeper s:/DIR/Skip
mcopy f0 s:/DIR/Sub/empty.txt
mcopy f1 "s:/DIR/One byte with a long name.bin"
mcopy f7 "s:/DIR/Sub/Seven mebibytes exactly.dat"
mcopy f7p s:/DIR/Sub/Deeper/SEVENP.BIN
mcopy clash s:/DIR/clash.txt
mcopy f1 s:/DIR/Skip/stays.bin
mcopy f1 s:/keep.txt
mattrib +r +h "s:/DIR/One byte with a long name.bin"
mattrib +s s:/DIR/Sub/empty.txt
mmd d:/IN d:/IN/DIR
mcopy theirs d:/IN/DIR/clash.txt
file_times tree.img "$SRC_START" /DIR/ | grep -v -e clash -e Skip > times.before
attributes s:/DIR "S:/DIR" | grep -v -e clash -e Skip -e 'S:/DIR$' > attrs.before
run_move tree.out --mount-cache tree.img -- move @0e @0c path DIR exclude 'DIR/Skip' target 'IN/' ';'
expect_lines tree.out 'move status 7' 'move release=0x000000' \
    'move counts sparse=0 links=0 encrypted=0 compressed=0 inuse=0 entries=8 finished=8 notmoved=1 total=28684 done=28672' \
    'entry state=1 kind=1 flags=0x0020 DIR\One byte with a long name.bin' \
    'entry state=9 kind=1 flags=0x0020 DIR\clash.txt' \
    'entry state=1 kind=1 flags=0x0020 DIR\Sub\empty.txt' \
    'entry state=1 kind=1 flags=0x0020 DIR\Sub\Seven mebibytes exactly.dat' \
    'entry state=1 kind=1 flags=0x0020 DIR\Sub\Deeper\SEVENP.BIN' \
    'entry state=1 kind=128 flags=0x0020 DIR\Sub\Deeper' \
    'entry state=1 kind=128 flags=0x0020 DIR\Sub' \
    'entry state=1 kind=128 flags=0x0020 DIR'
same_file d:/IN/DIR/Sub/empty.txt f0
same_file "d:/IN/DIR/One byte with a long name.bin" f1
same_file "d:/IN/DIR/Sub/Seven mebibytes exactly.dat" f7
same_file d:/IN/DIR/Sub/Deeper/SEVENP.BIN f7p
# The name that was taken: both files stay where they were.
same_file d:/IN/DIR/clash.txt theirs
same_file s:/DIR/clash.txt clash
same_file s:/DIR/Skip/stays.bin f1
same_file s:/keep.txt f1
gone s:/DIR/Sub
gone "s:/DIR/One byte with a long name.bin"
file_times tree.img "$DST_START" /IN/DIR/ | grep -v clash > times.after
diff times.before times.after || fail "the times differ"
attributes d:/IN/DIR "D:/IN/DIR" | grep -v -e clash -e 'D:/IN/DIR$' > attrs.after
diff attrs.before attrs.after || fail "the attributes differ"
fsck_both tree.img 81920 90112
rm -f tree.img f7 f7p

# ---- room ----------------------------------------------------------------------------
# Fits only without the reserve: the mover asks for room, and with nothing
# resized the copy still goes through.
make_pair room.img 81920 40960 16 16
data f7 $((7 * MIB))
mcopy f7 s:/R.BIN
leave_free d $((7 * MIB + 64 * 1024))
run_move room.out --mount-cache room.img -- move @0e @0c path R.BIN ';'
# Steps: the room check, one 7 MiB chunk, the metadata, the end of the list.
expect_lines room.out 'move status 3' 'move status 6' 'move steps=4' 'entry state=1 kind=1 flags=0x0020 R.BIN'
same_file d:/R.BIN f7
gone s:/R.BIN
fsck_both room.img 81920 40960
rm -f room.img f7

# Fits nowhere twice (the source keeps at most 8 MiB free): two phases, the
# source eaten from its end, the blocks put back in order at the
# destination.  Rows: name, size, destination free space, steps (the room
# check, a step per block eaten, the reorder steps, the metadata, the end of
# the list).  A file shorter than one 7 MiB block is whole after the first
# phase.
while read -r name size room steps; do
    make_pair two.img 81920 40960 16 16
    data two.bin "$size"
    mcopy two.bin "s:/$name"
    leave_free s $((4 * MIB))
    leave_free d "$room"
    run_move two.out --mount-cache two.img -- move @0e @0c path "$name" ';'
    expect_lines two.out 'move status 6' "move steps=$steps" "entry state=1 kind=1 flags=0x0020 $name"
    same_file "d:/$name" two.bin
    gone "s:/$name"
    fsck_both two.img 81920 40960
done <<ROWS
BIG.BIN $((14 * MIB + 1)) $((14 * MIB + 128 * 1024)) 7
SHORT.BIN $((7 * MIB - 64 * 1024)) $((7 * MIB + 32 * 1024)) 5
ROWS

# Less than 7 MiB free on both together: status 4, state 7, nothing moves.
make_pair full.img 81920 40960 16 16
data f14 $((14 * MIB + 1))
mcopy f14 s:/BIG.BIN
leave_free s $((4 * MIB))
leave_free d $((2 * MIB))
cp full.img full.orig
run_move full.out --mount-cache full.img -- move @0e @0c path BIG.BIN ';'
expect_lines full.out 'move status 4' 'entry state=7 kind=1 flags=0x0020 BIG.BIN'
same_file s:/BIG.BIN f14
gone d:/BIG.BIN
fsck_both full.img 81920 40960
rm -f two.img two.bin full.img full.orig f14 filler

# ---- a destination write fails ----------------------------------------------------------
# Rows: name, size, first failing sector, count.  The large file's writes
# fail mid-copy (from 4 MiB into the destination); for the small one the
# first FAT's cluster chain cannot be written, which shows only when the
# copy is flushed, before the source would go.
while read -r name size first count; do
    make_pair fail.img 81920 90112 16 32
    data fail.bin "$size"
    mcopy fail.bin "s:/$name"
    "$DRIVER" --mount-cache --fail "1:3:$first:$count" fail.img -- move @0e @0c path "$name" ';' > fail.out || true
    expect_lines fail.out 'move status 7' "entry state=9 kind=1 flags=0x0020 $name"
    same_file "s:/$name" fail.bin
    dd if=fail.img of=part.img bs=1M iflag=skip_bytes,count_bytes skip=$((SRC_START * 512)) count=$((81920 * 512)) status=none
    fsck.fat -n part.img >/dev/null 2>&1 || fail "fail: fsck.fat on the source"
done <<ROWS
F.BIN $((7 * MIB + 1)) $((DST_START + 8192)) $((90112 - 8192))
S.BIN $MIB $((DST_START + 33)) 692
ROWS
rm -f fail.img fail.bin part.img

# ---- a damaged source: a folder whose entry points back at its parent ---------------
# The walk ends where the loop comes back to a folder already on the path:
# that folder counts as one that cannot be opened.  The file is listed once
# through the loop and once where it lies; it moves once, and the second
# entry finds nothing left (state 6).
make_pair loop.img 81920 90112 16 32
data f1 1
mmd s:/LOOP s:/LOOP/INNER
mcopy f1 s:/LOOP/a.bin
python3 "$HERE/fat16_damage.py" loop.img $((SRC_START * 512)) loop-folder LOOP INNER
timeout 120 "$DRIVER" --mount-cache loop.img -- move @0e @0c path LOOP ';' > loop.out || { cat loop.out; fail "loop: driver"; }
expect_lines loop.out 'move status 7' 'entry state=1 kind=1 flags=0x0020 LOOP\INNER\a.bin' \
    'entry state=6 kind=1 flags=0x0020 LOOP\a.bin' 'entry state=1 kind=128 flags=0x0020 LOOP\INNER' \
    'entry state=1 kind=128 flags=0x0020 LOOP'
same_file d:/LOOP/INNER/a.bin f1
dd if=loop.img of=part.img bs=1M iflag=skip_bytes,count_bytes skip=$((DST_START * 512)) count=$((90112 * 512)) status=none
fsck.fat -n part.img >/dev/null 2>&1 || fail "loop: fsck.fat on the destination"
rm -f loop.img part.img

# A file whose cluster chain loops: the driver's read error ends its mover
# (state 8) and the source file stays.
make_pair cyc.img 81920 90112 16 32
data f4 4096
mcopy f4 s:/CYC.BIN
python3 "$HERE/fat16_damage.py" cyc.img $((SRC_START * 512)) cyclic-chain CYC.BIN
timeout 120 "$DRIVER" --mount-cache cyc.img -- move @0e @0c path CYC.BIN ';' > cyc.out || { cat cyc.out; fail "cyclic: driver"; }
expect_lines cyc.out 'move status 7' 'entry state=8 kind=1 flags=0x0020 CYC.BIN' 'move release=0x000000'
mdir s:/CYC.BIN >/dev/null 2>&1 || fail "cyclic: the source file is gone"
dd if=cyc.img of=part.img bs=1M iflag=skip_bytes,count_bytes skip=$((DST_START * 512)) count=$((90112 * 512)) status=none
fsck.fat -n part.img >/dev/null 2>&1 || fail "cyclic: fsck.fat on the destination"
rm -f cyc.img part.img f4

echo "list moves: ok"
