#!/bin/bash
# Benchmark (not a test): the XFS processor's copy of a 2 GiB version-4
# volume holding 400 MiB of protofile content to another image, against
# xfs_copy -d on the same image.  Prints both times and their ratio (target:
# at most 1.0).  Build the fs_copy program first (target fs_copy of the
# native tree, ideally a Release build).
#   xfs_copy_bench.sh FS_COPY [WORK_DIR]
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
fs_copy=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=${2:-$(mktemp -d)}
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
rm -f ours.img theirs.img
truncate -s 2G ours.img
sync
ours=$("$fs_copy" xfs source.img ours.img)
start=$(date +%s.%N)
xfs_copy -d source.img theirs.img >/dev/null
theirs=$(echo "$(date +%s.%N) - $start" | bc)
xfs_repair -n -f ours.img >/dev/null 2>&1
echo "fs_copy: ${ours} s  xfs_copy -d: ${theirs} s  ratio: $(echo "scale=2; $ours / $theirs" | bc)"
