#!/usr/bin/env bash
# The network adapter list and the system description under Wine.
#
#   system_wine.sh <test program> <stand-in iphlpapi.dll> <decoy iphlpapi.dll>
#
# The stand-in goes into the system folder as the program sees it: under
# Wine that is the prefix's windows/system32 for a 64-bit program and
# windows/syswow64 for a 32-bit one (the system redirects a 32-bit program's
# system32 there).  The decoy of the same name goes beside the program, in
# the folder the program starts in: a load by bare name would take it.
# Then the prefix's Windows version is set with winecfg for each row of the
# version table and the program's description of the system is checked.
set -euo pipefail
program=$1 standin=$2 decoy=$3

machine=$(python3 -c 'import struct,sys
d=open(sys.argv[1],"rb").read(4096)
pe=struct.unpack_from("<I",d,0x3c)[0]
print(hex(struct.unpack_from("<H",d,pe+4)[0]))' "$program")
case $machine in
    0x8664) system=system32 ;;
    0x14c) system=syswow64 ;;
    *) echo "unknown machine $machine of $program" >&2; exit 1 ;;
esac
[ -d "$WINEPREFIX/drive_c/windows/$system" ] || { echo "no $system in the prefix" >&2; exit 1; }

dir="$WINEPREFIX/drive_c/wzt-system"
mkdir -p "$dir"
cp "$program" "$dir/system_test.exe"
cp "$decoy" "$dir/iphlpapi.dll"
cp --remove-destination "$standin" "$WINEPREFIX/drive_c/windows/$system/iphlpapi.dll"
cd "$dir"
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;iphlpapi=n"

"$WZT_WINE" 'C:\wzt-system\system_test.exe' --gtest_filter='NetworkAdapters.*'

# <winecfg version> <kind> <version>: kind 2 NT workstation, 3 NT server;
# version major * 10 + minor as GetVersionExA reports it.  A program without
# a compatibility manifest (as these tests are) is told 6.2 by Windows 8.1
# and 10.  A 64-bit prefix takes no 9x and no 32-bit-only NT versions.
versions=(
    "winxp64 2 52"
    "win2003 3 52"
    "vista 2 60"
    "win2008 3 60"
    "win7 2 61"
    "win2008r2 3 61"
    "win8 2 62"
    "win10 2 62"
)
for row in "${versions[@]}"; do
    read -r name kind version <<<"$row"
    "$WZT_WINE" winecfg -v "$name" || { echo "winecfg refused $name" >&2; exit 1; }
    echo "== Windows version $name"
    WZT_EXPECT_SYSTEM="$kind $version" "$WZT_WINE" 'C:\wzt-system\system_test.exe' \
        --gtest_filter='SystemDescription.*'
done
