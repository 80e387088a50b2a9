#!/usr/bin/env bash
# A volume made through the disk service's stand-in on copies of the
# Windows-made LDM images: the test program checks the call log and its own
# model; ldmtool then reads the new volume from the images.
#   vds_images_wine.sh <test program> <image archive>
set -euo pipefail
program=$1 archive=$2
for tool in ldmtool tar xz python3; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool missing"; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/wzt-vds.XXXXXX")
trap 'rm -rf "$work"' EXIT
tar -C "$work" -SJxf "$archive" --wildcards 'ldm-2003r2-*.img'
images=$(cd "$work" && ls ldm-2003r2-*.img)
list=""
for i in $images; do list="$list${list:+;}Z:$work/$i"; done
WZT_VDS_IMAGES=$list "$WZT_WINE" "$program" --gtest_filter='VdsImages.*' > "$work/out.txt" 2>&1 || {
    cat "$work/out.txt"; echo "FAIL: the test program"; exit 1; }
cat "$work/out.txt"
if grep -q '\[  SKIPPED \]' "$work/out.txt" || ! grep -q '\[  PASSED  \] 2 tests' "$work/out.txt"; then
    echo "FAIL: the image test did not run"; exit 1
fi
cd "$work"
group=$(ldmtool scan $images 2>/dev/null | python3 -c 'import json, sys; print(json.load(sys.stdin)[0])')
for expected in "Volume5 simple 64" "Volume6 spanned 128" "Stripe1 striped 4096"; do
    set -- $expected
    printf 'scan %s\nshow volume %s %s\n' "$(echo $images)" "$group" "$1" | ldmtool 2>/dev/null > show.txt
    python3 - show.txt "$1" "$2" "$3" <<'PY'
import json, re, sys
text, name, kind, size = open(sys.argv[1]).read(), sys.argv[2], sys.argv[3], int(sys.argv[4])
blocks = re.findall(r'\{.*?\n\}', text, re.S)
assert blocks, "ldmtool does not show " + name + ":\n" + text
volume = json.loads(blocks[-1])
assert (volume["name"], volume["type"], volume["size"]) == (name, kind, size), volume
print("ldmtool:", volume["name"], volume["type"], volume["size"])
PY
done
echo PASS
