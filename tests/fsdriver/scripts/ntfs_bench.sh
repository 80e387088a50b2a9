#!/bin/bash
# Reading speed of the NTFS driver against 7-Zip: a 1 GiB volume made by
# mkntfs and filled by ntfscp, every stream read by "fsdrv extract -" and by
# "7zz t", each five times; prints both medians and their ratio (the target
# is at most 1.25).  Not a test: run it by hand with an optimised fsdrv.
#   ntfs_bench.sh FSDRV [WORK_DIR]
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
fsdrv=$(realpath "$1")
work=${2:-$(mktemp -d /tmp/ntfs-bench-XXXXXX)}
mkdir -p "$work"
cd "$work"
image=bench.img
if [ ! -f "$image" ]; then
    truncate -s 1G "$image"
    mkntfs -F -Q -q "$image" >/dev/null 2>&1
    # Files of 4 KiB to 64 MiB, about 900 MiB in all.
    for size in 4096 65536 1048576 16777216 67108864; do
        head -c "$size" /dev/urandom > piece.bin
        count=$(( (180 << 20) / size ))
        [ "$count" -gt 400 ] && count=400
        for k in $(seq 1 "$count"); do ntfscp -f "$image" piece.bin "/f-$size-$k.bin" >/dev/null; done
    done
    rm -f piece.bin
fi
median() { sort -n | sed -n 3p; }
time_of() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}
ours=$(for k in 1 2 3 4 5; do time_of "$fsdrv" "$image" extract -; done | median)
theirs=$(for k in 1 2 3 4 5; do time_of 7zz t "$image"; done | median)

echo "fsdrv extract: ${ours} s  7zz t: ${theirs} s  ratio: $(echo "scale=2; $ours / $theirs" | bc)"
