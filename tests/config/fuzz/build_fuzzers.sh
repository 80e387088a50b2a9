#!/usr/bin/env bash
# Builds the libFuzzer targets of the archive and XML readers with clang++.
#   build_fuzzers.sh <repository> <output folder>
set -euo pipefail
src=$1
out=$2
mkdir -p "$out"
cxx=${WZT_FUZZ_CXX:-clang++}
source "$src/tests/support/fuzz_build.sh"
fuzz_setup "$cxx" "$src" "$out"
# The portable sources of the libraries the readers stand on, as one archive
# (thin: it names the shared objects): the link takes only what the targets
# need, and only that is compiled.  The targets compile beside them.
targets=(zip_fuzz bxml_fuzz xml_fuzz hive_fuzz)
mapfile -t sources < <(find "$src/src/common" "$src/src/file" "$src/src/config" -name '*.cpp' ! -name '*_win32.cpp' | sort)
target_sources=()
for target in "${targets[@]}"; do target_sources+=("$src/tests/config/fuzz/$target.cpp"); done
fuzz_link_needed "$out" "" "${#sources[@]}" "${sources[@]}" "${target_sources[@]}" -- "${targets[@]}" -- -lz -lpthread
# Seeds: the ZIP fixtures, the branding document, a few text documents.
mkdir -p "$out/seeds/zip" "$out/seeds/bxml" "$out/seeds/xml" "$out/corpus-zip" "$out/corpus-bxml" "$out/corpus-xml" \
         "$out/seeds/hive" "$out/corpus-hive"
python3 "$src/tests/config/make_zip_fixtures.py" "$out/zip-fixtures" >/dev/null
cp "$out"/zip-fixtures/*.zip "$out/seeds/zip/"
python3 "$src/tools/mkbxml.py" "$src/src/config/data/wzt_cleanup.xml" "$out/seeds/bxml.full"
tail -c +5 "$out/seeds/bxml.full" > "$out/seeds/bxml/branding"
cp "$src/src/config/data/wzt_cleanup.xml" "$out/seeds/xml/branding.xml"
printf '<?xml version="1.0"?>\n<a x="1" y=\x27&#32;2\x27>t &amp; <b/> <![CDATA[c\n]]><!-- c --></a>' > "$out/seeds/xml/small.xml"
cp "$out/seeds/bxml.full" "$out/seeds/xml/binary"
# Hives: the generator's fixtures, whole and damaged.
python3 "$src/tests/config/hive/make_hives.py" empty "$out/seeds/hive/empty3" --minor 3
python3 "$src/tests/config/hive/make_hives.py" crafted "$out/seeds/hive/crafted5"
python3 "$src/tests/config/hive/make_hives.py" damaged "$out/hive-damaged"
cp "$out"/hive-damaged/*.hive "$out/seeds/hive/"
# Hives with long key lists (an index of lists among them) and the boot
# stores the OS inspection's tests make (hives of the generator filled
# through hivex).
python3 "$src/tests/config/hive/make_hives.py" wide-list "$out/seeds/hive/wide-300" 300
python3 "$src/tests/config/hive/make_hives.py" wide-list "$out/seeds/hive/wide-1100" 1100
for kind in store no-manager chain; do
    rm -rf "$out/bcd-$kind"
    python3 "$src/tests/os_inspection/scripts/make_bcd.py" "$out/bcd-$kind" "$kind" 0x5A17C0DE 32256 >/dev/null
    cp "$out/bcd-$kind/Boot/BCD" "$out/seeds/hive/bcd-$kind"
done
# The media builder's forms, as text and binary XML.
for form in form1 form2; do
    cp "$src/tests/builder/data/$form.xml" "$out/seeds/xml/$form.xml"
    python3 "$src/tools/mkbxml.py" "$src/tests/builder/data/$form.xml" "$out/$form.bxml"
    tail -c +5 "$out/$form.bxml" > "$out/seeds/bxml/$form"
done
# Inputs the fuzzer once found faults with, replayed on every run.
cp "$src"/tests/config/fuzz/regressions/hive-* "$out/seeds/hive/"
