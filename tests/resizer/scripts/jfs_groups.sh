#!/bin/bash
# A JFS aggregate of 1 GiB whose inodes lie in more than 16 inode allocation
# groups spread over 19 allocation groups (written by Debian's kernel, jfs_vm.sh
# groups; cached by that script's digest): its inode map outgrows the root of
# both its trees, and the last inode allocation group lies in the first
# allocation group, so the dense renumbering by allocation group gives inodes
# read late slots ahead of inodes read early.  Resized in place (the inode
# blocks that would be overwritten before they are read are parked), moved
# and copied: fsck.jfs -n clean, the counts kept, and the tree, file contents
# included, the same for the kernel and for grub-fstest.  A shrink below its
# contents is refused before anything is written.
set -u
RSZ="$1"
here=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
for tool in mkfs.jfs fsck.jfs jfs_debugfs grub-fstest truncate od; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
value() { sed -n "s/^$1=//p"; }

source "$here/jfs_fixture.sh"
jfs_fixture groups 1G groups
cp --sparse=always "$fixture/groups.img" g.img

# The shape the test needs: more than 16 inode allocation groups (the
# fileset inode map, aggregate inode 16, is a control page and one page per
# group), the last of them in the first allocation group.
iags=$(( $(od -An -tu8 -j $((45056 + 16 * 512 + 24)) -N8 g.img) / 4096 - 1 ))
[ "$iags" -ge 16 ] || fail "only $iags inode allocation groups"
printf 'iag %s\nx\nq\n' $((iags - 1)) | jfs_debugfs g.img 2>/dev/null | grep -qE 'agstart:[[:space:]]+0[[:space:]]' ||
    fail "the last inode allocation group is not in the first allocation group"

fsck=$(fsck.jfs -n -v g.img 2>&1)
fsck_value() { echo "$fsck" | sed -n "s/^$1:  *//p"; }
echo "$fsck" | grep -q "Filesystem is clean" || fail "the fixture is not clean"
files=$(fsck_value 'File count')
"$RSZ" query --full --kinds 0x8 g.img > out.txt || { cat out.txt; fail "full query"; }
[ "$(value free_blocks < out.txt)" = "$(fsck_value 'Free block count')" ] || fail "free blocks"
[ "$(value files < out.txt)" = "$files" ] || fail "files $(value files < out.txt)"
[ "$(value directories < out.txt)" = "$(fsck_value 'Directory count')" ] || fail "directories"

# A shrink below what the aggregate holds is refused before any write.
cp --sparse=always g.img s.img
"$RSZ" resize --kinds 0x8 --kind 3 s.img:0:2097152 s.img:0:50000 > out.txt && fail "a shrink that cannot fit was carried out"
[ "$(value partly_written < out.txt)" = 0 ] || fail "the refused shrink wrote"
cmp -s g.img s.img || fail "a refused shrink changed the image"

# grub-fstest's crc of the files with contents (the data of each group's
# directory and every thousandth file of the root), one "PATH CRC" line each.
grub_crcs() {
    local image=$1 f
    shift
    for f in "$@"; do echo "$f $(grub-fstest "$image" crc "$f" 2>&1)"; done
}
crc_files=$(awk 'NF == 4 && $1 ~ /^-/ && $2 > 0 { print substr($4, 2) }' "$fixture/listing.txt")
crcs=$(grub_crcs g.img $crc_files)
[ "$(echo "$crcs" | wc -l)" -ge 40 ] || fail "grub-fstest: only $(echo "$crcs" | wc -l) files to read"
echo "$crcs" | grep -q error && { echo "$crcs" | grep error | head; fail "grub-fstest cannot read the source"; }

# NAME SOURCE TARGET (places as rsz takes them; s.img holds the fixture at
# its start, 1300 MiB long).
shapes=(
    "grow s.img:0:2097152 s.img:0:2600000"
    "shrink s.img:0:2097152 s.img:0:400000"
    "forward-1 s.img:0:2097152 s.img:1:2200000"
    "copy g.img c.img"
)
lists=()
for shape in "${shapes[@]}"; do
    set -- $shape
    name=$1 from=$2 to=$3
    rm -f s.img c.img
    if [ "$to" = c.img ]; then truncate -s 300M c.img
    else cp --sparse=always g.img s.img && truncate -s 1300M s.img; fi
    "$RSZ" resize --kinds 0x8 --kind 3 "$from" "$to" > out.txt || { cat out.txt; fail "$name"; }
    image=${to%%:*}
    sectors=$(value sectors < out.txt) at=$(value start < out.txt)
    dd if="$image" of="$name.img" bs=1M iflag=skip_bytes,count_bytes skip=$((at * 512)) count=$((sectors * 512)) conv=sparse status=none
    summary=$(fsck.jfs -n -v "$name.img" 2>&1)
    echo "$summary" | grep -q "Filesystem is clean" || { echo "$summary" | tail -20; fail "$name: not clean"; }
    [ "$(echo "$summary" | sed -n 's/^File count:  *//p')" = "$files" ] || fail "$name: files"
    [ "$(grub_crcs "$name.img" $crc_files)" = "$crcs" ] || fail "$name: grub-fstest reads other contents"
    lists+=("$name.img" "$name.txt")
done
rm -f s.img c.img g.img
bash "$here/jfs_vm.sh" list "${lists[@]}" || fail "listing the resized aggregates"
for shape in "${shapes[@]}"; do
    set -- $shape
    cmp -s "$fixture/listing.txt" "$1.txt" || { diff "$fixture/listing.txt" "$1.txt" | head; fail "$1: the tree differs"; }
    rm -f "$1.img" "$1.txt"
done
echo "jfs groups: ok"
