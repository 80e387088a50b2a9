#!/usr/bin/env bash
# The benchmark against the Linux peers (not a test: CI does not run it):
# ext4, NTFS and FAT32 volumes of 1 and 4 GiB (or, as BENCH_SIZES says, of
# 16 GiB to 2 TiB as sparse images mostly in use) shrunk, grown and extracted,
# an MBR disk of 1,000 logicals and a GPT disk of 128 entries listed, each by
# our programs and by the peer, alternately on fresh copies; one table of
# best and median seconds, their ratio, peak memory and the checkers'
# verdicts.  scripts/bench.py describes the images, the cases and the checks.
#
#   scripts/bench.sh [BUILD_DIR]
#
# BUILD_DIR (default build/release under the source root) is configured as
# a native Release tree without sanitizers when it has no cache yet, and the
# four programs are built there.  Environment:
#   BENCH_RUNS     runs per side and case (default 5; listings run four times as many)
#   BENCH_SIZES    volume sizes in GiB, comma-separated (default 1,4; the scale
#                  sizes: 16,256,2048, best with BENCH_RUNS=3)
#   BENCH_ONLY     a regular expression: only the cases whose names match
#   BENCH_DIGESTS  all (default): every result's files are digested; first: each side's first run only
#   BENCH_BIN      a folder holding rsz, fsdrv, fdisk_driver and engine_driver to measure
#                  instead of building them (an older build, say)
#   BENCH_CACHE    where the source images are kept between runs (default ~/.cache/wzt-cleanup/bench)
#   BENCH_WORK     where the working copies go (default /dev/shm when it has room)
#   BENCH_JOBS     build jobs (default 4)
#   BENCH_EXTRAS   1: afterwards also the per-area benchmarks that have no row here
#                  (the NTFS stream read and query, the deep partition chains, the
#                  dynamic-volume read, the XFS copy)
# Needs root for the ntfs-3g mounts that fill and check the NTFS volumes.
set -euo pipefail
export LC_ALL=C

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
JOBS="${BENCH_JOBS:-4}"

for tool in cmake ninja python3 mke2fs resize2fs e2fsck debugfs mkntfs ntfs-3g ntfsresize ntfsfix 7zz \
            mkfs.fat fatresize fsck.fat mcopy mdel mmd mdir mmls sgdisk ntfsfallocate; do
    PATH="$PATH:/usr/sbin:/sbin" command -v "$tool" >/dev/null 2>&1 || { echo "bench: $tool missing" >&2; exit 2; }
done

if [ -n "${BENCH_BIN:-}" ]; then
    BIN="$(cd "$BENCH_BIN" && pwd)"
else
    if [ ! -f "$BUILD/CMakeCache.txt" ]; then
        cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWZT_SANITIZE=OFF -DWZT_TESTS=ON >/dev/null
    fi
    cmake --build "$BUILD" -j"$JOBS" --target rsz fsdrv fdisk_driver engine_driver >/dev/null
    BIN="$BUILD/bench-bin"
    mkdir -p "$BIN"
    ln -sf "$BUILD/tests/resizer/rsz" "$BUILD/tests/fsdriver/fsdrv" "$BUILD/tests/fdisk/fdisk_driver" \
        "$BUILD/tests/engine/engine_driver" "$BIN/"
fi

args=(--bin "$BIN" --runs "${BENCH_RUNS:-5}" --sizes "${BENCH_SIZES:-1,4}" --digests "${BENCH_DIGESTS:-all}")
[ -n "${BENCH_ONLY:-}" ] && args+=(--only "$BENCH_ONLY")
[ -n "${BENCH_CACHE:-}" ] && args+=(--cache "$BENCH_CACHE")
[ -n "${BENCH_WORK:-}" ] && args+=(--work "$BENCH_WORK")
status=0
python3 "$ROOT/scripts/bench.py" "${args[@]}" || status=$?

if [ "${BENCH_EXTRAS:-0}" = 1 ]; then
    [ -n "${BENCH_BIN:-}" ] && { echo "bench: BENCH_EXTRAS builds its own programs; BENCH_BIN is ignored there" >&2; }
    cmake --build "$BUILD" -j"$JOBS" --target fs_copy ntfs_fixture >/dev/null
    echo; echo "== NTFS: every stream read (fsdrv extract - streams) against 7zz t"
    bash "$ROOT/tests/fsdriver/bench/ntfs_read_bench.sh" "$BUILD/tests/fsdriver/fsdrv" "$BUILD/tests/fsdriver/ntfs_fixture" || status=1
    echo; echo "== NTFS: full query against ntfsresize --info"
    bash "$ROOT/tests/resizer/bench/ntfs_query_bench.sh" "$BUILD/tests/resizer/rsz" || status=1
    echo; echo "== deep partition chains and a wide GPT"
    bash "$ROOT/tests/engine/bench/deep_chain.sh" "$BUILD" || status=1
    echo; echo "== dynamic volumes read"
    bash "$ROOT/scripts/bench_ldm_read.sh" "$BUILD" || status=1
    echo; echo "== XFS copy against xfs_copy -d"
    bash "$ROOT/tests/resizer/bench/xfs_copy_bench.sh" "$BUILD/tests/resizer/fs_copy" || status=1
fi
exit "$status"
