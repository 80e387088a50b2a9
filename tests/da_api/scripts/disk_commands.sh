#!/bin/bash
# The disk commands through the command interface on images made by sfdisk,
# mkfs.fat and mtools, recorded and committed through the boot-record
# restore; nothing reaches an image before the commit.
#   - clear_disk with 3 passes: zeros and a fresh MBR with a new disk id; a
#     wipe stopped by the client still leaves the fresh MBR, error word 24
#     without a cause, and the commit stops there.
#   - copy_disk (51 to 54): the target's sfdisk dump is the source's but for
#     the disk id, which follows the variant; the raw partitions' data by
#     cmp, the FAT16 volume (copied by its resizer) by fsck.fat, mdir and its
#     file's bytes; a failed table-area write, and a FAT32 volume below
#     65536 clusters (which the resizer does not write), stop the clone
#     (error 8, reported as 51) and leave the target without partitions.
#   - copy_mbr (56 to 59): boot code and boot sectors by cmp, the disk id by
#     variant; sector 6 of a dynamic disk is kept.
#   - the file queue: a replacement, a plain delete, and a replacement whose
#     new file is missing (the original is kept, error 8 reported as 19).
set -euo pipefail
export LC_ALL=C TZ=UTC MTOOLS_SKIP_CHECK=1
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver}
for tool in sfdisk mkfs.fat fsck.fat mcopy mdir mtype python3 cmp dd; do
    command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: oracle $tool missing" >&2; exit 1; }
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../support/mbr_chain.sh"
cd "$WORK"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# sfdisk's dump without the lines that name the image or the disk id.
layout() { sfdisk -d "$1" | grep -v -e '^label-id:' -e '^device:' | sed "s|^$1|IMG|"; }
disk_id() { sfdisk --disk-id "$1"; }

# Sectors $2 .. $2+$3-1 of two images are equal.
same_sectors() { cmp -s -i "$(($2 * 512)):$(($2 * 512))" -n "$(($3 * 512))" "$1" "$4"; }

# Every byte but the disk id and the table entries, signature of sector 0
# and the standard boot code is zero; the four entries are empty.
check_cleared() {
    local size
    size=$(stat -c %s "$1")
    cmp -s -i 512:0 -n "$((size - 512))" "$1" /dev/zero || fail "$1: sectors after the first are not zero"
    python3 - "$1" <<'PY' || fail "$1: sector 0 is no fresh MBR"
import sys
with open(sys.argv[1], 'rb') as f:
    data = f.read(512)
entries = data[446:510]
assert all(entries[16 * k + 4] == 0 and not any(entries[16 * k + 8:16 * k + 16]) for k in range(4)), "entries"
assert data[510:512] == b'\x55\xaa', "boot signature"
PY
}

run() {
    local out=$1
    shift
    "$DRIVER" "$@" > "$out" || { cat "$out"; fail "driver: $*"; }
}

# ---- clear_disk -------------------------------------------------------------
make_mbr_image clear.img
dd if=/dev/urandom of=clear.img bs=1M iflag=count_bytes oflag=seek_bytes seek=$((3000 * 512)) count=$((200 * 512)) conv=notrunc status=none
run clear.out clear.img -- c tmp 0 c cur_disk 1 c clear_disk 3 expect-error 0 unchanged \
    undo-all unchanged redo-all unchanged c tmp 1 commit
grep -q "^commit error=0 cause=0x000000" clear.out || { cat clear.out; fail "clear: commit"; }
check_cleared clear.img
[ "$(disk_id clear.img)" != 0x12345678 ] || fail "clear: the disk id was kept"

# Stopped during the first pass: the fresh MBR is still written, error word
# 24 without a cause, and the commit goes no further (the second disk keeps
# its partitions).
make_mbr_image stop.img
make_mbr_image other.img
cp other.img other.orig
run stop.out --stop-at-progress 2 stop.img other.img -- c tmp 0 c cur_disk 1 c clear_disk 3 \
    c cur_disk 2 c clear_disk 0 unchanged c tmp 1 commit
grep -q "^commit error=24 cause=0x000000" stop.out || { cat stop.out; fail "stopped clear: commit"; }
grep -q "^reported" stop.out && { cat stop.out; fail "stopped clear: a stop is no failure"; }
[ "$(disk_id stop.img)" != 0x12345678 ] || fail "stopped clear: no fresh MBR"
[ -z "$(sfdisk -J stop.img | python3 -c 'import json,sys; print(" ".join(p["type"] for p in json.load(sys.stdin)["partitiontable"].get("partitions", []) if p["type"] != "0"))')" ] ||
    fail "stopped clear: partitions left"
cmp -s other.img other.orig || fail "stopped clear: the commit went on"

# ---- copy_disk --------------------------------------------------------------
make_mbr_image source.img
dd if=/dev/urandom of=source.img bs=1M iflag=count_bytes oflag=seek_bytes seek=$((2048 * 512)) count=$((3000 * 512)) conv=notrunc status=none
dd if=/dev/urandom of=source.img bs=1M iflag=count_bytes oflag=seek_bytes seek=$((162048 * 512)) count=$((500 * 512)) conv=notrunc status=none
mkfs.fat -F 16 -n CLONED --offset 220000 source.img 15000 >/dev/null 2>&1
head -c 70000 /dev/urandom > payload.bin
mcopy -i source.img@@$((220000 * 512)) payload.bin ::/PAYLOAD.BIN
# The copy lays the volume out anew (its own cluster size over the whole
# partition): the entries are compared, not the free space.
mdir -a -/ -i source.img@@$((220000 * 512)) :: | grep -v 'bytes free$' > source.mdir
layout source.img > source.layout
cp source.img source.orig
TARGET_LAYOUT='label: dos
label-id: 0x0badf00d
start=2048, size=50000, type=83
'
for code in copy_disk copy_disk_dangerous copy_disk_lite copy_disk_new_sign; do
    make_mbr_image "$code.img" "$TARGET_LAYOUT"
    run "$code.out" source.img "$code.img" -- c tmp 0 c cur_disk 2 c "$code" 1 expect-error 0 unchanged c tmp 1 commit
    grep -q "^commit error=0 cause=0x000000" "$code.out" || { cat "$code.out"; fail "$code: commit"; }
    layout "$code.img" > "$code.layout"
    diff -u source.layout "$code.layout" || fail "$code: sfdisk dump"
    for range in "2048 100000" "102048 50000" "162048 20000" "190000 20000"; do
        set -- $range
        same_sectors source.img "$1" "$2" "$code.img" || fail "$code: data of the partition at $1"
    done
    dd if="$code.img" of=fat.img bs=1M iflag=skip_bytes,count_bytes skip=$((220000 * 512)) count=$((30000 * 512)) status=none
    fsck.fat -n fat.img >/dev/null || fail "$code: fsck.fat on the copied volume"
    mdir -a -/ -i fat.img :: | grep -v 'bytes free$' > "$code.mdir"
    diff -u source.mdir "$code.mdir" || fail "$code: mdir of the copied volume"
    mcopy -n -i fat.img ::/PAYLOAD.BIN "$code.payload"
    cmp payload.bin "$code.payload" || fail "$code: the copied file"
    id=$(disk_id "$code.img")
    case $code in
        copy_disk|copy_disk_new_sign) [ "$id" != 0x12345678 ] && [ "$id" != 0x0badf00d ] || fail "$code: disk id $id" ;;
        copy_disk_dangerous) [ "$id" = 0x12345678 ] || fail "$code: disk id $id" ;;
        copy_disk_lite) [ "$id" = 0x0badf00d ] || fail "$code: disk id $id" ;;
    esac
done

# A failed write of the first extended boot record stops the clone: error
# word 8 with the I/O error, reported as 51, the target cleared.
make_mbr_image broken.img "$TARGET_LAYOUT"
run broken.out --fail 2:3:160000:1 source.img broken.img -- c tmp 0 c cur_disk 2 c copy_disk 1 c tmp 1 commit
grep -q "^commit error=8 cause=0x" broken.out || { cat broken.out; fail "failed clone: commit"; }
grep -q "^commit error=8 cause=0x000000" broken.out && { cat broken.out; fail "failed clone: no cause"; }
grep -q "^reported 1 [0-9]* 51 0x" broken.out || { cat broken.out; fail "failed clone: report"; }
[ -z "$(sfdisk -J broken.img | python3 -c 'import json,sys; print(" ".join(p["type"] for p in json.load(sys.stdin)["partitiontable"].get("partitions", []) if p["type"] != "0"))')" ] ||
    fail "failed clone: the target was not cleared"

# A FAT32 volume below 65536 clusters: its resizer does not write one, so
# the clone stops there with "Resize impossible" (error 8, reported as 51),
# the target has no partitions left and the source is as it was.
mkfs.fat -F 32 -n SMALL --offset 220000 source.img 15000 >/dev/null 2>&1
cp source.img small.orig
make_mbr_image small.img "$TARGET_LAYOUT"
run small.out source.img small.img -- c tmp 0 c cur_disk 2 c copy_disk 1 expect-error 0 unchanged c tmp 1 commit
grep -q "^commit error=8 cause=0x070008" small.out || { cat small.out; fail "small FAT32: commit"; }
grep -q "^reported 1 [0-9]* 51 0x070008" small.out || { cat small.out; fail "small FAT32: report"; }
[ -z "$(sfdisk -J small.img | python3 -c 'import json,sys; print(" ".join(p["type"] for p in json.load(sys.stdin)["partitiontable"].get("partitions", []) if p["type"] != "0"))')" ] ||
    fail "small FAT32: partitions left on the target"
cmp source.img small.orig || fail "small FAT32: the source changed"

# ---- copy_mbr ---------------------------------------------------------------
make_mbr_image boot.img
dd if=/dev/urandom of=boot.img bs=1 count=426 conv=notrunc status=none
dd if=/dev/urandom of=boot.img bs=1M iflag=count_bytes oflag=seek_bytes seek=$((1 * 512)) count=$((2047 * 512)) conv=notrunc status=none
for code in copy_mbr copy_mbr_dangerous copy_mbr_lite copy_mbr_new_sign dynamic; do
    type=83
    [ "$code" = dynamic ] && type=42
    rm -f "$code.img"
    truncate -s 20M "$code.img"
    printf 'label: dos\nlabel-id: 0x0badf00d\nstart=2048, size=20000, type=%s\n' "$type" | sfdisk -q "$code.img"
    printf 'OWN SECTOR' | dd of="$code.img" bs=512 seek=6 conv=notrunc status=none
    cp "$code.img" "$code.orig"
    command=$code
    [ "$code" = dynamic ] && command=copy_mbr_dangerous
    run "$code.out" boot.img "$code.img" -- c tmp 0 c cur_disk 2 c "$command" 1 expect-error 0 unchanged c tmp 1 commit
    grep -q "^commit error=0 cause=0x000000" "$code.out" || { cat "$code.out"; fail "$code: commit"; }
    cmp -s -n 426 boot.img "$code.img" || fail "$code: boot code"
    same_sectors "$code.img" 63 100 "$code.orig" || fail "$code: sectors beyond the first track"
    cmp -s -i 446:446 -n 64 "$code.img" "$code.orig" || fail "$code: the partition table changed"
    if [ "$code" = dynamic ]; then
        same_sectors boot.img 1 5 "$code.img" || fail "$code: sectors 1-5"
        same_sectors "$code.orig" 6 1 "$code.img" || fail "$code: sector 6 was not kept"
        same_sectors boot.img 7 56 "$code.img" || fail "$code: sectors 7-62"
    else
        same_sectors boot.img 1 62 "$code.img" || fail "$code: sectors 1-62"
    fi
    id=$(disk_id "$code.img")
    case $code in
        copy_mbr|copy_mbr_new_sign) [ "$id" != 0x12345678 ] && [ "$id" != 0x0badf00d ] || fail "$code: disk id $id" ;;
        copy_mbr_dangerous|dynamic) [ "$id" = 0x12345678 ] || fail "$code: disk id $id" ;;
        copy_mbr_lite) [ "$id" = 0x0badf00d ] || fail "$code: disk id $id" ;;
    esac
done

# ---- the file queue ---------------------------------------------------------
# Once with the program's own drivers, once through the inspection's mount
# cache (as the program connects it), which the queue opens for writing.
for cache in own --mount-cache; do
    rm -f files.img
    truncate -s 100M files.img
    printf 'label: dos\nlabel-id: 0x0badf00d\nstart=2048, size=100000, type=c\n' | sfdisk -q files.img
    mkfs.fat -F 32 --offset 2048 files.img 50000 >/dev/null
    for name in OLD NEW GONE KEEP; do
        echo "$name content" > "$name.TXT"
        mcopy -i files.img@@1M "$name.TXT" "::$name.TXT"
    done
    options=""
    [ "$cache" = own ] || options="$cache"
    # The queue needs the local computer: open without 0x200.
    run files.out --flags 0x881 $options files.img -- c tmp 0 c id @0c \
        c file_delete "'OLD.TXT'" c file_rename "'NEW.TXT'" c file_delete "'GONE.TXT'" \
        c file_delete "'KEEP.TXT'" c file_rename "'MISSING.TXT'" c file_start unchanged c tmp 1 commit
    grep -q "^reported 8 [0-9]* 19 0x" files.out || { cat files.out; fail "file queue ($cache): the missing replacement was not reported"; }
    grep -q "^commit error=8 " files.out || { cat files.out; fail "file queue ($cache): error word"; }
    if [ "$cache" = own ]; then
        ! grep -q "^mount-cache" files.out || fail "file queue: the cache was not connected"
    else
        grep -q "^mount-cache open mode 1$" files.out || { cat files.out; fail "file queue: not opened through the mount cache"; }
    fi
    mdir -b -i files.img@@1M :: | sort > files.list
    printf '::/KEEP.TXT\n::/OLD.TXT\n' | diff -u - files.list || fail "file queue ($cache): directory"
    [ "$(mtype -i files.img@@1M ::OLD.TXT)" = "NEW content" ] || fail "file queue ($cache): the replacement"
    [ "$(mtype -i files.img@@1M ::KEEP.TXT)" = "KEEP content" ] || fail "file queue ($cache): the original without replacement"
    dd if=files.img of=part.img bs=1M iflag=skip_bytes,count_bytes skip=$((2048 * 512)) count=$((100000 * 512)) status=none
    fsck.fat -n part.img >/dev/null || { fsck.fat -n part.img; fail "file queue ($cache): fsck.fat"; }
done

echo "disk commands: ok"
