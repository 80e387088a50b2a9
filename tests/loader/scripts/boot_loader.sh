#!/bin/bash
# The loader boot path in an emulated PC: sector 0 rewritten with our loader
# MBR boots the loader boot sector, which loads a three-sector stand-in
# loader image scattered over the partition through its sector list; the
# image writes a marker to the debug port.  A saved MBR that is not one
# 512-byte sector is refused, sector 0 unchanged.  The deactivation through
# a loader area holding the saved sector puts its boot code back, and the
# partition's own boot sector boots again (a marker on the serial port).
#   boot_loader.sh LOADER_TOOL SOURCE_DIR
set -euo pipefail
# The interpreter itself, not a version manager's launcher in front of it.
python3=$(python3 -c 'import sys; print(sys.executable)')
export PATH="$PATH:/usr/sbin:/sbin"
tool=$1
src=$2
for t in qemu-system-x86_64 nasm sfdisk cmp; do
    command -v "$t" >/dev/null || { echo "FAIL: $t missing"; exit 1; }
done
work=$(mktemp -d)
qemu=
cleanup() {
    [ -n "$qemu" ] && kill "$qemu" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }

# The machine before activation: the engine's standard MBR code, one active
# partition whose boot sector prints a serial marker.
truncate -s 8M disk.img
printf 'label: dos\nlabel-id: 0x1234abcd\nstart=2048, size=12288, type=c, bootable\n' | sfdisk -q disk.img
nasm -f bin -o std.bin "$src/src/engine/boot/standard_mbr.asm"
dd if=std.bin of=disk.img conv=notrunc status=none
nasm -f bin -o marker.bin "$src/tests/engine/boot/marker_boot.asm"
dd if=marker.bin of=disk.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none
dd if=disk.img of=orig.bin bs=512 count=1 status=none
sfdisk -d disk.img > table.before

# The loader's pieces, out of order on purpose: image sectors at 5000, 3000
# and 4000, their list at 2600, the boot sector at 2500.
nasm -f bin -o image.bin "$src/tests/loader/boot/test_loader_image.asm"
dd if=image.bin of=disk.img bs=512 skip=0 seek=5000 count=1 conv=notrunc status=none
dd if=image.bin of=disk.img bs=512 skip=1 seek=3000 count=1 conv=notrunc status=none
dd if=image.bin of=disk.img bs=512 skip=2 seek=4000 count=1 conv=notrunc status=none
"$python3" -c "
import struct, sys
sys.stdout.buffer.write(struct.pack('<3I', 5000, 3000, 4000).ljust(512, b'\0'))" > list.bin
dd if=list.bin of=disk.img bs=1M oflag=seek_bytes seek=$((2600 * 512)) conv=notrunc status=none
"$tool" write-boot-sector disk.img 2500 2600 2700 || fail "write-boot-sector"
"$tool" write-mbr disk.img 2500 0x80 || fail "write-mbr"

# Sector 0 changed only in bytes 0-0x1B7; the record in its published form.
dd if=disk.img of=active.bin bs=512 count=1 status=none
cmp -s <(tail -c +441 active.bin) <(tail -c +441 orig.bin) || fail "bytes 440-511 changed"
sfdisk -d disk.img | cmp -s - table.before || fail "partition table changed"
"$tool" check-mbr disk.img | grep -qx 'sector 2500 drive 0x80' || fail "check-mbr: $("$tool" check-mbr disk.img)"
"$python3" - active.bin <<'PY' || fail "loader record"
import struct, sys
s = open(sys.argv[1], 'rb').read()
rec = s[0x1AA:0x1B8]
assert struct.unpack_from('<I', s, 0x1AA)[0] == 2500
assert s[0x1B2] == 0x80
assert struct.unpack_from('<H', s, 0x1B6)[0] == 14
assert sum(rec) % 256 == 0
PY
"$python3" - disk.img <<'PY' || fail "boot sector fixed points"
import struct, sys
with open(sys.argv[1], 'rb') as f:
    f.seek(2500 * 512)
    b = f.read(512)
assert b[0:3] == bytes([0xE9, 0xC8, 0x00])
index, lst, heads, spt = struct.unpack_from('<IIHH', b, 113 + 72)
assert (index, lst) == (2700, 2600), (index, lst)
assert heads > 0 and spt > 0
assert b[113:113 + 72] == bytes(72)
assert b[441:475] == b'\rNon-system disk, press any key...'
assert b[477:488] == b'LODEKIT SYS'
assert b[510:512] == b'\x55\xaa'
PY

# Boots until the marker arrives (the marker is the proof, not the time).
boot() {   # boot LOG-FILE MARKER
    rm -f debug.log serial.log
    timeout 60 qemu-system-x86_64 -drive file=disk.img,format=raw,if=ide -display none -no-reboot \
        -debugcon file:debug.log -serial file:serial.log -monitor none -m 32 -nodefaults -vga none &
    qemu=$!
    for _ in $(seq 600); do
        grep -q "$2" "$1" 2>/dev/null && break
        kill -0 "$qemu" 2>/dev/null || break
        sleep 0.1
    done
    kill "$qemu" 2>/dev/null || true
    wait "$qemu" 2>/dev/null || true
    qemu=
    grep -q "$2" "$1" 2>/dev/null
}
boot debug.log LOADER-IMAGE-REACHED || fail "the loader image did not run"

# A damaged saved MBR (439 bytes) is refused before sector 0 is touched.
head -c 439 orig.bin > short.bin
cp disk.img before-refusal.img
if "$tool" restore-mbr disk.img short.bin > refused.log; then fail "a 439-byte saved MBR was accepted"; fi
grep -q 'error 0x4000D' refused.log || fail "refusal: $(cat refused.log)"
cmp -s disk.img before-refusal.img || fail "the refused restore changed the disk"
cat orig.bin orig.bin > long.bin
if "$tool" restore-mbr disk.img long.bin > refused.log; then fail "a 1024-byte saved MBR was accepted"; fi
cmp -s disk.img before-refusal.img || fail "the refused restore changed the disk"

# Deactivation through the loader area: an area holding the saved sector
# as "orig_mbr.dat" (written by the independent area writer, which points
# the loader record at its own boot sector), then the tool's deactivation.
"$python3" "$src/tests/loader/scripts/make_loader_area.py" disk.img --spb 2 --file "ORIG_MBRDAT=orig.bin"
"$tool" deactivate disk.img || fail "deactivate"
cmp -n 440 disk.img orig.bin || fail "boot code not restored"
dd if=disk.img of=restored.bin bs=512 count=1 status=none
cmp -s restored.bin orig.bin || fail "sector 0 differs from the original"
sfdisk -d disk.img | sed 1,3d | cmp -s - <(sed 1,3d table.before) || fail "partition table changed"
boot serial.log PARTITION-BOOT-SECTOR-REACHED || fail "the partition's boot sector did not run after the restore"
echo "boot_loader: ok"
