#!/bin/bash
# In-place NTFS shrinks whose mirror keeps its place (the volume stays
# larger than half its size): the records the mirror copies are rewritten
# in place with the MFT bitmap's and the log's new places, so the mirror
# must follow them before the boot sector.  When the disk stops taking
# writes at the boot sector (rsz --fail-writes-from on its write) the
# failure is reported and the old boot sector names an MFT and a mirror
# that agree: ntfs-3g mounts the volume without a repair and every file
# reads as before.  The shrink run through is mounted the same way.
# Two shapes: free room past the new end, and a volume some 85 % full
# whose files lie at its end (the room the shrink leaves is at the start).
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'mountpoint -q "$WORK/mnt" && umount "$WORK/mnt"; rm -rf "$WORK"' EXIT
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mkntfs ntfs-3g truncate md5sum; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
[ -e /dev/fuse ] || { [ "${CI:-}" = true ] && fail "no /dev/fuse for ntfs-3g"; echo "SKIP: no /dev/fuse"; exit 77; }
cd "$WORK"
mkdir mnt
value() { sed -n "s/^$1=//p"; }
digests() { (cd mnt && find . -type f -exec md5sum {} + | sort -k2); }
# The listing ntfs-3g reads of IMAGE, without a repair; "" when it mounts none.
listing() {
    ntfs-3g -o ro "$1" mnt 2>/dev/null || return 0
    digests
    umount mnt
}
# A 64 MiB volume of 4 KiB clusters: a filler of FILLER bytes, then
# COUNT files of EACH bytes and a folder of small ones, the filler removed.
make() {  # FILLER COUNT EACH
    rm -f orig.img && truncate -s 64M orig.img
    mkntfs -F -q -f -c 4096 -L mirror orig.img >/dev/null 2>&1 || fail "mkntfs"
    ntfs-3g orig.img mnt || fail "ntfs-3g mount"
    head -c "$1" /dev/urandom > mnt/filler
    local i
    for i in $(seq 1 "$2"); do head -c "$3" /dev/urandom > mnt/f$i || fail "the files do not fit"; done
    mkdir mnt/d && for i in $(seq 1 100); do echo "small $i" > mnt/d/s$i; done
    rm mnt/filler
    digests > ref.txt
    umount mnt || fail "umount"
}
for shape in "room 24000000 2 1500000 90000" "full 8000000 8 6553600 118000"; do
    set -- $shape
    name=$1 to=$5
    make "$2" "$3" "$4"
    cp orig.img s.img
    "$RSZ" resize --list-writes s.img:0:131072 s.img:0:$to > writes.txt || { cat writes.txt; fail "$name: the shrink"; }
    listing s.img | cmp -s - ref.txt || fail "$name: the shrunk volume does not read every file"
    # The boot sector's write: the last one of sector 0.
    last=$(sed -n 's/^write=\([0-9]*\):s.img:0:1$/\1/p' writes.txt | tail -n 1)
    [ -n "$last" ] || fail "$name: no boot sector written"
    cp orig.img s.img
    "$RSZ" resize --fail-writes-from "$last" s.img:0:131072 s.img:0:$to > out.txt && { cat out.txt; fail "$name: made"; }
    [ "$(value error < out.txt)" = "Write error" ] && [ "$(value partly_written < out.txt)" = 1 ] ||
        { cat out.txt; fail "$name: the failure at the boot sector is not reported"; }
    listing s.img | cmp -s - ref.txt ||
        fail "$name: stopped at the boot sector (write $last), the old volume does not read every file"
    echo "$name: stopped at write $last of $(grep -c '^write=' writes.txt), the old volume reads every file"
done
