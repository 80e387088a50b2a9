#!/usr/bin/env bash
# The Linux package's ramdisk rewrite on a large initrd: times
# `builder_tool place` (which continues the initrd's gzip stream with the
# configuration's additions) against `zcat | gzip -6` of the same initrd,
# and prints the ratio (target: 1.0 or less).  A benchmark, not a test:
# ctest does not run it.
#
#   tests/builder/bench/place_initrd.sh [BUILD_DIR]
#
# BUILD_DIR (default build/bench under the source root) is configured as a
# native Release tree without sanitizers when it has no cache yet, and
# builder_tool is built there.  Environment: BENCH_RUNS (runs per timing,
# best taken, default 3), BENCH_MIB (the initrd's size before compression,
# default 64), BENCH_JOBS (build jobs, default 3).
set -euo pipefail
export LC_ALL=C TZ=UTC

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
RUNS="${BENCH_RUNS:-3}"
MIB="${BENCH_MIB:-64}"
JOBS="${BENCH_JOBS:-3}"

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWZT_SANITIZE=OFF >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" --target builder_tool >/dev/null
BUILD=$(cd "$BUILD" && pwd)
tool="$BUILD/tests/builder/builder_tool"
export WZT_BUILD="$BUILD"   # the catalog

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p conf/linux media temp rd/usr/share
# Half text, half random bytes, as a ramdisk of programs and data is.
seq 1 $((MIB * 1024 * 1024 / 2 / 8)) | head -c $((MIB * 1024 * 1024 / 2)) > rd/usr/share/text
head -c $((MIB * 1024 * 1024 / 2)) /dev/urandom > rd/usr/share/random
(cd rd && find . | cpio -o -H newc 2>/dev/null | gzip -6 > ../conf/linux/initrd.gz)
head -c 1048576 /dev/urandom > conf/linux/vmlinuz
cat > conf/products.xml <<'XML'
<products><product><guid>{5B1C2E40-9D3A-4F6B-A8E1-2C7D9F0B4A63}</guid><title>Bench</title>
<configuration><guid>{11111111-2222-3333-4444-555555555555}</guid><title>L</title><description>D</description>
<statustext>S</statustext><kernel name="linux/vmlinuz"/><initrd name="linux/initrd.gz"/>
<parameters-section><parameter name="Port" type="TString" default="$server-tcp"/></parameters-section>
</configuration></product></products>
XML
printf 'multi ProductList %s\nclose ProductList\n' "$work/conf/products.xml" > registry

best() {   # best <command...>: the shortest of RUNS wall-clock times, in seconds
    local t best=""
    for _ in $(seq "$RUNS"); do
        /usr/bin/time -f %e -o "$work/time" "$@" >/dev/null 2>&1
        t=$(tail -1 "$work/time")
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
    done
    echo "$best"
}
place=$(best "$tool" --registry registry --temp "$work/temp" place '{11111111-2222-3333-4444-555555555555}' media)
gzip -t media/1-initrd.gz
recompress=$(best sh -c "zcat conf/linux/initrd.gz | gzip -6 > /dev/null")
printf 'initrd %d MiB (%d bytes compressed)\n' "$MIB" "$(stat -c %s conf/linux/initrd.gz)"
printf 'place            %8.2f s\n' "$place"
printf 'zcat | gzip -6   %8.2f s\n' "$recompress"
awk -v a="$place" -v b="$recompress" 'BEGIN { printf "ratio            %8.2f (target <= 1.00)\n", (b > 0 ? a / b : 0) }'
