#!/usr/bin/env bash
# Makes the demonstration machine in $WINEPREFIX: the product's footprint
# exactly where the cleanup steps look for it, an unrelated product beside it
# in every shared place, and the program with its test stand-ins in C:\cleanup.
#   demo_machine.sh <build dir>
# Leaves the wineserver running (the product's processes and a running
# service live in it); writes the item lists it used to C:\demo.
# The stand-ins log to C:\demo\logs (setup.txt).
# Needs: wine64, wixl.  Environment: WINEPREFIX, WZT_WINE (wine64 loader),
# WZT_LOADER_TOOL (the native loader tool, which activates the recovery
# launcher on disk 0 as the product does).
set -euo pipefail
if [ -z "${WZT_LOADER_TOOL:-}" ] || [ ! -x "$WZT_LOADER_TOOL" ]; then
    echo "demo_machine: WZT_LOADER_TOOL must name the native loader_tool (build it in the native tree)" >&2
    exit 1
fi
build=$1
here=$(cd "$(dirname "$0")" && pwd)
wine=${WZT_WINE:-/usr/lib/wine/wine64}
server=${WZT_WINESERVER:-$(dirname "$wine")/wineserver}
export WINEDEBUG=${WINEDEBUG:--all}
# netapi32 from the stand-in beside the program: Wine's own keeps no accounts.
# No menu builder: it would mirror the product's shortcuts as desktop files
# in the prefix and in the Unix home.
export WINEDLLOVERRIDES="mscoree,mshtml=;netapi32=n;winemenubuilder.exe=d"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine" wineboot -i >/dev/null 2>&1 || true
    "$server" -w
fi
# Wine links some profile folders to the Unix home: the demonstration keeps
# its desktop inside the prefix.
for link in "$WINEPREFIX"/drive_c/users/*/*; do
    if [ -L "$link" ]; then rm -f "$link"; mkdir -p "$link"; fi
done

dest="$WINEPREFIX/drive_c/cleanup"
mkdir -p "$dest" "$WINEPREFIX/drive_c/demo"
cp "$build/src/tool/cleanup.exe" "$dest/"
cp "$build/standins/netapi32/dll/netapi32.dll" "$dest/"
cp "$build/tests/tool/wzt_demo_helper.exe" "$dest/"
# The machine's disks: images in BIOS order, served as its drives by the
# raw-disk library stand-in (installed over the product's copy below).  A
# decoy of that library, which refuses everything and logs that it was
# loaded, lies beside the program and in the folder the probe runs from.
"$here/demo/make_disks.sh" "$WINEPREFIX/drive_c/demo/disks"
# The recovery launcher activated on disk 0 as the product leaves it; what
# its deactivation must give back is noted first in the disk state folder.
"$here/demo/activate_launcher.sh" "$WINEPREFIX/drive_c/demo/disks" "$WZT_LOADER_TOOL" "$WINEPREFIX/disk-state"
mkdir -p "$WINEPREFIX/drive_c/demo/work" "$WINEPREFIX/drive_c/demo/logs"
cp "$build/standins/decoy/frzcore.dll" "$dest/"
cp "$build/standins/decoy/frzcore.dll" "$WINEPREFIX/drive_c/demo/work/"
if [ -f "$build/tests/tool/wzt_demo_disk_probe.exe" ]; then
    cp "$build/tests/tool/wzt_demo_disk_probe.exe" "$dest/"
fi
settings='HKLM\Software\WztStandins\frzcore'
"$wine" reg add "$settings" /v Log /t REG_SZ /d 'C:\demo\logs\frzcore.log' /f /reg:64 >/dev/null
# Wine mounts nothing over the images: their volumes have letters but no
# drive of the system leads to them.
"$wine" reg add "$settings" /v MountPaths /t REG_DWORD /d 0 /f /reg:64 >/dev/null
for disk in 0 1 2; do
    "$wine" reg add "$settings\\Drives\\$disk" /v Image /t REG_SZ /d "C:\\demo\\disks\\disk$disk.img" /f /reg:64 >/dev/null
done
helper='C:\cleanup\wzt_demo_helper.exe'
# The COM+ catalog and ADO (with the SQL Server behind it) of the machine
# are the test stand-ins, registered like any COM server.
cp "$build/standins/complus_standin.dll" "$build/standins/sqlado_standin.dll" "$dest/"
for standin in complus_standin sqlado_standin; do
    "$wine" regsvr32 /s "C:\\cleanup\\$standin.dll"
done

# Two real installer packages, installed by Wine's msiexec.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "demonstration package" > "$work/readme.txt"
(cd "$work" && wixl -a x64 -o product.msi "$here/demo/product.wxs" && wixl -a x64 -o other.msi "$here/demo/other.wxs") \
    >/dev/null 2>&1
cp "$work/product.msi" "$work/other.msi" "$WINEPREFIX/drive_c/"
"$wine" msiexec /i 'C:\product.msi' /qn
"$wine" msiexec /i 'C:\other.msi' /qn
"$server" -w
rm -f "$WINEPREFIX/drive_c/product.msi" "$WINEPREFIX/drive_c/other.msi"

# The packed form the installer uses in its keys.
packed() {
    python3 - "$1" <<'PY'
import sys
g = sys.argv[1].strip('{}').split('-')
rev = lambda s: s[::-1]
swap = lambda s: ''.join(s[i+1] + s[i] for i in range(0, len(s), 2))
print(rev(g[0]) + rev(g[1]) + rev(g[2]) + swap(g[3]) + swap(g[4]))
PY
}
# The cached package of each product (msi_local_package) is read with Wine's
# reg, which under load may die before it runs.
wreg_out="$work/reg.out"
. "$here/demo/wine_reg.sh"

T=$'\t'
ud='SOFTWARE\Microsoft\Windows\CurrentVersion\Installer\UserData\S-1-5-18'
folders='SOFTWARE\Microsoft\Windows\CurrentVersion\Installer\Folders'
msi_items() {   # code upgrade-code component install-dir
    local code=$1 p u c package
    p=$(packed "$code"); u=$(packed "$2"); c=$(packed "$3")
    package=$(msi_local_package "$p")
    echo "key${T}64${T}HKLM${T}$ud\\Products\\$p"
    echo "key${T}64${T}HKLM${T}$ud\\Components\\$c"
    echo "key${T}64${T}HKCR${T}Installer\\Products\\$p"
    echo "key${T}64${T}HKCR${T}Installer\\Features\\$p"
    echo "key${T}64${T}HKLM${T}SOFTWARE\\Classes\\Installer\\UpgradeCodes\\$u"
    echo "key${T}64${T}HKLM${T}SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UpgradeCodes\\$u"
    echo "key${T}64${T}HKLM${T}SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{$code}"
    echo "file${T}$package"
    echo "dir${T}$4"
    # What Windows keeps beside its records: the cached icons and the folders.
    echo "file${T}C:\\windows\\Installer\\{$code}\\product.ico"
    echo "value${T}64${T}HKLM${T}$folders${T}C:\\windows\\Installer\\{$code}\\${T}sz${T}"
    echo "value${T}64${T}HKLM${T}$folders${T}$4\\${T}sz${T}"
}
{
    cat "$here/demo/footprint.txt"
    echo "# The product's installer records."
    msi_items 4D3C2B1A-6F5E-8170-92A3-B4C5D6E7F809 1A2B3C4D-5E6F-7081-9203-A4B5C6D7E8F9 \
        0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0 'C:\Program Files\Stowline App'
    echo "value${T}64${T}HKLM${T}$folders${T}C:\\ProgramData\\Corvane\\${T}sz${T}"
} > "$WINEPREFIX/drive_c/demo/footprint.txt"
{
    cat "$here/demo/unrelated.txt"
    echo "# The unrelated product's installer records."
    msi_items 9F8E7D6C-5B4A-3928-1706-F5E4D3C2B1A0 0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9 \
        1F2E3D4C-5B6A-7988-9766-B5A4C3D2E1F0 'C:\Program Files\Other App'
} > "$WINEPREFIX/drive_c/demo/unrelated.txt"
cp "$here/demo/setup.txt" "$here/demo/scheduled.txt" "$here/demo/busy.txt" "$WINEPREFIX/drive_c/demo/"

# The unrelated product first: its entries come before the product's in
# the shared lists (filter lists, COM+ applications).
for list in setup unrelated; do
    "$wine" "$helper" seed "C:\\demo\\$list.txt"
done
# The machine as it was before the product's own items came (its installer
# package aside): WZT_DEMO_BASE_SNAPSHOT names a command that records it.
if [ -n "${WZT_DEMO_BASE_SNAPSHOT:-}" ]; then
    $WZT_DEMO_BASE_SNAPSHOT
fi
for list in footprint busy; do
    "$wine" "$helper" seed "C:\\demo\\$list.txt"
done
# The product's own copies of the maker's libraries, where it installs them
# (seeded above as placeholders): the stand-ins.
common="$WINEPREFIX/drive_c/Program Files (x86)/Common Files/Corvane"
cp "$build/standins/frzcore/frzcore.dll" "$common/FrzCore/frzcore.dll"
cp "$build/standins/trellan/trellan.dll" "$common/trellan.dll"
# Every item must be in place before the run, the accounts included (they
# live only in the stand-in's store).
"$wine" "$helper" check 'C:\demo\footprint.txt' present
"$wine" "$helper" check 'C:\demo\busy.txt' present
"$wine" "$helper" check 'C:\demo\unrelated.txt' present
