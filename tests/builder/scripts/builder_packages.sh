#!/bin/bash
# The loader packages through builder_tool over a media folder: the Linux
# initrd rewritten (gzip -t, pigz -t, the old stream kept byte for byte, the
# additions listed by cpio and bsdcpio), the kernel unchanged, the loader
# script lines; the DOS program and its parameters document; the PXE boot
# files numbered from 2; the setup details (xmllint, element order, icons).
# Usage: builder_packages.sh BUILDER_TOOL SOURCE_ROOT
set -u
tool=$1
root=$2
for needed in xmllint gzip pigz zcat cpio bsdcpio base64 cmp gcc python3; do
    if ! command -v "$needed" >/dev/null; then
        echo "missing $needed"
        [ "${CI:-}" = true ] && exit 1
        exit 77
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
cd "$work"

# The configuration's folder: kernel, initrd, a ramdisk file, the add-on, DOS and PXE files.
mkdir -p conf/linux conf/pxe media temp
head -c 70000 /dev/urandom > conf/linux/vmlinuz
mkdir rd rd/bin && echo "old file" > rd/bin/old && (cd rd && find . | cpio -o -H newc 2>/dev/null | gzip -9 > ../conf/linux/initrd.gz)
echo "listed ramdisk file" > conf/extra.txt
gcc -shared -fPIC -o conf/reg.dll "$root/tests/builder/data/addon.c" || fail "add-on build"
head -c 3000 /dev/urandom > conf/prog.exe
head -c 2000 /dev/urandom > conf/pxe/boot.0
echo "menu" > conf/pxe/boot.cfg
echo "c32" > conf/pxe/menu.c32
cat > conf/products.xml <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<products>
  <product>
    <guid>{5B1C2E40-9D3A-4F6B-A8E1-2C7D9F0B4A63}</guid>
    <title>Agent</title>
    <icon size="16">AAECAwQFBgc=</icon>
    <icon size="48">CAkKCwwNDg8=</icon>
    <configuration>
      <guid>{11111111-2222-3333-4444-555555555555}</guid>
      <title>Linux</title><description>L</description><statustext>S</statustext>
      <kernel name="linux/vmlinuz" value="ro"/>
      <initrd name="linux/initrd.gz">
        <ramdisk_registry><addon name="reg"/></ramdisk_registry>
        <ramdisk_files><file src="extra.txt">opt/extra</file></ramdisk_files>
      </initrd>
      <parameters-section><parameter name="LinuxKernelCommandLine" type="TString" default="vga=791"/>
        <parameter name="Port" type="TString" default="$server-tcp"/></parameters-section>
    </configuration>
    <configuration>
      <guid>{22222222-2222-3333-4444-555555555555}</guid>
      <title>DOS</title><description>D</description><statustext>S</statustext>
      <icon size="48" name="dos.png">EBESEw==</icon>
      <dosexe name="prog.exe"/>
      <parameters-section><parameter name="Mode" type="TString" default="fast"/></parameters-section>
    </configuration>
    <configuration>
      <guid>{33333333-2222-3333-4444-555555555555}</guid>
      <title>PXE</title><description>P</description><statustext>S</statustext>
      <pxeboot name="pxe/boot.0" target="boot.0">
        <directory><file target="menu.cfg">pxe/boot.cfg</file><file>pxe/menu.c32</file></directory>
      </pxeboot>
    </configuration>
    <configuration>
      <guid>{44444444-2222-3333-4444-555555555555}</guid>
      <title>Hidden</title><description>H</description><statustext>S</statustext><hidden/>
      <dosexe name="prog.exe"/>
    </configuration>
  </product>
</products>
XML
printf 'multi ProductList %s\nclose ProductList\n' "$work/conf/products.xml" > registry
run() { "$tool" --registry registry --temp "$work/temp" --builder-dir "$work/conf" "$@"; }

# ---- Linux ------------------------------------------------------------------------
linux='{11111111-2222-3333-4444-555555555555}'
run place "$linux" media > place.log || fail "place linux: $(cat place.log)"
[ "$(cat place.log)" = "$(printf 'add 1-initrd.gz\nadd 2-vmlinuz')" ] || fail "linux files: $(cat place.log)"
cmp conf/linux/vmlinuz media/2-vmlinuz || fail "the kernel is not byte-identical"
gzip -t media/1-initrd.gz || fail "gzip -t"
pigz -t media/1-initrd.gz || fail "pigz -t"
old=$(zcat conf/linux/initrd.gz | wc -c)
cmp -n "$old" <(zcat conf/linux/initrd.gz) <(zcat media/1-initrd.gz) || fail "the old stream is not kept"
zcat media/1-initrd.gz | tail -c +$((old + 1)) | python3 -c "
import sys
sys.stdout.buffer.write(sys.stdin.buffer.read().lstrip(b'\0'))" > added.cpio
cpio -t < added.cpio 2>/dev/null > cpio.list
bsdcpio -it < added.cpio 2>/dev/null > bsdcpio.list
cmp cpio.list bsdcpio.list || fail "cpio and bsdcpio list differently"
for f in etc/TZ etc/config sub/x opt/extra; do
    grep -qx "$f" cpio.list || fail "the ramdisk lacks $f: $(tr '\n' ' ' < cpio.list)"
done
mkdir x && (cd x && cpio -id --no-absolute-filenames < ../added.cpio 2>/dev/null)
cmp x/opt/extra conf/extra.txt || fail "the listed ramdisk file"
[ "$(cat x/sub/x)" = "from the add-on" ] || fail "the add-on's file"
"$tool" --registry registry config "$linux" > linux.config
cmp x/etc/config linux.config || fail "etc/config is not the configuration's parameters document"
[ -z "$(ls -A temp)" ] || fail "the add-on folder stayed: $(ls -A temp)"
run script "$linux" > linux.script
printf 'VGA VESA\nMBRCRCS ON /SKIPBOOT\nINITRD /1-initrd.gz /S\nKERNEL /2-vmlinuz ro vga=791 quiet\n' | cmp - linux.script ||
    fail "linux script: $(cat linux.script)"

# ---- DOS and PXE ----------------------------------------------------------------------
dos='{22222222-2222-3333-4444-555555555555}'
run place "$dos" media > place.log || fail "place dos: $(cat place.log)"
[ "$(cat place.log)" = "$(printf 'add 1-prog.exe\nadd 1-prog.etc')" ] || fail "dos files: $(cat place.log)"
cmp conf/prog.exe media/1-prog.exe || fail "the DOS program"
"$tool" --registry registry config "$dos" | cmp - media/1-prog.etc || fail "the DOS parameters document"
xmllint --noout media/1-prog.etc || fail "the DOS parameters document is not well-formed"
[ "$(run script "$dos")" = "$(printf 'RUN /1-prog.exe\nRESTART')" ] || fail "dos script"
pxe='{33333333-2222-3333-4444-555555555555}'
run place "$pxe" media > place.log || fail "place pxe: $(cat place.log)"
[ "$(cat place.log)" = "$(printf 'add 1-boot.0\nadd 2-menu.cfg\nadd 3-menu.c32')" ] || fail "pxe files: $(cat place.log)"
cmp conf/pxe/boot.cfg media/2-menu.cfg || fail "the first PXE boot file"
[ "$(run script "$pxe")" = "$(printf 'VGA VESA\nMBRCRCS ON\nCHAINBOOT /1-boot.0')" ] || fail "pxe script"

# ---- setup details --------------------------------------------------------------------------
run setup '{5B1C2E40-9D3A-4F6B-A8E1-2C7D9F0B4A63}' media > setup.xml || fail "setup"
xmllint --noout setup.xml || fail "setup.xml is not well-formed"
[ "$(xmllint --xpath 'count(/setup/product/configuration)' setup.xml)" = 3 ] || fail "hidden configurations leave no trace"
[ "$(xmllint --xpath 'string(/setup/product/configuration[4]/title)' setup.xml)" = "" ] || fail "a fourth configuration"
children() {   # children XPATH: the element names of the node's children, in order
    python3 -c "
import sys, xml.etree.ElementTree as ET
node = ET.parse('setup.xml').getroot().find(sys.argv[1])
print(' '.join(child.tag for child in node) + ' ')" "$1"
}
order=$(children product)
[ "$order" = "language version guid title description icon icon configuration configuration configuration " ] ||
    fail "product element order: $order"
for n in 1 2 3; do
    got=$(children "product/configuration[$n]")
    case $n in
        1) want="language version title description guid statustext icon kernel initrd " ;;
        2) want="language version title description guid statustext icon dosexe " ;;
        3) want="language version title description guid statustext icon pxeboot " ;;
    esac
    [ "$got" = "$want" ] || fail "configuration $n element order: $got"
done
xmllint --xpath 'string(/setup/product/icon[@size="16"])' setup.xml | base64 -d > icon16.out
printf 'AAECAwQFBgc=' | base64 -d | cmp - icon16.out || fail "the 16-pixel icon"
[ "$(xmllint --xpath 'string(/setup/product/icon[@size="48"]/@name)' setup.xml)" = "/1-_i.png" ] || fail "the 48-pixel icon's name"
[ "$(xmllint --xpath 'string(/setup/product/configuration[2]/icon/@name)' setup.xml)" = "/1-dos.png" ] || fail "named icon"
[ "$(xmllint --xpath 'string(/setup/product/configuration[1]/kernel/@value)' setup.xml)" = "ro" ] || fail "kernel value"
[ "$(xmllint --xpath 'count(/setup/product/configuration[3]/pxeboot/directory/file)' setup.xml)" = 2 ] || fail "pxe files"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "builder packages: all checks passed"
