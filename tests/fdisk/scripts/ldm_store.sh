#!/bin/bash
# Storing a disk group's database again from the model, on copies of the
# Windows-made groups: ldmtool reads what it read before, every record keeps
# its header and body, nothing outside the private regions and sector 6
# changes, and the headers of every disk agree.  A change whose store fails
# on the primary disk reports the error and leaves every disk as it was.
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

# A change whose store fails on the primary disk of the 2008 RAID-5 set
# (a new volume on Disk8): at the last slot sector the change rewrites,
# after the others, and at the VMDB, its first write.  The failure is
# reported and every disk is as it was; a store then changes nothing.
set=$(set_images 2008-raid5)
for i in $set; do cp --sparse=always "$i" "w-$i"; done
scan_sorted $(copies $set) > before.json
python3 "$LDM_CHECK" records $set > old.records
primary=$("$DRIVER" $(copies $set) -- ldm-store | sed -n 's/.* primary=//p')
[ -n "$primary" ] || fail "no primary disk named"
python3 "$LDM_CHECK" where "$primary" > where.txt
read -r private length config <<< "$(cut -d' ' -f2- where.txt)"
for i in $set; do cp --sparse=always "$i" "w-$i"; done
"$DRIVER" $(copies $set) -- ldm-create simple 2048 Disk8 > store.out || fail "ldm-create on Disk8: $(cat store.out)"
last_slot=$( { cmp -l "${primary#w-}" "$primary" || true; } |
    awk -v c="$config" -v p="$private" '{ s = int(($1 - 1) / 512); if (s > c && s < p + 1498) last = s } END { print last }')
[ -n "$last_slot" ] && [ "$last_slot" -gt $((config + 1)) ] || fail "the change rewrote no slot sector after another"
for at in slot vmdb; do
    for i in $set; do cp --sparse=always "$i" "w-$i"; done
    number=$(( $(copies $set | grep -n -x "$primary" | cut -d: -f1) ))
    sector=$config
    [ $at = slot ] && sector=$last_slot
    "$DRIVER" --disk $number --fail-write $sector:1 $(copies $set) -- ldm-create simple 2048 Disk8 > store.out &&
        fail "a change whose store fails at the $at reported success"
    grep -q "error create code=0x109003 text=The I/O operation for the LDM disk failed." store.out ||
        fail "failure at the $at: $(cat store.out)"
    for i in $set; do
        cmp -s "$i" "w-$i" || fail "w-$i changed after a failure at the $at"
    done
    scan_sorted $(copies $set) > after.json
    expect_same before.json after.json "the group after a failure at the $at"
    "$DRIVER" $(copies $set) -- ldm-store > store.out || fail "the store after a failure at the $at"
    python3 "$LDM_CHECK" stored $(copies $set) || fail "headers after the store that followed a failure at the $at"
    python3 "$LDM_CHECK" records $(copies $set) > new.records
    expect_same old.records new.records "the records after a failure at the $at and a store"
done
echo "ok"
