#!/usr/bin/env bash
# Moving files between two FAT32 partitions of one image: times the command
# driver's `move` step (a mover list taking a folder of 32 files of 8 MiB
# from the first partition into the second) against `mcopy -s` followed by
# `mdeltree` on a copy of the same image, and prints the ratio (target:
# 1.5 or less).  The driver's run includes opening the command interface,
# whose rescan measures the disk's speed for about half a second; that
# open is timed alone (a `list` run) and the ratio is also given without
# it.  A benchmark, not a test: ctest does not run it.
#
#   tests/da_api/bench/move_files.sh [BUILD_DIR]
#
# BUILD_DIR (default build/bench under the source root) is configured as a
# native Release tree without sanitizers when it has no cache yet, and
# da_api_driver is built there.  Environment: BENCH_RUNS (runs per timing,
# best taken, default 3), BENCH_FILES (files of 8 MiB, default 32),
# BENCH_JOBS (build jobs, default 3).
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
RUNS="${BENCH_RUNS:-3}"
FILES="${BENCH_FILES:-32}"
JOBS="${BENCH_JOBS:-3}"
for tool in sfdisk mkfs.fat mcopy mdeltree mmd fsck.fat; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool missing" >&2; exit 1; }
done

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWZT_SANITIZE=OFF >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" --target da_api_driver >/dev/null
BUILD=$(cd "$BUILD" && pwd)
driver="$BUILD/tests/da_api/da_api_driver"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Each partition holds the data and the 23 MiB the moves keep free, twice over.
mib=$((FILES * 8))
sectors=$(((mib * 2 + 64) * 2048))
src=2048
dst=$((src + sectors))
truncate -s $(((dst + sectors + 2048) * 512)) base.img
printf 'label: dos\nstart=%s, size=%s, type=c\nstart=%s, size=%s, type=c\n' "$src" "$sectors" "$dst" "$sectors" |
    sfdisk -q base.img
mkfs.fat -F 32 -n SRC --offset "$src" base.img $((sectors / 2)) >/dev/null
mkfs.fat -F 32 -n DST --offset "$dst" base.img $((sectors / 2)) >/dev/null
cat > mtoolsrc <<RC
drive s: file="$work/run.img" offset=$((src * 512))
drive d: file="$work/run.img" offset=$((dst * 512))
mtools_skip_check=1
RC
export MTOOLSRC="$work/mtoolsrc"
cp --sparse=always base.img run.img
mmd s:/DATA
for i in $(seq 1 "$FILES"); do
    head -c $((8 * 1048576)) /dev/urandom > f.bin
    mcopy f.bin "s:/DATA/F$i.BIN"
done
rm f.bin
cp --sparse=always run.img filled.img

best() {   # best <command...>: the shortest of RUNS wall-clock times, in seconds; a fresh image each run
    local t best=""
    for _ in $(seq "$RUNS"); do
        cp --sparse=always filled.img run.img
        /usr/bin/time -f %e -o "$work/time" "$@" >/dev/null 2>&1
        t=$(tail -1 "$work/time")
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
    done
    echo "$best"
}
move=$(best "$driver" --mount-cache run.img -- move @0c @0c.2 path DATA ';')
# The last run's result is a real move: every file arrived and both volumes are clean.
[ "$(mdir -b d:/DATA | grep -c BIN)" = "$FILES" ] || { echo "the move did not arrive" >&2; exit 1; }
for start in "$src" "$dst"; do
    dd if=run.img of=part.img bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) count=$((sectors * 512)) status=none
    fsck.fat -n part.img >/dev/null || { echo "fsck.fat: the volume at $start" >&2; exit 1; }
done
rm -f part.img
open=$(best "$driver" --mount-cache run.img -- list)
mtools=$(best sh -c "mcopy -s s:/DATA d:/ && mdeltree s:/DATA")
printf 'moved %d files of 8 MiB (%d MiB)\n' "$FILES" "$mib"
printf 'move step          %8.2f s\n' "$move"
printf 'the open alone     %8.2f s\n' "$open"
printf 'mcopy + mdeltree   %8.2f s\n' "$mtools"
awk -v a="$move" -v b="$mtools" 'BEGIN { printf "ratio              %8.2f\n", (b > 0 ? a / b : 0) }'
awk -v a="$move" -v o="$open" -v b="$mtools" \
    'BEGIN { m = a - o; if (m < 0) m = 0; printf "ratio of the move  %8.2f (target <= 1.50)\n", (b > 0 ? m / b : 0) }'
