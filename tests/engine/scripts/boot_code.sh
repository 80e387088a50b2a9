#!/bin/bash
# The standard MBR boot code that the engine installs loads the active
# partition's boot sector: an emulated PC boots an image whose MBR the
# engine wrote and whose active partition's boot sector prints a marker on
# the serial port.
source "${ENGINE_TEST_LIB:-$(dirname "$0")/lib.sh}"
command -v qemu-system-x86_64 >/dev/null 2>&1 || fail "oracle qemu-system-x86_64 missing"
command -v nasm >/dev/null 2>&1 || fail "nasm missing"
cd "$WORK"

# An MBR without signature: the engine's first write installs its boot code.
truncate -s 8M boot.img
# The first partition an operation creates gets id 220.
"$DRIVER" boot.img -- rewrite-root ';' create-primary 2048 8192 0x83 ';' activate 220 > out ||
    { cat out; fail "driver"; }
nasm -f bin -o std.bin "$HERE/../../../src/engine/boot/standard_mbr.asm"
cmp -n 426 boot.img std.bin || fail "the standard boot code is not in the MBR"
sfdisk -d boot.img | grep -q 'start= *2048, size= *8192, type=83, bootable' || { sfdisk -d boot.img; fail "no active partition"; }

nasm -f bin -o marker.bin "$HERE/../boot/marker_boot.asm"
dd if=marker.bin of=boot.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none

# The emulator runs until the marker arrives (or the time is up); the
# marker is the proof, not the time.
timeout 60 qemu-system-x86_64 -drive file=boot.img,format=raw,if=ide -display none -no-reboot \
    -serial file:serial.log -monitor none -m 32 -nodefaults -vga none &
qemu=$!
for _ in $(seq 600); do
    grep -q 'PARTITION-BOOT-SECTOR-REACHED' serial.log 2>/dev/null && break
    kill -0 "$qemu" 2>/dev/null || break
    sleep 0.1
done
kill "$qemu" 2>/dev/null || true
wait "$qemu" 2>/dev/null || true
grep -q 'PARTITION-BOOT-SECTOR-REACHED' serial.log || { cat serial.log 2>/dev/null; fail "the partition's boot sector did not run"; }
echo "boot_code: ok"
