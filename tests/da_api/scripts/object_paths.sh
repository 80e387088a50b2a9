#!/bin/bash
# Query 97 names each partition by the serial blkid reads and the start
# sfdisk reports (on the emulated disk named by its image); command 97 with
# that path selects the partition again, and the disk is found by the disk
# id sfdisk reports.
source "$(dirname "$0")/paths_lib.sh"
make_fixture

"$DRIVER" "$IMAGE" paths > "$WORK/paths.txt" || fail "driver failed"
cat "$WORK/paths.txt"
disk_id=$(sfdisk --disk-id "$IMAGE" | sed 's/^0x//' | tr 'a-f' 'A-F')
[ ${#disk_id} -eq 8 ] || fail "unexpected disk id $disk_id"

count=0
while read -r start size type boot; do
    [ "$type" = 5 ] && continue
    line=$(awk -v s="$start" '$1 == "path" && $2 == s' "$WORK/paths.txt")
    [ -n "$line" ] || fail "no path for the partition at $start"
    path=$(echo "$line" | awk '{print $3}')
    serial=$(blkid_serial "$start" || true)
    if [ -n "$serial" ]; then
        want="\\comp_emu(Fixture%281%29)\\hd_emu(disk.img)\\part_sn($serial)start($start)"
    else
        want="\\comp_emu(Fixture%281%29)\\hd_emu(disk.img)\\part_type($(echo "$type" | tr 'a-f' 'A-F'))num(1)"
    fi
    [ "$path" = "$want" ] || fail "partition at $start: path $path, expected $want"
    selected=$(echo "$line" | awk '{print $5}')
    error=$(echo "$line" | awk '{print $7}')
    [ "$selected" = "$start" ] || fail "command 97 with $path selected the partition at $selected"
    [ "$error" = 0 ] || fail "command 97 with $path left error word $error"
    count=$((count + 1))
done < <(sfdisk_partitions)
[ "$count" -eq 5 ] || fail "checked $count partitions, expected 5"
grep -q "^disk-by-signature $disk_id selected 1 error 0\$" "$WORK/paths.txt" ||
    fail "command 96 with the signature $disk_id did not select the disk"
echo "object paths: $count partitions named and selected"
