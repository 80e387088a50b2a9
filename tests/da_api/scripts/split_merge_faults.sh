#!/bin/bash
# The fault matrix of split and merge: a split and a merge of FAT volumes
# made by sfdisk, mkfs.fat and mtools, each committed by the command driver
# once cleanly (its transfers traced) and then once per row with one fault
# at one write of one phase.  Shapes (what the disk holds): "alone" (a
# source of 200 MiB, or 40 MiB merged into 44 MiB behind it, holding a few
# files, one of 15 MiB); "behind" (the same with a partition behind the
# run's partitions, holding a file of its own); "many" (a source of 128 MiB
# or more holding a tree of a few hundred files in nested folders).
# Modes (what the disk does): "sector" (the sector goes bad at that write:
# it and every later transfer touching it fail, so the engine's retry meets
# it too), "once" (that write request fails, later ones go on) and "stop"
# (that write request and every later write and flush fail: a disk that
# stops taking writes, as at a power cut).  Phases: the cut, the new
# partition's creation, the first file, the first folder made on the
# destination, the middle of a large file, the destination's FAT and
# FSInfo sector, the source's removal, the table writes, the growth at the
# end (every write of it, in the stop mode), and reads of the source's
# files.
# After each run:
#  - every file of the original trees is whole on exactly one volume the
#    table points at (each FAT partition's tree copied out by mcopy and
#    compared by digest), and no volume holds a namesake that is not whole;
#  - every FAT volume in the table passes fsck.fat -n (its output read);
#  - the table points at no FAT volume not yet written and at none larger
#    than its entry;
#  - a run that met its fault answers failure (commit error word not 0),
#    and a row whose fault never hit fails;
#  - a failed cut leaves the table as it was (sfdisk -d).
# The table is printed.  A lost file, a false success, a fault that never
# hit or a table finding fails the script, and so does a checker finding,
# a partial namesake or a file on both sides, except in the rows marked
# "known" (by operation and row), whose findings come from the FAT
# driver's or the FAT resizer's own write order (named in the row); a lost
# file fails every row.  Modes of the script: `rows` (the representative
# rows, in CTest) and `sweep` (every write of each run: of a run of writes
# that continue each other the first, the middle and the last; beside the
# benchmarks, for the report).  SHAPES and MODES (space-separated) narrow
# a sweep; in a sweep, AT=NUMBER (the number column of a row) runs the rows
# of that write only; KEEP=FOLDER keeps the image and output of each row
# that fails.
#
#   split_merge_faults.sh DRIVER [rows|sweep] [split|merge|both] [basic|shapes|all]
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver [rows|sweep] [split|merge|both] [basic|shapes|all]}
MODE=${2:-rows}
WHICH=${3:-both}
SET=${4:-all}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
HELP="$HERE/split_merge_faults.py"
source "$HERE/road_lib.sh"
road_start sfdisk mkfs.fat fsck.fat mcopy mattrib fls istat cmp python3 timeout
export MTOOLS_SKIP_CHECK=1

MIB=1048576

# The rows run in `rows` mode, by operation and phase, and the fault modes
# each shape runs them in.
declare -A CHOSEN=(
    [split:cut-first-write]=1 [split:cut-boot-sector]=1 [split:create-extended-table]=1 [split:middle-of-large-file]=1
    [split:destination-first-folder]=1 [split:destination-fat]=1 [split:source-removal-first]=1
    [split:last-resize-boot-sector]=1 [split:last-extended-table]=1 [split:last-table]=1
    [split:read-middle-large-file]=1
    [merge:first-file]=1 [merge:destination-first-folder]=1 [merge:destination-fsinfo]=1 [merge:source-removal-last]=1
    [merge:delete-table]=1 [merge:growth-boot-sector]=1 [merge:last-table]=1
    [merge:read-small-file]=1
)
declare -A SAMPLE_MODES=([alone]="sector stop" [behind]="stop" [many]="stop")
# Writes spread over the run added to the sample of each other shape.
declare -A SPREAD=([behind]=4 [many]=4)
# The rows whose findings other layers' write order explains, by operation
# and phase and by the mode they are known in.
declare -A KNOWN=(
    [split:cut-boot-sector:sector]="FAT resizer: until the boot sector the first FAT keeps the old chains beside the new (copies differ, lost clusters)"
    [split:cut-boot-sector:stop]="FAT resizer: until the boot sector the first FAT keeps the old chains beside the new (copies differ, lost clusters)"
    [split:source-removal-first:sector]="FAT driver: a flush writes the FAT's freed clusters before the folders"
    [merge:source-removal-last:sector]="FAT driver: a flush writes the FAT's freed clusters before the folders"
)

# image, then rows "start size type bits label": the table and a FAT volume
# in each partition (the engine's own type bytes, the first partition
# active, so that a table write of the run changes only what it means to).
make_image() {
    local image=$1 end=0 n=0 start size type bits label
    shift
    for row in "$@"; do
        read -r start size type bits label <<< "$row"
        [ $((start + size)) -gt "$end" ] && end=$((start + size))
    done
    rm -f "$image"
    truncate -s $(((end + 2048) * 512)) "$image"
    {
        echo 'label: dos'
        for row in "$@"; do
            read -r start size type bits label <<< "$row"
            printf 'start=%s, size=%s, type=%s%s\n' "$start" "$size" "$type" "$([ $n = 0 ] && echo ', bootable')"
            n=$((n + 1))
        done
    } | sfdisk -q "$image"
    for row in "$@"; do
        read -r start size type bits label <<< "$row"
        mkfs.fat -F "$bits" -s $((bits == 16 ? 8 : 1)) -i 12345678 -n "$label" --offset "$start" "$image" \
            $((size / 2)) >/dev/null 2>&1
    done
}

# The tree of the source: a moved folder with 0 B, 1 B (read-only, hidden,
# long name) and 15 MiB (three chunks of a move) in a nested folder, and a
# file in the root (which a split leaves where it is); "many" adds a few
# hundred small files in nested folders of the moved folder.
put_tree() {   # image start shape
    local at="$1@@$(($2 * 512))" d f
    rm -rf tree
    mkdir -p tree/DIR/Sub
    head -c 0 /dev/urandom > tree/DIR/empty.txt
    head -c 1 /dev/urandom > "tree/DIR/One byte with a long name.bin"
    head -c $((15 * MIB)) /dev/urandom > tree/DIR/Sub/Big.bin
    head -c 1000 /dev/urandom > tree/keep.txt
    if [ "$3" = many ]; then
        for d in 0 1 2 3 4 5 6 7 8 9 10 11; do
            mkdir -p "tree/DIR/Many $d/Deeper"
            for f in $(seq 1 12); do head -c $((f * 700)) /dev/urandom > "tree/DIR/Many $d/file $f.dat"; done
            for f in $(seq 1 12); do head -c $((f * 300 + 5)) /dev/urandom > "tree/DIR/Many $d/Deeper/F$f.BIN"; done
        done
    fi
    mcopy -s -i "$at" tree/* ::/
    mattrib -i "$at" +r +h "::/DIR/One byte with a long name.bin"
}

# A partition behind the run's, with a file of its own.
put_behind() {   # image start
    rm -rf behind
    mkdir behind
    head -c 5000 /dev/urandom > behind/behind.bin
    mcopy -i "$1@@$(($2 * 512))" behind/behind.bin ::/behind.bin
}

# The volume-relative sectors of a file of the fixture (sleuthkit).
file_sectors() {
    local image=$1 start=$2 path=$3 inode
    inode=$(fls -r -p -o "$start" "$image" |
        awk -F'\t' -v p="${path#/}" '$2 == p && !found { split($1, a, " "); sub(/:$/, "", a[2]); print a[2]; found = 1 }')
    [ -n "$inode" ] || fail "fls does not find $path"
    istat -o "$start" "$image" "$inode" | awk '/^Sectors:/ { on = 1; next } on { for (i = 1; i <= NF; i++) print $i }'
}

# The table as sfdisk dumps it, the image's name left out.
table_of() { sfdisk -d "$1" | sed -e '/^device:/d' -e 's/^[^ ]*\.img\([0-9]*\) :/p\1 :/'; }

# run kind out trace [option...] image: the run recorded, then committed.
run_kind() {
    local kind=$1 out=$2 trace=$3 steps
    shift 3
    case $kind in
        split) steps=(c tmp 0 c id @06 c split_init c split_add_path "'DIR'" c split_start 1 c tmp 1 commit list) ;;
        merge) steps=(c tmp 0 c id @0b c merge_init @06 c merge_set_path "'OLD'" c merge_start 1 c tmp 1 commit list) ;;
    esac
    "$DRIVER" --mount-cache --log --trace "$trace" "$@" -- "${steps[@]}" > "$out" 2>&1 < /dev/null || true
}

# What fsck.fat finds that it mends without losing anything: clusters
# allocated that nothing points at (what a stop between a structure and
# what points at it leaves), a free count to correct, and FAT copies that
# differ while the first is whole (the FAT driver writes the copies one
# after the other).
CHECKER_ONLY_LINES='^Reclaimed [0-9]* unused clusters* (\|^Free cluster summary wrong\|^  Auto-correcting.$\|^FATs differ but appear to be intact.$\|^  Using first FAT.$'

# Every FAT volume of the table, fsck'd: "volumes" lists them as mtools
# names them (IMAGE@@OFFSET); "checker" is "clean", "orphans" (only what
# the checker mends without loss, above) or the first other finding; "table" is the table's own verdict (ok, or the entry that points
# at a volume not written or larger than it).
judge_volumes() {
    local image=$1 start size type out rest finding=clean
    : > volumes
    rows_sfdisk "$image" > table.rows
    while read -r start size type; do
        case $type in 0b|0c|06|0e|04|01) ;; *) continue ;; esac
        echo "$image@@$((start * 512))" >> volumes
        dd if="$image" of=part.img bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) count=$((size * 512)) \
            conv=sparse status=none
        # A checker that does not finish on a volume is a finding too.
        out=$(timeout 120 fsck.fat -n part.img 2>&1) || true
        rest=$(printf '%s\n' "$out" | grep -v '^fsck.fat \|^Warning: Filesystem is FAT32\|^  but has only\|^  This may lead\|^part.img: [0-9]* files, \|^$\|^Leaving filesystem unchanged.$' || true)
        if ! printf '%s\n' "$out" | grep -q '^part.img: [0-9]* files, '; then
            rest="${rest:-the checker did not finish}"
        fi
        if [ -n "$rest" ] && ! printf '%s\n' "$rest" | grep -qv "$CHECKER_ONLY_LINES"; then
            [ "$finding" = clean ] && finding=orphans
        elif [ -n "$rest" ] && { [ "$finding" = clean ] || [ "$finding" = orphans ]; }; then
            finding="$start:$(printf '%s\n' "$rest" | sed -n '1p' | tr -s ' ' | tr ' ' '_' | cut -c1-32)"
        fi
    done < table.rows
    rm -f part.img
    echo "$finding" > checker
    python3 "$HELP" table "$image" table.rows > table.verdict
}

FAILED=0 RAN=0 TOTAL_LOST=0 FALSE_SUCCESS=0 NOT_HIT=0 ROWS=0 CHECKER_ONLY=0 DUPLICATES=0
printf '%-6s %-6s %-26s %-6s %-2s %-7s %-3s %-5s %-6s %-5s %-4s %-4s %-7s %-12s %-34s %s\n' \
    run shape phase mode op sector nth write answer whole both lost partial table checker verdict
# kind shape fixture name fault-mode op sector nth number
row() {
    local kind=$1 shape=$2 fixture=$3 name=$4 mode=$5 op=$6 sector=$7 nth=$8 number=$9
    local answer hit whole=0 both=0 lost=0 partial=0 path w p fault
    [ "$MODE" = sweep ] || [ -n "${CHOSEN[$kind:$name]:-}" ] || [ "${name#spread-}" != "$name" ] ||
        { [ "${name#final-}" != "$name" ] && [ "$mode" = stop ]; } || return 0
    [ "$MODE" != sweep ] || [ -z "${AT:-}" ] || [ "$AT" = "$number" ] || return 0
    RAN=$((RAN + 1))
    cp "$fixture" case.img
    case $mode in
        sector) fault=(--fail-from "1:$op:$sector:1:$nth") ;;
        once) fault=(--fail-write-number "$number") ;;
        stop) fault=(--fail-writes-from "$number") ;;
    esac
    run_kind "$kind" case.out case.trace "${fault[@]}" case.img
    hit=$(awk '$5 == 1' case.trace | wc -l)
    answer=$(sed -n 's/^commit error=\([0-9]*\) .*/\1/p' case.out)
    judge_volumes case.img
    while read -r path w p; do
        [ "$w" = 1 ] && whole=$((whole + 1))
        [ "$w" -gt 1 ] && both=$((both + 1))
        [ "$w" = 0 ] && { lost=$((lost + 1)); echo "  lost: $path" >&2; }
        [ "$p" != 0 ] && partial=$((partial + 1))
    done < <(python3 "$HELP" census all $(cat volumes))
    local verdict=ok known=${KNOWN[$kind:$name:$mode]:-}
    [ "$lost" = 0 ] || verdict=LOST
    [ "$(cat table.verdict)" = ok ] || [ "$verdict" != ok ] || verdict=TABLE
    # A disk that stops between a file's copy and the removal of its source
    # leaves it whole at both ends (a move copies, then removes): two
    # names, nothing lost.  Where the disk goes on, the run undoes or
    # finishes what it began.
    if [ "$both" != 0 ] && [ "$verdict" = ok ]; then
        if [ "$mode" = stop ]; then verdict=duplicate; DUPLICATES=$((DUPLICATES + 1)); else verdict=BOTH-SIDES; fi
    fi
    case $(cat checker) in
        clean) ;;
        orphans) [ "$verdict" != ok ] || { verdict=checker-only; CHECKER_ONLY=$((CHECKER_ONLY + 1)); } ;;
        *) if [ "$verdict" = ok ] || [ "$verdict" = duplicate ]; then verdict=CHECKER; fi ;;
    esac
    if [ "$partial" != 0 ] && { [ "$verdict" = ok ] || [ "$verdict" = duplicate ]; }; then verdict=PARTIAL; fi
    [ "${name#cut-}" = "$name" ] || [ "$mode" = stop ] || table_of case.img | diff -q table.fixture - >/dev/null ||
        verdict=TABLE-CHANGED
    # What other layers explain is a checker finding or a file on both
    # sides, never a lost file or a table that points wrongly.
    if [ -n "$known" ] && [ "$verdict" != ok ] && [ "$verdict" != checker-only ] && [ "$verdict" != duplicate ] &&
        [ "$verdict" != LOST ] &&
        [ "$verdict" != TABLE ]; then
        verdict="known:$verdict"
    fi
    if [ "$hit" = 0 ]; then
        verdict=NOT-HIT
        NOT_HIT=$((NOT_HIT + 1))
    elif [ "${answer:-x}" = 0 ] && { [ "$mode" != once ] || [ "$(python3 "$HELP" retried case.trace)" != yes ] ||
                                         [ "$verdict" != ok ]; }; then
        # Success is the answer only where the writer wrote again whole
        # what failed once, and left everything as a clean run does.
        verdict=FALSE-SUCCESS
        FALSE_SUCCESS=$((FALSE_SUCCESS + 1))
    elif [ "${answer:-x}" = 0 ]; then
        verdict=retried
    fi
    TOTAL_LOST=$((TOTAL_LOST + lost))
    ROWS=$((ROWS + 1))
    printf '%-6s %-6s %-26s %-6s %-2s %-7s %-3s %-5s %-6s %-5s %-4s %-4s %-7s %-12s %-34s %s\n' "$kind" "$shape" \
        "$name" "$mode" "$op" "$sector" "$nth" "$number" "${answer:-none}$([ "$hit" = 0 ] && echo '*')" "$whole" \
        "$both" "$lost" "$partial" "$(cat table.verdict)" "$(cat checker)" "$verdict"
    [ -z "$known" ] || [ "${verdict#known:}" = "$verdict" ] || echo "  known: $known"
    case $verdict in
        ok|checker-only|duplicate|retried|known:*) ;;
        *) FAILED=$((FAILED + 1))
           [ -z "${KEEP:-}" ] ||
               { cp case.img "$KEEP/$kind-$shape-$name-$mode-$number.img"; cp case.out "$KEEP/$kind-$shape-$name-$mode-$number.out"
                 cp case.trace "$KEEP/$kind-$shape-$name-$mode-$number.trace"; } ;;
    esac
    return 0
}

matrix() {   # kind shape
    local kind=$1 shape=$2 name op sector nth number s m modes destination=83968 behind=
    local fixture=$kind-$shape.img
    if [ "$kind" = split ]; then
        case $shape in
            alone) make_image "$fixture" "2048 409600 06 16 SRC" ;;
            behind) make_image "$fixture" "2048 409600 06 16 SRC" "411648 81920 0b 32 BEHIND"; behind=411648 ;;
            many) make_image "$fixture" "2048 409600 06 16 SRC" ;;
        esac
    else
        case $shape in
            alone) make_image "$fixture" "2048 81920 06 16 SRC" "83968 90112 0b 32 DST" ;;
            behind) make_image "$fixture" "2048 81920 06 16 SRC" "83968 90112 0b 32 DST" "174080 81920 0b 32 BEHIND"
                    behind=174080 ;;
            many) make_image "$fixture" "2048 135168 06 16 SRC" "137216 90112 0b 32 DST"; destination=137216 ;;
        esac
    fi
    put_tree "$fixture" 2048 "$shape"
    rm -rf all
    cp -r tree all
    if [ -n "$behind" ]; then
        put_behind "$fixture" "$behind"
        cp behind/behind.bin all/behind.bin
    fi
    table_of "$fixture" > table.fixture
    cp "$fixture" clean.img
    run_kind "$kind" clean.out clean.trace clean.img
    grep -q '^commit error=0 ' clean.out || { cat clean.out; fail "$kind $shape: the clean run failed"; }
    judge_volumes clean.img
    [ "$(cat checker)" = clean ] || fail "$kind $shape: the clean run leaves a checker finding: $(cat checker)"
    [ "$(cat table.verdict)" = ok ] || fail "$kind $shape: the clean run's table: $(cat table.verdict)"
    python3 "$HELP" census all $(cat volumes) | awk '$2 != 1 || $3 != 0 { bad = 1; print "  " $0 } END { exit bad }' ||
        fail "$kind $shape: the clean run does not leave every file whole once"
    if [ "$MODE" = sweep ]; then
        modes=${MODES:-once stop}
        # At most SWEEP_LIMIT positions, spread evenly over the run (a tree
        # of a few hundred files is written in some 100,000 requests).
        python3 "$HELP" positions clean.trace |
            awk -v limit="${SWEEP_LIMIT:-200}" '{ line[NR] = $0 } END {
                for (k = 0; k < (NR < limit ? NR : limit); k++) print line[int(k * NR / (NR < limit ? NR : limit)) + 1] }' \
            > positions || fail "$kind $shape: the clean run's writes"
        for m in $modes; do
            while read -r _ sector nth number; do
                row "$kind" "$shape" "$fixture" write "$m" 3 "$sector" "$nth" "$number"
            done < positions
        done
    else
        modes=${SAMPLE_MODES[$shape]}
        python3 "$HELP" phases "$kind" clean.trace "$fixture" clean.img "$destination" > positions ||
            fail "$kind $shape: the phases"
        # A chosen row whose phase the clean run no longer shows is a row
        # lost, not a pass (the other shapes' phases are found where the
        # shape's writes let them be told apart, and eight writes spread
        # over the run are added).
        [ "$shape" = alone ] || python3 "$HELP" spread clean.trace "${SPREAD[$shape]}" >> positions
        for key in "${!CHOSEN[@]}"; do
            [ "$shape" = alone ] || break
            [[ $key == "$kind":* && $key != "$kind":read-* ]] || continue
            grep -q "^${key#"$kind":} " positions || {
                [ -z "${KEEP:-}" ] || cp clean.trace clean.img "$fixture" positions "$KEEP/"
                fail "$kind $shape: no phase ${key#"$kind":} in the clean run"
            }
        done
        for m in $modes; do
            while read -r name op sector nth number; do
                row "$kind" "$shape" "$fixture" "$name" "$m" "$op" "$sector" "$nth" "$number"
            done < positions
        done
        # Reads: the small file's sector and one in the middle of the large
        # file, each failing from its first read on.
        if [ "$shape" = alone ]; then
            s=$(file_sectors "$fixture" 2048 "/DIR/One byte with a long name.bin" | awk 'NR == 1')
            row "$kind" "$shape" "$fixture" read-small-file sector 2 $((2048 + s)) 1 0
            s=$(file_sectors "$fixture" 2048 /DIR/Sub/Big.bin | awk '{ a[NR] = $1 } END { print a[int(NR / 2)] }')
            row "$kind" "$shape" "$fixture" read-middle-large-file sector 2 $((2048 + s)) 1 0
        fi
    fi
    rm -f "$fixture" clean.img case.img
}

case $SET in
    basic) shapes=alone ;;
    shapes) shapes="behind many" ;;
    all) shapes="alone behind many" ;;
esac
[ -z "${SHAPES:-}" ] || shapes=$SHAPES
for kind in split merge; do
    [ "$WHICH" = both ] || [ "$WHICH" = "$kind" ] || continue
    for shape in $shapes; do matrix "$kind" "$shape"; done
done

echo "rows=$ROWS lost=$TOTAL_LOST false-successes=$FALSE_SUCCESS not-hit=$NOT_HIT checker-only=$CHECKER_ONLY duplicates=$DUPLICATES failed=$FAILED"
[ -z "${AT:-}" ] || [ "$RAN" != 0 ] || fail "no write numbered $AT in the clean runs"
[ "$FAILED" = 0 ] || fail "$FAILED row(s) of the split and merge fault matrix lost a file, answered wrongly or left a finding"
echo "split and merge fault matrix ($MODE $WHICH $SET): ok"
