#!/bin/bash
# Benchmark (not a test): the XFS processor's copy of a 2 GiB version-4
# volume holding 400 MiB of protofile content to another image, against
# xfs_copy -d on the same image.  Both read the source through the page
# cache and write the target past it (O_DIRECT), and both times end with the
# target flushed.  Each side runs RUNS times (3 by default), alternating;
# the medians and their ratio are printed (target: at most 1.0), and the
# two copies must be equal byte for byte.  Build the fs_copy program first
# (target fs_copy of a Release tree without sanitizers:
# cmake -DCMAKE_BUILD_TYPE=Release -DWZT_SANITIZE=OFF).
#   xfs_copy_bench.sh FS_COPY [WORK_DIR [RUNS]]
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
fs_copy=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=${2:-$(mktemp -d)}
runs=${3:-3}
mkdir -p "$work/content"
cd "$work"
if [ ! -f source.img ]; then
    for i in $(seq 1 40); do head -c 10M /dev/zero | tr '\0' "$(printf "\\$(printf %o $((65 + i % 26)))")" > "content/f$i"; done
    { echo /dev/null; echo 0 0; echo 'd--755 0 0'
      for i in $(seq 1 40); do echo "f$i ---644 0 0 $work/content/f$i"; done
      echo '$'; echo '$'; } > proto.txt
    truncate -s 2G source.img
    mkfs.xfs -q -f -m crc=0 -p proto.txt source.img 2>/dev/null
fi
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
: > ours.txt
: > theirs.txt
for run in $(seq 1 "$runs"); do
    rm -f ours.img theirs.img
    truncate -s 2G ours.img
    sync
    "$fs_copy" xfs source.img ours.img >> ours.txt
    sync
    start=$(date +%s.%N)
    xfs_copy -d source.img theirs.img >/dev/null
    echo "$(date +%s.%N) - $start" | bc >> theirs.txt
done
cmp ours.img theirs.img || { echo "the copies differ"; exit 1; }
xfs_repair -n -f ours.img >/dev/null 2>&1 || { echo "xfs_repair -n fails on the copy"; exit 1; }
ours=$(median < ours.txt)
theirs=$(median < theirs.txt)
echo "fs_copy: $(tr '\n' ' ' < ours.txt)s  xfs_copy -d: $(tr '\n' ' ' < theirs.txt)s"
echo "median fs_copy: ${ours} s  xfs_copy -d: ${theirs} s  ratio: $(echo "scale=2; $ours / $theirs" | bc)"
