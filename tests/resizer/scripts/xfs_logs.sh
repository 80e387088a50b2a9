#!/bin/bash
# Version-4 XFS volumes whose log Debian's kernel wrote (xfs_vm.sh logs):
# one unmounted cleanly, one left by a power cut after every file was made
# durable by fsync alone, so that its log holds committed changes.
# xfs_repair -n finds the changes in the second log and none in the first;
# rsz's full query says so in its condition (0x1); a move over its own place
# and a copy into another image of the second are refused ("Journal contains
# unfinished transactions", partly_written=0, nothing written), while those
# of the first are made: xfs_repair -n finds nothing and every file has the
# digest the kernel listed.
set -u
RSZ="$1"
here=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mkfs.xfs xfs_repair grub-fstest qemu-system-x86_64 sha256sum cmp truncate xz; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
value() { sed -n "s/^$1=//p"; }

# The two volumes and the kernel's listing of the second, made once for this
# version of xfs_vm.sh and vm_boot.sh; the tree keeps them
# (tests/resizer/xfs/data, sparse tar through xz: `tar --owner=0 --group=0
# --numeric-owner --mtime=@0 --sort=name -SJcf ARCHIVE *` inside the
# folder), another version of the scripts makes them anew in the virtual
# machine.
cache="$HOME/.cache/wzt-cleanup/xfs-vm"
digest=$(cat "$here/xfs_vm.sh" "$here/vm_boot.sh" | md5sum | cut -c1-12)
fixture="$cache/logs-$digest"
kept="$here/../xfs/data/kernel-logs-$digest.tar.xz"
mkdir -p "$cache"
exec 8> "$cache/logs.lock"
flock 8 || fail "cannot lock the fixture"
if [ ! -f "$fixture/listing.txt" ]; then
    rm -rf "$cache"/logs-*
    mkdir -p "$fixture.new" || fail "cannot make the fixture folder"
    if [ -f "$kept" ]; then
        tar -C "$fixture.new" -SJxf "$kept" || fail "cannot unpack $kept"
    else
        for f in clean dirty; do
            truncate -s 320M "$fixture.new/$f.img"
            mkfs.xfs -q -f -m crc=0 -b size=4096 "$fixture.new/$f.img" > /dev/null 2>&1 || fail "mkfs.xfs"
        done
        bash "$here/xfs_vm.sh" logs "$fixture.new/clean.img" "$fixture.new/dirty.img" "$fixture.new/listing.txt"
        rc=$?
        [ $rc = 0 ] || { rm -rf "$fixture.new"; exit $rc; }
    fi
    [ -s "$fixture.new/listing.txt" ] || fail "the fixture has no listing"
    mv -T "$fixture.new" "$fixture" || fail "cannot keep the fixture"
fi
exec 8>&-
cd "$WORK"
cp --sparse=always "$fixture/clean.img" clean.img
cp --sparse=always "$fixture/dirty.img" dirty.img
# "DIGEST  ./PATH" of every file the kernel listed.
grep -E '^[0-9a-f]{64}  ' "$fixture/listing.txt" > want.txt
[ "$(wc -l < want.txt)" = 17 ] || fail "the kernel listed $(wc -l < want.txt) files, not 17"
files() {  # IMAGE: the digests of the listed files as grub reads them
    local digest path
    while read -r digest path; do
        echo "$(grub-fstest "$1" cat "${path#.}" 2>/dev/null | sha256sum | cut -d' ' -f1)  $path"
    done < want.txt
}

# The oracle: only the second log holds changes.
xfs_repair -n -f clean.img > repair.txt 2>&1 || { tail repair.txt; fail "clean: xfs_repair -n"; }
! grep -q "metadata changes in a log" repair.txt || fail "clean: xfs_repair -n finds changes in the log"
xfs_repair -n -f dirty.img > repair.txt 2>&1
grep -q "metadata changes in a log" repair.txt || { tail repair.txt; fail "dirty: xfs_repair -n finds no changes in the log"; }
files clean.img | cmp -s - want.txt || fail "clean: the files differ from the kernel's listing"

for f in clean dirty; do
    "$RSZ" query --full --kinds 0x200 $f.img > q.txt || { cat q.txt; fail "$f: query"; }
    case $f in clean) want=0x0 ;; dirty) want=0x1 ;; esac
    [ "$(value condition < q.txt)" = $want ] || { cat q.txt; fail "$f: condition $(value condition < q.txt)"; }
    sectors=$(value fs_sectors < q.txt)
    # A move by one block up in an image one block larger, and a copy.
    cp --sparse=always $f.img m.img && truncate -s $((sectors * 512 + 4096)) m.img && cp --sparse=always m.img before.img
    rm -f c.img && truncate -s 320M c.img
    "$RSZ" resize --kinds 0x200 --kind 9 m.img:0:$sectors m.img:8:$sectors > move.txt; moved=$?
    "$RSZ" resize --kinds 0x200 --kind 9 $f.img c.img > copy.txt; copied=$?
    if [ $f = dirty ]; then
        for out in move.txt copy.txt; do
            [ "$(value error < $out)" = "Journal contains unfinished transactions" ] || { cat $out; fail "dirty: not refused"; }
            [ "$(value partly_written < $out)" = 0 ] || fail "dirty: partly written"
        done
        cmp -s m.img before.img || fail "dirty: the refused move wrote"
        cmp -s c.img <(head -c 335544320 /dev/zero) || fail "dirty: the refused copy wrote"
        continue
    fi
    [ $moved = 0 ] || { cat move.txt; fail "clean: move"; }
    [ $copied = 0 ] || { cat copy.txt; fail "clean: copy"; }
    dd if=m.img of=up.img bs=1M iflag=skip_bytes skip=4096 conv=sparse status=none
    for image in up.img c.img; do
        xfs_repair -n -f $image > repair.txt 2>&1 || { tail repair.txt; fail "clean: $image: xfs_repair -n"; }
        files $image | cmp -s - want.txt || fail "clean: $image: the files differ"
    done
done
echo "xfs logs: all checks passed"
