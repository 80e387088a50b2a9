#!/bin/bash
# The fuzzers' shared objects: one compile serves every fuzzer that needs the
# source, a changed header compiles it again, two fuzzers asking at once
# compile it once, and a source that reads generated headers gets an object
# per content of those headers.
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
fuzzer() {   # fuzzer NAME IMAGE_VALUE
    (
        work=$tmp/build/tests/$1
        mkdir -p "$work/generated/lib"
        cd "$work"
        printf 'constexpr int kImage = %s;\n' "$2" > generated/lib/image.h
        source "$repo/tests/support/fuzz_build.sh"
        fuzz_setup "$tmp/cxx" "$tmp/tree" "$work"
        fuzz_generated generated
        fuzz_compile "${sources[@]}"
        printf '%s\n' "${fuzz_objects[@]}" > objects
        fuzz_link program "${fuzz_objects[@]}"
        echo x > input
        ./program input 2>/dev/null | grep '^value' | sort -u
    )
}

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
echo "PASS: $(wc -l < "$tmp/compiles") compiles"
