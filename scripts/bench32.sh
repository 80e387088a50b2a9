#!/usr/bin/env bash
# The resizes of scripts/bench.sh run by a 32-bit build of rsz, each within
# the 2 GiB of address space a 32-bit Windows process has (ulimit -v): the
# large volumes must be resized by the program as it ships, not only by the
# 64-bit build the tests run.  Not run by CI.  The peers run as in bench.sh
# and their checkers judge every result; the times are those of a 32-bit
# build on this machine, not the targets' (bench.sh gives those).
#
#   scripts/bench32.sh [BUILD32]        (default build/native32)
#
# BENCH_SIZES (default 2048, in GiB), BENCH_ONLY (default every shrink and
# grow), BENCH_RUNS (default 1) and BENCH_CACHE are handed to bench.sh.
# Needs a 32-bit g++ and zlib (g++-multilib, lib32z1-dev: installed here
# when missing).
set -euo pipefail
export LC_ALL=C

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD32="${1:-$ROOT/build/native32}"
BUILD="$ROOT/build/release"
JOBS="${BENCH_JOBS:-4}"

if ! [ -f /usr/lib32/libz.a ] || ! echo 'int main() { return 0; }' | g++ -m32 -x c++ -o /dev/null - 2>/dev/null; then
    SUDO=; [ "$(id -u)" = 0 ] || SUDO=sudo
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y g++-multilib lib32z1-dev >/dev/null
fi

# rsz links no ICU, no test library and no other system library: the
# 64-bit ones the configuration asks for only satisfy it.  File offsets are
# 64-bit, as the Windows program's are.
lib=/usr/lib/x86_64-linux-gnu
if [ ! -f "$BUILD32/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD32" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWZT_SANITIZE=OFF -DWZT_TESTS=ON \
        -DCMAKE_C_FLAGS="-m32 -D_FILE_OFFSET_BITS=64" -DCMAKE_CXX_FLAGS="-m32 -D_FILE_OFFSET_BITS=64" \
        -DCMAKE_EXE_LINKER_FLAGS=-m32 \
        -DICU_UC_LIBRARY_RELEASE=$lib/libicuuc.so -DICU_I18N_LIBRARY_RELEASE=$lib/libicui18n.so \
        -DICU_DATA_LIBRARY_RELEASE=$lib/libicudata.so -DGTEST_LIBRARY=$lib/libgtest.a \
        -DGTEST_MAIN_LIBRARY=$lib/libgtest_main.a -DGMOCK_LIBRARY=$lib/libgmock.a \
        -DGMOCK_MAIN_LIBRARY=$lib/libgmock_main.a -DWZT_ZLIB_STATIC=/usr/lib32/libz.a \
        -DZLIB_LIBRARY=/usr/lib32/libz.a >/dev/null
fi
cmake --build "$BUILD32" -j"$JOBS" --target rsz >/dev/null
file -L "$BUILD32/tests/resizer/rsz" | grep -q 'ELF 32-bit' || { echo "bench32: rsz is not a 32-bit program" >&2; exit 2; }

# The other programs bench.sh names (readers of the results) are the
# 64-bit release builds.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWZT_SANITIZE=OFF -DWZT_TESTS=ON >/dev/null
fi
cmake --build "$BUILD" -j"$JOBS" --target fsdrv fdisk_driver engine_driver >/dev/null
BIN="$BUILD32/bench-bin"
mkdir -p "$BIN"
ln -sf "$BUILD/tests/fsdriver/fsdrv" "$BUILD/tests/fdisk/fdisk_driver" "$BUILD/tests/engine/engine_driver" "$BIN/"
cat >"$BIN/rsz" <<EOF
#!/usr/bin/env bash
ulimit -v 2097152
exec "$BUILD32/tests/resizer/rsz" "\$@"
EOF
chmod +x "$BIN/rsz"

BENCH_BIN="$BIN" BENCH_SIZES="${BENCH_SIZES:-2048}" BENCH_ONLY="${BENCH_ONLY:-(shrink|grow)}" \
    BENCH_RUNS="${BENCH_RUNS:-1}" exec "$ROOT/scripts/bench.sh"
