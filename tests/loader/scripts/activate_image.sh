#!/bin/bash
# The loader activation on disk images, judged by outside tools and an
# independent decoder of the loader area (read_loader_area.py):
#  - every stored file equals its source, its blocks lie in the container's
#    clusters (mshowfat), "lodekit.cfg" is the expected text, "orig_mbr.dat"
#    the old sector 0, the ramdisk continues the old stream with the added
#    files (zcat, cpio, gzip -t);
#  - sector 0 changes only in bytes 0-0x1B7, the partition table stays
#    (sfdisk -d), the file system is clean (fsck.fat -n), the loader folder
#    is read-only, hidden and system (mattrib);
#  - an emulated PC boots through our loader MBR and boot sector into the
#    stored test loader image (a marker on the debug port);
#  - failures leave sector 0 as it was and remove the container.
#   activate_image.sh LOADER_TOOL SOURCE_DIR
set -euo pipefail
python3=$(python3 -c 'import sys; print(sys.executable)')
export PATH="$PATH:/usr/sbin:/sbin" MTOOLS_SKIP_CHECK=1
tool=$1
src=$2
decoder="$src/tests/loader/scripts/read_loader_area.py"
for t in qemu-system-x86_64 nasm sfdisk mkfs.fat fsck.fat mdir mattrib mshowfat mcopy cpio gzip zcat cmp; do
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
part=1048576   # the partition's byte offset, for mtools

# A 400 MiB disk (the loader wants 300 MiB free), one active FAT32
# partition with 4 KiB clusters.
make_disk() {   # make_disk IMG
    truncate -s 400M "$1"
    printf 'label: dos\nlabel-id: 0x1234abcd\nstart=2048, size=800000, type=c, bootable\n' | sfdisk -q "$1"
    mkfs.fat -F 32 -s 8 --offset 2048 "$1" 400000 >/dev/null
}
fsck_part() {   # fsck_part IMG
    dd if="$1" of=part.img bs=1M skip=1 count=391 conv=sparse status=none
    fsck.fat -n part.img > fsck.log 2>&1 || { cat fsck.log; return 1; }
    rm -f part.img
}
decode() { "$python3" "$decoder" "$@"; }

make_disk disk.img
dd if=disk.img of=orig.bin bs=512 count=1 status=none
sfdisk -d disk.img > table.before

# Inputs: the test loader image, a kernel, a real gzip newc ramdisk, a run
# file and a plain file, a configuration file for the ramdisk.
nasm -f bin -o image.bin "$src/tests/loader/boot/test_loader_image.asm"
head -c 10000 /dev/urandom > kernel.bin
head -c 5000 /dev/urandom > tool.com
printf 'plain' > plain.txt
mkdir rd rd/bin && echo "old file" > rd/bin/old && (cd rd && find . | cpio -o -H newc 2>/dev/null | gzip -9 > ../ramdisk.gz)
printf 'SETTING=1\n' > config.txt

"$tool" activate disk.img image.bin --kernel kernel.bin --kernel-params vga=791 --ramdisk ramdisk.gz \
    --run tool.com=tool.com --file plain.txt=plain.txt --kvt --ramdisk-file /etc/config=config.txt \
    --display Starting --flags 0x3 > activate.log || fail "activate: $(cat activate.log)"
grep -qx 'stored C:\\lodekit\\ x0000001.bin' activate.log || fail "produced files: $(cat activate.log)"
grep -qx 'batch 0' activate.log || fail "deferred-commit level not left"

# The decoder's view: names, sizes, contents.
decode disk.img list > list.txt
cut -c1-11 list.txt | sed 's/  */ /g; s/ $//' > names.txt
cat > names.expected <<'NAMES'
LODEKIT DAT
RAMDISK DAT
KERNEL DAT
ORIG_MBRDAT
TOOL COM
PLAIN TXT
KVT DAT
LODEKIT CFG
NAMES
diff names.expected names.txt || fail "file table"
decode disk.img cat "KERNEL  DAT" | cmp - kernel.bin || fail "kernel"
decode disk.img cat "TOOL    COM" | cmp - tool.com || fail "run file"
decode disk.img cat "PLAIN   TXT" | cmp - plain.txt || fail "plain file"
decode disk.img cat "KVT     DAT" | cmp - /dev/null || fail "kvt marker"
decode disk.img cat "ORIG_MBRDAT" | cmp - orig.bin || fail "orig_mbr.dat is not the old sector 0"
decode disk.img cat "LODEKIT DAT" | cmp - <(head -c 4096 /dev/zero) || fail "scratch block"
decode disk.img image | cmp - image.bin || fail "loader image through its sector list"
printf '[28-3-28]\r\nECHO Starting\r\nVGA VESA\r\nMBRCRCS ON\r\nINITRD ramdisk.dat /S\r\nKERNEL kernel.dat quiet vga=791\r\nWRITEMBR orig_mbr.dat\r\nRUN tool.com\r\nRESTART\r\n[BOOTMGR]\r\nAUTOMATIC ON\r\nQUIET ON\r\nBOOTMENU OFF\r\nEMERGENCY OFF\r\n' > cfg.expected
decode disk.img cat "LODEKIT CFG" | cmp - cfg.expected || fail "lodekit.cfg"

# The ramdisk: one gzip member continuing the old stream.
decode disk.img cat "RAMDISK DAT" > ramdisk.out
gzip -t ramdisk.out || fail "gzip -t"
old=$(zcat ramdisk.gz | wc -c)
cmp -n "$old" <(zcat ramdisk.gz) <(zcat ramdisk.out) || fail "the old stream is not kept"
zcat ramdisk.out | cpio -t 2>/dev/null | grep -qx bin/old || fail "the old files"
# The appended archive follows the old one's trailer (4-aligned).
zcat ramdisk.out | tail -c +$((old + 1)) > added.raw
"$python3" -c "
import sys
d = open('added.raw', 'rb').read()
sys.stdout.buffer.write(d[len(d) - len(d.lstrip(b'\\0')):])" > added.cpio
cpio -t < added.cpio 2>/dev/null > cpio.list
for f in etc/TZ etc/config; do grep -qx "$f" cpio.list || fail "ramdisk lacks $f: $(cat cpio.list)"; done
mkdir x && (cd x && cpio -id --no-absolute-filenames < ../added.cpio 2>/dev/null) && cmp x/etc/config config.txt || fail "etc/config"

# Every block the decoder finds lies in the container's clusters.
mshowfat -i disk.img@@$part ::/lodekit/x0000001.bin > fat.txt
"$python3" - fat.txt list.txt "$decoder" disk.img <<'PY' || fail "blocks outside the container"
import re, subprocess, sys
runs = re.findall(r'<(\d+)(?:-(\d+))?>', open(sys.argv[1]).read())
clusters = set()
for a, b in runs:
    clusters.update(range(int(a), int(b or a) + 1))
for line in open(sys.argv[2]):
    name = line[:11]
    blocks = subprocess.run([sys.executable, sys.argv[3], sys.argv[4], 'blocks', name],
                            capture_output=True, text=True, check=True).stdout.split()
    for b in blocks:
        assert int(b) + 2 in clusters, (name, b)
PY
# The container's first block: the activator header.
mcopy -i disk.img@@$part ::/lodekit/x0000001.bin container.bin
"$python3" - container.bin <<'PY' || fail "activator header"
import struct, sys
c = open(sys.argv[1], 'rb').read()
h = c[:37]
assert h[:4] == b'corv' and struct.unpack_from('<I', h, 4)[0] == 0x20070353
assert sum(h) % 256 == 0
ss, bs, bl_off, bl_len, img_off, img_size, mirrored = struct.unpack_from('<7I', h, 9)
assert (ss, bs, mirrored) == (512, 4096, 0), (ss, bs, mirrored)
assert c[37:bs] == bytes(bs - 37)
assert c[img_off:img_off + img_size] == open('image.bin', 'rb').read()
PY

# Sector 0, the table, the file system, the folder.
dd if=disk.img of=active.bin bs=512 count=1 status=none
cmp -s <(tail -c +441 active.bin) <(tail -c +441 orig.bin) || fail "bytes 0x1B8-0x1FF changed"
sfdisk -d disk.img | cmp -s - table.before || fail "partition table changed"
fsck_part disk.img || fail "fsck.fat"
mattrib -i disk.img@@$part ::/lodekit | grep -q '^ *SHR ' || fail "folder attributes: $(mattrib -i disk.img@@$part ::/lodekit)"
"$tool" probe disk.img | grep -qx 'installed 1' || fail "the loader is not found installed"

# The boot path: our MBR, our boot sector, the stored test loader image.
boot() {   # boot IMG LOG MARKER
    rm -f debug.log serial.log
    timeout 60 qemu-system-x86_64 -drive file="$1",format=raw,if=ide -display none -no-reboot \
        -debugcon file:debug.log -serial file:serial.log -monitor none -m 32 -nodefaults -vga none &
    qemu=$!
    for _ in $(seq 600); do
        grep -q "$3" "$2" 2>/dev/null && break
        kill -0 "$qemu" 2>/dev/null || break
        sleep 0.1
    done
    kill "$qemu" 2>/dev/null || true
    wait "$qemu" 2>/dev/null || true
    qemu=
    grep -q "$3" "$2" 2>/dev/null
}
boot disk.img debug.log LOADER-IMAGE-REACHED || fail "the stored loader image did not run"

# A second activation over the active loader: the loader's own copies
# become "prev_mbr.dat" (written back by the loader) and "orig_mbr.dat"; the
# old container goes at the end, the new one takes the next number.
dd if=disk.img of=first.bin bs=512 count=1 status=none
"$tool" activate disk.img image.bin --kernel kernel.bin > again.log || fail "second activation: $(cat again.log)"
grep -qx 'stored C:\\lodekit\\ x0000002.bin' again.log || fail "second container: $(cat again.log)"
mdir -b -i disk.img@@$part ::/lodekit | grep -qi x0000001.bin && fail "the old container stayed"
decode disk.img cat "PREV_MBRDAT" | cmp - first.bin || fail "prev_mbr.dat is not the loader's sector 0"
decode disk.img cat "ORIG_MBRDAT" | cmp - orig.bin || fail "orig_mbr.dat is not the original sector 0"
decode disk.img cat "LODEKIT CFG" | grep -q $'^WRITEMBR prev_mbr.dat\r$' || fail "WRITEMBR line"
decode disk.img cat "LODEKIT CFG" | grep -q 'WRITEMBR orig' && fail "orig_mbr.dat written back too"
boot disk.img debug.log LOADER-IMAGE-REACHED || fail "the second area did not boot"
fsck_part disk.img || fail "fsck.fat after the second activation"

# The live-OS description: in the ramdisk with a ramdisk, else a file of
# the area.
make_disk live_os.img
"$tool" activate live_os.img image.bin --ramdisk ramdisk.gz --live-os 'C:\Windows' --flags 0x40000 > lo.log ||
    fail "live os: $(cat lo.log)"
decode live_os.img cat "RAMDISK DAT" > lo.ramdisk
zcat lo.ramdisk | tail -c +$((old + 1)) > lo.raw
"$python3" - lo.raw <<'PY' || fail "live_os.xml in the ramdisk"
import re, sys
d = open(sys.argv[1], 'rb').read().lstrip(b'\0')
header = d.index(b'etc/live_os.xml\0') - 110
assert d[header:header + 6] == b'070701'
size = int(d[header + 54:header + 62], 16)
name_size = int(d[header + 94:header + 102], 16)
body = d[header + (110 + name_size + 3) // 4 * 4:][:size]
assert body.startswith(b'\xef\xbb\xbf<?xml'), body[:20]
assert re.search(rb'<live_os live_os_type="windows" partition="disk1-part1" system_root="C:\\Windows"\s*/>', body), body
PY
"$tool" activate live_os.img image.bin --live-os 'C:\Windows' --flags 0x40000 > lo.log || fail "live os: $(cat lo.log)"
decode live_os.img cat "LIVE_OS XML" | grep -q 'system_root="C:\\Windows"' || fail "live_os.xml as a file of the area"

# Rollback: the old sector 0 back, the container gone.
make_disk roll.img
dd if=roll.img of=roll.orig bs=512 count=1 status=none
"$tool" activate roll.img image.bin --folder abcdefghij --rollback > roll.log || fail "rollback: $(cat roll.log)"
grep -qx 'rollback 0x0' roll.log || fail "rollback result: $(cat roll.log)"
grep -qx 'stored C:\\abcdefgh\\ x0000001.bin' roll.log || fail "a ten-letter folder name keeps eight: $(cat roll.log)"
cmp -s roll.orig <(dd if=roll.img bs=512 count=1 status=none) || fail "rollback left sector 0 changed"
[ -z "$(mdir -b -i roll.img@@$part ::/abcdefgh)" ] || fail "rollback left the container"
fsck_part roll.img || fail "fsck.fat after the rollback"
# An MBR output file: sector 0 never changes, the file takes the sector,
# and a rollback does not write the disk.
"$tool" activate roll.img image.bin --mbr-output sector.out --rollback > roll.log || fail "mbr output: $(cat roll.log)"
cmp -s roll.orig <(dd if=roll.img bs=512 count=1 status=none) || fail "an MBR output file let sector 0 change"
[ "$(stat -c %s sector.out)" = 512 ] || fail "the output file holds more or less than one sector"
cmp -s <(tail -c +441 sector.out) <(tail -c +441 roll.orig) || fail "the output sector's table"
"$tool" check-mbr sector.out > /dev/null || fail "the output sector carries no loader record"

# ---- failures ---------------------------------------------------------------
expect_failure() {   # expect_failure CODE IMG ARGS... : fails with CODE, sector 0 and folder as before
    local code=$1 img=$2
    shift 2
    dd if="$img" of=s0.before bs=512 count=1 status=none
    mdir -b -i "$img@@$part" ::/lodekit 2>/dev/null | sort > folder.before || true
    if "$tool" activate "$img" "$@" > fault.log; then fail "activation with $* succeeded"; fi
    grep -qx "error $code" fault.log || fail "expected $code: $(cat fault.log)"
    grep -qx 'batch 0' fault.log || fail "deferred-commit level left on: $(cat fault.log)"
    cmp -s <(dd if="$img" bs=512 count=1 status=none) s0.before || fail "sector 0 changed by a failed activation"
    mdir -b -i "$img@@$part" ::/lodekit 2>/dev/null | sort > folder.after || true
    diff folder.before folder.after || fail "the failed activation left files"
}
make_disk fresh.img
mmd -i fresh.img@@$part ::/lodekit
expect_failure 0x5F0018 fresh.img image.bin --ramdisk-file /etc/config=config.txt
# The switch of sector 0 fails.
expect_failure 0x5F0013 fresh.img image.bin --fail-mbr-write
# A failure after the switch (the final name is taken): sector 0 goes back
# before the container is removed.
mcopy -i fresh.img@@$part plain.txt ::/lodekit/taken.bin
expect_failure 0x5F0002 fresh.img image.bin --name taken.bin
# A loader image larger than one list sector can name (128 sectors).
head -c 65537 /dev/zero > big.bin
expect_failure 0x5F000D fresh.img big.bin
head -c 65536 /dev/zero > fits.bin
# Pending engine operations.
expect_failure 0x5F0022 fresh.img image.bin --pending
fsck_part fresh.img || fail "fsck.fat after the failures"
# Out of memory inside Proceed: the deferred-commit level is left anyway.
out=$("$tool" activate fresh.img image.bin --bad-alloc || true)
[ "$out" = "bad_alloc batch 0" ] || fail "bad_alloc: $out"
# 4096-byte sectors: refused, nothing written.
truncate -s 16M big4k.img
cp big4k.img big4k.before
if "$tool" --sector-size 4096 activate big4k.img image.bin > fault.log; then fail "4096-byte sectors accepted"; fi
grep -qx 'error 0x5F0011' fault.log || fail "4096-byte sectors: $(cat fault.log)"
cmp -s big4k.img big4k.before || fail "the refused activation wrote"

# An unmovable container replacing the live one ("btwk.bin") while the
# loader is active: a later failure gives the machine its original boot
# code back, as a deactivation would.
make_disk live.img
dd if=live.img of=live.pre bs=512 count=1 status=none
"$tool" activate live.img image.bin --unmovable --flags 0x80000 --name btwk.bin > live.log || fail "unmovable: $(cat live.log)"
grep -qx 'stored C:\\lodekit\\ btwk.bin' live.log || fail "unmovable name: $(cat live.log)"
cmp -s live.pre <(dd if=live.img bs=512 count=1 status=none) && fail "the first activation did not switch sector 0"
if "$tool" activate live.img big.bin --unmovable --flags 0x80000 --name btwk.bin > fault.log; then fail "big image accepted"; fi
grep -qx 'error 0x5F000D' fault.log || fail "unmovable failure: $(cat fault.log)"
cmp -n 440 live.img live.pre || fail "the original boot code is not back after the live container went"
cmp -s <(dd if=live.img bs=1 skip=440 count=72 status=none) <(dd if=live.pre bs=1 skip=440 count=72 status=none) ||
    fail "the partition table changed"

# Every single failed sector write, one run each: the activation reports an
# error, sector 0 is the original again, the engine's level is left; past
# the last write the activation succeeds and boots.
make_disk crash.img
dd if=crash.img of=crash.orig bs=512 count=1 status=none
cp --sparse=always crash.img crash.base
n=1
while :; do
    cp --sparse=always crash.base crash.img
    if "$tool" activate crash.img image.bin --kernel kernel.bin --name btwk.bin --fail-write-at $n > crash.log; then
        break
    fi
    grep -q '^error 0x' crash.log || fail "write $n: $(cat crash.log)"
    grep -qx 'batch 0' crash.log || fail "write $n: deferred-commit level left on"
    cmp -s crash.orig <(dd if=crash.img bs=512 count=1 status=none) || fail "write $n failed: sector 0 is not the original"
    n=$((n + 1))
    [ $n -lt 400 ] || fail "the activation never got past its failing writes"
done
[ $n -gt 10 ] || fail "only $n writes: the failure injection did not reach the activation"
# The run that succeeded wrote every sector: no failure before it was let pass.
grep -qx "writes $((n - 1))" crash.log || fail "a failed write was let pass: run $n succeeded with $(grep writes crash.log)"
echo "failure runs: $((n - 1)) writes, each failed once"
"$tool" check-mbr crash.img > /dev/null || fail "the run past every failure did not activate"
decode crash.img cat "KERNEL  DAT" | cmp - kernel.bin || fail "kernel after the failure runs"

# The container as an unmovable file of the (stand-in) snapshot library:
# its sectors come from the library, counted from the data area.
make_disk snap.img
dd if=snap.img of=snap.orig bs=512 count=1 status=none
"$tool" activate snap.img image.bin --kernel kernel.bin --snapshot --flags 0x80000 --name btwk.bin > snap.log ||
    fail "snapshot library: $(cat snap.log)"
grep -qx 'stored C:\\lodekit\\ btwk.bin' snap.log || fail "snapshot container name: $(cat snap.log)"
decode snap.img cat "KERNEL  DAT" | cmp - kernel.bin || fail "kernel in the unmovable container"
decode snap.img cat "ORIG_MBRDAT" | cmp - snap.orig || fail "orig_mbr.dat in the unmovable container"
decode snap.img image | cmp - image.bin || fail "loader image in the unmovable container"
fsck_part snap.img || fail "fsck.fat after the unmovable container"
boot snap.img debug.log LOADER-IMAGE-REACHED || fail "the unmovable container did not boot"
# A later failure removes the new container through the library; a
# library that cannot delete does not replace the first error.
cp snap.img snap2.img
if "$tool" activate snap2.img big.bin --snapshot --snapshot-delete-fails --flags 0x80000 --name other.bin > fault.log; then
    fail "big image accepted"; fi
grep -qx 'error 0x5F000D' fault.log || fail "the first error is not the one reported: $(cat fault.log)"
cmp -s <(dd if=snap2.img bs=512 count=1 status=none) <(dd if=snap.img bs=512 count=1 status=none) ||
    fail "a failure that replaced no live container changed sector 0"
echo "activate_image: ok"
