#!/bin/bash
# The generic MBR boots the active partition in an emulated PC: an active
# primary partition, and an active logical partition reached through an
# active extended partition; the partition's boot sector writes a marker to
# the serial port.  Only bytes 0-439 of sector 0 are replaced (the saved-MBR
# restore), so the table stays.
#   generic_mbr.sh LOADER_TOOL SOURCE_DIR
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
python3=$(python3 -c 'import sys; print(sys.executable)')
tool=$1
src=$2
for t in qemu-system-x86_64 nasm sfdisk; do command -v "$t" >/dev/null || { echo "FAIL: $t missing"; exit 1; }; done
work=$(mktemp -d)
qemu=
cleanup() {
    [ -n "$qemu" ] && kill "$qemu" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }

"$tool" generic-mbr generic.bin || fail "generic-mbr"
"$python3" - generic.bin <<'PY' || fail "generic MBR layout"
import sys
b = open(sys.argv[1], 'rb').read()
assert len(b) == 512 and b[440:510] == bytes(70) and b[510:] == b'\x55\xaa'
assert b'MBR Error ' in b[:440]
PY
nasm -f bin -o marker.bin "$src/tests/engine/boot/marker_boot.asm"

boot() {
    rm -f serial.log
    timeout 60 qemu-system-x86_64 -drive file=disk.img,format=raw,if=ide -display none -no-reboot \
        -serial file:serial.log -monitor none -m 32 -nodefaults -vga none &
    qemu=$!
    for _ in $(seq 600); do
        grep -q PARTITION-BOOT-SECTOR-REACHED serial.log 2>/dev/null && break
        kill -0 "$qemu" 2>/dev/null || break
        sleep 0.1
    done
    kill "$qemu" 2>/dev/null || true
    wait "$qemu" 2>/dev/null || true
    qemu=
    grep -q PARTITION-BOOT-SECTOR-REACHED serial.log 2>/dev/null
}

# An active primary partition.
truncate -s 16M disk.img
printf 'label: dos\nstart=2048, size=4096, type=83, bootable\nstart=8192, size=8192, type=83\n' | sfdisk -q disk.img
"$tool" restore-mbr disk.img generic.bin || fail "restore-mbr"
dd if=marker.bin of=disk.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none
boot || fail "the active primary partition did not boot"

# An active logical partition behind an active extended partition.
rm -f disk.img
truncate -s 16M disk.img
printf 'label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=20480, type=5\nstart=10240, size=4096, type=83\nstart=16384, size=4096, type=83\n' \
    | sfdisk -q disk.img
"$tool" restore-mbr disk.img generic.bin || fail "restore-mbr"
second=$("$python3" - disk.img <<'PY'
import struct, sys
with open(sys.argv[1], 'r+b') as f:
    f.seek(446 + 16 + 0)          # the extended entry (second slot) active
    f.write(b'\x80')
    ebr = 8192
    f.seek(ebr * 512 + 446 + 16)  # the link to the second logical partition
    link = struct.unpack('<I', f.read(12)[8:12])[0]
    second_ebr = 8192 + link
    f.seek(second_ebr * 512 + 446)
    entry = f.read(16)
    f.seek(second_ebr * 512 + 446)
    f.write(b'\x80')              # the second logical partition active
    print(second_ebr + struct.unpack('<I', entry[8:12])[0])
PY
)
[ "$second" -eq 16384 ] || fail "unexpected layout: $second"
dd if=marker.bin of=disk.img bs=1M oflag=seek_bytes seek=$((second * 512)) conv=notrunc status=none
boot || fail "the active logical partition did not boot"
echo "generic_mbr: ok"
