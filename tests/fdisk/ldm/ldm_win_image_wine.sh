#!/usr/bin/env bash
# The driver's conversion of a basic disk through the dynamic-disk service's
# stand-in, which carries it out on the image: the test program checks the
# requests and its model; ldmtool then reads the group, and the volume's
# bytes are the FAT partition's (fsck.fat).
#   ldm_win_image_wine.sh <test program>
set -euo pipefail
program=$1
for tool in sfdisk mkfs.fat fsck.fat ldmtool python3; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool missing"; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/wzt-dmio-image.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
truncate -s 64M a.img
echo 'start=2048, size=20480, type=c' | sfdisk -q a.img >/dev/null
mkfs.fat -C -n FIRST part.img 10240 >/dev/null
dd if=part.img of=a.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none
WZT_LDM_IMAGE="Z:$work/a.img" "$WZT_WINE" "$program" --gtest_filter='LdmWinImage.*' > out.txt 2>&1 || {
    cat out.txt; echo "FAIL: the test program"; exit 1; }
cat out.txt
if grep -q '\[  SKIPPED \]' out.txt || ! grep -q '\[  PASSED  \] 1 test' out.txt; then
    echo "FAIL: the image case did not run"; exit 1
fi
group=$(ldmtool -d a.img scan 2>/dev/null | python3 -c 'import json, sys; g = json.load(sys.stdin); assert len(g) == 1, g; print(g[0])')
ldmtool -d a.img show volume "$group" Volume1 2>/dev/null | python3 -c '
import json, sys
v = json.load(sys.stdin)
assert v["type"] == "simple" and v["size"] == 20480, v' || { echo "FAIL: ldmtool does not read Volume1"; exit 1; }
dd if=a.img of=got.img bs=1M iflag=skip_bytes,count_bytes skip=$((2048 * 512)) count=$((20480 * 512)) status=none
cmp -s got.img part.img || { echo "FAIL: the volume differs from the partition"; exit 1; }
fsck.fat -n got.img >/dev/null || { echo "FAIL: fsck.fat on the volume"; exit 1; }
echo PASS
