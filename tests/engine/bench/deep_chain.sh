#!/usr/bin/env bash
# The table scan on deep disks: times `engine_driver list` and
# `fdisk_driver list` (Release builds) against the peers on the same images
# and checks that the listings agree.  A benchmark, not a test: ctest does
# not run it.
#
#   tests/engine/bench/deep_chain.sh [BUILD_DIR]
#
# BUILD_DIR (default build/bench under the source root) is configured as a
# native Release tree without sanitizers when it has no cache yet, and the
# two drivers are built there.  Environment: BENCH_RUNS (runs per timing,
# best taken, default 5), BENCH_LOGICALS (logical partitions of the MBR
# disk, default 1000), BENCH_JOBS (build jobs, default 4).
#
# Images: an MBR disk with BENCH_LOGICALS logicals, its chain of extended
# boot records written by make_deep_chain.py (sfdisk stops at 60
# logicals), and a GPT disk with a 16,384-entry table made by sgdisk.
# Prints one row per driver and image with the ratio driver/peer; exits 1
# when a listing differs from the peer's.
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
RUNS="${BENCH_RUNS:-5}"
LOGICALS="${BENCH_LOGICALS:-1000}"
JOBS="${BENCH_JOBS:-4}"
PY="$HERE/bench.py"

for tool in cmake ninja python3 mmls sgdisk; do
    command -v "$tool" >/dev/null 2>&1 || { echo "deep_chain: $tool missing" >&2; exit 2; }
done

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWZT_SANITIZE=OFF -DWZT_TESTS=ON >/dev/null
fi
cmake --build "$BUILD" -j"$JOBS" --target engine_driver fdisk_driver >/dev/null
ENGINE="$BUILD/tests/engine/engine_driver"
FDISK="$BUILD/tests/fdisk/fdisk_driver"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
MBR="$WORK/deep-mbr.img"
GPT="$WORK/wide-gpt.img"

python3 "$HERE/make_deep_chain.py" "$MBR" "$LOGICALS"

# A 2 GiB GPT disk whose table holds 16,384 entries: 96 partitions of four
# types at the front of the table and one in its last entry.
truncate -s 2G "$GPT"
args=(-a 2048 --resize-table=16384)
codes=(8300 0700 8200 ef00)
for n in $(seq 1 96); do args+=(-n "$n:0:+1M" -t "$n:${codes[$(( n % 4 ))]}"); done
args+=(-n "16384:0:+4M" -t 16384:8300)
sgdisk "${args[@]}" "$GPT" >/dev/null

status=0
printf '%-22s %-14s %9s  %-9s %9s  %7s  %s\n' image driver seconds peer seconds ratio listing
row() {  # IMAGE-NAME DRIVER-NAME DRIVER-SECONDS PEER-NAME PEER-SECONDS SAME
    local ratio
    ratio=$(python3 -c "print(f'{$3 / $5:.2f}x')")
    printf '%-22s %-14s %9.4f  %-9s %9.4f  %7s  %s\n' "$1" "$2" "$3" "$4" "$5" "$ratio" "$6"
}
verdict=
compare() {  # LEFT RIGHT: sets $verdict; a difference fails the run
    if cmp -s "$1" "$2" && [ -s "$1" ]; then
        verdict="equal ($(wc -l < "$1") lines)"
    else
        verdict=DIFFERENT
        status=1
        diff "$1" "$2" | head -5 >&2 || true
    fi
}

# The MBR disk: both drivers against mmls.
mmls "$MBR" | python3 "$PY" mmls > "$WORK/mbr.peer"
"$ENGINE" "$MBR" -- list | python3 "$PY" engine-mbr > "$WORK/mbr.engine"
"$FDISK" "$MBR" -- list | python3 "$PY" fdisk-mbr > "$WORK/mbr.fdisk"
t_peer=$(python3 "$PY" time "$RUNS" mmls "$MBR")
t_engine=$(python3 "$PY" time "$RUNS" "$ENGINE" "$MBR" -- list)
t_fdisk=$(python3 "$PY" time "$RUNS" "$FDISK" "$MBR" -- list)
name="mbr $LOGICALS logicals"
compare "$WORK/mbr.engine" "$WORK/mbr.peer"
row "$name" engine_driver "$t_engine" mmls "$t_peer" "$verdict"
compare "$WORK/mbr.fdisk" "$WORK/mbr.peer"
row "$name" fdisk_driver "$t_fdisk" mmls "$t_peer" "$verdict"

# The GPT disk: fdisk_driver's partitions against sgdisk -p.  The object
# model reads MBR tables only: on this disk it finds the protective MBR's
# whole-disk scheme 0xEE and no partitions, as mmls reads the MBR.
sgdisk -p "$GPT" | python3 "$PY" sgdisk > "$WORK/gpt.peer"
"$FDISK" "$GPT" -- list | python3 "$PY" fdisk-gpt > "$WORK/gpt.fdisk"
mmls -t dos "$GPT" | python3 "$PY" mmls-scheme > "$WORK/gpt.mbr-peer"
"$ENGINE" "$GPT" -- list | python3 "$PY" engine-scheme > "$WORK/gpt.engine"
t_peer=$(python3 "$PY" time "$RUNS" sgdisk -p "$GPT")
t_engine=$(python3 "$PY" time "$RUNS" "$ENGINE" "$GPT" -- list)
t_fdisk=$(python3 "$PY" time "$RUNS" "$FDISK" "$GPT" -- list)
name="gpt 16384 entries"
compare "$WORK/gpt.engine" "$WORK/gpt.mbr-peer"
row "$name" engine_driver "$t_engine" "sgdisk -p" "$t_peer" "$verdict"
compare "$WORK/gpt.fdisk" "$WORK/gpt.peer"
row "$name" fdisk_driver "$t_fdisk" "sgdisk -p" "$t_peer" "$verdict"
exit "$status"
