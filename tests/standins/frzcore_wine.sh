#!/usr/bin/env bash
# The raw-disk library stand-in under Wine: the drives and volumes it serves
# from image files made here by sfdisk (checked against sfdisk -J), sector
# I/O (checked with cmp), locks, letters, notifications and snapshots.
set -uo pipefail
command -v sfdisk >/dev/null || { echo "sfdisk missing" >&2; exit 1; }
build="$WZT_BUILD"
c="$WINEPREFIX/drive_c"
img="$c/img"
mkdir -p "$c/t" "$img"
cp "$build/tests/standins/frzcore_probe.exe" "$c/t/probe.exe"
cp "$build/standins/frzcore/frzcore.dll" "$c/t/"

passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); printf 'FAIL %s\n' "$*" >&2; }
run() { "$WZT_WINE" 'C:\t\probe.exe' "$@" 2>/dev/null | tr -d '\r'; }
reg() { "$WZT_WINE" reg "$@" >/dev/null 2>&1; }
expect() { if grep -qxF -- "$3" <<<"$2"; then ok; else bad "$1: wanted \"$3\" in:"$'\n'"$2"; fi; }
same() { if cmp -s "$2" "$3"; then ok; else bad "$1: $2 differs from $3"; fi; }

# ---- images made by sfdisk ----------------------------------------------------
truncate -s 64M "$img/mbr.img"
sfdisk -q "$img/mbr.img" <<'TABLE'
label: dos
label-id: 0x12345678
start=2048, size=40960, type=c
start=43008, size=20480, type=bc
start=63488, size=65536, type=5
start=65536, size=20480, type=7
start=88064, size=20480, type=83
TABLE
truncate -s 32M "$img/gpt.img"
sfdisk -q "$img/gpt.img" <<'TABLE'
label: gpt
start=2048, size=32768, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE
start=34816, size=16384, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
start=51200, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4
TABLE
cp "$img/mbr.img" "$img/ro.img"
truncate -s 1M "$img/blank.img"
cp "$img/mbr.img" "$img/ro-orig.img"

# What Windows would mount, as sfdisk sees the tables.
expected=$(python3 - "$img/mbr.img" "$img/gpt.img" <<'PY'
import json, subprocess, sys
mountable_mbr = {0x01, 0x04, 0x06, 0x07, 0x0b, 0x0c, 0x0e}
mountable_gpt = {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"}
for drive, image in enumerate(sys.argv[1:], start=1):
    table = json.loads(subprocess.run(["sfdisk", "-J", image], check=True, capture_output=True, text=True).stdout)
    for p in table["partitiontable"]["partitions"]:
        t = p["type"]
        if (table["partitiontable"]["label"] == "dos" and int(t, 16) in mountable_mbr) or t.upper() in mountable_gpt:
            print("drive %d first %d count %d" % (drive, p["start"], p["size"]))
PY
)

win() { "$WZT_WINE" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
key='HKLM\Software\WztStandins\frzcore'
reg add "$key" /v Log /t REG_SZ /d 'C:\frzcore.log' /f
reg add "$key" /v RefusedFlavours /t REG_DWORD /d 64 /f
reg add "$key\\Drives\\0" /v Image /t REG_SZ /d "$(win "$img/mbr.img")" /f
reg add "$key\\Drives\\0" /v Model /t REG_SZ /d 'Image Disk' /f
reg add "$key\\Drives\\1" /v Image /t REG_SZ /d "$(win "$img/gpt.img")" /f
reg add "$key\\Drives\\1" /v LockedBy /t REG_SZ /d 'OtherTool' /f
reg add "$key\\Drives\\1" /v BiosNumber /t REG_DWORD /d 0 /f
reg add "$key\\Drives\\2" /v Image /t REG_SZ /d "$(win "$img/ro.img")" /f
reg add "$key\\Drives\\2" /v ReadOnly /t REG_DWORD /d 1 /f
reg add "$key\\Drives\\3" /v Image /t REG_SZ /d "$(win "$img/blank.img")" /f

# ---- drives and volumes -------------------------------------------------------
out=$(run init drives volumes free)
expect "init" "$out" 'init 0x0 version 141 flagsA 0x0 flagsB 0x0'
expect "drives" "$out" 'drives 0x0 4'
expect "drive 0" "$out" 'drive 0 status 0x0 sectors 131072 size 512 heads 255 spt 63 bios 0x80 flags 0x1 model Image Disk'
expect "drive 1" "$out" 'drive 1 status 0x0 sectors 65536 size 512 heads 255 spt 63 bios 0x0 flags 0x1 model '
got=$(grep '^volume ' <<<"$out" | grep -v '^volumes' | grep ' drive [12] ' |
      sed -E 's/^volume [0-9]+ status 0x0 extents 1 (drive [0-9]+ first [0-9]+ count [0-9]+) .*/\1/')
if [ "$got" = "$expected" ] && [ -n "$expected" ]; then ok; else bad "volumes: got"$'\n'"$got"$'\n'"wanted"$'\n'"$expected"; fi
expect "letters" "$out" 'volume 1 status 0x0 extents 1 drive 1 first 2048 count 40960 letter D flags 0x0 idlen 24 type 00000000000000000000000000000000'
expect "reserved has no letter" "$out" 'volume 3 status 0x0 extents 1 drive 2 first 2048 count 32768 letter - flags 0x0 idlen 24 type 16e3c9e35c0bb84d817df92df00215ae'
# D (FAT), E (NTFS logical), F (basic data), G (the read-only copy's FAT) and
# H (its NTFS) are taken from D..Z.
expect "free letters" "$out" 'free 0x3FFFF00'

# ---- sector I/O -----------------------------------------------------------------
cp "$img/mbr.img" "$img/want.img"
python3 - "$img/want.img" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(100 * 512); f.write(b"\xab" * 512)          # outside every volume
    f.seek(2048 * 512); f.write(b"\xee" * 512)         # the FAT volume, once locked
PY
out=$(run init drives write:0:100:1:0xAB write:0:2048:1:0xCD read:0:131072:1 write:0:131071:2:1 nobuffer badhandle \
          vlock:1:2 vwrite:1:0:1:0xEE stat:1 vunlock:1 vread:1:0:1 write:2:100:1:0x11 read:2:100:1)
expect "write outside volumes" "$out" 'write 0x0'
expect "write into a mounted volume" "$out" 'write 0xE0000008'
expect "read past the end" "$out" 'read 0xE0000005'
expect "write across the end" "$out" 'write 0xE0000005'
expect "no buffer" "$out" 'nobuffer read 0xE0000005 write 0xE0000005'
expect "bad handle" "$out" 'badhandle 0xE000000C'
expect "volume locked" "$out" 'vlock 0x0'
expect "volume write" "$out" 'vwrite 0x0'
expect "write counter" "$out" 'stat 0x0 writes 1'
expect "volume read" "$out" 'vread 0x0 byte0 0xEE'
expect "read-only write" "$out" 'write 0xE0000005'
expect "read-only read" "$out" 'read 0x0 byte0 0x00'
same "image after writes" "$img/mbr.img" "$img/want.img"
same "read-only image" "$img/ro.img" "$img/ro-orig.img"

# ---- locks ------------------------------------------------------------------------
out=$(run init drives lock:1:Probe owner:1 lock:0:Probe owner:0 unlock:0 owner:0 dismount:2 write:0:65536:1:0x22)
expect "foreign lock" "$out" 'lock 0xE0000007'
expect "foreign owner" "$out" 'owner 0x0 size 20 OtherTool'
expect "own lock" "$out" 'lock 0x0'
expect "own owner" "$out" 'owner 0x0 size 12 Probe'
expect "unlocked" "$out" 'owner 0xE0000008 size 2 '
expect "dismounted" "$out" 'dismount 0x0'
expect "write into a dismounted volume" "$out" 'write 0x0'

# ---- snapshots -------------------------------------------------------------------
out=$(run init drives volumes vlock:4:2 vwrite:4:0:1:0x11 snapshot:4:0 vwrite:4:0:1:0x5A sread:4:0 vread:4:0:1 \
          refused:4:0x40 refused:4:0x10 done)
expect "snapshot created" "$out" 'snapshot create 0x0'
expect "lock twice" "$out" 'snapshot lock 0x0 again 0xE000000D'
expect "event" "$out" 'snapshot params 0x0 event set'
expect "old data through the snapshot" "$out" 'sread 0x0 byte0 0x11 runs 1 old0 0x11'
expect "new data through the volume" "$out" 'vread 0x0 byte0 0x5A'
expect "flavour refused" "$out" 'refused 0xE000000D'
expect "flavour allowed" "$out" 'refused 0x0'

# ---- notifications ---------------------------------------------------------------
# The FAT partition's entry goes: the re-read drops its volume.
out=$(run init drives listen dropentry:0:0 invalidate:0 wait:2 volumes sendnote:16 wait:3 sendnote:16:519 unlisten)
expect "listen" "$out" 'listen 0x0'
expect "table written" "$out" 'dropentry 0x0'
expect "invalidate" "$out" 'invalidate 0x0'
expect "notes" "$out" 'notifications 4:1 2:0 '
expect "volume gone" "$out" 'volume 1 status 20'
expect "sent note" "$out" 'notifications 4:1 2:0 16:7 '
expect "519 bytes refused" "$out" 'sendnote 0xC000000D'
expect "none after removal" "$out" 'after-removal 0'

# ---- a fresh MBR, a hidden drive, a letter that needs a restart -----------------
reg add "$key" /v LetterStatus /t REG_DWORD /d 0x60000006 /f
out=$(run init drives initialize:3 invisible:3 volumes letter:4:Q free)
expect "initialise" "$out" 'initialize 0x0'
expect "invisible" "$out" 'invisible 0x0 flags 0x81'
expect "letter needs a restart" "$out" 'letter 0x60000006'
expect "letter taken" "$out" 'free 0x3FEFFA0'
label=$(sfdisk -J "$img/blank.img" | python3 -c 'import json,sys; t=json.load(sys.stdin)["partitiontable"]; print(t["label"], t["id"], len(t.get("partitions", [])))')
expect "fresh MBR" "$label" 'dos 0x5eedf00d 0'

# ---- a drive of 4096-byte sectors ---------------------------------------------
# Its MBR (disk signature 0x4B344B34) holds one FAT partition at sector 256;
# the volume's unique id carries the signature and the byte offset.
python3 - "$img/4k.img" <<'PY'
import struct, sys
mbr = bytearray(4096)
mbr[440:444] = struct.pack("<I", 0x4B344B34)
mbr[446:462] = struct.pack("<B3sB3sII", 0, bytes(3), 0x06, bytes(3), 256, 4096)
mbr[510:512] = b"\x55\xaa"
with open(sys.argv[1], "wb") as f:
    f.write(mbr)
    f.truncate(32 << 20)
PY
reg add "$key\\Drives\\4" /v Image /t REG_SZ /d "$(win "$img/4k.img")" /f
reg add "$key\\Drives\\4" /v SectorSize /t REG_DWORD /d 4096 /f
out=$(run init drives volumes)
expect "4K drive" "$out" 'drive 4 status 0x0 sectors 8192 size 4096 heads 255 spt 63 bios 0x84 flags 0x1 model '
number=$(sed -nE 's/^volume ([0-9]+) status 0x0 extents 1 drive 5 first 256 count 4096 .*/\1/p' <<<"$out")
if [ -n "$number" ]; then
    out=$(run init uniqueid:"$number")
    expect "4K unique id" "$out" 'uniqueid 0x0 size 4096 575a54564f4c4944344b344b000010000000000004000000'
else
    bad "4K volume: none on drive 5 in:"$'\n'"$out"
fi

# ---- the call log -----------------------------------------------------------------
log="$c/frzcore.log"
grep -q '^loaded from C:\\t\\frzcore.dll' "$log" && ok || bad "log: no load line"
grep -q '^sbWriteDrive(0x[0-9A-F]*, 100, 1, 0x[0-9A-F]*) = 0x0' "$log" && ok || bad "log: no write line"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
