#!/bin/bash
# A backup client is given a 656-byte description of the disk and a 688-byte
# record with the parameters of every marked partition: their values are
# those sfdisk reports (size, geometry, starts, sizes, types, the active
# flag), the disk's regions are its table sectors (the chain of extended
# boot records read from the image) or the gaps between sfdisk's
# partitions, and after the backup every mark is gone.
source "$(dirname "$0")/paths_lib.sh"
make_fixture

sectors=$(sfdisk -l "$IMAGE" | awk '/^Disk .* sectors$/ {print $(NF-1)}')
read -r cylinders heads spt < <(sfdisk -g "$IMAGE" | awk '{print $2, $4, $6}')
sfdisk_partitions > "$WORK/sfdisk.txt"

# The extended boot records, followed from the extended partition's start
# through each record's link entry (relative to the extended start).
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
ext_start=$(awk '$3 == 5 {print $1}' "$WORK/sfdisk.txt")
ext_size=$(awk '$3 == 5 {print $2}' "$WORK/sfdisk.txt")
tables="0+$spt"
ebr=$ext_start
while :; do
    tables="$tables $ebr+1"
    link=$(u32 "$IMAGE" $((ebr * 512 + 446 + 16 + 8)))
    [ "$link" -ne 0 ] || break
    ebr=$((ext_start + link))
done

# The gaps around the data partitions (the extended one holds none).
gaps=$(awk -v last=$((sectors - 1)) '$3 != 5 {print $1, $2}' "$WORK/sfdisk.txt" | sort -n |
    awk -v last=$((sectors - 1)) '{ if ($1 > end) printf " %d+%d", end, $1 - end; end = $1 + $2 }
        END { if (last >= end) printf " %d+%d", end, last - end + 1 }' | sed 's/^ //')

check_run() {
    local disk_level=$1 part_level=$2 regions=$3 sized=$4 parts=$5
    "$DRIVER" "$IMAGE" backup "$disk_level" "$part_level" > "$WORK/backup.txt" || fail "driver failed"
    cat "$WORK/backup.txt"
    local want_disk="disk 1 position 1 last $((sectors - 1)) sector 512 cylinders $cylinders heads $heads spt $spt"
    want_disk="$want_disk model [Image disk] client 1 regions $regions target 0"
    grep -qxF "$want_disk" "$WORK/backup.txt" || fail "levels $disk_level/$part_level: disk line, expected: $want_disk"
    local n=0
    while read -r start size type boot; do
        [ "$type" = 5 ] && continue
        [ "$parts" = yes ] || continue
        # Logical partitions lie inside the extended one.
        local primary=1
        [ "$start" -gt "$ext_start" ] && [ "$start" -lt $((ext_start + ext_size)) ] && primary=0
        local want
        want=$(printf 'part start %s size %s type %02x active %s primary %s sized %s' "$start" "$size" "0x$type" \
            "$boot" "$primary" "$sized")
        grep -q "^$want " "$WORK/backup.txt" || fail "levels $disk_level/$part_level: no record: $want"
        n=$((n + 1))
    done < "$WORK/sfdisk.txt"
    [ "$(grep -c '^part ' "$WORK/backup.txt")" -eq "$n" ] || fail "levels $disk_level/$part_level: extra records"
    grep -qx "run 7" "$WORK/backup.txt" || fail "the client's backup did not run"
    grep -qx "error 0 selected 0" "$WORK/backup.txt" || fail "levels $disk_level/$part_level: marks left after the backup"
}

check_run 1 1 "$tables" 0 yes
check_run 2 0 "$gaps" 1 yes
# A partition level above 2 leaves the partition out even on a marked disk.
check_run 2 3 "$gaps" 1 no
echo "backup records: the disk and its partitions described as sfdisk reports them"
