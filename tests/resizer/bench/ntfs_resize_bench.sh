#!/bin/bash
# Benchmark (not a test): a 4 GiB NTFS volume holding 1.2 GB of fragmented
# files (30 folders of 40 files of 1 MB, written through an ntfs-3g mount in
# 64 KiB pieces, every file in turn) is shrunk in place to 2000 MiB and
# grown again to 4 GiB, by rsz and by ntfsresize --force --force, each on a
# fresh cp --sparse=always copy of the source, three times; the median times
# of each step and their ratios (ours / theirs) are printed, with the total
# (target: at most 0.8).  Every result must pass ntfsresize --info --force
# (no "mismatch") and ntfsfix -n (ntfsresize marks its own results dirty, so
# they are judged with --force only) and hold the source's files (md5 of
# every file read through a read-only ntfs-3g mount).  Build rsz in a Release
# tree without sanitizers first (cmake -DCMAKE_BUILD_TYPE=Release
# -DWZT_SANITIZE=OFF, target rsz).
#   ntfs_resize_bench.sh RSZ [WORK_DIR]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_timing.sh"
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
rsz=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
own_work=
if [ -n "${2:-}" ]; then work=$2; mkdir -p "$work"; else work=$(mktemp -d); own_work=$work; fi
cleanup() {
    mountpoint -q "$work/mnt" && umount "$work/mnt"
    rm -f "$work"/*.img
    [ -z "$own_work" ] || rm -rf "$own_work"
}
trap cleanup EXIT
cd "$work"
for tool in mkntfs ntfs-3g ntfsresize ntfsfix md5sum taskset bc python3; do
    command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done

rm -f source.img && truncate -s 4G source.img
mkntfs -F -q -f -Q -L BENCH source.img >/dev/null 2>&1
mkdir -p mnt
ntfs-3g source.img mnt >/dev/null 2>&1 </dev/null
python3 - <<'PY'
import os, random
rng = random.Random(7)
names = [f'mnt/folder{d:02d}/file{f:02d}.bin' for d in range(30) for f in range(40)]
for d in range(30):
    os.makedirs(f'mnt/folder{d:02d}')
piece = rng.randbytes(1 << 20)
for round in range(16):
    for i, name in enumerate(names):
        with open(name, 'ab') as f:
            start = (i * 4099 + round * 65536) % (len(piece) - 65536)
            f.write(piece[start:start + 65536])
PY
umount mnt

digests() {
    ntfs-3g -o ro "$1" mnt >/dev/null 2>&1 </dev/null
    (cd mnt && find . -type f -exec md5sum {} + | sort -k2)
    umount mnt
}
digests source.img > want.txt
judge() {   # image, what, ntfsfix options
    local info
    info=$(ntfsresize --info --force --no-progress-bar "$1" 2>&1) || { echo "ntfsresize --info: $2"; exit 1; }
    if grep -q mismatch <<<"$info"; then echo "mismatch: $2"; exit 1; fi
    if [ "$3" = check ]; then ntfsfix -n "$1" >/dev/null 2>&1 || { echo "ntfsfix -n: $2"; exit 1; }; fi
    digests "$1" > got.txt
    cmp -s want.txt got.txt || { echo "digests: $2"; exit 1; }
}

small=$((2000 * 2048)); whole=$((4096 * 2048))
declare -a ours_shrink ours_grow theirs_shrink theirs_grow
for run in 1 2 3; do
    rm -f ours.img; cp --sparse=always source.img ours.img
    ours_shrink+=("$(timed taskset -c 2-7 "$rsz" resize --kind 10 --kinds 0x400 ours.img:0:$whole ours.img:0:$small)")
    # The partition follows the volume (the backup boot sector ends it).
    truncate -s 2000M ours.img
    judge ours.img "ours, shrunk" check
    truncate -s 4G ours.img
    ours_grow+=("$(timed taskset -c 2-7 "$rsz" resize --kind 10 --kinds 0x400 ours.img:0:$small ours.img:0:$whole)")
    judge ours.img "ours, grown" check
    rm -f theirs.img; cp --sparse=always source.img theirs.img
    theirs_shrink+=("$(timed taskset -c 2-7 ntfsresize --force --force --no-progress-bar --size 2000M theirs.img)")
    truncate -s 2000M theirs.img
    judge theirs.img "ntfsresize, shrunk" force
    truncate -s 4G theirs.img
    theirs_grow+=("$(timed taskset -c 2-7 ntfsresize --force --force --no-progress-bar theirs.img)")
    judge theirs.img "ntfsresize, grown" force
done
os=$(median "${ours_shrink[@]}"); og=$(median "${ours_grow[@]}")
ts=$(median "${theirs_shrink[@]}"); tg=$(median "${theirs_grow[@]}")
printf 'shrink to 2000 MiB: ours %.2f s, ntfsresize %.2f s, ratio %.2f\n' "$os" "$ts" "$(echo "$os / $ts" | bc -l)"
printf 'grow to 4 GiB:      ours %.2f s, ntfsresize %.2f s, ratio %.2f\n' "$og" "$tg" "$(echo "$og / $tg" | bc -l)"
printf 'total: ratio %.2f (target at most 0.8)\n' "$(echo "($os + $og) / ($ts + $tg)" | bc -l)"
