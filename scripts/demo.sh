#!/usr/bin/env bash
# The main job: builds the program and runs it under Wine on the
# demonstration machine (a Wine prefix of its own holding the product's
# footprint and an unrelated product beside it), prints what the
# administrator sees, then a residue report: every footprint item still
# present and every unrelated item missing (both lists must be empty).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${WZT_JOBS:-3}

"$root/scripts/setup.sh" >/dev/null
export CCACHE_BASEDIR=$root CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/wzt-cleanup/ccache}
icu=$("$root/scripts/build-icu-mingw.sh" x86_64)
build=${WZT_DEMO_BUILD:-"$root/build/win64"}   # WZT_DEMO_BUILD: another build tree
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-x86_64.cmake" -DWZT_ICU_ROOT="$icu" >/dev/null
cmake --build "$build" -j "$jobs" --target cleanup netapi32_standin wzt_demo_helper \
    complus_standin sqlado_standin frzcore frzcore_decoy trellan demo_disk_probe >/dev/null
# The machine's recovery launcher is activated by the loader's own
# activation: the native loader tool (WZT_NATIVE_BUILD: another native tree).
native=${WZT_NATIVE_BUILD:-"$root/build/native"}
cmake -S "$root" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$native" -j "$jobs" --target loader_tool >/dev/null
export WZT_LOADER_TOOL="$native/tests/loader/loader_tool"

export WZT_WINE=/usr/lib/wine/wine64
wine=$WZT_WINE server=/usr/lib/wine/wineserver
export WINEPREFIX=${WZT_DEMO_PREFIX:-"$root/build/demo-machine"} WINEDEBUG=-all
[ -d "$WINEPREFIX" ] && { "$server" -k 2>/dev/null || true; rm -rf "$WINEPREFIX"; }
log=$(mktemp -d)
finish() { "$server" -k 2>/dev/null || true; rm -rf "$log"; }
trap finish EXIT

echo "== making the demonstration machine in $WINEPREFIX"
# The wineserver outlives these commands: their output goes to files.
"$root/tests/tool/demo_machine.sh" "$build" > "$log/machine" 2>&1 || { cat "$log/machine"; exit 1; }
export WINEDLLOVERRIDES="mscoree,mshtml=;netapi32=n;winemenubuilder.exe=d"
# A restart request of the program is logged instead of reaching Wine.
export WZT_TEST_NO_RESTART=1
exe='C:\cleanup\cleanup.exe' helper='C:\cleanup\wzt_demo_helper.exe'
disks="$WINEPREFIX/drive_c/demo/disks"

echo "== the machine's disks, as the program finds them through the raw-disk library"
(cd "$WINEPREFIX/drive_c/demo/work" && "$wine" 'C:\cleanup\wzt_demo_disk_probe.exe' < /dev/null) | tr -d '\r'
"$root/tests/tool/demo/check_disks.sh" record "$disks" "$WINEPREFIX/disk-state"

echo "== cleanup.exe (no options)"
"$wine" "$exe" < /dev/null > "$log/out" 2>&1; cat "$log/out"
echo "== cleanup.exe --clean (answered N)"
printf 'n' | "$wine" "$exe" --clean > "$log/out" 2>&1; cat "$log/out"; echo
echo "== cleanup.exe --clean --quiet"
"$wine" "$exe" --clean --quiet < /dev/null > "$log/out" 2> "$log/err"; cat "$log/out"; echo
sed 's/^/[stderr] /' "$log/err"

# What the program asked of the machine's setup components, COM+ catalog
# and SQL Server (only the quiet run reaches the steps).
for name in halvex complus sql; do
    echo "== $name stand-in log"
    tr -d '\r' < "$WINEPREFIX/drive_c/demo/logs/$name.log" 2>/dev/null || echo "(nothing)"
done

echo "== residue report"
"$wine" "$helper" check 'C:\demo\footprint.txt' gone > "$log/left" 2>&1 || true
"$wine" "$helper" check 'C:\demo\unrelated.txt' present > "$log/missing" 2>&1 || true
echo "footprint items still present: $(grep -c . "$log/left" || true)"
cat "$log/left"
echo "unrelated items missing: $(grep -c . "$log/missing" || true)"
cat "$log/missing"
echo "disks:"
disks_ok=0
"$root/tests/tool/demo/check_disks.sh" compare "$disks" "$WINEPREFIX/disk-state" | sed 's/^/  /' || disks_ok=1
# The database that was in use keeps its connection string for a later run.
"$wine" "$helper" check 'C:\demo\busy.txt' present > "$log/busy" 2>&1 || true
echo "database in use, kept with its connection string: $([ -s "$log/busy" ] && echo no || echo yes)"
[ ! -s "$log/left" ] && [ ! -s "$log/missing" ] && [ $disks_ok = 0 ]
