#!/usr/bin/env bash
# The main job: builds the program and runs it under Wine on a demonstration
# machine (a Wine prefix of its own), printing what the administrator sees.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${WZT_JOBS:-$(nproc)}

"$root/scripts/setup.sh" >/dev/null
export CCACHE_BASEDIR=$root CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/wzt-cleanup/ccache}
icu=$("$root/scripts/build-icu-mingw.sh" x86_64)
cmake -S "$root" -B build/win64 -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-x86_64.cmake" -DWZT_ICU_ROOT="$icu" >/dev/null
cmake --build build/win64 -j "$jobs" --target cleanup >/dev/null

wine=/usr/lib/wine/wine64
export WINEPREFIX="$root/build/demo-machine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
"$wine" wineboot -i >/dev/null 2>&1 || true
/usr/lib/wine/wineserver -w
mkdir -p "$WINEPREFIX/drive_c/cleanup"
cp build/win64/src/tool/cleanup.exe build/win64/src/tool/wzt_cleanup.msg "$WINEPREFIX/drive_c/cleanup/"
exe='C:\cleanup\cleanup.exe'

echo "== cleanup.exe (no options)"
"$wine" "$exe"
echo "== cleanup.exe --clean (answered N)"
printf 'n' | "$wine" "$exe" --clean
echo "== cleanup.exe --clean --quiet"
"$wine" "$exe" --clean --quiet
/usr/lib/wine/wineserver -k || true
