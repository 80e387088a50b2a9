#!/bin/bash
# The native tool's launcher deactivation over an image as an activation
# leaves it: the loader area (test-side generator) on partition 1, the
# hidden backup partition (type 0xBC, label "CORVANE KV") with the
# launcher's files on partition 2.  Judged by cmp, mdir and fsck.fat.
#   launcher_deactivate.sh LOADER_TOOL SOURCE_DIR
set -euo pipefail
python3=$(python3 -c 'import sys; print(sys.executable)')
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C MTOOLS_SKIP_CHECK=1
tool=$1
src=$2
here=$src/tests/loader/scripts
for t in sfdisk mkfs.fat mcopy mdir mlabel fsck.fat cmp; do
    command -v "$t" >/dev/null || { echo "FAIL: $t missing"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export MTOOLSRC=$work/mtoolsrc
echo 'default_codepage=437' > "$MTOOLSRC"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
kv_at=$((10240 * 512))

make_image() {   # make_image IMAGE [stray]
    truncate -s 12M "$1"
    printf 'label: dos\nlabel-id: 0x1badcafe\nstart=2048, size=8192, type=da\nstart=10240, size=14336, type=bc\n' |
        sfdisk -q "$1"
    rm -f kv.img
    mkfs.fat -C -F 16 -s 1 -i 0BC0BC00 kv.img 7168 >/dev/null
    mlabel -i kv.img ::'CORVANE KV'
    mmd -i kv.img ::/f11
    printf 'record' > record && mcopy -i kv.img record ::/7E2F0537_E793_4461_B7B6_73A47574E9C1
    head -c 3000 /dev/zero > f11.sys && mcopy -i kv.img f11.sys ::/f11.sys
    for name in f11.cfg kernel.dat ramdisk.dat mouse.com libc.so fox.so pv.dat ramd_oem.dat; do
        head -c 700 /dev/zero > "$name" && mcopy -i kv.img "$name" "::/f11/$name"
    done
    if [ "${2:-}" = stray ]; then printf 'mine' > stray.txt && mcopy -i kv.img stray.txt ::/f11/stray.txt; fi
    dd if=kv.img of="$1" bs=1M oflag=seek_bytes seek=$((10240 * 512)) conv=notrunc status=none
    dd if="$1" of=orig.bin bs=512 count=1 status=none
    for name in kernel.dat bootmenu.exe mouse.com; do head -c 900 /dev/urandom > "area-$name"; done
    "$python3" "$here/make_loader_area.py" "$1" --file "MBR     DAT=orig.bin" --file "KERNEL  DAT=area-kernel.dat" \
        --file "BOOTMENUEXE=area-bootmenu.exe" --file "MOUSE   COM=area-mouse.com"
    head -c 426 /dev/urandom | dd of="$1" conv=notrunc status=none
    dd if="$1" of=area.before bs=1M iflag=skip_bytes,count_bytes skip=$((2048 * 512)) count=$((8192 * 512)) status=none
}

# ---- the launcher switched off ----------------------------------------------
make_image d.img
"$tool" launcher-deactivate d.img > out.txt || { cat out.txt; fail "launcher-deactivate"; }
cmp -n 440 d.img orig.bin || fail "the saved boot code is not back in sector 0"
dd if=d.img of=area.after bs=1M iflag=skip_bytes,count_bytes skip=$((2048 * 512)) count=$((8192 * 512)) status=none
cmp -s area.before area.after || fail "the loader's area changed"
listing=$(mdir -b -i d.img@@$kv_at ::/ | tr '\n' ' ')
[ "$listing" = "::/7E2F0537_E793_4461_B7B6_73A47574E9C1 " ] || fail "hidden partition holds: $listing"
dd if=d.img of=kv.after bs=1M iflag=skip_bytes,count_bytes skip=$((10240 * 512)) count=$((14336 * 512)) status=none
fsck.fat -n kv.after >/dev/null || fail "fsck.fat finds the hidden partition damaged"

# ---- someone else's file in the launcher's folder ----------------------------
make_image s.img stray
out=$("$tool" launcher-deactivate s.img || true)
[ "$out" = "error 0xE50003" ] || fail "stray file: '$out' instead of error 0xE50003"
[ "$(mdir -b -i s.img@@$kv_at ::/f11 | tr '\n' ' ')" = "::/f11/stray.txt " ] || fail "stray file: f11 not as expected"

[ $failures -eq 0 ] && echo "launcher deactivation: all checks passed"
exit $failures
