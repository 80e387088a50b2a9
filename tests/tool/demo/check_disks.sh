#!/usr/bin/env bash
# The residue report's disk part.
#   check_disks.sh record DISKS STATE   notes what the disks hold now
#   check_disks.sh original DISKS STATE notes disk 0's boot code before the
#                                       recovery launcher is activated
#   check_disks.sh compare DISKS STATE  prints the report against that note;
#                                       exit 1 when any line is not as it must be
# What must hold after the cleanup: the hidden partition (type 0xBC) is gone
# from disk 0 and its line is the only difference in `sfdisk -d`; disk 0's
# boot code is what it was when noted; every other partition keeps its bytes
# (its content digest) and every remaining FAT volume is clean (fsck.fat -n); every
# other disk is byte for byte the same.
set -uo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
mode=$1 disks=$2 state=$3

# partitions IMAGE: "START SIZE TYPE" per partition sfdisk lists.
partitions() {
    sfdisk -d "$1" | awk -F'[=,]' '/start=/ {
        start = $2 + 0; size = $4 + 0; type = $6; gsub(/ /, "", type); print start, size, type }'
}
# Content digests that read only what the sparse images hold.
demo=$(cd "$(dirname "$0")" && pwd)
digest() { python3 "$demo/image_digest.py" "$@"; }
part_sum() { # IMAGE START SIZE
    digest --range "$1" $(($2 * 512)) $(($3 * 512))
}

if [ "$mode" = original ]; then
    mkdir -p "$state"
    head -c 440 "$disks/disk0.img" > "$state/disk0.bootcode.original"
    exit 0
fi
if [ "$mode" = record ]; then
    mkdir -p "$state"
    for image in "$disks"/disk*.img; do
        name=$(basename "$image" .img)
        sfdisk -d "$image" | grep -v '^device:' | sed "s|$image||" > "$state/$name.sfdisk"
        partitions "$image" | while read -r start size type; do
            echo "$start $size $type $(part_sum "$image" "$start" "$size")"
        done > "$state/$name.parts"
        head -c 440 "$image" > "$state/$name.bootcode"
        digest "$image" | cut -d' ' -f1 > "$state/$name.sha256"
    done
    exit 0
fi

status=0
say() { echo "$1: $2"; }
image="$disks/disk0.img"
sfdisk -d "$image" | grep -v '^device:' | sed "s|$image||" > "$state/disk0.sfdisk.now"
changed=$(diff "$state/disk0.sfdisk" "$state/disk0.sfdisk.now" | grep '^[<>]')
if [ "$(grep -c . <<<"$changed")" = 1 ] && grep -q '^<.*type=bc' <<<"$changed"; then
    say "hidden partition deleted, the only change of disk 0's table" yes
else
    say "hidden partition deleted, the only change of disk 0's table" no; status=1
    [ -n "$changed" ] && sed 's/^/    /' <<<"$changed"
fi
# The boot code from before the recovery launcher was activated, when the
# machine noted it (the launcher replaces it until it is deactivated).
bootcode="$state/disk0.bootcode"
[ -f "$state/disk0.bootcode.original" ] && bootcode="$state/disk0.bootcode.original"
if cmp -s "$bootcode" <(head -c 440 "$image"); then
    say "disk 0 boot code as before" yes
else
    say "disk 0 boot code as before" no; status=1
fi
kept=yes clean=yes
# The partition holding the installation the launcher was registered in:
# the deactivation edits its hives, so it is judged by its files below.
installation=
[ -f "$state/disk0.installation" ] && installation=$(cat "$state/disk0.installation")
while read -r start size type sum; do
    [ "$type" = bc ] && continue
    if [ "$start" != "$installation" ]; then
        [ "$(part_sum "$image" "$start" "$size")" = "$sum" ] || { kept=no; echo "    partition at $start changed"; }
    fi
    case $type in 1|4|6|b|c|e)
        dd if="$image" of="$state/volume.img" bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) count=$((size * 512)) conv=sparse status=none
        fsck.fat -n "$state/volume.img" > "$state/fsck.log" 2>&1 || { clean=no; sed 's/^/    /' "$state/fsck.log"; }
        rm -f "$state/volume.img" ;;
    esac
done < "$state/disk0.parts"
if [ -n "$installation" ]; then
    # Against the copies from before the activation: boot.ini byte for
    # byte; the hives without the launcher's entries and with every other
    # key and value as they were.
    before="$state/before-activation" now="$state/after-run"
    rm -rf "$now"; mkdir -p "$now"
    files=yes
    for file in WINDOWS/system32/config/SYSTEM WINDOWS/system32/config/SOFTWARE boot.ini; do
        MTOOLS_SKIP_CHECK=1 mcopy -n -i "$image@@$((installation * 512))" "::/$file" "$now/${file##*/}" ||
            { files=no; echo "    $file cannot be read"; }
    done
    cmp -s "$before/boot.ini" "$now/boot.ini" || { files=no; echo "    boot.ini changed"; }
    # The installation partition's own boot sector (the NT loader's) is not
    # the launcher's to change.
    dd if="$image" of="$now/bootsector" bs=512 skip="$installation" count=1 status=none
    cmp -s "$before/system.bootsector" "$now/bootsector" || { files=no; echo "    the system partition's boot sector changed"; }
    python3 "$(dirname "$0")/compare_hives.py" "$before" "$now" || files=no
    say "the installation's launcher entries gone, every other hive value, boot.ini and its boot sector kept" $files
    [ $files = yes ] || status=1
fi
say "disk 0's other partitions unchanged" $kept
say "fsck.fat -n clean on disk 0's FAT volumes" $clean
[ $kept = yes ] && [ $clean = yes ] || status=1
for sum in "$state"/disk*.sha256; do
    name=$(basename "$sum" .sha256)
    [ "$name" = disk0 ] && continue
    if [ "$(digest "$disks/$name.img" | cut -d' ' -f1)" = "$(cat "$sum")" ]; then
        say "$name byte for byte as before" yes
    else
        say "$name byte for byte as before" no; status=1
    fi
done
exit $status
