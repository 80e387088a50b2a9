#!/bin/bash
# The component record written into the root of a FAT volume through the
# FAT driver, judged by mtools (mdir, mtype), od and fsck.fat.
#   component_record.sh RECORD_TOOL
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
tool=$1
for t in mkfs.fat fsck.fat mtype mdir od; do command -v "$t" >/dev/null || { echo "FAIL: $t missing"; exit 1; }; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'default_codepage=437\nmtools_skip_check=1\n' > mtoolsrc
export MTOOLSRC=$work/mtoolsrc
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
name=7E2F0537_E793_4461_B7B6_73A47574E9C1

mkfs.fat -C -F 16 -i 12345678 v.img 16384 > /dev/null
# Three one-character texts: ten bytes, 0A 00 between the characters.
"$tool" v.img "$name" a b c > out || fail "write: $(cat out)"
mtype -i v.img "::$name" | od -An -tx1 | tr -s ' \n' ' ' > bytes
[ "$(cat bytes)" = " 61 00 0a 00 62 00 0a 00 63 00 " ] || fail "bytes: $(cat bytes)"
fsck.fat -n v.img > fsck.out 2>&1 || { cat fsck.out; fail "fsck.fat after creating"; }
# Rewritten in place with a longer record, then truncated by an empty first text.
"$tool" v.img "$name" "first text" second third > out || fail "rewrite"
mtype -i v.img "::$name" | iconv -f UTF-16LE -t UTF-8 > text
printf 'first text\nsecond\nthird' | cmp -s - text || fail "rewrite: $(cat text)"
"$tool" v.img "$name" "" x y > out || fail "empty first text"
[ "$(mdir -i v.img -b "::$name" >/dev/null 2>&1; mtype -i v.img "::$name" | wc -c)" -eq 0 ] || fail "not emptied"
# A first text equal to the name leaves the content alone.
"$tool" v.img "$name" a b c > out
"$tool" v.img "$name" "$name" q r > out || fail "name as first text"
[ "$(mtype -i v.img "::$name" | wc -c)" -eq 10 ] || fail "content changed although the first text is the name"
fsck.fat -n v.img > fsck.out 2>&1 || { cat fsck.out; fail "fsck.fat at the end"; }
# No file system: message 127.
truncate -s 1M blank.img
"$tool" blank.img "$name" a b c > out && fail "a blank image was accepted"
grep -qx 'message 127' out || fail "blank image: $(cat out)"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "component_record: ok"
