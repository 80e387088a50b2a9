#!/bin/bash
# Benchmark (not a test): reading every stream of a populated 1 GiB NTFS
# volume with the driver ("fsdrv extract - streams": each file's backup, its
# unnamed and named streams, read and dropped) against "7zz t" on the same
# image; the median of five runs each, then their ratio (target: at most
# 1.25).  Both must succeed.
#
# The volume (made by mkntfs, filled by ntfscp and ntfs_fixture): about
# 850 MiB of random files from 4 KiB to 64 MiB, 2000 small files over 20
# folders, 200 files with two named streams, compressed text files and
# sparse files with holes.
#
# Build fsdrv and ntfs_fixture in a Release tree without sanitizers first:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DWZT_SANITIZE=OFF
#   cmake --build build/release --target fsdrv ntfs_fixture
#   ntfs_read_bench.sh build/release/tests/fsdriver/fsdrv build/release/tests/fsdriver/ntfs_fixture [WORK_DIR]
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
fsdrv=$(realpath "$1")
fixture=$(realpath "$2")
own_work=
if [ -n "${3:-}" ]; then work=$3; mkdir -p "$work"; else work=$(mktemp -d /tmp/ntfs-bench-XXXXXX); own_work=$work; fi
cleanup() {
    rm -f "$work/bench.img" "$work"/piece-* "$work/script"
    [ -z "$own_work" ] || rm -rf "$own_work"
}
trap cleanup EXIT
cd "$work"
for tool in mkntfs ntfscp 7zz python3 bc; do
    command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done

image=bench.img
truncate -s 1G "$image"
mkntfs -F -Q -q "$image" >/dev/null 2>&1
# Large files through ntfscp: 4 KiB to 64 MiB, about 850 MiB in all.
for size in 4096 65536 1048576 16777216 67108864; do
    head -c "$size" /dev/urandom > piece-$size
    count=$(( (170 << 20) / size ))
    [ "$count" -gt 400 ] && count=400
    for k in $(seq 1 "$count"); do ntfscp -f "$image" piece-$size "/f-$size-$k.bin" >/dev/null; done
done
# The rest through the fixture tool in one run.
python3 - "$work" > script <<'PY'
import os, random, sys
work = sys.argv[1]
rng = random.Random(35)
def source(name, data):
    path = os.path.join(work, 'piece-' + name)
    with open(path, 'wb') as f:
        f.write(data)
    return path
small = [source(f'small{k}', rng.randbytes(1000 + 700 * k)) for k in range(8)]
stream = source('stream', rng.randbytes(3000))
text = source('text', b''.join(b'line %d of a compressible text\n' % i for i in range(300000)))
block = source('block', rng.randbytes(1 << 20))
def put(path, data, names=()):
    print(f'create\t{path}\nwrite\t{path}\t\t0\t{data}')
    for name in names:
        print(f'write\t{path}\t{name}\t0\t{stream}')
for folder in range(20):
    print(f'mkdir\t/dir{folder:02d}')
for k in range(2000):
    put(f'/dir{k % 20:02d}/file {k:05d}.dat', small[k % 8])
for k in range(200):
    put(f'/dir{k % 20:02d}/streams {k:03d}.dat', small[k % 8], ('one', 'two'))
print('mkdir\t/Compressed\tcompressed')
for k in range(6):
    put(f'/Compressed/text{k}.txt', text)
for k in range(6):
    path = f'/sparse{k}.bin'
    print(f'create\t{path}')
    for part in range(4):
        print(f'write\t{path}\t\t{part * (8 << 20)}\t{block}')
    print(f'truncate\t{path}\t\t{40 << 20}')
PY
"$fixture" "$image" < script

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
time_of() {   # seconds of one run of the command, which must succeed
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}
# What 7-Zip finds to read: every file and named stream, and their bytes.
7zz t "$image" | grep -E '^(Files|Size|Alternate Streams|Alternate Streams Size):' || true
ours=$(for i in 1 2 3 4 5; do time_of "$fsdrv" "$image" extract - streams; done | median)
theirs=$(for i in 1 2 3 4 5; do time_of 7zz t "$image"; done | median)
echo "fsdrv_every_stream=$ours"
echo "7zz_t=$theirs"
echo "ratio=$(echo "scale=3; $ours / $theirs" | bc -l)"
