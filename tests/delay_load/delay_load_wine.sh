#!/usr/bin/env bash
# The delay-load controller and the raw-disk library loader under Wine: where
# the maker's libraries are loaded from, the errors of a library or function
# that is missing, the loader's temporary copies and hooks, and that copies of
# the raw-disk library planted beside the program or in the current folder
# are never loaded.
set -uo pipefail
build="$WZT_BUILD"
probe="$build/tests/delay_load/delay_load_probe.exe"
archive="$build/generated/wzt_cleanup.zip"
mkarchive="$WZT_SOURCE/tools/mkarchive.py"
standin="$build/standins/frzcore/frzcore.dll"
decoy="$build/standins/decoy/frzcore.dll"
trellan="$build/standins/trellan/trellan.dll"
c="$WINEPREFIX/drive_c"
frzcore_dir="$c/Program Files (x86)/Common Files/Corvane/FrzCore"
frzcore_win='C:\Program Files (x86)\Common Files\Corvane\FrzCore\frzcore.dll'
settings='HKLM\Software\Corvane\Stowline\CommonComponents'
mkdir -p "$c/t" "$c/work" "$c/lib" "$c/arch" "$frzcore_dir"
cp "$probe" "$c/t/p.exe"
python3 "$mkarchive" --append "$c/t/p.exe" "$archive"
cp "$build/tests/delay_load/probe_dll/wztprobe.dll" "$c/t/"
cp "$trellan" "$c/lib/trellan.dll"
cd "$c/work"

passed=0
failed=0
run() { "$WZT_WINE" 'C:\t\p.exe' "$@" 2>/dev/null | tr -d '\r'; }
reg() { "$WZT_WINE" reg "$@" >/dev/null 2>&1; }
expect() {   # expect <case> <output> <line wanted in it>
    if grep -qxF -- "$3" <<<"$2"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL %s: wanted line "%s" in:\n%s\n' "$1" "$3" "$2" >&2
    fi
}
reject() {   # reject <case> <output> <pattern that must not occur>
    if grep -q -- "$3" <<<"$2"; then
        failed=$((failed + 1))
        printf 'FAIL %s: unwanted "%s" in:\n%s\n' "$1" "$3" "$2" >&2
    else
        passed=$((passed + 1))
    fi
}
set_trellan() {   # set_trellan <type> <data>: the product's setting, 32-bit view
    reg add "$settings" /v trellan.dll /t "$1" /d "$2" /f /reg:32
}
clear_trellan() { reg delete "$settings" /v trellan.dll /f /reg:32; }

# ---- the controller -------------------------------------------------------------

# A registered path beats a copy beside the program.
cp "$trellan" "$c/t/trellan.dll"
set_trellan REG_SZ 'C:\lib\trellan.dll'
out=$(run controller settings trellan)
expect "registered path" "$out" 'registered C:\lib\trellan.dll'
expect "registered path" "$out" 'answer 0 context null module C:\lib\trellan.dll'

# REG_EXPAND_SZ is expanded before it is registered.
set_trellan REG_EXPAND_SZ '%SystemDrive%\lib\trellan.dll'
out=$(run controller settings trellan)
expect "expanded path" "$out" 'registered C:\lib\trellan.dll'
expect "expanded path" "$out" 'answer 0 context null module C:\lib\trellan.dll'

# A path that does not load falls back to the search by name...
set_trellan REG_SZ 'C:\nowhere\trellan.dll'
out=$(run controller settings trellan)
expect "fallback" "$out" 'answer 0 context null module C:\t\trellan.dll'
# ...and, when that fails too, the error names the registered path.
rm "$c/t/trellan.dll"
out=$(run controller settings trellan)
expect "fallback fails" "$out" 'error 0x140FA1 path=C:\nowhere\trellan.dll cause=0x8007007E'

# Neither registered nor found: empty path, the system's reason.
clear_trellan
out=$(run controller settings trellan)
expect "unregistered" "$out" 'registered (none)'
expect "unregistered" "$out" 'error 0x140FA1 path= cause=0x8007007E'

# A registration spelled in capitals leaves the import "trellan.dll" alone.
cp "$trellan" "$c/t/trellan.dll"
out=$(run controller 'register:TRELLAN.DLL=C:\lib\trellan.dll' trellan)
expect "capitals" "$out" 'answer 0 context null module C:\t\trellan.dll'

# Registering twice keeps the second path and reports the name as not new.
out=$(run controller register:x.dll=first register:x.dll=second)
expect "twice" "$out" 'new 1 path first'
expect "twice" "$out" 'new 0 path second'

# Missing functions, by name and by ordinal.
out=$(run controller probe:answer probe:missing probe:ordinal)
expect "function" "$out" 'value 42'
expect "function" "$out" 'error 0x140FA2 path= function=probe_missing cause=0x8007007F'
expect "ordinal" "$out" 'error 0x140FA3 path= ordinal=77 cause=0x8007007F'

# ---- the raw-disk library: only from the product's folder ---------------------

# Decoys beside the program and in the current folder; the product's copy is
# not installed yet.
cp "$decoy" "$c/t/frzcore.dll"
cp "$decoy" "$c/work/frzcore.dll"
out=$(run controller raw-disk load:0 call)
expect "confined, missing" "$out" "raw-disk $frzcore_win"
expect "confined, missing" "$out" "error 0x140FA1 path=$frzcore_win cause=0x8007007E"
expect "confined, missing" "$out" 'module none'

# After a failed load a call raises the same error, then works once the
# library appears.
out=$(run controller raw-disk load:0 call "copy:Z:${standin//\//\\}=$frzcore_win" call hooks)
expect "late library" "$out" "error 0x140FA1 path=$frzcore_win cause=0x8007007E"
expect "late library" "$out" 'copy 1'
expect "late library" "$out" 'sbGetDrives 0xE0000001'
expect "late library" "$out" "module $frzcore_win"
expect "late library" "$out" 'hooks loader'
reject "late library" "$out" 'module C:\\t\\'
reject "late library" "$out" 'module C:\\work\\'

# With the product's copy in place: flags 0 load it, the temporary folder is
# left alone, a second load returns 0, unloading restores the hooks.
temp_before=$(ls -d "$c"/users/*/Temp/dl* "$c"/users/*/AppData/Local/Temp/dl* 2>/dev/null | wc -l)
out=$(run controller raw-disk load:0 load:0 hooks unload hooks)
expect "flags 0" "$out" 'load 0'
expect "flags 0" "$out" "module $frzcore_win"
expect "flags 0" "$out" 'temp '
expect "flags 0" "$out" 'hooks loader'
expect "flags 0" "$out" 'unload 0'
expect "flags 0" "$out" 'module none'
expect "flags 0" "$out" 'hooks controller'
temp_after=$(ls -d "$c"/users/*/Temp/dl* "$c"/users/*/AppData/Local/Temp/dl* 2>/dev/null | wc -l)
expect "flags 0 temp" "$temp_after" "$temp_before"

# The decoys were never loaded.
out=$(run controller raw-disk load:0)
reject "decoys" "$out" 'module C:\\t\\'
reject "decoys" "$out" 'module C:\\work\\'

# The import's own spelling is used.
out=$(run spelling:FRZCORE.DLL spelling:other.dll)
expect "spelling" "$out" 'spelling frzcore.dll'
expect "spelling" "$out" 'spelling other.dll'

# ---- temporary copies ---------------------------------------------------------

# The product's archive holds no raw-disk library: copying first gives 2 and
# nothing is loaded.
out=$(run controller raw-disk load:2)
expect "copy from product archive" "$out" 'load 2'
expect "copy from product archive" "$out" 'module none'

# A test archive that holds the stand-in: the copy is loaded from the
# temporary folder; unloading deletes the copy and the folder.
python3 - "$archive" "$c/arch" <<'PY'
import sys, zipfile
zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])
PY
cp "$standin" "$c/arch/frzcore.dll"
cp "$c/t/p.exe" "$c/t/q.exe"
python3 "$mkarchive" --output "$c/arch.zip" "$c"/arch/*
python3 "$mkarchive" --append "$c/t/q.exe" "$c/arch.zip"
rm -f "$c/t/frzcore.dll"
out=$("$WZT_WINE" 'C:\t\q.exe' controller raw-disk load:3 load:3 2>/dev/null | tr -d '\r')
temp=$(sed -n 's/^temp //p' <<<"$out" | head -1)
expect "copy" "$out" 'load 0'
expect "copy" "$out" "module ${temp}frzcore.dll"
if [[ "$temp" =~ \\dl[0-9A-F]+\\$ ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL temp folder name: $temp" >&2; fi
out=$("$WZT_WINE" 'C:\t\q.exe' controller raw-disk load:3 copy-left unload copy-left hooks 2>/dev/null | tr -d '\r')
expect "copy unload" "$out" 'copy-left file 1 folder 1'
expect "copy unload" "$out" 'unload 0'
expect "copy unload" "$out" 'copy-left file 0 folder 0'
expect "copy unload" "$out" 'hooks controller'

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
