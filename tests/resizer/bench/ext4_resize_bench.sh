#!/bin/bash
# Benchmark (not a test): a 6 GiB sparse ext4 (^metadata_csum,uninit_bg)
# made by mke2fs -d from about 1.6 GB in about 1500 seeded files is shrunk
# in place to 3 GiB and grown again to 8 GiB, by rsz and by resize2fs -f,
# each on a fresh cp --sparse=always copy of the source, three times; the
# median times of each step and their ratios (ours / theirs) are printed,
# with the total (target: at most 0.8).  Every result must be clean for
# e2fsck -fn and hold the source's files (md5 of every file debugfs rdump
# extracts).  Build rsz in a Release tree without sanitizers first
# (cmake -DCMAKE_BUILD_TYPE=Release -DWZT_SANITIZE=OFF, target rsz).
#   ext4_resize_bench.sh RSZ [WORK_DIR]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_timing.sh"
export LC_ALL=C
rsz=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
own_work=
if [ -n "${2:-}" ]; then work=$2; mkdir -p "$work"; else work=$(mktemp -d); own_work=$work; fi
cleanup() { rm -f "$work"/*.img; rm -rf "$work"/tree "$work"/out; [ -z "$own_work" ] || rm -rf "$own_work"; }
trap cleanup EXIT
cd "$work"
for tool in mke2fs e2fsck debugfs resize2fs md5sum taskset; do
    command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done

# The source: 30 folders of 50 files from 16 KiB to about 2 MiB.
rm -rf tree && mkdir tree
seed=7
for d in $(seq 1 30); do
    mkdir -p "tree/dir$d"
    for f in $(seq 1 50); do
        seed=$(( (seed * 1103515245 + 12345) % 2147483648 ))
        kib=$(( 16 + seed % 2100 ))
        head -c "${kib}K" /dev/urandom > "tree/dir$d/file$f.bin"
    done
done
rm -f source.img && truncate -s 6G source.img
mke2fs -q -F -t ext4 -O ^metadata_csum,uninit_bg source.img -d tree >/dev/null 2>&1
rm -rf tree
digests() {
    rm -rf out && mkdir out
    debugfs -R "rdump / out" "$1" >/dev/null 2>&1
    (cd out && find . -type f -exec md5sum {} + | sort -k2)
    rm -rf out
}
digests source.img > want.txt
judge() {
    e2fsck -fn "$1" > fsck.txt 2>&1 || { cat fsck.txt; echo "e2fsck: $2"; exit 1; }
    # It exits 0 even when it prints "Fix? no": only its passes and summary.
    if grep -v '^Pass [1-5]\|^e2fsck [0-9]\|^[^ ]*: [0-9]*/[0-9]* files' fsck.txt | grep -q .; then
        cat fsck.txt; echo "e2fsck reports more than its passes: $2"; exit 1
    fi
    digests "$1" > got.txt
    cmp -s want.txt got.txt || { echo "digests: $2"; exit 1; }
}

declare -a ours_shrink ours_grow theirs_shrink theirs_grow
for run in 1 2 3; do
    rm -f ours.img; cp --sparse=always source.img ours.img
    ours_shrink+=("$(timed taskset -c 2-7 "$rsz" resize --kinds 0x70 --kind 4 ours.img:0:12582912 ours.img:0:6291456)")
    judge ours.img "ours, shrunk"
    truncate -s 8G ours.img
    ours_grow+=("$(timed taskset -c 2-7 "$rsz" resize --kinds 0x70 --kind 4 ours.img:0:6291456 ours.img:0:16777216)")
    judge ours.img "ours, grown"
    rm -f theirs.img; cp --sparse=always source.img theirs.img
    theirs_shrink+=("$(timed taskset -c 2-7 resize2fs -f theirs.img 3G)")
    judge theirs.img "resize2fs, shrunk"
    truncate -s 8G theirs.img
    theirs_grow+=("$(timed taskset -c 2-7 resize2fs -f theirs.img 8G)")
    judge theirs.img "resize2fs, grown"
done
os=$(median "${ours_shrink[@]}"); og=$(median "${ours_grow[@]}")
ts=$(median "${theirs_shrink[@]}"); tg=$(median "${theirs_grow[@]}")
printf 'shrink to 3 GiB: ours %.2f s, resize2fs %.2f s, ratio %.2f\n' "$os" "$ts" "$(echo "$os / $ts" | bc -l)"
printf 'grow to 8 GiB:   ours %.2f s, resize2fs %.2f s, ratio %.2f\n' "$og" "$tg" "$(echo "$og / $tg" | bc -l)"
printf 'total: ratio %.2f (target at most 0.8)\n' "$(echo "($os + $og) / ($ts + $tg)" | bc -l)"
