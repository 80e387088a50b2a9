#!/bin/bash
# The media builder's documents through builder_tool: the same listing from
# text XML and from binary XML (tools/mkbxml.py), and the parameters
# document of the boot agent's Linux configuration checked with xmllint
# against the values a reading of the fixture predicts.
# Usage: builder_documents.sh BUILDER_TOOL SOURCE_ROOT
set -u
tool=$1
root=$2
data=$root/tests/builder/data
for needed in xmllint python3; do
    if ! command -v "$needed" >/dev/null; then
        echo "missing $needed"
        [ "${CI:-}" = true ] && exit 1
        exit 77
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Both forms, text and binary, list the same products.
for form in form1 form2; do
    xmllint --noout "$data/$form.xml" || fail "$form.xml is not well-formed"
    python3 "$root/tools/mkbxml.py" "$data/$form.xml" "$work/$form.bxml" || fail "mkbxml $form"
done
"$tool" list "$data/form2.xml" "$data/form1.xml" > "$work/text.list" || fail "list (text)"
"$tool" list "$work/form2.bxml" "$work/form1.bxml" > "$work/binary.list" || fail "list (binary)"
cmp "$work/text.list" "$work/binary.list" || fail "text and binary documents list differently"
grep -q '^product "{5B1C2E40-9D3A-4F6B-A8E1-2C7D9F0B4A63}" order=2' "$work/text.list" || fail "form-2 product"
grep -q 'configuration {11111111-2222-3333-4444-555555555555} kind=linux sortkey=131077 hidden=0 priority=3' \
    "$work/text.list" || fail "linux configuration: sort key 2 x 65536 + 5, priority 3"
grep -q 'configuration {22222222-2222-3333-4444-555555555555} kind=dos sortkey=163839 hidden=1' "$work/text.list" ||
    fail "hidden DOS configuration with the default order"
grep -q 'configuration {55555555-2222-3333-4444-555555555555} kind=dos' "$work/text.list" ||
    fail "a configuration with kernel and dosexe is a DOS configuration"
grep -q 'title="Network boot"' "$work/text.list" || fail "the first of two configurations of one guid stays"
grep -q 'title="Duplicate"' "$work/text.list" && fail "the second configuration of one guid is dropped"
[ "$(grep -c '^product' "$work/text.list")" = 3 ] || fail "products without a guid are skipped"
grep -q '^product "{66666666-2222-3333-4444-555555555555}" order=32767 title="Long guid"$' "$work/text.list" ||
    fail "a product guid of 39 units is stored as its first 38 and a NUL"

# The registry's list: a multi-string and the Products subkey.
printf 'multi ProductList %s\nclose ProductList\nproducts a %s\n' "$data/form2.xml" "$data/form1.xml" > "$work/registry"
"$tool" --registry "$work/registry" list > "$work/registry.list" || fail "list (registry)"
cmp "$work/text.list" "$work/registry.list" || fail "the registry's documents list differently"
printf 'key\n' > "$work/empty-registry"
[ "$("$tool" --registry "$work/empty-registry" list)" = "no products" ] || fail "an empty list gives no product set"

# The parameters document.
guid='{11111111-2222-3333-4444-555555555555}'
"$tool" --registry "$work/registry" config "$guid" > "$work/config" || fail "config"
head -c 44 "$work/config" | od -An -tx1 | tr -d ' \n' > "$work/head.hex"
expected=$(printf '\xef\xbb\xbf<?xml version="1.0" encoding="UTF-8" ?>\r\n' | od -An -tx1 | tr -d ' \n')
[ "$(cat "$work/head.hex")" = "$expected" ] || fail "byte-order mark and 41-byte header"
[ "$(tail -c 2 "$work/config" | od -An -tx1 | tr -d ' \n')" = 0d0a ] || fail "final CR LF"
xmllint --noout "$work/config" || fail "config is not well-formed"
python3 - "$data/form2.xml" "$guid" > "$work/expected" <<'PY' || fail "prediction"
import sys, xml.etree.ElementTree as ET
ports = {"server-tcp": "9876", "server-udp": "0", "client-udp": "0"}
def value(p):
    kind = p.get("type", "TEmpty")
    text = p.get("default", "")
    if len(text) > 1 and text[0] == "$":
        text = ports.get(text[1:], "")
    if kind == "TString":
        return text
    if kind in ("TLong", "TLong64"):
        return str(int(text))
    if kind == "TBool":
        return "true" if text == "true" else "false"
    return ""
root = ET.parse(sys.argv[1]).getroot()
for c in root.iter("configuration"):
    if c.findtext("guid") != sys.argv[2]:
        continue
    for section in c.findall("parameters-section"):
        for p in section.findall("parameter"):
            print(p.get("name") + "\t" + value(p))
PY
while IFS=$'\t' read -r name want; do
    got=$(xmllint --xpath "normalize-space(/parameters/$name)" "$work/config")
    if [ "$name" = Credentials ]; then continue; fi
    [ "$got" = "$want" ] || fail "parameter $name: '$got', predicted '$want'"
done < "$work/expected"
[ "$(xmllint --xpath 'normalize-space(/parameters/ServerPort)' "$work/config")" = 9876 ] || fail '"$server-tcp" gives 9876'
[ "$(xmllint --xpath 'count(/parameters/*)' "$work/config")" = 9 ] || fail "one element per top-level parameter"
[ "$(xmllint --xpath 'count(/parameters/Credentials/*)' "$work/config")" = 2 ] || fail "nested parameters"
[ "$(xmllint --xpath 'count(/parameters/Credentials/Password/Deep)' "$work/config")" = 1 ] || fail "nesting to any depth"
[ "$(xmllint --xpath 'normalize-space(/parameters/Credentials/User)' "$work/config")" = admin ] || fail "nested value"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "builder documents: all checks passed"
