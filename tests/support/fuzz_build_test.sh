#!/bin/bash
# The fuzzers' shared objects: one compile serves every fuzzer that needs the
# source, a changed header compiles it again, two fuzzers asking at once
# compile it once, and a source that reads generated headers gets an object
# per content of those headers.  File by file first, then with the sources of
# a folder compiled as one unit: the same sharing, and a unit whose files
# clash compiled file by file.  Then library sources a link takes from an
# archive: only those it needs are compiled.  Last, undefined behaviour in a
# fuzzer built with these flags stops it, and its input is kept.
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
support=$repo/tests/support
fuzzer() {   # fuzzer NAME IMAGE_VALUE
    (
        work=$build/tests/$1
        mkdir -p "$work/generated/lib"
        cd "$work"
        printf 'constexpr int kImage = %s;\n' "$2" > generated/lib/image.h
        source "$support/fuzz_build.sh"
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

# A header the precompiled standard headers read gets another time, older
# than theirs (as a package upgrade gives its files): they are made again,
# not refused by the compiler.
cp -R "$repo/tests/support" "$tmp/support"
support=$tmp/support
build=$tmp/build-pch
mkdir -p "$build" && touch "$build/CMakeCache.txt"
[ "$(fuzzer a 2)" = "value 42" ] || fail "fuzzer a before the standard headers changed"
touch -d '2001-02-03 04:05:06' "$support/fuzz_std_headers.h"
touch "$tmp/tree/src/lib/plain.h"
[ "$(fuzzer a 2 2>&1)" = "value 42" ] || fail "fuzzer a after a standard header's time changed: $(fuzzer a 2 2>&1 | head -3)"
support=$repo/tests/support
build=$tmp/build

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

# Library sources linked through an archive: only those the links need are
# compiled, found by what each link misses (a class's members, a function
# in a namespace, one with an ABI tag, a chain of them); a name no guess
# finds compiles every source left, and the fuzzer still links.
lib=$tmp/tree/src/need
mkdir -p "$lib"
cat > "$lib/need.h" <<'EOF2'
#include <string>
namespace need {
struct Shape { virtual ~Shape(); virtual int Sides() const; };
int Chain();
std::string Tagged(int);
}
int Hidden();
EOF2
printf '#include "need/need.h"\nnamespace need {\n\nShape::~Shape() = default;\nint Shape::Sides() const { return Chain(); }\n\n}  // namespace need\n' > "$lib/shape.cpp"
printf '#include "need/need.h"\nnamespace need {\n\nint Chain() { return 3; }\nstd::string Tagged(int n) { return std::string(n, 0x78); }\n\n}  // namespace need\n' > "$lib/chain.cpp"
printf '#include "need/need.h"\n#define DEFINE(name) int name() { return 4; }\nDEFINE(Hidden)\n' > "$lib/hidden.cpp"
printf 'int Unused() { return 5; }\nint UnusedToo() { return 6; }\n' > "$lib/unused.cpp"
printf '#include "need/need.h"\nint Other() { return need::Chain(); }\n' > "$lib/other.cpp"
for name in shape tagged hidden; do
    case $name in
    shape) body='need::Shape s; value = s.Sides();' ;;
    tagged) body='value = int(need::Tagged(7).size());' ;;
    hidden) body='value = Hidden();' ;;
    esac
    cat > "$lib/${name}_fuzz.cpp" <<EOF2
#include <cstddef>
#include <cstdio>
#include "need/need.h"
extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, std::size_t) {
    int value = 0;
    $body
    std::printf("value %d\\n", value);
    return 0;
}
EOF2
done
needed() {   # needed TARGET...
    (
        work=$tmp/build-need/$1
        mkdir -p "$work"
        cd "$work"
        source "$repo/tests/support/fuzz_build.sh"
        fuzz_setup "$tmp/cxx" "$tmp/tree" "$work"
        libs=("$lib/chain.cpp" "$lib/hidden.cpp" "$lib/other.cpp" "$lib/shape.cpp" "$lib/unused.cpp")
        own=()
        for t in "$@"; do own+=("$lib/${t}_fuzz.cpp"); done
        fuzz_link_needed "$work" _fuzz "${#libs[@]}" "${libs[@]}" "${own[@]}" -- "$@" -- 2> err || { cat err >&2; exit 1; }
        cat err >&2
        echo x > input
        for t in "$@"; do ./${t}_fuzz input 2>/dev/null | grep '^value' | sort -u; done
    )
}
mkdir -p "$tmp/build-need"
touch "$tmp/build-need/CMakeCache.txt"
: > "$tmp/compiles"
[ "$(needed shape tagged 2> "$tmp/need.err")" = "$(printf 'value 3\nvalue 7')" ] || { cat "$tmp/need.err"; fail "fuzzers shape and tagged"; }
expect shape.cpp 1 "when a link misses its class"
expect chain.cpp 1 "when a link misses its functions"
expect unused.cpp 0 "when no link needs it"
expect other.cpp 0 "when no link needs it"
expect hidden.cpp 0 "when no link needs it"
! grep -q 'no source left' "$tmp/need.err" || fail "a guess failed for shape and tagged"
: > "$tmp/compiles"
[ "$(needed hidden 2> "$tmp/need.err")" = "value 4" ] || { cat "$tmp/need.err"; fail "fuzzer hidden"; }
grep -q "no source left names what the links miss.*Hidden\|Hidden()" "$tmp/need.err" || fail "the name no guess found is not said"
expect hidden.cpp 1 "when every source left is compiled"
expect unused.cpp 1 "when every source left is compiled"

# Undefined behaviour in a fuzzer built with these flags stops the run where
# it happens, and libFuzzer keeps the input that caused it.
mkdir -p "$tmp/build-ub/src" && touch "$tmp/build-ub/CMakeCache.txt"
cat > "$tmp/build-ub/src/ub_fuzz.cpp" <<'EOF2'
#include <climits>
#include <cstddef>
#include <cstdio>
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    int value = INT_MAX - 1;
    if (size > 0 && data[0] == 'u') value += data[0];   // signed overflow
    std::printf("value %d\n", value);
    return 0;
}
EOF2
(
    cd "$tmp/build-ub"
    source "$repo/tests/support/fuzz_build.sh"
    fuzz_setup "$clangxx" "$tmp/build-ub" "$tmp/build-ub"
    fuzz_compile "$tmp/build-ub/src/ub_fuzz.cpp" && fuzz_link ub_fuzz "${fuzz_objects[@]}"
) > "$tmp/ub.log" 2>&1 || { cat "$tmp/ub.log"; fail "the fuzzer with undefined behaviour did not build"; }
mkdir "$tmp/build-ub/corpus" && printf u > "$tmp/build-ub/corpus/u"
if (cd "$tmp/build-ub" && ./ub_fuzz -runs=10 corpus) > "$tmp/ub.log" 2>&1; then
    cat "$tmp/ub.log"; fail "a signed overflow did not stop the fuzzer"
fi
grep -q "deadly signal" "$tmp/ub.log" && grep -q "in LLVMFuzzerTestOneInput .*ub_fuzz.cpp:6:" "$tmp/ub.log" ||
    { cat "$tmp/ub.log"; fail "the signed overflow is not reported where it happens"; }
[ "$(cat "$tmp/build-ub"/crash-* 2>/dev/null)" = u ] || { cat "$tmp/ub.log"; fail "the input of the signed overflow is not kept"; }

echo "PASS: $file_by_file compiles file by file, then units, then the sources links need, undefined behaviour caught"
