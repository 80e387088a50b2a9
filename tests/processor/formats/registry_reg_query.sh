#!/usr/bin/env bash
# The registry interface against Wine's own reg tool: values written by the
# probe are read back with "reg query", values added with "reg add" are read
# by the probe.  All of them talk to one wineserver, kept for the whole
# script (wine-run.sh --one-server).
#   registry_reg_query.sh <registry_probe.exe>
set -u
probe=$1
fail=0
wine() { "$WZT_WINE" "$@" 2>/dev/null | tr -d '\r'; }
check() {   # <what> <expected> <actual>
    if [ "$2" != "$3" ]; then
        echo "FAIL $1: expected [$2], got [$3]"
        fail=1
    else
        echo "ok   $1"
    fi
}

key='Software\WztFmtProbe'
check "probe write" "written" "$(wine "$probe" write "$key")"
query=$(wine reg query "HKCU\\$key" | tr -s ' \t' ' ' | sed 's/^ //')
line() { printf '%s\n' "$query" | grep -i "^$1 " | head -1; }
check dword  "dword REG_DWORD 0x12345678"           "$(line dword)"
check bool   "bool REG_DWORD 0x1"                    "$(line bool)"
# Wine's reg query does not print REG_QWORD data: the export shows it.
wine reg export "HKCU\\$key" 'C:\probe.reg' /y >/dev/null
qword=$(iconv -f UTF-16LE -t UTF-8 "$WINEPREFIX/drive_c/probe.reg" 2>/dev/null | tr -d '\r' | grep -i '^"qword"=')
check qword '"qword"=hex(b):08,07,06,05,04,03,02,01' "$qword"
check text   "text REG_SZ hello world"               "$(line text)"
check expand 'expand REG_EXPAND_SZ %SystemRoot%\x'   "$(line expand)"
check list   'list REG_MULTI_SZ a\0b'                "$(line list)"
check binary "binary REG_BINARY 0102FF"              "$(line binary)"

key2='Software\WztFmtProbe2'
# A value reg did not add fails the test, with reg's status and words.
reg_add() {   # <name> <type> <data>
    local said
    said=$("$WZT_WINE" reg add "HKCU\\$key2" /v "$1" /t "$2" /d "$3" /f 2>&1) ||
        { echo "FAIL reg add $1 (exit $?): $(printf '%s' "$said" | tr -d '\r')"; fail=1; }
}
reg_add s REG_SZ "from reg"
reg_add d REG_DWORD 4096
reg_add m REG_MULTI_SZ 'x\0yz'
reg_add b REG_BINARY 00AB10
reg_add e REG_EXPAND_SZ '%WINDIR%'
windir=$(wine cmd /c echo %WINDIR%)
out=$(wine "$probe" read "$key2" | sort)
expected=$(printf '%s\n' "b=0:8:00AB10" "d=0:3:0x1000" "e=1:4:$windir" 'm=2:4:x\0yz\0\0' "s=0:4:from reg" | sort)
check "probe read" "$expected" "$out"
exit $fail
