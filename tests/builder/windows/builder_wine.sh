#!/usr/bin/env bash
# The media builder's Windows side under Wine (builder_wine_test.cpp):
#  - the add-ons beside the program;
#  - the builder's key seeded with "reg add": ProductList (REG_MULTI_SZ a, b)
#    and a value c of the "Products" subkey give a, b, c; without the
#    subkey a, b and false;
#  - the network table with the IP helper library's stand-in in the system
#    folder.
#   builder_wine.sh <test program> <add-on ok> <add-on failing> <stand-in iphlpapi.dll>
set -euo pipefail
program=$1 ok=$2 failing=$3 standin=$4
dir="$WINEPREFIX/drive_c/wzt-builder"
mkdir -p "$dir"
cp "$program" "$dir/builder_wine_test.exe"
cp "$ok" "$dir/addon_ok.dll"
cp "$failing" "$dir/addon_fail.dll"
cp --remove-destination "$standin" "$WINEPREFIX/drive_c/windows/system32/iphlpapi.dll"
cd "$dir"
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;iphlpapi=n"
run() { "$WZT_WINE" 'C:\wzt-builder\builder_wine_test.exe' "$@"; }
reg() { "$WZT_WINE" reg "$@" >/dev/null; }

run --gtest_filter='BuilderWine.Addon*:BuilderWine.AFailing*:BuilderWine.Network*'

# The framework's registry keys open the 32-bit view (the product's own).
key='HKLM\Software\Corvane\Stowline\MediaBuilder'
reg add "$key" /v ProductList /t REG_MULTI_SZ /d 'a\0b' /reg:32 /f
WZT_BUILDER_LIST='a,b,' WZT_BUILDER_LIST_RESULT=false run --gtest_filter='BuilderWine.InstalledProductList*'
reg add "$key\\Products" /v first /t REG_SZ /d c /reg:32 /f
WZT_BUILDER_LIST='a,b,c,' WZT_BUILDER_LIST_RESULT=true run --gtest_filter='BuilderWine.InstalledProductList*'
