#!/bin/bash
# Storing a disk group's database again from the model, on copies of the
# Windows-made groups: ldmtool reads what it read before, every record keeps
# its header and body, nothing outside the private regions and sector 6
# changes, and the headers of every disk agree.  A store whose write fails
# on the primary disk reports the error and leaves a database that the next
# load passes over for the other disks' old one; a second store then brings
# every disk up to date.
source "$(dirname "$0")/ldm_lib.sh"

# The engine's view, one line per group, disk, volume and partition, in a
# fixed order (a store writes the records in the opposite order).
scan_sorted() {
    "$DRIVER" "$@" -- ldm-scan | sed 's/^ *//; s/[]},]*$//' | sort
}
copies() { for i in "$@"; do echo "w-$i"; done; }
# The first sector that differs between an original and its copy outside
# the copy's private region and sector 6.
# where.txt holds "IMAGE private length config" lines of the copies.
outside() {
    local private length config
    read -r private length config <<< "$(grep "^$2 " where.txt | cut -d' ' -f2-)"
    cmp -l "$1" "$2" | awk -v p="$private" -v n="$length" \
        '{ s = int(($1 - 1) / 512); if (s != 6 && (s < p || s >= p + n)) { print s; exit } }'
}

for series in 2003r2 2008r2; do
    originals=$(ls ldm-$series-*.img)
    for i in $originals; do cp --sparse=always "$i" "w-$i"; done
    scan_sorted $(copies $originals) > before.json
    "$DRIVER" $(copies $originals) -- ldm-store > store.out || fail "ldm-store $series: $(cat store.out)"
    scan_sorted $(copies $originals) > after.json
    expect_same before.json after.json "the groups of $series after a store"
    "$DRIVER" $(copies $originals) -- ldm-scan > scan.json
    python3 "$LDM_CHECK" ldmtool scan.json $(copies $originals) || fail "ldmtool after the store of $series"
    python3 "$LDM_CHECK" stored $(copies $originals) || fail "headers after the store of $series"
    python3 "$LDM_CHECK" records $originals > old.records
    python3 "$LDM_CHECK" records $(copies $originals) > new.records
    [ "$(cut -d' ' -f1 old.records | uniq | wc -l)" = "$(echo $originals | wc -w)" ] || fail "no records read"
    expect_same old.records new.records "the records of $series"
    python3 "$LDM_CHECK" where $(copies $originals) > where.txt
    for i in $originals; do
        [ -z "$(outside "$i" "w-$i")" ] || fail "sectors outside the database of w-$i changed"
    done
done

# Failures on the primary disk of the 2008 RAID-5 set: at its first slot
# sector, and at its VMDB.
set=$(set_images 2008-raid5)
for i in $set; do cp --sparse=always "$i" "w-$i"; done
scan_sorted $(copies $set) > before.json
python3 "$LDM_CHECK" records $set > old.records
primary=$("$DRIVER" $(copies $set) -- ldm-store | sed -n 's/.* primary=//p')
[ -n "$primary" ] || fail "no primary disk named"
for at in slot vmdb; do
    for i in $set; do cp --sparse=always "$i" "w-$i"; done
    number=$(( $(copies $set | grep -n -x "$primary" | cut -d: -f1) ))
    python3 "$LDM_CHECK" where "$primary" > where.txt
    read -r private length config <<< "$(cut -d' ' -f2- where.txt)"
    sector=$config
    [ $at = slot ] && sector=$((config + 1))
    "$DRIVER" --disk $number --fail-write $sector:1 $(copies $set) -- ldm-store > store.out &&
        fail "a store failing at the $at reported success"
    grep -q "error store code=0x109003" store.out || fail "failure at the $at: $(cat store.out)"
    for i in $set; do
        [ "w-$i" = "$primary" ] || cmp -s "$i" "w-$i" || fail "another disk changed after a failure at the $at"
    done
    [ $at = slot ] || cmp -s "${primary#w-}" "$primary" || fail "the primary changed though its VMDB write failed"
    scan_sorted $(copies $set) > after.json
    expect_same before.json after.json "the group after a failure at the $at"
    "$DRIVER" $(copies $set) -- ldm-store > store.out || fail "the store after a failure at the $at"
    python3 "$LDM_CHECK" stored $(copies $set) || fail "headers after the store that followed a failure at the $at"
    python3 "$LDM_CHECK" records $(copies $set) > new.records
    expect_same old.records new.records "the records after a failure at the $at and a store"
done
echo "ok"
