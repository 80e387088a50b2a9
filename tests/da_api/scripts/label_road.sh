#!/bin/bash
# The label step (commands 75 and 26) on images made by sfdisk and
# mkfs.fat.  Recorded, a label waits in the partition's block (cut to 32
# characters) and nothing reaches the image; rebuilt with records it is one
# operation record 75 with the label before and after.  At the commit the
# FAT resizer writes the label and the check request (a label that finds
# no room in a full FAT16 root directory through a resize that keeps every
# file); a volume it cannot read refuses both with error word 13 and its
# cause reported, and, unlike error word 8, the commit goes on with the
# commands recorded after it.
# fatlabel, blkid, fsck.fat, cmp and sfdisk check the image afterwards.
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
source "$HERE/road_lib.sh"
road_start sfdisk mkfs.fat fsck.fat fatlabel blkid mcopy python3 cmp dd comm od

LONG=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd   # 40 characters
CUT=ABCDEFGHIJKLMNOPQRSTUVWXYZ012345            # its first 32

# The label of the FAT volume at sector $2 of image $1, as fatlabel and
# blkid read it (both must agree).
volume_label() {
    local image=$1 start=$2 size=$3 fat blk
    dd if="$image" of=vol.img bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) count=$((size * 512)) status=none
    fat=$(fatlabel vol.img 2>/dev/null | sed 's/ *$//')
    blk=$(blkid -p -s LABEL -o value vol.img)
    [ "$fat" = "$blk" ] || fail "fatlabel [$fat] and blkid [$blk] disagree at $start"
    echo "$fat"
}

make_mbr_image base.img
format_fat base.img
[ "$(volume_label base.img 220000 30000)" = DATA220000 ] || fail "fixture: label of the FAT32 logical"

# 1. Recorded: the label is cut to 32 characters, the image untouched;
#    rebuilt with records, one operation record 75 with both labels.  A
#    volume without a file system takes no label: error 13, still recorded.
cp base.img rec.img
"$DRIVER" rec.img -- c tmp 0 c id @b c label "'$LONG'" expect-error 0 qt label unchanged \
    c id @83 c label "'NOFS'" expect-error 13 q history_len \
    c op_mode 1 q 316 c op_next 0 q 314 qt label c 172 1 qt label c 172 0 c op_mode 0 \
    unchanged > rec.out || { cat rec.out; fail "recorded: driver"; }
grep -qx "query 75='$CUT' error=0" rec.out || { cat rec.out; fail "recorded: the label is not cut to 32"; }
grep -qx "query 279=4 error=0" rec.out || { cat rec.out; fail "recorded: the refused label was not recorded"; }
grep -qx "query 316=1 error=0" rec.out || { cat rec.out; fail "records: not one operation record"; }
grep -qx "query 314=75 error=0" rec.out || { cat rec.out; fail "records: not a record of code 75"; }
grep -qx "query 75='DATA220000' error=0" rec.out || { cat rec.out; fail "records: the label before"; }
[ "$(grep -c "^query 75='$CUT' error=0" rec.out)" = 2 ] || { cat rec.out; fail "records: the label after"; }
cmp rec.img base.img || fail "recorded: the image changed"

# 2. The commit: a label (command 75) and a check request (command 26) on
#    FAT32 volumes, each followed by a type change of the first primary.
#    The FAT resizer writes them: the label (its first 11 characters) in the
#    boot sector, its copy and the root directory, as fatlabel and blkid
#    read it; the check request as the dirty bit of the boot sector and its
#    copy, which is then the volume's only change (cleared again, the volume
#    equals the original).  Nothing is reported and the type change after
#    them is written.
volume_of() { dd if="$1" of="$3" bs=1M iflag=skip_bytes,count_bytes skip=$(($2 * 512)) count=$((${4:-30000} * 512)) status=none; }
# The dirty bit (byte 0x41 of a FAT32 boot sector) in sector 0 and its copy
# at 6: set, then cleared in the copy $1 the check is done on.
take_dirty_bit() {
    local sector
    for sector in 0 6; do
        [ "$(od -An -tu1 -j $((sector * 512 + 65)) -N1 "$1" | tr -d ' ')" = 1 ] || fail "$1: no dirty bit in sector $sector"
        printf '\000' | dd of="$1" bs=1 seek=$((sector * 512 + 65)) conv=notrunc status=none
    done
}
commit_case() {
    local name=$1 steps=$2 type=$3 changed=$4
    cp base.img "$name.img"
    # shellcheck disable=SC2086
    "$DRIVER" "$name.img" -- c tmp 0 $steps unchanged c tmp 1 commit list > "$name.out" ||
        { cat "$name.out"; fail "$name: driver"; }
    grep -q "^reported" "$name.out" && { cat "$name.out"; fail "$name: a failure was reported"; }
    grep -q "^commit error=0 cause=0x000000 " "$name.out" || { cat "$name.out"; fail "$name: commit"; }
    rows_sfdisk "$name.img" > "$name.rows"
    grep -qx "2048 100000 $type" "$name.rows" || { cat "$name.rows"; fail "$name: the type change after it is missing"; }
    python3 "$PY" changed base.img "$name.img" | tr '\n' ' ' > "$name.changed"
    [ "$(cat "$name.changed")" = "$changed" ] || fail "$name: changed sectors $(cat "$name.changed"), not $changed"
}
# The check request alone: the dirty bit is all that changed.
commit_case check "c id @b c force_check c id @83 c type 0x8e" 8e "0 220000 220006 "
volume_of check.img 220000 check.vol
volume_of base.img 220000 base.vol
take_dirty_bit check.vol
cmp check.vol base.vol || fail "check: more than the dirty bit changed"
fsck_clean check.vol
[ "$(volume_label check.img 220000 30000)" = DATA220000 ] || fail "check: the label changed"

# The label cut to 32 characters, of which FAT keeps 11.
commit_case label "c id @b c label '$LONG' c id @83 c type 0x82" 82 "0 220000 220006 220494 "
[ "$(volume_label label.img 220000 30000)" = ABCDEFGHIJK ] || fail "label: not written"
volume_of label.img 220000 label.vol
fsck_clean label.vol

# Both on one volume and a label on the hidden one.
commit_case both "c id @b c label 'NEW' c force_check c id @bc c label 'X' c id @83 c type 0x82" 82 \
    "0 190000 190006 190340 220000 220006 220494 "
[ "$(volume_label both.img 220000 30000)" = NEW ] || fail "both: the label of the FAT32 logical"
[ "$(volume_label both.img 190000 20000)" = X ] || fail "both: the hidden volume's label"
volume_of both.img 220000 both.vol
take_dirty_bit both.vol
fsck_clean both.vol
volume_of both.img 190000 hidden.vol 20000
fsck_clean hidden.vol

# A FAT16 volume whose fixed root directory (16 entries) is full of files:
# the label has no room there, so the resizer writes the volume anew with
# a larger root directory.  Every file is still there with its bytes.
make_mbr_image root.img "label: dos
label-id: 0x12345678
start=2048, size=40000, type=6
"
mkfs.fat -F 16 -r 16 -n "" --offset 2048 root.img 20000 >/dev/null 2>&1
mkdir -p files
for i in $(seq 1 16); do
    head -c $((i * 300)) /dev/urandom > "files/F$i.BIN"
    MTOOLS_SKIP_CHECK=1 mcopy -i root.img@@$((2048 * 512)) "files/F$i.BIN" "::/F$i.BIN"
done
"$DRIVER" root.img -- c tmp 0 c id @6 c label "'FULLROOT'" unchanged c tmp 1 commit > root.out ||
    { cat root.out; fail "full root: driver"; }
grep -q "^commit error=0 cause=0x000000" root.out || { cat root.out; fail "full root: commit"; }
[ "$(volume_label root.img 2048 40000)" = FULLROOT ] || fail "full root: label"
volume_of root.img 2048 root.vol 40000
fsck_clean root.vol
mkdir -p out
MTOOLS_SKIP_CHECK=1 mcopy -n -i root.vol '::/*.BIN' out/
diff -r files out || fail "full root: the files changed"

# 3. A volume the resizer cannot read (the root directory's FAT entry freed
#    in both FATs): the label and the check request are refused with error
#    word 13 and the cause "FAT is corrupted" (0x7000B) reported, and,
#    unlike error word 8, the commit goes on with the type change recorded
#    after them; the volume stays as it was.
cp base.img broken.img
for fat in 0 1; do
    printf '\000\000\000\000' | dd of=broken.img bs=1 seek=$(((220000 + 32 + fat * 231) * 512 + 8)) conv=notrunc status=none
done
cp broken.img broken.orig
"$DRIVER" broken.img -- c tmp 0 c id @b c label "'NEW'" c force_check c id @83 c type 0x82 unchanged c tmp 1 commit \
    > broken.out || { cat broken.out; fail "refused: driver"; }
[ "$(grep -Ec '^reported 13 [0-9]+ 75 0x07000B$' broken.out)" = 2 ] || { cat broken.out; fail "refused: not two refusals"; }
grep -q "^reported 8 " broken.out && { cat broken.out; fail "refused: reported as a failed operation"; }
grep -q "^commit error=0 " broken.out || { cat broken.out; fail "refused: the commit did not go on"; }
rows_sfdisk broken.img > broken.rows
grep -qx "2048 100000 82" broken.rows || { cat broken.rows; fail "refused: the type change after it is missing"; }
[ "$(python3 "$PY" changed broken.orig broken.img | tr '\n' ' ')" = "0 " ] || fail "refused: wrote more than the MBR"

# 4. A refused label as the last command: the commit ends with error word
#    13 and the resizer's cause, and writes nothing.
cp broken.orig last.img
"$DRIVER" last.img -- c tmp 0 c id @b c label "'NEW'" c tmp 1 commit > last.out || { cat last.out; fail "last: driver"; }
grep -q "^commit error=13 cause=0x07000B" last.out || { cat last.out; fail "last: commit result"; }
cmp last.img broken.orig || fail "last: the image changed"

echo "label road: ok"
