#!/bin/bash
# Benchmark (not a test): the JFS processor's copy of a 2 GiB aggregate,
# about half full (files written by Debian's kernel through jfs_vm.sh), to
# another image a quarter smaller, against partclone.dd -s SRC -o DST of the
# same image (no Linux tool resizes or copies JFS offline).  Each side runs
# RUNS times (3 by default), alternating; the medians and their ratio are
# printed (target: at most 1.0); the copy must be clean for fsck.jfs -n.
# Build the fs_copy program first (target fs_copy of a Release tree without
# sanitizers: cmake -DCMAKE_BUILD_TYPE=Release -DWZT_SANITIZE=OFF).
#   jfs_copy_bench.sh FS_COPY [WORK_DIR [RUNS]]
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
fs_copy=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=${2:-$(mktemp -d)}
runs=${3:-3}
mkdir -p "$work"
cd "$work"
if [ ! -f source.img ]; then
    truncate -s 2G source.new
    mkfs.jfs -q source.new >/dev/null 2>&1
    bash "$here/../scripts/jfs_vm.sh" bulk source.new 1024
    mv source.new source.img
fi
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
: > ours.txt
: > theirs.txt
for run in $(seq 1 "$runs"); do
    rm -f ours.img theirs.img
    truncate -s 1536M ours.img
    sync
    "$fs_copy" jfs source.img ours.img >> ours.txt
    sync
    start=$(date +%s.%N)
    partclone.dd -q -s source.img -o theirs.img >/dev/null 2>&1
    sync
    echo "$(date +%s.%N) - $start" | bc >> theirs.txt
done
fsck.jfs -n ours.img 2>&1 | grep -q "Filesystem is clean" || { echo "fsck.jfs -n fails on the copy"; exit 1; }
ours=$(median < ours.txt)
theirs=$(median < theirs.txt)
echo "fs_copy: $(tr '\n' ' ' < ours.txt)s  partclone.dd: $(tr '\n' ' ' < theirs.txt)s"
echo "median fs_copy: ${ours} s  partclone.dd: ${theirs} s  ratio: $(echo "scale=2; $ours / $theirs" | bc)"
