#!/usr/bin/env bash
# Reading dynamic volumes: the throughput of `fdisk_driver ldm-read` on a
# RAID-5 volume and a striped volume, divided by that of `cat` reading the
# member disks' images whole (Release build).  A benchmark, not a test:
# ctest does not run it.  Target: a ratio of 0.7 or more.
#
#   scripts/bench_ldm_read.sh [BUILD_DIR]
#
# BUILD_DIR (default build/bench under the source root) is configured as a
# native Release tree without sanitizers when it has no cache yet, and the
# image driver is built there.  Environment: BENCH_RUNS (runs per timing,
# best taken, default 10), BENCH_JOBS (build jobs, default 4).
#
# The volumes are groups written by tests/fdisk/scripts/ldm.py, their
# public regions filled with random bytes (RAID-5 parity consistent): a
# RAID-5 volume over four disks of 256 MiB and a striped volume over two
# disks of 512 MiB, each used only when `ldmtool scan` finds its group
# without an error and ldm-parity finds no bad stripe.  The driver's time
# includes its start (the scan of the group's disks): the start alone (a
# read of one sector) is timed too, and the ratio net of it is shown beside
# ("net"; "-" when the noise of a loaded machine hides it).  The target is
# judged on the whole time.
# The member images are read from the page cache after a first untimed read.
set -euo pipefail
export LC_ALL=C

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
RUNS="${BENCH_RUNS:-10}"
JOBS="${BENCH_JOBS:-4}"

for tool in cmake ninja python3 ldmtool; do
    command -v "$tool" >/dev/null 2>&1 || { echo "bench_ldm_read: $tool missing" >&2; exit 2; }
done
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWZT_SANITIZE=OFF -DWZT_TESTS=ON >/dev/null
fi
cmake --build "$BUILD" -j"$JOBS" --target fdisk_driver >/dev/null
FDISK="$BUILD/tests/fdisk/fdisk_driver"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
for group in "raid5 4 256" "striped 2 512"; do
    set -- $group
    mkdir "$1"
    python3 "$ROOT/tests/fdisk/scripts/ldm.py" write "$1" "$1" "$2" "$3" --fill >/dev/null
    # Image files draw a note on their sector size from ldmtool; anything else is an error.
    groups=$(ldmtool scan "$1"/disk-*.img 2>"$1/scan.err") || groups=
    [[ "$groups" == *-*-*-*-* ]] && ! grep -qv '^Unable to determine sector size' "$1/scan.err" \
        || { echo "bench_ldm_read: ldmtool does not accept the $1 group" >&2; cat "$1/scan.err" >&2; exit 1; }
done

# Best wall seconds of RUNS runs of a command.
best() {
    python3 - "$RUNS" "$@" <<'PY'
import subprocess, sys, time
runs, command = int(sys.argv[1]), sys.argv[2:]
best = None
for _ in range(runs):
    begin = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - begin
    if done.returncode != 0:
        sys.exit(f"{command[0]} failed with status {done.returncode}")
    best = elapsed if best is None else min(best, elapsed)
print(f"{best:.6f}")
PY
}

status=0
printf '%-8s %-9s %7s %9s %9s %8s %9s %7s %7s\n' volume layout MiB seconds start members seconds ratio net
for layout in raid5 striped; do
    volume=Volume1
    IMAGES=("$layout"/disk-*.img)
    set -- "${IMAGES[@]}"
    [ "$layout" = raid5 ] && { "$FDISK" "${IMAGES[@]}" -- ldm-parity "$volume" 2>/dev/null | grep -q ' bad=0$' \
        || { echo "bench_ldm_read: bad stripes in the raid5 group" >&2; exit 1; }; }
    cat "$@" > /dev/null
    "$FDISK" "${IMAGES[@]}" -- ldm-read "$volume" "$volume.img" >/dev/null 2>&1 || { echo "ldm-read $volume failed" >&2; exit 1; }
    volume_bytes=$(stat -c %s "$volume.img")
    member_bytes=$(cat "$@" | wc -c)
    driver=$(best "$FDISK" "${IMAGES[@]}" -- ldm-read "$volume" /dev/null)
    start=$(best "$FDISK" "${IMAGES[@]}" -- ldm-read "$volume" /dev/null 0 1)
    peer=$(best sh -c 'cat "$@" > /dev/null' cat "$@")
    ratio=$(python3 -c "print(f'{($volume_bytes / $driver) / ($member_bytes / $peer):.2f}')")
    net=$(python3 -c "d = $driver - $start; print(f'{($volume_bytes / d) / ($member_bytes / $peer):.2f}' if d > 0.1 * $driver else '-')")
    printf '%-8s %-9s %7.1f %9s %9s %8.1f %9s %7s %7s\n' "$volume" "$layout" \
        "$(python3 -c "print($volume_bytes / 1048576)")" "$driver" "$start" \
        "$(python3 -c "print($member_bytes / 1048576)")" "$peer" "$ratio" "$net"
    python3 -c "import sys; sys.exit(0 if $ratio >= 0.7 else 1)" || status=1
done
[ "$status" = 0 ] && echo "target met (ratio >= 0.7)" || echo "target missed (ratio < 0.7)"
exit $status
