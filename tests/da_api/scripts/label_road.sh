#!/bin/bash
# The label step (commands 75 and 26) on images made by sfdisk and
# mkfs.fat.  Recorded, a label waits in the partition's block (cut to 32
# characters) and nothing reaches the image; rebuilt with records it is one
# operation record 75 with the label before and after.  At the commit the
# write needs the resizer, which is not there yet: the step is refused with
# error word 13 and the cause 0x70007 reported, and, unlike error word 8,
# the commit goes on with the commands recorded after it.  fatlabel, blkid,
# fsck.fat and sfdisk check the image afterwards.
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
source "$HERE/road_lib.sh"
road_start sfdisk mkfs.fat fsck.fat fatlabel blkid python3 cmp dd comm

LONG=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd   # 40 characters
CUT=ABCDEFGHIJKLMNOPQRSTUVWXYZ012345            # its first 32

# The label of the FAT volume at sector $2 of image $1, as fatlabel and
# blkid read it (both must agree).
volume_label() {
    local image=$1 start=$2 size=$3 fat blk
    dd if="$image" of=vol.img bs=512 skip="$start" count="$size" status=none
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

# 2. The commit: a label (command 75) and a check request (command 26) that
#    the resizer refuses, each followed by a type change of the first
#    primary.  Both refusals are reported with error word 13 and code 75;
#    the type changes after them are written.
commit_case() {
    local name=$1 steps=$2 type=$3
    cp base.img "$name.img"
    # shellcheck disable=SC2086
    "$DRIVER" "$name.img" -- c tmp 0 $steps unchanged c tmp 1 commit list > "$name.out" ||
        { cat "$name.out"; fail "$name: driver"; }
    grep -Eq "^reported 13 [0-9]+ 75 0x070007$" "$name.out" || { cat "$name.out"; fail "$name: refusal not reported"; }
    grep -q "^reported 8 " "$name.out" && { cat "$name.out"; fail "$name: reported as a failed operation"; }
    grep -q "^commit error=0 " "$name.out" || { cat "$name.out"; fail "$name: the commit did not go on"; }
    rows_sfdisk "$name.img" > "$name.rows"
    grep -qx "2048 100000 $type" "$name.rows" || { cat "$name.rows"; fail "$name: the type change after it is missing"; }
    python3 "$PY" changed base.img "$name.img" > "$name.changed"
    [ "$(cat "$name.changed")" = "0" ] || fail "$name: wrote more than the MBR: $(tr '\n' ' ' < "$name.changed")"
    [ "$(volume_label "$name.img" 220000 30000)" = DATA220000 ] || fail "$name: the label changed"
    fsck_others "$name.img"
}
commit_case label "c id @b c label '$LONG' c id @83 c type 0x82" 82
commit_case check "c id @b c force_check c id @83 c type 0x8e" 8e
commit_case both "c id @b c label 'NEW' c force_check c id @bc c label 'X' c id @83 c type 0x82" 82
[ "$(grep -Ec '^reported 13 [0-9]+ 75 0x070007$' both.out)" = 3 ] || { cat both.out; fail "both: not three refusals"; }
[ "$(volume_label both.img 190000 20000)" = "CORVANE KV" ] || fail "both: the hidden volume's label changed"

# 3. A label as the last command: the commit ends with error word 13 and
#    the resizer's cause, and writes nothing.
cp base.img last.img
"$DRIVER" last.img -- c tmp 0 c id @b c label "'NEW'" c tmp 1 commit > last.out || { cat last.out; fail "last: driver"; }
grep -q "^commit error=13 cause=0x070007" last.out || { cat last.out; fail "last: commit result"; }
cmp last.img base.img || fail "last: the image changed"

echo "label road: ok"
