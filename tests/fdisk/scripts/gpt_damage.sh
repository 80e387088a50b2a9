#!/bin/bash
# Damaged GPT copies: the table is read from the intact copy, and the next
# commit rewrites both; with both copies damaged the disk stays visible as
# its protective MBR partition and nothing is written.
source "${FDISK_TEST_LIB:-$(dirname "$0")/lib.sh}"
cd "$WORK"

flip() {  # image byte-offset
    python3 - "$1" "$2" <<'PY'
import sys
with open(sys.argv[1], 'r+b') as f:
    off = int(sys.argv[2])
    f.seek(off)
    b = f.read(1)[0]
    f.seek(off)
    f.write(bytes([b ^ 0xFF]))
PY
}

make_gpt clean.img
sgdisk_gpt clean.img > want
n=$(( $(stat -c %s clean.img) / 512 ))

check_case() {  # name offset
    local name=$1 offset=$2
    cp clean.img "$name.img"
    flip "$name.img" "$offset"
    engine_gpt "$name.img" > got
    expect_same want got "$name: listing"
    "$DRIVER" "$name.img" -- delete 63488 > out || { cat out; fail "$name: delete"; }
    sgdisk_clean "$name.img" "$name: after repairing commit"
    [ "$(python3 "$PY" gpt-arrays "$name.img")" = 1 ] || fail "$name: copies disagree after commit"
    grep -v '^63488 ' want > want2
    sgdisk_gpt "$name.img" > got2
    expect_same want2 got2 "$name: entries after commit"
}

check_case primary-header $((512 + 60))             # disk GUID byte: header CRC fails
check_case primary-array $((2 * 512 + 200))         # unused part of entry 2's name
check_case backup-header $(((n - 1) * 512 + 60))
check_case backup-array $(((n - 33) * 512 + 200))

# Primary header damaged: the log says which copy was used.
cp clean.img log.img
flip log.img $((512 + 60))
"$DRIVER" --log log.img -- list 2> log > /dev/null
grep -q 'Gpt crc corrupt!' log || fail "no CRC message"
grep -q 'Primary header damaged. using Alternate table.' log || fail "no fallback message"

# A used entry's first LBA changed in the primary array (its checksum no
# longer matches): the backup's values are listed, and the log says why.
cp clean.img entry.img
flip entry.img $((2 * 512 + 128 + 32))
engine_gpt entry.img > got
expect_same want got "primary array entry changed: the backup's values"
"$DRIVER" --log entry.img -- list 2> log > /dev/null
grep -q 'Gpt arrays crc corrupt!' log || fail "no array CRC message"
grep -q 'Gpt primary header at 1 refused: entry array CRC' log || fail "no refusal reason: $(cat log)"
grep -q 'Primary header damaged. using Alternate table.' log || fail "no fallback message (array)"

# Both copies damaged: the protective partition stays, nothing is written.
cp clean.img both.img
flip both.img $((512 + 60))
flip both.img $(((n - 1) * 512 + 60))
cp both.img before.img
"$DRIVER" both.img -- list > list
grep -q '^mbr disk=1 start=1 size=204799 type=0xee' list || fail "protective partition not kept: $(cat list)"
grep -q '^gpt' list && fail "damaged GPT listed"
cmp before.img both.img || fail "listing wrote"

# The disk made 1 MiB smaller: the backup copy is gone, the primary one is
# valid.  The disk stays GPT (listing writes nothing), the loss is logged,
# and the next commit puts the backup at the new last sector.
cp clean.img cut.img
truncate -s -1M cut.img
cp cut.img cut-before.img
engine_gpt cut.img > got
expect_same want got "backup lost: the primary copy's entries"
cmp cut-before.img cut.img || fail "listing a disk with a lost backup wrote"
"$DRIVER" --log cut.img -- list 2> log > /dev/null
grep -q 'backup header missing' log || fail "lost backup not reported: $(cat log)"
"$DRIVER" cut.img -- delete 63488 > out || { cat out; fail "delete on a disk with a lost backup"; }
sgdisk_clean cut.img "backup rewritten at the last sector"
[ "$(python3 "$PY" gpt-arrays cut.img)" = 1 ] || fail "copies disagree after the backup was rewritten"
sgdisk_gpt cut.img > got2
expect_same want2 got2 "entries after the backup was rewritten"

# A disk that lost its backup beside another GPT disk.  A commit writes only
# the disk that changed: an edit of the other disk leaves the cut one byte
# for byte as it was, sgdisk -v saying what it said before.  When the cut
# disk's last partition now reaches past its end, the backup's place lies
# inside that partition: an edit of the cut disk itself is refused and
# writes nothing (sgdisk will not put the backup there either).
make_gpt other.img
full_gpt() {  # image: a GPT whose second partition runs to the disk's end, filled
    rm -f "$1"; truncate -s 20M "$1"
    sgdisk -o -U 11111111-2222-3333-4444-666666666666 -n 1:2048:+2M -n 2:0:0 "$1" >/dev/null
    local first
    first=$(sgdisk -i 2 "$1" | awk '/^First sector:/ {print $3}')
    python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 40960)' |
        dd of="$1" bs=512 seek="$first" conv=notrunc status=none
}
cut_case() {  # name make-function own-edit(refused|none)
    local name=$1
    "$2" "$name.img"
    truncate -s -1M "$name.img"
    cp "$name.img" "$name.before"
    sgdisk -v "$name.img" > "$name.verify.before" 2>&1 || true
    cp other.img "$name.other"
    sgdisk_gpt "$name.other" | grep -v '^22528 ' > "$name.other.want"
    "$DRIVER" "$name.img" "$name.other" -- list > "$name.list"
    grep -q '^gpt disk=2 start=22528 ' "$name.list" || fail "$name: the other disk is not disk 2: $(cat "$name.list")"
    "$DRIVER" --disk 2 "$name.img" "$name.other" -- delete 22528 > out || { cat out; fail "$name: delete on the other disk"; }
    cmp "$name.before" "$name.img" || fail "$name: the cut disk changed with the other disk's commit"
    sgdisk -v "$name.img" > "$name.verify.after" 2>&1 || true
    expect_same "$name.verify.before" "$name.verify.after" "$name: sgdisk -v on the cut disk"
    sgdisk_clean "$name.other" "$name: the other disk after its delete"
    sgdisk_gpt "$name.other" > "$name.other.got"
    expect_same "$name.other.want" "$name.other.got" "$name: the other disk's entries"
    if [ "$3" = refused ]; then
        "$DRIVER" "$name.img" "$name.other" -- delete 2048 > out && fail "$name: delete on the cut disk accepted"
        cmp "$name.before" "$name.img" || fail "$name: a refused delete on the cut disk wrote"
    fi
}
cut_case room make_gpt none         # the partitions end well before the cut
cut_case full full_gpt refused      # partition 2 reaches past the new end

# Header fields out of range (valid CRC, entry size 64) make the copy invalid.
cp clean.img size.img
python3 - <<'PY'
import struct, zlib
with open('size.img', 'r+b') as f:
    f.seek(512)
    h = bytearray(f.read(92))
    h[84:88] = struct.pack('<I', 64)
    h[16:20] = b'\0\0\0\0'
    h[16:20] = struct.pack('<I', zlib.crc32(bytes(h)))
    f.seek(512)
    f.write(h)
PY
engine_gpt size.img > got
expect_same want got "entry size 64 in the primary: the backup is used"
echo PASS
