#!/usr/bin/env bash
# The registry model table (registry_models_test.cpp) against the live
# registry and an offline hive seeded with the same values.
#
#   registry_models_wine.sh <test program>
#
# Live: models/seed.reg imported with reg import into the program's own view
# (/reg:32 for the 64-bit build), two values added with reg add, and in the
# other view (/reg:64) the same key with other data.  Hive: an empty hive from
# make_hives.py, the same .reg text merged by hivexregedit.  Afterwards the
# hive the program wrote is read back by hivexregedit and compared with
# models/hive_after.txt.
set -euo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)
work="$WINEPREFIX/drive_c/wzt-models"
mkdir -p "$work"
reg() { "$WZT_WINE" reg "$@" >/dev/null; }

if [ "$(python3 -c 'import struct,sys
d=open(sys.argv[1],"rb").read(4096)
print(hex(struct.unpack_from("<H",d,struct.unpack_from("<I",d,0x3c)[0]+4)[0]))' "$program")" = 0x8664 ]; then
    own=/reg:32 other=/reg:64
else
    own=/reg:32 other=/reg:32   # a 32-bit program has one view
fi

# ---- the live registry
# As regedit writes it: UTF-16 with a byte-order mark and CRLF.  (An ANSI
# file would have its hex(2) and hex(7) bytes widened once more.)
{ printf '\xff\xfe'; sed 's/$/\r/' "$here/models/seed.reg" | iconv -f ascii -t utf-16le; } > "$work/seed.reg"
reg import 'C:\wzt-models\seed.reg' $own
key='HKLM\Software\WztModels\Seed'
reg add "$key" /v sz_added /t REG_SZ /d 'added by reg' $own /f
reg add "$key" /v msz_added /t REG_MULTI_SZ /d 'p\0q' $own /f
if [ "$own" != "$other" ]; then
    reg add "$key" /v sz_nul /t REG_SZ /d 'other view' $other /f
    reg add "$key" /v only_other /t REG_DWORD /d 1 $other /f
fi

# ---- the hive: the same values, as reg add stores them (texts with a NUL)
python3 "$here/hive/make_hives.py" empty "$work/models.hive" --minor 5
{
    sed 's/^\[HKEY_LOCAL_MACHINE\\Software\\/[\\/' "$here/models/seed.reg"
    printf '\n[\\WztModels\\Seed]\n'
    printf '"sz_added"=hex(1):%s\n' "$(printf 'added by reg\0' | iconv -f ascii -t utf-16le | od -An -tx1 -v | tr -s ' \n' ',' | sed 's/^,//;s/,$//')"
    printf '"msz_added"=hex(7):70,00,00,00,71,00,00,00,00,00\n'
} > "$work/seed-hive.reg"
python3 "$here/hive/hive_oracle.py" merge "$work/models.hive" "$work/seed-hive.reg"

# ---- the table
WZT_MODEL_HIVE_DIR='C:\wzt-models' "$WZT_WINE" "$program"

# ---- the hive as written, read by hivexregedit
python3 "$here/hive/hive_oracle.py" export "$work/models.hive" > "$work/hive_after.txt"
grep -v "^#" "$here/models/hive_after.txt" | diff -u - "$work/hive_after.txt"
