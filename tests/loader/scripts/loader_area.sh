#!/bin/bash
# The loader area read and rewritten through the loader directory, judged by
# an independent decoder (read_loader_area.py), cmp and sfdisk; the
# deactivation's restore of sector 0; damaged areas and unsupported sector
# sizes refused before anything is read or written.
#   loader_area.sh LOADER_TOOL SOURCE_DIR
set -euo pipefail
# The interpreter itself, not a version manager's launcher in front of it.
python3=$(python3 -c 'import sys; print(sys.executable)')
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
tool=$1
src=$2
here=$src/tests/loader/scripts
for t in sfdisk nasm cmp; do command -v "$t" >/dev/null || { echo "FAIL: $t missing"; exit 1; }; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# sfdisk's dump without the image's own name.
table() { sfdisk -d "$1" | sed -e '/^device:/d' -e 's/^[^ ]* :/P :/'; }
# A command's output, whatever its exit status.
output() { "$@" 2>&1 || true; }

truncate -s 8M base.img
printf 'label: dos\nlabel-id: 0x5eed1234\nstart=2048, size=14336, type=c, bootable\n' | sfdisk -q base.img
nasm -f bin -o std.bin "$src/src/engine/boot/standard_mbr.asm"
dd if=std.bin of=base.img conv=notrunc status=none
dd if=base.img of=orig.bin bs=512 count=1 status=none
table base.img > table.before
head -c 10000 /dev/urandom > kernel.dat
head -c 512 /dev/urandom > prev.bin
head -c 1024 /dev/urandom > oneblock.bin
printf 'ECHO hello\nSYSBOOT (hd0,0)\n' > cfg.txt
: > empty.bin
files=(--file "ORIG_MBRDAT=orig.bin" --file "PREV_MBRDAT=prev.bin" --file "KERNEL  DAT=kernel.dat"
       --file "LODEKIT CFG=cfg.txt" --file "EMPTY   DAT=empty.bin" --file "ONEBLOCKBIN=oneblock.bin")
make() {   # make IMAGE [generator options]
    cp base.img "$1"
    "$python3" "$here/make_loader_area.py" "$@" "${files[@]}"
}

# ---- reading, at two block sizes ------------------------------------------
for spb in 1 2 8; do
    make r$spb.img --spb $spb
    "$tool" area-list r$spb.img > list.out || fail "spb $spb: area-list"
    printf '%s\n' "ORIG_MBR.DAT 512" "PREV_MBR.DAT 512" "KERNEL.DAT 10000" "LODEKIT.CFG 27" "EMPTY.DAT 0" \
        "ONEBLOCK.BIN 1024" | cmp -s - list.out || { cat list.out; fail "spb $spb: list"; }
    for pair in kernel.dat:kernel.dat Lodekit.Cfg:cfg.txt ORIG_MBR.DAT:orig.bin empty.dat:empty.bin; do
        "$tool" area-cat r$spb.img "${pair%%:*}" | cmp -s - "${pair#*:}" || fail "spb $spb: cat ${pair%%:*}"
    done
done
# Names that cannot be 8.3 names match nothing.
output "$tool" area-cat r2.img ".kernel" | grep -q 'error 0x40011' || fail "a name starting with . matched"
output "$tool" area-cat r2.img "nothere.dat" | grep -q 'error 0x40011' || fail "a missing file did not give 0x40011"
output "$tool" area-cat r2.img "kernel.dat " | grep -q 'error 0x40011' || fail "a name with a blank matched"

# ---- probes ------------------------------------------------------------------
"$tool" probe r2.img > probe.out
grep -qx 'installed 1' probe.out || fail "probe: not installed"
grep -qx 'files0 0' probe.out || fail "probe: kvt.dat found"
expected=$("$python3" -c "
import zlib, sys
s = bytearray(open('r2.img','rb').read(512))
for e in range(4):
    o = 446 + 16 * e
    s[o] = 0; s[o+1:o+4] = bytes(3); s[o+5:o+8] = bytes(3)
s[510:512] = bytes(2)
print('0x%08X' % zlib.adler32(bytes(s)))")
grep -qx "checksum $expected" probe.out || fail "probe: checksum $(grep checksum probe.out) != $expected"
"$tool" probe base.img | grep -qx 'installed 0' || fail "probe: a plain MBR counts as the loader"

# ---- deactivation --------------------------------------------------------------
make d.img --spb 2
"$tool" deactivate d.img || fail "deactivate"
cmp -n 440 d.img prev.bin || fail "deactivate: prev_mbr.dat's code expected (no mbr.dat)"
cmp -s <(tail -c +441 orig.bin | head -c 72) <(dd if=d.img bs=1 skip=440 count=72 status=none) \
    || fail "deactivate: bytes 440-511 changed"
table d.img | cmp -s - table.before || fail "deactivate: table changed"
# Without the loader record nothing is written and an error is returned.
cp base.img plain.img
output "$tool" deactivate plain.img | grep -q 'error 0x5F001A' || fail "deactivate without the loader: no 0x5F001A"
cmp -s plain.img base.img || fail "deactivate without the loader changed the disk"

# A damaged "mbr.dat" (439 bytes) is chosen first and refused: sector 0 stays.
head -c 439 prev.bin > short.bin
make s.img --spb 2 --file "MBR     DAT=short.bin"
cp s.img s.before
output "$tool" deactivate s.img > s.out
grep -q 'error 0x4000D' s.out || fail "439-byte mbr.dat: $(cat s.out)"
cmp -s s.img s.before || fail "439-byte mbr.dat: the image changed"

# ---- writing in place ----------------------------------------------------------
make w.img --spb 2
printf 'ABCDEFGHIJ' > ten.bin
"$tool" area-write w.img oneblock.bin 1020 ten.bin > write.out && fail "a write past the allocation succeeded"
grep -qx 'written 4' write.out || fail "write past the end: $(cat write.out)"
grep -q 'error 0x40004' write.out || fail "write past the end: no 0x40004"
"$python3" "$here/read_loader_area.py" w.img cat "ONEBLOCKBIN" > oneblock.after
{ head -c 1020 oneblock.bin; printf 'ABCD'; } | cmp -s - oneblock.after || fail "write: decoder disagrees"
# A write that ends inside the last block beyond the size raises the size.
printf 'xyz' > three.bin
"$tool" area-write w.img lodekit.cfg 27 three.bin > /dev/null || fail "write extending the size"
"$python3" "$here/read_loader_area.py" w.img list > decoded.list
grep -q '^LODEKIT CFG 30 ' decoded.list || fail "size not raised in the table"
"$tool" area-cat w.img lodekit.cfg | cmp -s - <(cat cfg.txt three.bin) || fail "extended file content"
"$tool" area-set-size w.img kernel.dat 5000 || fail "set-size"
"$python3" "$here/read_loader_area.py" w.img list > decoded.list
grep -q '^KERNEL  DAT 5000 ' decoded.list || fail "set-size not in the table"

# ---- damaged areas: refused with 0x4000D, nothing written -----------------------
damage() {   # damage LABEL COMMAND-ARGS... -- GENERATOR-OPTIONS...
    local label=$1; shift
    local args=()
    while [ "$1" != "--" ]; do args+=("$1"); shift; done; shift
    make x.img "$@"
    cp x.img x.before
    "$tool" "${args[0]}" x.img "${args[@]:1}" > x.out 2>&1 && fail "$label: accepted"
    grep -q 'error 0x4000D' x.out || fail "$label: $(cat x.out)"
    cmp -s x.img x.before || fail "$label: the image changed"
}
damage "spb 0" area-list -- --spb 2 --set-spb 0
damage "spb 129" area-list -- --spb 2 --set-spb 129
damage "top-level index 122" area-cat kernel.dat -- --spb 1 --set-first-block "KERNEL  DAT=1998848"
# kernel.dat holds logical blocks 2 to 11 (ORIG_MBR.DAT 0, PREV_MBR.DAT 1).
damage "map entry outside the partition" area-write kernel.dat 0 ten.bin -- --spb 2 --set-map-entry 2=40000
damage "map entry below the data area" area-write kernel.dat 0 ten.bin -- --spb 2 --set-map-entry 2=0xFFFFFFFF
damage "top entry outside the partition" area-cat kernel.dat -- --spb 2 --set-top-entry 0=0xFFFFFF
damage "deactivate over a bad map" deactivate -- --spb 2 --set-map-entry 1=40000

# ---- 4096-byte sectors: refused with 0x5F0011 before anything is read ------------
truncate -s 64M big.img
"$python3" - big.img <<'PY'
import struct, sys
with open(sys.argv[1], 'r+b') as f:
    # One partition in 4096-byte sectors: start 256, 8192 sectors.
    f.seek(446)
    f.write(bytes([0, 0, 0, 0, 0x0C, 0, 0, 0]) + struct.pack('<II', 256, 8192))
    f.seek(510)
    f.write(b'\x55\xaa')
PY
"$python3" "$here/make_loader_area.py" big.img --sector-size 4096
cp big.img big.before
for command in area-list deactivate; do
    "$tool" --sector-size 4096 $command big.img > big.out && fail "4096: $command accepted"
    grep -q 'error 0x5F0011' big.out || fail "4096: $command: $(cat big.out)"
    cmp -s big.img big.before || fail "4096: $command changed the image"
done

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "loader_area: ok"
