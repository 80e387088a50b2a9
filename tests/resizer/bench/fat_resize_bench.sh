#!/bin/bash
# Benchmark (not a test): a 1 GiB FAT32 volume of 4 KiB clusters, filled to
# about 70 % by mcopy -s, then every other file deleted by one mdel call,
# is shrunk in place to 420 MiB and grown again to 1000 MB, on identical
# copies, by rsz and by fatresize (-f -n 1 -s 420Mi, then -s 1000M: its
# "max" fails on a plain image).  Prints both summed times and their ratio
# (target: at most 0.8).  rsz keeps the 4 KiB clusters (--block-size 8), as
# fatresize does; left to itself the layout would choose smaller ones.  Both results must hold the source's files (md5
# lists of what mcopy takes out); fsck.fat -n judges ours only (fatresize
# empties the boot sector's label).  Build rsz in a Release tree without
# sanitizers first (cmake -DCMAKE_BUILD_TYPE=Release -DWZT_SANITIZE=OFF,
# target rsz).
#   fat_resize_bench.sh RSZ [WORK_DIR]
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C MTOOLS_SKIP_CHECK=1
rsz=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
own_work=
if [ -n "${2:-}" ]; then work=$2; mkdir -p "$work"; else work=$(mktemp -d); own_work=$work; fi
cleanup() { rm -f "$work"/ours.img "$work"/theirs.img "$work"/source.img; rm -rf "$work"/tree "$work"/out; [ -z "$own_work" ] || rm -rf "$own_work"; }
trap cleanup EXIT
cd "$work"
for tool in mkfs.fat mcopy mdel mdir fsck.fat fatresize md5sum; do
    command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done

# The source: 24 folders of files from 4 KiB to 2 MiB (about 700 MiB).
rm -f source.img && truncate -s 1G source.img
mkfs.fat -F 32 -s 8 -n BENCH -i 0BE4C400 source.img >/dev/null
rm -rf tree && mkdir tree
seed=1
for d in $(seq 1 24); do
    mkdir -p "tree/dir$d"
    for f in $(seq 1 60); do
        seed=$(( (seed * 1103515245 + 12345) % 2147483648 ))
        kib=$(( 4 + seed % 997 ))
        head -c "${kib}K" /dev/urandom > "tree/dir$d/file$f.bin"
    done
done
(cd tree && mcopy -s -i ../source.img -- * ::/)
rm -rf tree
# Every other file, in one mdel call.
mapfile -t files < <(mdir -/ -b -i source.img :: | grep -v '/$')
doomed=()
for i in "${!files[@]}"; do [ $((i % 2)) = 1 ] && doomed+=("${files[$i]}"); done
mdel -i source.img "${doomed[@]}"
used=$(fsck.fat -n source.img | sed -n 's/.* \([0-9]*\)\/\([0-9]*\) clusters$/\1 of \2 clusters/p')
echo "source: ${#files[@]} files, ${#doomed[@]} deleted, $used in use"
md5list() { rm -rf out && mkdir out && mcopy -s -n -m -i "$1" '::/*' out/ && (cd out && find . -type f | sort | xargs -d '\n' md5sum); rm -rf out; }
md5list source.img > before.txt

cp --sparse=always source.img ours.img
cp --sparse=always source.img theirs.img
full=$(( $(stat -c %s source.img) / 512 ))
small=$(( 420 * 2048 ))
grown=$(( 1000 * 1000 * 1000 / 512 ))
now() { date +%s.%N; }
sync
t0=$(now)
"$rsz" resize --kinds 0x2000 --kind 13 --block-size 8 "ours.img:0:$full" "ours.img:0:$small" > out.txt || { cat out.txt; exit 1; }
t1=$(now)
"$rsz" resize --kinds 0x2000 --kind 13 --block-size 8 "ours.img:0:$small" "ours.img:0:$grown" > out.txt || { cat out.txt; exit 1; }
t2=$(now)
sync
t3=$(now)
fatresize -f -n 1 -s 420Mi theirs.img >/dev/null 2>&1 || { echo "fatresize shrink failed"; exit 1; }
t4=$(now)
fatresize -f -n 1 -s 1000M theirs.img >/dev/null 2>&1 || { echo "fatresize grow failed"; exit 1; }
t5=$(now)

fsck.fat -n ours.img > fsck.txt 2>&1 || { cat fsck.txt; echo "fsck.fat -n fails on ours"; exit 1; }
[ "$(grep -cv '^fsck.fat \|^ours.img: ' fsck.txt)" = 0 ] || { cat fsck.txt; echo "fsck.fat -n findings on ours"; exit 1; }
md5list ours.img > ours.txt
md5list theirs.img > theirs.txt
cmp -s before.txt ours.txt || { echo "our result's files differ from the source"; exit 1; }
cmp -s before.txt theirs.txt || { echo "fatresize's result's files differ from the source"; exit 1; }
awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" -v e="$t4" -v f="$t5" 'BEGIN {
    ours = c - a; theirs = f - d;
    printf "ours: shrink %.2f s + grow %.2f s = %.2f s\n", b - a, c - b, ours;
    printf "fatresize: shrink %.2f s + grow %.2f s = %.2f s\n", e - d, f - e, theirs;
    printf "ratio=%.2f (target <= 0.8)\n", ours / theirs }'
