#!/bin/bash
# The fuzzers' shared objects: one compile serves every fuzzer that needs the
# source, a changed header compiles it again, two fuzzers asking at once
# compile it once, and a source that reads generated headers gets an object
# per content of those headers.  File by file first, then with the sources of
# a folder compiled as one unit: the same sharing, and a unit whose files
# clash compiled file by file.
#   fuzz_build_test.sh CLANGXX SOURCE_DIR
set -euo pipefail
clangxx=$1 repo=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export CCACHE_DISABLE=1   # every compile reaches the compiler and is counted

echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$tmp/probe.cpp"
if ! "$clangxx" -fsanitize=fuzzer "$tmp/probe.cpp" -o "$tmp/probe" 2>/dev/null; then
    if [ "${CI:-}" = true ]; then echo "FAIL: $clangxx has no libFuzzer"; exit 1; fi
    echo "skipped: $clangxx has no libFuzzer"
    exit 77
fi

# A build tree beside a small source tree.
mkdir -p "$tmp/tree/src/lib" "$tmp/build"
touch "$tmp/build/CMakeCache.txt"
printf 'int plain();\n' > "$tmp/tree/src/lib/plain.h"
printf '#include "lib/plain.h"\nint plain() { return 40; }\n' > "$tmp/tree/src/lib/plain.cpp"
printf '#include "lib/image.h"\nint boot() { return kImage; }\n' > "$tmp/tree/src/lib/boot.cpp"
cat > "$tmp/tree/src/lib/target.cpp" <<'EOF'
#include <cstddef>
#include <cstdio>
#include "lib/plain.h"
int boot();
extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, std::size_t) {
    std::printf("value %d\n", plain() + boot());
    return 0;
}
EOF
sources=("$tmp/tree/src/lib/plain.cpp" "$tmp/tree/src/lib/boot.cpp" "$tmp/tree/src/lib/target.cpp")
# The compiler, counting the sources it compiles.
cat > "$tmp/cxx" <<EOF
#!/bin/bash
prev=
for a in "\$@"; do [ "\$prev" = -c ] && echo "\${a##*/}" >> "$tmp/compiles"; prev=\$a; done
exec "$clangxx" "\$@"
EOF
chmod +x "$tmp/cxx"
: > "$tmp/compiles"

fail() { echo "FAIL: $*"; echo "compiles:"; sort "$tmp/compiles" | uniq -c; exit 1; }
count() { grep -cx "$1" "$tmp/compiles" || true; }
expect() {   # expect SOURCE COUNT WHEN
    [ "$(count "$1")" = "$2" ] || fail "$1 compiled $(count "$1") times, expected $2 $3"
}

# One fuzzer: its generated header, its objects, its program; prints the
# program's value.
build=$tmp/build
fuzzer() {   # fuzzer NAME IMAGE_VALUE
    (
        work=$build/tests/$1
        mkdir -p "$work/generated/lib"
        cd "$work"
        printf 'constexpr int kImage = %s;\n' "$2" > generated/lib/image.h
        source "$repo/tests/support/fuzz_build.sh"
        fuzz_setup "$tmp/cxx" "$tmp/tree" "$work"
        fuzz_generated generated
        fuzz_compile "${sources[@]}" || exit 1
        printf '%s\n' "${fuzz_objects[@]}" > objects
        fuzz_link program "${fuzz_objects[@]}"
        echo x > input
        ./program input 2>/dev/null | grep '^value' | sort -u
    )
}

export WZT_FUZZ_UNITY=0
[ "$(fuzzer a 2)" = "value 42" ] || fail "fuzzer a"
expect plain.cpp 1 "after the first fuzzer"
# A second fuzzer with the same generated content takes every object.
[ "$(fuzzer c 2)" = "value 42" ] || fail "fuzzer c"
expect plain.cpp 1 "for two fuzzers"
expect boot.cpp 1 "for two fuzzers with the same generated header"
cmp -s "$tmp/build/tests/a/objects" "$tmp/build/tests/c/objects" || fail "fuzzers a and c link other objects"
# Other generated content: the source that reads it compiles again, to an
# object of its own; the others are shared.
[ "$(fuzzer b 5)" = "value 45" ] || fail "fuzzer b"
expect plain.cpp 1 "for a fuzzer with another generated header"
expect boot.cpp 2 "for a fuzzer with another generated header"
[ "$(fuzzer a 2)" = "value 42" ] || fail "fuzzer a after fuzzer b"
expect boot.cpp 2 "when fuzzer a runs again"
# A header the source reads is newer than the object: compiled again, once,
# though two fuzzers ask at the same time.
touch "$tmp/tree/src/lib/plain.h"
fuzzer a 2 > "$tmp/a.out" & first=$!
fuzzer c 2 > "$tmp/c.out" & second=$!
wait "$first" || fail "fuzzer a beside fuzzer c"
wait "$second" || fail "fuzzer c beside fuzzer a"
[ "$(cat "$tmp/a.out" "$tmp/c.out")" = "$(printf 'value 42\nvalue 42')" ] || fail "fuzzers a and c side by side"
expect plain.cpp 2 "after its header changed"
expect target.cpp 2 "after its header changed"
expect boot.cpp 2 "after a header it does not read changed"
file_by_file=$(wc -l < "$tmp/compiles")

# The same with units, in a build tree of its own: plain.cpp and boot.cpp are
# one unit, the fuzzer's own source is compiled alone.
export WZT_FUZZ_UNITY=1
build=$tmp/build-units
mkdir -p "$build"
touch "$build/CMakeCache.txt"
: > "$tmp/compiles"
units() { grep -cvxE 'plain\.cpp|boot\.cpp|target\.cpp' "$tmp/compiles" || true; }
expect_units() {   # expect_units COUNT WHEN
    [ "$(units)" = "$1" ] || fail "$(units) units compiled, expected $1 $2"
}
[ "$(fuzzer a 2)" = "value 42" ] || fail "fuzzer a of units"
expect_units 1 "for the first fuzzer"
expect plain.cpp 0 "alone, in a unit"
expect target.cpp 1 "for the first fuzzer of units"
[ "$(fuzzer c 2)" = "value 42" ] || fail "fuzzer c of units"
expect_units 1 "for two fuzzers with the same generated header"
expect target.cpp 1 "for two fuzzers of units"
cmp -s "$build/tests/a/objects" "$build/tests/c/objects" || fail "fuzzers a and c of units link other objects"
[ "$(fuzzer b 5)" = "value 45" ] || fail "fuzzer b of units"
expect_units 2 "for a fuzzer with another generated header"
expect target.cpp 1 "for a fuzzer of units with another generated header"
touch "$tmp/tree/src/lib/plain.h"
[ "$(fuzzer a 2)" = "value 42" ] || fail "fuzzer a of units after plain.h changed"
expect_units 3 "after a header of the unit changed"
# Two files of the folder define the same file-local name: the unit does not
# compile.  Under CI that fails the fuzzer's build with the clash named; else
# its files are compiled alone and the fuzzer links them.
for name in clash_a clash_b; do
    printf 'namespace { int Local() { return 1; } }\nint %s() { return Local(); }\n' "$name" > "$tmp/tree/src/lib/$name.cpp"
done
sources+=("$tmp/tree/src/lib/clash_a.cpp" "$tmp/tree/src/lib/clash_b.cpp")
if CI=true fuzzer a 2 > /dev/null 2> "$tmp/clash-ci.err"; then fail "a unit with clashing files passed under CI"; fi
grep -q 'error: .* does not compile as one unit' "$tmp/clash-ci.err" || { cat "$tmp/clash-ci.err"; fail "no error naming the unit under CI"; }
grep -q "redefinition of .*Local" "$tmp/clash-ci.err" || fail "the clashing name is not shown under CI"
: > "$tmp/compiles"
[ "$(CI= fuzzer a 2 2> "$tmp/clash.err")" = "value 42" ] || { cat "$tmp/clash.err"; fail "fuzzer a with clashing files"; }
grep -q 'does not compile as one unit' "$tmp/clash.err" || fail "no note of the unit that failed"
expect clash_a.cpp 1 "alone after its unit failed"
expect clash_b.cpp 1 "alone after its unit failed"
expect plain.cpp 1 "alone after its unit failed"
expect boot.cpp 1 "alone after its unit failed"
echo "PASS: $file_by_file compiles file by file, then units"
