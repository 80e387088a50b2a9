#!/usr/bin/env bash
# Sets up the machine, builds both trees (native with sanitizers, Windows
# x86_64 with mingw-w64; the i686 program is compiled too) and runs every test:
# natively and under Wine.  Ends with one summary line "N passed, N failed,
# N skipped".  Under CI (CI=true) the tests themselves fail where a tool that
# setup installs is missing, instead of skipping.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${WZT_JOBS:-$(nproc)}

"$root/scripts/setup.sh" || { echo "0 passed, 1 failed, 0 skipped"; exit 1; }

export CCACHE_BASEDIR=$root CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/wzt-cleanup/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
icu_x64=$("$root/scripts/build-icu-mingw.sh" x86_64)
icu_x86=$("$root/scripts/build-icu-mingw.sh" i686)

build() {   # build <dir> <cmake args...>
    local dir=$1; shift
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null && cmake --build "$dir" -j "$jobs"
}

status=0
build build/native -DCMAKE_BUILD_TYPE=Debug || status=1
build build/win64 -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-x86_64.cmake" -DWZT_ICU_ROOT="$icu_x64" || status=1
build build/win32 -DCMAKE_BUILD_TYPE=Release -DWZT_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" -DWZT_ICU_ROOT="$icu_x86" || status=1
if [ $status -ne 0 ]; then
    echo "build failed"
    echo "0 passed, 1 failed, 0 skipped"
    exit 1
fi

passed=0 failed=0 skipped=0
run_ctest() {   # run_ctest <dir> <parallel jobs>
    local log
    log=$(mktemp)
    (cd "$1" && ctest -j "$2" --output-on-failure --timeout 1200) 2>&1 | tee "$log"
    local line
    line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
    if [ -z "$line" ]; then
        failed=$((failed + 1))
    else
        local f t s
        f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
        t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
        # CTest counts a skipped test in the total but not as failed; it
        # lists it under "did not run" with "(Skipped)".  It is no pass.
        s=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log")
        passed=$((passed + t - f - s))
        failed=$((failed + f))
        skipped=$((skipped + s))
    fi
    rm -f "$log"
}
run_ctest build/native "$jobs"
run_ctest build/win64 "$jobs"

echo "$passed passed, $failed failed, $skipped skipped"
[ $failed -eq 0 ]
