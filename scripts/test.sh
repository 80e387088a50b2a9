#!/usr/bin/env bash
# Sets up the machine, builds both trees (native with sanitizers, Windows
# x86_64 with mingw-w64; of the i686 tree only the program, linked without
# ICU's libraries), checks
# that the libraries depend on each other one way only and runs every test:
# natively and under Wine.  Prints the seconds each phase took, and ends with
# one summary line "N passed, N failed, N skipped".  Under CI (CI=true) the
# tests themselves fail where a tool that setup installs is missing, instead
# of skipping.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${WZT_JOBS:-$(nproc)}

# Seconds per phase, printed as each phase ends and again at the end, with
# the processor seconds the phase's programs used (user and system): on a
# machine shared with other work the wall time grows, the processor time
# hardly, so the two together tell what the phase costs on a quiet machine.
timings=()
phase_start=0 phase_cpu=0 cpu_now=0
cpu_file=$(mktemp)
trap 'rm -f "$cpu_file"' EXIT
cpu_seconds() {   # sets cpu_now: processor seconds of every finished child so far
    times >"$cpu_file"   # in this shell: a subshell would not see its children
    cpu_now=$(tail -1 "$cpu_file" | awk '{ s = 0; for (i = 1; i <= NF; i++) { split($i, a, /[ms]/); s += a[1] * 60 + a[2] } printf "%d\n", s }')
}
phase_begin() { phase_start=$SECONDS; cpu_seconds; phase_cpu=$cpu_now; }
phase_end() {   # phase_end <name>
    local line
    cpu_seconds
    line=$(printf 'phase %-28s %5d s  (cpu %6d s)' "$1" $((SECONDS - phase_start)) $((cpu_now - phase_cpu)))
    echo "$line"
    timings+=("$line")
}

phase_begin
"$root/scripts/setup.sh" --no-icu || { echo "0 passed, 1 failed, 0 skipped"; exit 1; }

# Python is the interpreter setup.sh installs (Debian's python3), ahead of
# any other that PATH would find first: a version manager's shim there costs
# about 0.3 processor-seconds at every start, and the builds and the tests
# start Python some 1,500 times.
python=/usr/bin/python3
py_dir=$(mktemp -d)
trap 'rm -rf "$cpu_file" "$py_dir"' EXIT
ln -s "$python" "$py_dir/python3"
export PATH="$py_dir:$PATH"

# ccache: paths below the clone are hashed relative to it and the working
# folder is left out of the hash, so a fresh clone elsewhere hits the cache.
export CCACHE_BASEDIR=$root CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/wzt-cleanup/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G} CCACHE_NOHASHDIR=1
# A CI machine starts with nothing cached and is thrown away after the run,
# and no compile of one run repeats another's: every lookup would miss, and
# each miss costs a preprocessor pass over the unit before the compile
# (some 5 % of a compile).  There the compiler runs alone.
if [ "${CI:-}" = true ] && [ -z "$(find "$CCACHE_DIR" -mindepth 2 -type f -print -quit 2>/dev/null)" ]; then
    export CCACHE_DISABLE=1
fi
# The fuzzers' tests compile one source at a time: CTest already runs
# several tests on every processor, and each compiling as many sources as
# there are processors only made the compiles slower (the 37 fuzzer tests
# from an empty object store, four at a time on two processors: 593
# processor-seconds and 295 s with a compile per processor in each, 573 and
# 286 s with one; eight at a time on eight, 1,248 against 1,021).
export WZT_FUZZ_JOBS=${WZT_FUZZ_JOBS:-1}
phase_end "set-up"
# The x86_64 cross ICU build beside the native tree, which does not need it:
# its configure steps and the ends of its libraries' builds leave
# processors idle that the native compiles take.  One phase holds both: a
# background job's processor time is counted once the shell reaps it, which
# may be before or after the native build ends.
phase_begin
icu_dir=$(mktemp -d)
i686_dir=$(mktemp -d)
i686_pid=
cleanup() {
    # A build of the i686 tree still running when the script ends early.
    [ -n "$i686_pid" ] && kill -- -"$i686_pid" 2>/dev/null
    rm -rf "$cpu_file" "$py_dir" "$icu_dir" "$i686_dir" "${native_log:-}" "${wine_log:-}"
    [ -n "${scratch:-}" ] && rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT
"$root/scripts/build-icu-mingw.sh" x86_64 >"$icu_dir/x86_64" 2>"$icu_dir/log" &
icu_pid=$!

build() {   # build <dir> <cmake args...> [-- <targets...>]
    local dir=$1; shift
    local args=() targets=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
    [ "${1:-}" = "--" ] && shift && targets=("$@")
    # The library graph goes beside the tree for the one-way check.
    cmake -S "$root" -B "$dir" -G Ninja --graphviz="$dir/graph/libraries.dot" -DPython3_EXECUTABLE="$python" \
        "${args[@]}" >/dev/null &&
        cmake --build "$dir" -j "$jobs" ${targets[@]:+--target "${targets[@]}"}
}

status=0
# Line tables only (-g1): the sanitizers' reports name functions, files and
# lines from them, and the tree compiles and links faster than with full
# debug information.  The engine's own code at -Og, the test programs'
# without optimization: the test scripts run the engine's tools thousands of
# times, and its loops (the HFS+ driver's flush of held runs, the FAT
# resizer's bitmaps and arrays) spent most of their time in accessors that
# -O0 leaves as calls.  The native tests other than the fuzzers took 2,141
# processor-seconds instead of 2,383, three at a time on six processors; the
# engine's libraries compile a third slower (some 80 processor-seconds more
# on two processors).  The fuzzers build the engine themselves, unoptimized.
build build/native -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DWZT_LIBRARY_FLAGS=-Og || status=1
if ! wait "$icu_pid"; then
    tail -40 "$icu_dir/log"
    echo "the cross ICU build failed"
    status=1
fi
icu_x64=$(cat "$icu_dir/x86_64" 2>/dev/null)
phase_end "build native and ICU"
# The i686 tree proves that the program compiles and links for 32-bit
# Windows: nothing else is built there (its programs cannot run on this
# machine), at -Og: more optimization would only cost compile time (at -O1
# the program took 235 processor-seconds, at -Og 203 to 212), and none at
# all costs more too: every inline function is written out (the largest
# unit, the file-system drivers: 48 processor-seconds instead of 32).
# Without an ICU of its own: it takes the x86_64 build's headers and data
# (the headers are the same), and its links leave ICU's names unresolved
# and fail on any other (WZT_ICU_NAMES_ONLY).  An i686 ICU build cost 248
# processor-seconds and 135 s on two processors, a tenth of a run on a
# two-core machine, for names the x86_64 tree links from the same ICU
# sources; README.md says how to build the 32-bit program with its ICU.
# No test needs the tree, so it is built beside the win64 build and the
# tests at the lowest priority: it gets the processor time they leave idle
# (the tests wait on flushes, virtual machines and Wine's services), little
# on a machine with two processors, where most of it is built once the tests
# have ended.  In a process group of its own, to be stopped as a whole when
# the script ends early.
set -m
(
    renice -n 19 -p "$BASHPID" >/dev/null
    begin=$SECONDS
    if [ -n "$icu_x64" ]; then
        build build/win32 -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS=-Og -DCMAKE_CXX_FLAGS=-Og -DWZT_TESTS=OFF \
            -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" -DWZT_ICU_ROOT="$icu_x64" \
            -DWZT_ICU_NAMES_ONLY=ON -- cleanup >>"$i686_dir/log" 2>&1
        rc=$?
    else
        echo "the cross ICU build failed" >>"$i686_dir/log"
        rc=1
    fi
    cpu_file=$i686_dir/times cpu_seconds
    echo "$rc $((SECONDS - begin)) $cpu_now" >"$i686_dir/result"
    exit $rc
) </dev/null &
i686_pid=$!
set +m
phase_begin
# The Windows tree at -Og: its programs run under Wine, where the tests
# spend their time waiting on Wine's server and services, and mingw's
# compiler takes a quarter less time over the engine's libraries at -Og than
# at -O1 (the largest three units: 86 processor-seconds instead of 117),
# and no more than at -O0, which writes out every inline function.
build build/win64 -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-Og -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-Og -DNDEBUG" \
    -DWZT_NATIVE_BUILD="$root/build/native" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-x86_64.cmake" -DWZT_ICU_ROOT="$icu_x64" || status=1
phase_end "build win64"
for tree in build/native build/win64; do
    python3 "$root/tools/check_library_graph.py" "$tree/graph/libraries.dot" || status=1
done
python3 "$root/tools/check_includes.py" "$root" || status=1
if [ $status -ne 0 ]; then
    echo "build failed"
    echo "0 passed, 1 failed, 0 skipped"
    exit 1
fi

passed=0 failed=0 skipped=0
slowest=() failed_trees=() skipped_cases=()
ctest_run() {   # ctest_run <dir> <parallel jobs>: the tree's tests, output on stdout
    # A tree that has never run its tests learns their costs from the
    # table, so that the longest start first and none is left alone at
    # the end; CTest keeps its own measurements from then on.
    local costs="$1/Testing/Temporary/CTestCostData.txt"
    if [ ! -s "$costs" ]; then
        mkdir -p "$(dirname "$costs")"
        { grep -v '^#' "$root/tests/ctest_costs.txt" | awk 'NF == 2 { print $1, 1, $2 }'; echo ---; } >"$costs"
    fi
    local begin=$SECONDS
    # The output of every test goes to a JUnit file as well, whole: a
    # GoogleTest program whose cases skip ends with exit code 0, and only its
    # output tells the tally that it skipped them.
    rm -f "$root/$1/Testing/junit.xml"
    (cd "$1" && ctest -j "$2" --output-on-failure --timeout 1200 \
        --output-junit "$root/$1/Testing/junit.xml" --test-output-size-passed 16777216) 2>&1
    echo "tests of $1 took $((SECONDS - begin)) s"
}
ctest_tally() {   # ctest_tally <dir> <log of ctest_run>
    local log=$2 line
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
        # A test that passed for CTest but skipped GoogleTest cases is no
        # pass either: it counts as skipped, and its cases are listed with
        # the reason each gave.
        local g=0 skips
        if skips=$(python3 "$root/tools/skipped_cases.py" "$root/$1/Testing/junit.xml"); then
            g=$(tail -1 <<<"$skips" | awk '{ print $2 }')
            while IFS= read -r line; do skipped_cases+=("$line"); done < <(sed '$d' <<<"$skips")
        else
            echo "the GoogleTest skips of $1 could not be read"
            failed=$((failed + 1))
        fi
        s=$((s + g))
        passed=$((passed + t - f - s))
        [ "$f" -gt 0 ] && failed_trees+=("$1")
        failed=$((failed + f))
        skipped=$((skipped + s))
    fi
    slowest+=("ten slowest tests of $1:")
    while IFS= read -r line; do slowest+=("$line"); done < <(
        sed -nE 's/^.*Test +#[0-9]+: ([^ ]+) .* ([0-9]+\.[0-9]+) sec$/\2 \1/p' "$log" |
            sort -rn | head -10 | awk '{ printf "  %8.1f s  %s\n", $1, $2 }')
    slowest+=("  $(grep -E '^tests of .* took [0-9]+ s$' "$log" | tail -1)")
}
native_log=$(mktemp) wine_log=$(mktemp)
phase_begin
# The Windows tree's tests run beside the native ones.  Under Wine a test
# spends most of its time waiting on Wine's server and services (alone on
# two cores, four at a time, they kept the processors 40 % busy), so beside
# the native tests, which keep them busy, they cost little more than their
# processor time.  Their output follows the native tests'.
ctest_run build/win64 "$jobs" >"$wine_log" &
wine_pid=$!
# Two native tests more than there are processors: many native tests wait
# part of the time (flushes of their images, the virtual machines' disks,
# a fuzzer's fixed run, a pipeline's steps): two at a time on two cores
# left some 15 % of the processors' time idle, three at a time 11 %.
# The native tests' scratch files (the images and volumes their scripts
# make with mktemp or Python's tempfile) go to a RAM-backed file system
# where the machine has one with room to spare.  The tools flush every image
# before they answer, as they must, and the checks read every result: on a
# disk, those flushes left the processors waiting (the four FAT fault-matrix
# tests, one at a time each on a core of its own beside nine other tests: 51,
# 46, 61 and 110 s on the disk, 16, 14, 22 and 69 s in memory, with the same
# processor time).  The Wine tests keep theirs on the disk: each prefix is
# made of hard links to the template beside the build tree.
scratch=
if [ -d /dev/shm ] && [ -w /dev/shm ] &&
    [ "$(df -k --output=fstype,avail /dev/shm 2>/dev/null | awk 'NR == 2 && $1 == "tmpfs" { print ($2 >= 8 * 1024 * 1024) }')" = 1 ]; then
    scratch=$(mktemp -d /dev/shm/wzt-tests.XXXXXX)
fi
TMPDIR=${scratch:-${TMPDIR:-/tmp}} ctest_run build/native $((jobs + 2)) | tee "$native_log"
wait "$wine_pid"
cat "$wine_log"
phase_end "tests native and Wine"
# What is left of the i686 build once the tests have ended.  The line after
# this phase's gives that build's whole time beside the others; its
# processor time is also in the phase in which it ended (when the shell
# reaped it).
phase_begin
if ! wait "$i686_pid" || [ ! -s "$i686_dir/result" ]; then
    tail -40 "$i686_dir/log"
    echo "the i686 build failed"
    failed=$((failed + 1))
fi
i686_pid=
phase_end "win32 left after the tests"
read -r _ i686_wall i686_cpu < "$i686_dir/result" 2>/dev/null
timings+=("$(printf 'phase %-28s %5d s  (cpu %6d s)' "(win32 beside)" "${i686_wall:-0}" "${i686_cpu:-0}")")
echo "${timings[-1]}"
ctest_tally build/native "$native_log"
ctest_tally build/win64 "$wine_log"
printf '%s\n' "${slowest[@]}"
printf '%s\n' "${timings[@]}"
if [ ${#skipped_cases[@]} -gt 0 ]; then
    echo "GoogleTest cases that skipped (their tests count as skipped):"
    printf '%s\n' "${skipped_cases[@]}"
fi
# What the failed tests printed, in short, beside the summary.
for tree in "${failed_trees[@]}"; do python3 "$root/tools/failed_test_tails.py" "$tree"; done

echo "$passed passed, $failed failed, $skipped skipped"
[ $failed -eq 0 ]
