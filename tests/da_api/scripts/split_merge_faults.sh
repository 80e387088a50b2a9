#!/bin/bash
# The fault matrix of split and merge: a split and a merge of FAT volumes
# made by sfdisk, mkfs.fat and mtools, each committed by the command driver
# once cleanly (its transfers traced) and then once per row with one sector
# going bad at one transfer of one phase (that transfer and every later one
# touching the sector fail, so the engine's retry meets the fault too): the
# cut, the new partition's creation, the first file, the middle of a large
# file, the destination's FAT and FSInfo sector, the source's removal, the
# table writes, the growth at the end, and reads of the source's files.
# After each run:
#  - every file of the original tree is whole on exactly one volume the
#    table points at (each file copied out of every FAT partition by mcopy
#    and compared by digest), and no volume holds a namesake that is not
#    whole;
#  - every FAT volume in the table passes fsck.fat -n (its output read);
#  - a run that met its failing transfer answers failure (commit error word
#    not 0), and one that met none answers success;
#  - a failed cut leaves the table as it was (sfdisk -d).
# The table is printed.  A lost file, a false success or a false failure
# fails the script, and so does a checker finding, a partial namesake or a
# file on both sides, except in the rows marked "known", whose findings
# come from the FAT driver's or the FAT resizer's own write order (named in
# the row); a lost file fails every row.  Modes: `rows` (the representative
# rows, in CTest) and `sweep` (every write of both runs, a run of writes
# that continue each other once; beside the benchmarks, for the report).
#
#   split_merge_faults.sh DRIVER [rows|sweep] [split|merge|both]
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver [rows|sweep] [split|merge|both]}
MODE=${2:-rows}
WHICH=${3:-both}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
HELP="$HERE/split_merge_faults.py"
source "$HERE/road_lib.sh"
road_start sfdisk mkfs.fat fsck.fat mcopy mattrib fls istat cmp python3 timeout
export MTOOLS_SKIP_CHECK=1

MIB=1048576

# The rows run in `rows` mode, and the rows whose findings other layers'
# write order explains.
declare -A CHOSEN=(
    [split:cut-first-write]=1 [split:cut-boot-sector]=1 [split:create-extended-table]=1 [split:middle-of-large-file]=1
    [split:destination-fat]=1 [split:source-removal-first]=1 [split:last-extended-table]=1
    [split:read-middle-large-file]=1
    [merge:first-file]=1 [merge:destination-fsinfo]=1 [merge:source-removal-last]=1 [merge:delete-table]=1 [merge:growth-boot-sector]=1
    [merge:read-small-file]=1
)
declare -A KNOWN=(
    [cut-boot-sector]="FAT resizer: until the boot sector the first FAT keeps the old chains beside the new (copies differ, lost clusters)"
    [source-removal-first]="FAT driver: a flush writes the FAT's freed clusters before the folders"
    [source-removal-last]="FAT driver: a flush writes the FAT's freed clusters before the folders"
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

# The tree: a moved folder with 0 B, 1 B (read-only, hidden, long name)
# and 15 MiB (three chunks of a move) in a nested folder, and a file in the
# root (which a split leaves where it is).
put_tree() {
    local at="$1@@$(($2 * 512))"
    rm -rf tree
    mkdir -p tree/DIR/Sub
    head -c 0 /dev/urandom > tree/DIR/empty.txt
    head -c 1 /dev/urandom > "tree/DIR/One byte with a long name.bin"
    head -c $((15 * MIB)) /dev/urandom > tree/DIR/Sub/Big.bin
    head -c 1000 /dev/urandom > tree/keep.txt
    mcopy -s -i "$at" tree/* ::/
    mattrib -i "$at" +r +h "::/DIR/One byte with a long name.bin"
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

# Every FAT volume of the table, fsck'd: "volumes" lists them as mtools
# names them (IMAGE@@OFFSET); "checker" is "clean" or the first finding.
judge_volumes() {
    local image=$1 start size type out finding=clean
    : > volumes
    while read -r start size type; do
        case $type in 0b|0c|06|0e|04|01) ;; *) continue ;; esac
        echo "$image@@$((start * 512))" >> volumes
        dd if="$image" of=part.img bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) count=$((size * 512)) \
            conv=sparse status=none
        # A checker that does not finish on a volume is a finding too.
        out=$(timeout 120 fsck.fat -n part.img 2>&1) || true
        if [ "$(printf '%s\n' "$out" | grep -vc '^fsck.fat \|^Warning: Filesystem is FAT32\|^  but has only\|^  This may lead\|^part.img: [0-9]* files, ')" != 0 ] ||
            ! printf '%s\n' "$out" | grep -q '^part.img: [0-9]* files, '; then
            [ "$finding" = clean ] && finding="$start:$(printf '%s\n' "$out" | sed -n '2p' | tr -s ' ' | tr ' ' '_' | cut -c1-32)"
        fi
    done < <(rows_sfdisk "$image")
    rm -f part.img
    echo "$finding" > checker
}

FAILED=0
printf '%-6s %-24s %-2s %-7s %-3s %-6s %-5s %-4s %-4s %-7s %-34s %s\n' \
    run phase op sector nth answer whole both lost partial checker verdict
row() {   # kind fixture name op sector nth
    local kind=$1 fixture=$2 name=$3 op=$4 sector=$5 nth=$6 answer hit whole=0 both=0 lost=0 partial=0 path w p
    [ "$MODE" = sweep ] || [ -n "${CHOSEN[$kind:$name]:-}" ] || return 0
    cp "$fixture" case.img
    run_kind "$kind" case.out case.trace --fail-from "1:$op:$sector:1:$nth" case.img
    hit=$(awk '$5 == 1' case.trace | wc -l)
    answer=$(sed -n 's/^commit error=\([0-9]*\) .*/\1/p' case.out)
    judge_volumes case.img
    while read -r path w p; do
        [ "$w" = 1 ] && whole=$((whole + 1))
        [ "$w" -gt 1 ] && both=$((both + 1))
        [ "$w" = 0 ] && { lost=$((lost + 1)); echo "  lost: $path" >&2; }
        [ "$p" != 0 ] && partial=$((partial + 1))
    done < <(python3 "$HELP" census tree $(cat volumes))
    local verdict=ok known=${KNOWN[$name]:-}
    [ "$lost" = 0 ] || verdict=LOST
    [ "$(cat checker)" = clean ] || [ "$verdict" != ok ] || verdict=CHECKER
    [ "$partial" = 0 ] || [ "$verdict" != ok ] || verdict=PARTIAL
    [ "$both" = 0 ] || [ "$verdict" != ok ] || verdict=BOTH-SIDES
    [ "${name#cut-}" = "$name" ] || table_of case.img | diff -q table.fixture - >/dev/null || verdict=TABLE-CHANGED
    # What other layers explain is a checker finding or a file on both
    # sides, never a lost file.
    if [ -n "$known" ] && [ "$verdict" != ok ] && [ "$verdict" != LOST ]; then verdict="known:$verdict"; fi
    [ "$hit" = 0 ] || [ "${answer:-x}" != 0 ] || verdict=FALSE-SUCCESS
    [ "$hit" != 0 ] || [ "${answer:-x}" = 0 ] || verdict=FALSE-FAILURE
    printf '%-6s %-24s %-2s %-7s %-3s %-6s %-5s %-4s %-4s %-7s %-34s %s\n' "$kind" "$name" "$op" "$sector" "$nth" \
        "${answer:-none}$([ "$hit" = 0 ] && echo '*')" "$whole" "$both" "$lost" "$partial" "$(cat checker)" "$verdict"
    [ -z "$known" ] || [ "${verdict#known:}" = "$verdict" ] || echo "  known: $known"
    case $verdict in
        ok|known:*) ;;
        *) FAILED=$((FAILED + 1))
           [ -z "${KEEP:-}" ] || { cp case.img "$KEEP/$kind-$name-$sector-$nth.img"; cp case.out "$KEEP/$kind-$name-$sector-$nth.out"; } ;;
    esac
    return 0
}

matrix() {   # kind
    local kind=$1 name op sector nth s
    local fixture=$kind.img
    if [ "$kind" = split ]; then
        make_image "$fixture" "2048 409600 06 16 SRC"
    else
        make_image "$fixture" "2048 81920 06 16 SRC" "83968 90112 0b 32 DST"
    fi
    put_tree "$fixture" 2048
    table_of "$fixture" > table.fixture
    cp "$fixture" clean.img
    run_kind "$kind" clean.out clean.trace clean.img
    grep -q '^commit error=0 ' clean.out || { cat clean.out; fail "$kind: the clean run failed"; }
    judge_volumes clean.img
    [ "$(cat checker)" = clean ] || fail "$kind: the clean run leaves a checker finding: $(cat checker)"
    python3 "$HELP" census tree $(cat volumes) | awk '$2 != 1 || $3 != 0 { bad = 1; print "  " $0 } END { exit bad }' ||
        fail "$kind: the clean run does not leave every file whole once"
    if [ "$MODE" = sweep ]; then
        python3 "$HELP" positions clean.trace > positions || fail "$kind: the clean run's writes"
        while read -r _ sector nth; do
            row "$kind" "$fixture" write 3 "$sector" "$nth"
        done < positions
    else
        python3 "$HELP" phases "$kind" clean.trace "$fixture" clean.img > positions || fail "$kind: the phases"
        # A chosen row whose phase the clean run no longer shows is a row lost, not a pass.
        for key in "${!CHOSEN[@]}"; do
            [[ $key == "$kind":* && $key != "$kind":read-* ]] || continue
            grep -q "^${key#"$kind":} " positions || fail "$kind: no phase ${key#"$kind":} in the clean run"
        done
        while read -r name op sector nth; do
            row "$kind" "$fixture" "$name" "$op" "$sector" "$nth"
        done < positions
    fi
    # Reads: the small file's sector and one in the middle of the large
    # file, each failing from its first read on.
    s=$(file_sectors "$fixture" 2048 "/DIR/One byte with a long name.bin" | awk 'NR == 1')
    row "$kind" "$fixture" read-small-file 2 $((2048 + s)) 1
    s=$(file_sectors "$fixture" 2048 /DIR/Sub/Big.bin | awk '{ a[NR] = $1 } END { print a[int(NR / 2)] }')
    row "$kind" "$fixture" read-middle-large-file 2 $((2048 + s)) 1
}

case $WHICH in
    split|merge) matrix "$WHICH" ;;
    both) matrix split; matrix merge ;;
esac

[ "$FAILED" = 0 ] || fail "$FAILED row(s) of the split and merge fault matrix lost a file, answered wrongly or left a finding"
echo "split and merge fault matrix ($MODE $WHICH): ok"
