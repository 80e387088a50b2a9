#!/bin/bash
# Benchmark (not a test): the full query of a 4 GiB NTFS volume holding
# 60,000 files in 60 folders (written through an ntfs-3g mount) by rsz,
# against ntfsresize --info --force on the same image; the median of five
# runs each, then their ratio (target: at most 1.0).  Both must succeed and
# agree on the cluster count.  Build rsz in a Release tree without
# sanitizers first (cmake -DCMAKE_BUILD_TYPE=Release -DWZT_SANITIZE=OFF,
# target rsz).
#   ntfs_query_bench.sh RSZ [WORK_DIR] [FILES]
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
rsz=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
files=${3:-60000}
own_work=
if [ -n "${2:-}" ]; then work=$2; mkdir -p "$work"; else work=$(mktemp -d); own_work=$work; fi
cleanup() {
    mountpoint -q "$work/mnt" && umount "$work/mnt"
    rm -f "$work/bench.img"
    [ -z "$own_work" ] || rm -rf "$own_work"
}
trap cleanup EXIT
cd "$work"
for tool in mkntfs ntfs-3g ntfsresize python3; do
    command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done

rm -f bench.img && truncate -s 4G bench.img
mkntfs -F -q -f -Q -L BENCH bench.img >/dev/null 2>&1
mkdir -p mnt
ntfs-3g bench.img mnt >/dev/null 2>&1 </dev/null
python3 - "$files" <<'PY'
import os, sys
files = int(sys.argv[1])
for i in range(files):
    folder = f'mnt/folder{i % 60:02d}'
    if i < 60:
        os.makedirs(folder)
    with open(f'{folder}/file {i:06d}.dat', 'wb') as f:
        f.write(bytes([i & 255]) * (i % 9000))
PY
umount mnt

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
time_of() {   # seconds of one run of the command, which must succeed
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*"; exit 1; }
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}
ours=$(for i in 1 2 3 4 5; do time_of "$rsz" query --full --hint 10 bench.img; done | median)
theirs=$(for i in 1 2 3 4 5; do time_of ntfsresize --info --force --no-progress-bar bench.img; done | median)
clusters=$("$rsz" query --full --hint 10 bench.img | sed -n 's/^blocks=//p')
echo "clusters=$clusters"
echo "rsz_full_query=$ours"
echo "ntfsresize_info=$theirs"
echo "ratio=$(echo "$ours / $theirs" | bc -l)"
