#!/usr/bin/env bash
# Builds the loader's libFuzzer targets with clang++ and makes their seeds.
#   build_fuzzers.sh <repository> <output folder>
set -euo pipefail
src=$1
out=$2
mkdir -p "$out"
cxx=${WZT_FUZZ_CXX:-clang++}
flags=(-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$src/src")
compile_flags=("${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}")
objs="$out/objs"
rm -rf "$objs"
mkdir -p "$objs"
n=0
while IFS= read -r file; do
    "$cxx" "${compile_flags[@]}" -c "$file" -o "$objs/$n.o" &
    n=$((n + 1))
    if [ $((n % ${WZT_FUZZ_JOBS:-3})) -eq 0 ]; then wait; fi
done < <( (find "$src/src/common" "$src/src/file" -name '*.cpp' ! -name '*_win32.cpp'
           for f in gzip_appender gzip_output_file file_errors; do echo "$src/src/loader/$f.cpp"; done) | sort)
wait
rm -f "$out/libdeps.a"
ar rcs "$out/libdeps.a" "$objs"/*.o
"$cxx" "${flags[@]}" "$src/tests/loader/fuzz/gzip_appender_fuzz.cpp" "$out/libdeps.a" -lz -lpthread \
    -o "$out/gzip_appender_fuzz"

# Seeds: members from gzip, pigz and Python, with and without header fields.
seeds="$out/seeds/gzip_appender"
mkdir -p "$seeds" "$out/corpus-gzip_appender"
printf 'a' | gzip -1 -n > "$seeds/one_byte.gz"
head -c 3000 /dev/zero | gzip -9 -n > "$seeds/zeros.gz"
seq 1 4000 | gzip -6 -N > "$seeds/numbers.gz"
seq 1 3000 | pigz -3 > "$seeds/pigz.gz"
python3 -c "
import gzip, io, sys
buf = io.BytesIO()
with gzip.GzipFile(filename='initrd', mode='wb', fileobj=buf, compresslevel=0, mtime=0) as g:
    g.write(b'stored block data ' * 40)
open(sys.argv[1], 'wb').write(buf.getvalue())
" "$seeds/stored.gz"
