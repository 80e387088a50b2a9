#!/bin/bash
# A member of a redundant volume that stops taking writes during a write:
# the mirrored and the RAID-5 volume of the 2003 R2 group (made by Windows,
# shrunk here to keep the test short) and a RAID 0+1 volume made here on the
# same group, each member in turn, with its whole disk failing (mode disk:
# the database cannot be stored there either) or only the member's sectors
# (mode data).  Each row judges, every read a new scan:
#   write     the write answers success and names the degraded state;
#   scan      the volume is listed FAILED REDUNDANCY, the failed disk stalled
#             in mode disk and dynamic in mode data;
#   reads     the sectors written read back as written with every disk and
#             with each disk absent in turn, or the read fails where what is
#             left cannot give them: never the bytes that were there before;
#   reactive  a reactivation with every disk working brings the member back:
#             the volume is HEALTHY on all dynamic disks, reads as written
#             with each disk absent, and a RAID-5 volume's parity is right;
#   readers   ldmtool reads the group (a group with RAID 0+1, which ldmtool
#             does not read, after that volume is deleted), and every disk
#             holds the same database (the header checks); with the parity
#             read here, on the first row of each layout in CTest ("-" on
#             the others), on every row in the sweep.
# Then a disk absent while the group changes and its volumes are written,
# present again: its mirror plex or RAID-5 column stays out of reads (it
# missed the writes) and its simple volume reads; a reactivation brings the
# disk back: the stores reach it again and its volumes read whole.
#
# CTest runs the disk mode of every member of the mirror and the RAID-5
# volume, of one member of each RAID 0+1 plex, and the data mode of one
# member of the mirror and of the RAID-5 volume; LDM_MEMBER_ROWS=all runs every row (the
# sweep beside the benchmarks, tests/fdisk/bench/ldm_member_faults_sweep.sh).
# The table is printed.
source "$(dirname "$0")/ldm_lib.sh"
ROWS=${LDM_MEMBER_ROWS:-some}
G=03c0c4fc-8b6f-402b-9431-4be2e5823b1c
OFFSET=1000
COUNT=2000
head -c $((COUNT * 512)) /dev/urandom > data.bin

# The fixtures: the group with its mirror and RAID-5 volume cut small, and
# the same with a RAID 0+1 volume on the disks of the other volumes.
for i in ldm-2003r2-*.img; do cp --sparse=always "$i" "a-$i"; done
A=$(ls a-ldm-2003r2-*.img)
W=$A
"$DRIVER" $W -- ldm-shrink Volume3 4096 > out.txt || fail "ldm-shrink Volume3: $(cat out.txt)"
"$DRIVER" $W -- ldm-shrink Raid1 8192 > out.txt || fail "ldm-shrink Raid1: $(cat out.txt)"
for i in ldm-2003r2-*.img; do cp --sparse=always "a-$i" "b-$i"; done
B=$(ls b-ldm-2003r2-*.img)
W=$B
for v in Volume1 Volume2 Volume4 Stripe1; do
    "$DRIVER" $W -- ldm-delete $v > out.txt || fail "ldm-delete $v: $(cat out.txt)"
done
"$DRIVER" $W -- ldm-create raid01 8192 Disk1 Disk2 Disk3 Disk4 > out.txt || fail "ldm-create raid01: $(cat out.txt)"
[ "$(cat out.txt)" = "created Stripe1" ] || fail "ldm-create raid01: $(cat out.txt)"

# scan_of IMAGES...: the engine's scan as JSON in scan.json.
scan_of() { "$DRIVER" "$@" -- ldm-scan > scan.json || fail "ldm-scan"; }
# field VOLUME: "state disk:state..." of a volume and its disks from scan.json.
field() {
    python3 - scan.json "$1" <<'PY'
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
v = next(x for x in g['volumes'] if x['name'] == sys.argv[2])
disks = {d['name']: d['state'] for d in g['disks']}
print(v['state'].replace(' ', '_'), ' '.join(sorted('%s:%s' % (p['disk'], disks[p['disk']].replace(' ', '_'))
                                              for p in v['partitions'])))
PY
}
# members VOLUME: "disk image plex start size" per member, from scan.json.
members() {
    python3 - scan.json "$1" <<'PY'
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
v = next(x for x in g['volumes'] if x['name'] == sys.argv[2])
disks = {d['name']: d for d in g['disks']}
for p in sorted(v['partitions'], key=lambda p: (p['plex'], p['column'])):
    d = disks[p['disk']]
    print(p['disk'], d['device'], p['plex'], d['data-start'] + p['start'], p['size'])
PY
}
without() { local x; for x in $W; do [ "$x" = "$1" ] || echo $x; done; }
number_in() { local x n=0; for x in $W; do n=$((n + 1)); [ "$x" = "$1" ] && echo $n; done; }
# read_judge VOLUME WANT IMAGES...: the written sectors read through the
# images; WANT ok (they read as written) or refused (the read fails).
read_judge() {
    local volume=$1 want=$2
    shift 2
    rm -f got.bin
    if "$DRIVER" "$@" -- ldm-read $volume got.bin $OFFSET $COUNT > read.txt 2>/dev/null; then
        cmp -s got.bin data.bin || { echo stale; return; }
        echo ok
    else
        echo refused
    fi
}
# readers FIXTURE: ldmtool and the header checks on the images in $W.
readers() {
    python3 "$LDM_CHECK" stored $W > stored.txt || { echo "headers"; return; }
    if [ "$1" = B ]; then
        # ldmtool reads no group with a RAID 0+1 volume: judged without it.
        for i in $W; do cp --sparse=always "$i" "r-$i"; done
        local R=$(for i in $W; do echo "r-$i"; done)
        "$DRIVER" $R -- ldm-delete Stripe1 > out.txt || { echo "delete"; return; }
        scan_of $R
        python3 "$LDM_CHECK" ldmtool scan.json $R > ldmtool.txt || { echo "ldmtool"; return; }
        rm -f r-*
    else
        scan_of $W
        python3 "$LDM_CHECK" ldmtool scan.json $W > ldmtool.txt || { echo "ldmtool"; return; }
    fi
    echo ok
}

# reactivated VOLUME REDUNDANT: a reactivation with every disk working,
# judged by the scan (HEALTHY, no disk stalled) and the reads (as written
# with every disk, and with each disk absent when the volume is
# redundant); "ok", or what went wrong.
reactivated() {
    local volume=$1 redundant=$2 state states d img p s z
    "$DRIVER" $W -- ldm-reactivate $volume > out.txt 2>&1 || { echo refused; return; }
    scan_of $W
    read -r state states <<< "$(field $volume)"
    [ "$state" = HEALTHY ] || { echo "$state"; return; }
    [[ "$states" == *Stalled* ]] && { echo stalled; return; }
    if [ $redundant = yes ]; then
        while read -r d img p s z; do
            [ "$(read_judge $volume ok $(without $img))" = ok ] || { echo "without-$d"; return; }
        done <<< "$(members $volume)"
    fi
    [ "$(read_judge $volume ok $W)" = ok ] || { echo stale; return; }
    echo ok
}

failed=0
judged=""
printf '%-8s %-7s %-5s | %-5s %-5s %-30s %-8s %s\n' layout member mode write scan "reads (all, then each absent)" reactive readers
# row LAYOUT VOLUME FIXTURE MEMBER-INDEX MODE
row() {
    local layout=$1 volume=$2 fixture=$3 index=$4 mode=$5
    local prefix=${fixture,,}
    local i
    for i in ldm-2003r2-*.img; do cp --sparse=always "$prefix-$i" "w-$i"; done
    W=$(ls w-ldm-2003r2-*.img)
    scan_of $W
    local list=$(members $volume)
    local line=$(echo "$list" | sed -n "${index}p")
    local disk image plex start size
    read -r disk image plex start size <<< "$line"
    local n=$(number_in "$image")
    local faults="0:$(( $(stat -c %s "$image") / 512 - 1 ))"
    [ $mode = data ] && faults="$start:$size"
    # The write, every write of the member's disk (or sectors) failing.
    local write=ok scan=ok reads="" reactive=ok readers=ok result
    "$DRIVER" --disk $n --fail-write $faults $W -- ldm-write $volume data.bin $OFFSET > out.txt 2> err.txt || write=failed
    [ $write = ok ] && ! grep -q "volume status redundancy-lost" err.txt && write=healthy
    scan_of $W
    local want_disk=Dynamic
    [ $mode = disk ] && want_disk=Dynamic_Stalled
    read -r state states <<< "$(field $volume)"
    [ "$state" = FAILED_REDUNDANCY ] || scan="$state"
    [[ " $states " == *" $disk:$want_disk "* ]] || scan="$disk"
    # Reads: every disk, then each of the volume's disks absent.  The
    # sectors come back wherever the members left give them.
    result=$(read_judge $volume ok $W)
    reads="$result"
    [ "$result" = ok ] || failed=1
    local d img p s z want
    while read -r d img p s z; do
        want=refused
        case $layout in
        raid01) [ "$p" = "$plex" ] && want=ok ;;
        *) [ "$img" = "$image" ] && want=ok ;;
        esac
        result=$(read_judge $volume $want $(without $img))
        reads="$reads,$result"
        [ "$result" = "$want" ] || { reads="$reads(want $want)"; failed=1; }
    done <<< "$list"
    # The member brought back with every disk working.
    reactive=$(reactivated $volume yes)
    # The outside readers (ldmtool, the parity and header checks read here)
    # judge one row of each layout; the sweep has them judge every row.
    local outside=no
    if [ "$ROWS" = all ] || [[ " $judged " != *" $layout "* ]]; then
        outside=yes
        judged="$judged $layout"
    fi
    if [ "$reactive" = ok ] && [ $layout = raid5 ]; then
        "$DRIVER" $W -- ldm-parity $volume | grep -q " bad=0$" || reactive="parity"
        if [ $outside = yes ]; then
            python3 "$LDM_CHECK" describe $G $volume $W > desc.json
            [ "$(python3 "$LDM_CHECK" parity desc.json)" = 0 ] || reactive="parity"
        fi
    fi
    readers=-
    [ $outside = yes ] && readers=$(readers $fixture)
    [ "$readers" = - ] || [ "$readers" = ok ] || failed=1
    [ "$write" = ok ] && [ "$scan" = ok ] && [ "$reactive" = ok ] || failed=1
    printf '%-8s %-7s %-5s | %-5s %-5s %-30s %-8s %s\n' $layout "$disk" $mode $write "$scan" "$reads" "$reactive" "$readers"
}

# Fields: the layout, its volume and fixture, its members, and those of
# them CTest runs in each mode.
while read -r layout volume fixture count disk_mode data_mode; do
    for index in $(seq 1 $count); do
        for mode in disk data; do
            sample=$disk_mode
            [ $mode = data ] && sample=$data_mode
            [ "$ROWS" = all ] || [[ ",$sample," == *",$index,"* ]] || continue
            row $layout $volume $fixture $index $mode
        done
    done
done <<'LAYOUTS'
mirror Volume3 A 2 1,2 2
raid5 Raid1 A 3 1,2,3 1
raid01 Stripe1 B 4 1,3 -
LAYOUTS
[ $failed = 0 ] || fail "a row above failed"

# A disk absent while the group changes (a new volume on another disk)
# and while its volumes are written (a simple volume, which cannot be
# written without it, before), then present again.  Fields: the disk, its
# volume, what it is, the disk of the new volume, and how the volume reads
# with the disk back while the volume's other disks are absent in turn,
# before the reactivation.
printf '%-6s %-8s %-7s | %-24s %-8s %-8s %s\n' disk volume kind before others after readers
while read -r disk volume kind elsewhere want_others; do
    for i in ldm-2003r2-*.img; do cp --sparse=always "a-$i" "w-$i"; done
    W=$(ls w-ldm-2003r2-*.img)
    scan_of $W
    list=$(members $volume)
    image=$(echo "$list" | awk -v d=$disk '$1 == d { print $2 }')
    if [ $kind = simple ]; then
        "$DRIVER" $W -- ldm-write $volume data.bin $OFFSET > out.txt 2>&1 || fail "$disk: write: $(cat out.txt)"
    fi
    "$DRIVER" $(without $image) -- ldm-create simple 64 $elsewhere > out.txt || fail "$disk: ldm-create: $(cat out.txt)"
    if [ $kind != simple ]; then
        "$DRIVER" $(without $image) -- ldm-write $volume data.bin $OFFSET > out.txt 2>&1 ||
            fail "$disk: write with the disk absent: $(cat out.txt)"
    fi
    # Present again: stalled; the volume reads what took the write.
    scan_of $W
    read -r state states <<< "$(field $volume)"
    before="$state"
    [[ " $states " == *" $disk:Dynamic_Stalled "* ]] || before="$before,$disk-not-stalled"
    result=$(read_judge $volume ok $W)
    [ "$result" = ok ] || before="$before,$result"
    others=""
    while read -r d img p s z; do
        [ "$img" = "$image" ] && continue
        others="$others${others:+,}$(read_judge $volume $want_others $(without $img))"
    done <<< "$list"
    [ -n "$others" ] || others=$want_others
    redundant=yes
    [ $kind = simple ] && redundant=no
    after=$(reactivated $volume $redundant)
    readers=$(readers A)
    printf '%-6s %-8s %-7s | %-24s %-8s %-8s %s\n' $disk $volume $kind "$before" "$others" "$after" "$readers"
    want_before=FAILED_REDUNDANCY
    [ $kind = simple ] && want_before=HEALTHY
    [ "$before" = $want_before ] && [ "${others//,$want_others/}" = $want_others ] && [ "$after" = ok ] && [ "$readers" = ok ] || failed=1
done <<'ABSENT'
Disk7 Volume3 mirror Disk1 refused
Disk9 Raid1 raid5 Disk1 refused
Disk1 Volume1 simple Disk8 ok
ABSENT
[ $failed = 0 ] || fail "a row above failed"

# A write that cannot record the member it leaves out (the mirror's second
# disk absent, the database write failing on the first) fails before it
# writes anything: the first disk holds what it held.
for i in ldm-2003r2-*.img; do cp --sparse=always "a-$i" "w-$i"; done
W=$(ls w-ldm-2003r2-*.img)
scan_of $W
read -r _ first _ _ _ <<< "$(members Volume3 | sed -n 1p)"
read -r _ second _ _ _ <<< "$(members Volume3 | sed -n 2p)"
read -r _ _ _ config <<< "$(python3 "$LDM_CHECK" where "$first")"
W=$(without $second)
cp --sparse=always "$first" before.img
"$DRIVER" --disk $(number_in "$first") --fail-write $config:1 $W -- ldm-write Volume3 data.bin $OFFSET > out.txt 2>&1 &&
    fail "a write whose absent member could not be recorded succeeded"
grep -q "^error write code=0x109003 " out.txt || fail "the write that could not record its member: $(cat out.txt)"
cmp -s "$first" before.img || fail "a write that could not record its member wrote"
echo "ok"
