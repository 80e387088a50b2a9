#!/bin/bash
# The fault matrix of a resizer: every write request of a shrink, a grow
# and moves in place is failed in turn (rsz --fail-write-number N, nothing
# of that request written), and what is left is judged by the peer's checker
# (reading its output) and by the digests of every file:
#
#   fault_matrix.sh RSZ FS [--require] [--kept] [--require-kept] [--stop] [OP[=N,N...]]...
#
# With --stop the position's request and every one after it fail (rsz
# --fail-writes-from N: the disk stops taking writes, as at a power cut).
#
# FS is ext3, ext4 (both without reserved descriptor blocks),
# ext3-resize-inode, ext4-resize-inode (with them), either with -4k (4 KiB
# blocks) or -journal (committed transactions in the journal) after it,
# ntfs (4 KiB clusters),
# ntfs512 and ntfs64k (the same files at 512-byte and 64 KiB clusters),
# ntfs-mft (11,000 small files, the MFT in pieces among them), jfs,
# jfs-filled (256 MiB the kernel filled with some 4500 files), jfs-full
# (the same filled to some 85 % with large files), xfs or
# reiserfs; OP is shrink, grow, forward or back (all four when none is
# named; XFS is only moved; ntfs512, ntfs64k and ntfs-mft are minimized,
# jfs-filled shrunk by a tenth and minimized, jfs-full minimized), minimize (to the smallest
# size the resize finds: ext, NTFS and JFS), near (ext: 3 % above that
# size, in place), for NTFS also halve, double, x8 and x16 (the
# cluster size in place: half, twice, eight and sixteen times the size),
# sparse2 and sparse8 (twice and eight times the size in place, over a
# volume of their own whose sparse file has its holes between another
# file's clusters), holes8 (eight times, a sparse file whose free holes
# span neighbouring new clusters) and forward-apart and back-apart (moves whose places do
# not overlap), each over every write position unless positions are given
# (a negative position counts from the last write: -1 is the last).
# One line per position:
#
#   OP POSITION FIRST+COUNT REPORTED OLD NEW
#
# FIRST+COUNT is the failed request (sectors of the image), REPORTED yes
# when rsz failed with "Write error" and partly_written=1.  OLD is the
# source's place and NEW the target's (the same place for a shrink or a
# grow: one view, decided by its superblock; in place into larger clusters
# the new start the run without a failure reports), each one of
#   ok    the checker finds nothing and every file is equal,
#   fix   the checker reports damage; after its repair every file is equal,
#   lost  a file differs or is missing even after the repair (or no file
#         system is found there).
# A summary line per operation counts the positions where neither place
# is ok or fix.  With --require the script fails when a failure goes
# unreported or, for a shrink (minimize and near among them), a grow or a change of
# the cluster size in place (halve, double, x8, x16, sparse2, sparse8,
# holes8), a position loses
# files: the rows the tests run; --kept asks the same of every position named, whatever the
# operation, a move's too (the positions a move passes before it must
# overwrite what the source uses); --require-kept is --require --kept.
# The run without a failure is judged first (ok required).
set -u
RSZ="$1" FS="$2"
shift 2
here=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
fail() { echo "FAIL: $*" >&2; exit 1; }
missing() {
    [ "${CI:-}" = true ] && fail "$*"
    echo "SKIP: $*"; exit 77
}
require=0 kept=0
# The mode: once (the position's request fails, nothing of it written) or
# stop (that request and every later one fail, flushes too: the disk
# stops taking writes, as at a power cut).
mode=once
ops=()
for a in "$@"; do
    case "$a" in
    --require) require=1 ;;
    --kept) kept=1 ;;
    --require-kept) require=1 kept=1 ;;
    --stop) mode=stop ;;
    *) ops+=("$a") ;;
    esac
done
case $mode in
once) failing=--fail-write-number ;;
stop) failing=--fail-writes-from ;;
esac
[ ${#ops[@]} -gt 0 ] || ops=(shrink grow forward back)
[ "$FS" = xfs ] && [ "${ops[*]}" = "shrink grow forward back" ] && ops=(forward back)
[ "$FS" = jfs-filled ] && [ "${ops[*]}" = "shrink grow forward back" ] && ops=(shrink minimize)
[ "$FS" = jfs-full ] && [ "${ops[*]}" = "shrink grow forward back" ] && ops=(minimize)
case "$FS" in ntfs512|ntfs64k|ntfs-mft) [ "${ops[*]}" = "shrink grow forward back" ] && ops=(minimize) ;; esac
value() { sed -n "s/^$1=//p"; }
# field and place_start
# shellcheck source=fields.sh
source "$here/fields.sh"
# The name of an operation's own source ("" for the shared one).
other_source() { :; }

# ---- per file system: tools, the source volume, the places of each
# ---- operation, the checker, its repair and the file digests

# Each FS defines:
#   tools                    the oracles it needs
#   make_source              writes s.img (the source) and ref.txt (its digests)
#   make_other OP            (optional) the same for an operation with a source of its own
#   places OP                "IMAGE-SIZE SOURCE-PLACE TARGET-PLACE" (sectors)
#   clean IMAGE              exit 0 when the checker finds nothing
#   repair IMAGE             the checker's repair, in place
#   digests IMAGE            "DIGEST PATH" of every file, sorted
# and KINDS (rsz --kinds) and KIND (rsz --kind).

tree() {  # the files of every source: small and large, many, deep, a symbolic link
    mkdir -p tree/dir tree/many tree/deep/a/b/c
    echo hello > tree/a
    head -c 300000 /dev/urandom > tree/dir/b
    head -c 3000000 /dev/urandom > tree/dir/large
    head -c 6000000 /dev/urandom > tree/dir/larger
    for i in $(seq 1 300); do echo "$i" > "tree/many/file_$i"; done
    for i in $(seq 1 40); do head -c $((i * 7000)) /dev/urandom > "tree/deep/a/b/c/f$i"; done
    ln -s a tree/link
}

case "$FS" in
ext3|ext4|ext3-*|ext4-*)
    # FS is ext3 or ext4, then -resize-inode (reserved descriptor blocks, as
    # mke2fs gives them), -4k (4 KiB blocks; else 1 KiB), -journal (a
    # journal holding committed transactions: file blocks and a directory
    # block logged anew, the volume in need of recovery); ext4 has flexible
    # groups.  Without reserved descriptor blocks the resize keeps every
    # group's layout; with them the target drops them (the source's resize
    # inode gives them up when the data needs their blocks).  Besides the
    # four operations: minimize
    # (in place, to the smallest size the resize finds) and near (in place,
    # to 3 % more than that).
    tools="mke2fs e2fsck debugfs"
    KINDS=0x70
    BLOCK=1024 SIZE=32M SECTORS=65536 FILLER=12000000
    case "$FS" in *-4k*) BLOCK=4096 SIZE=160M SECTORS=327680 FILLER=100000000 ;; esac
    case "$FS" in
    ext3*) KIND=5 MKFS="-t ext3 -b $BLOCK" ;;
    ext4*) KIND=4 MKFS="-t ext4 -b $BLOCK -O ^metadata_csum,uninit_bg" ;;
    esac
    case "$FS" in
    *-resize-inode*) ;;
    ext3*) MKFS="$MKFS -O ^resize_inode" ;;
    ext4*) MKFS="$MKFS,^resize_inode" ;;
    esac
    case "${FS#ext?}" in
    ""|-resize-inode|-4k|-resize-inode-4k|-journal|-resize-inode-journal) ;;
    *) fail "unknown file system $FS" ;;
    esac
    # The files lie behind a filler that is removed again, so that a
    # shrink moves them into the space the filler leaves.
    make_source() {
        tree
        mkdir filler
        head -c $FILLER /dev/urandom > filler/filler
        truncate -s $SIZE s.img
        # shellcheck disable=SC2086
        mke2fs -q -F $MKFS -d filler s.img >/dev/null 2>&1 || fail "mke2fs"
        (cd tree && find . -mindepth 1 -type d | sed 's|^\./|mkdir |'
         find . -type f | sed 's|^\./\(.*\)|write tree/\1 \1|'
         echo "symlink link a"
         echo "rm filler") > fill.txt
        debugfs -w -f fill.txt s.img > /dev/null 2>&1 || fail "debugfs"
        case "$FS" in *-journal) log_transactions ;; esac
        digests s.img > ref.txt
    }
    # Two committed transactions: new content for a block of one file, then
    # for a block of another with the block of their folder that holds its
    # name, the name changed (f1 becomes F1); the files' digests are those
    # the replay gives.
    log_transactions() {
        local a b d
        a=$(debugfs -R "bmap /dir/large 7" s.img 2>/dev/null)
        b=$(debugfs -R "bmap /deep/a/b/c/f30 2" s.img 2>/dev/null)
        d=$(debugfs -R "bmap /deep/a/b/c 0" s.img 2>/dev/null)
        head -c $BLOCK /dev/urandom > logged1.bin
        head -c $BLOCK /dev/urandom > logged2.bin
        dd if=s.img of=dir.bin bs=$BLOCK skip="$d" count=1 status=none
        python3 - dir.bin <<'PY' || fail "the logged folder block"
import struct, sys
data = bytearray(open(sys.argv[1], 'rb').read())
at = 0
while at < len(data):
    inode, length, name = struct.unpack_from('<IHB', data, at)
    if inode and data[at + 8:at + 8 + name] == b'f1':
        data[at + 8] = ord('F')
        break
    at += length
else:
    sys.exit(1)
open(sys.argv[1], 'wb').write(data)
PY
        cat logged2.bin dir.bin > logged3.bin
        printf 'jo\njw -b %s logged1.bin\njc\njo\njw -b %s,%s logged3.bin\njc\n' "$a" "$b" "$d" > journal.txt
        debugfs -w -f journal.txt s.img > /dev/null 2>&1 || fail "debugfs journal"
        dumpe2fs -h s.img 2>/dev/null | grep -q needs_recovery || fail "the journal holds no transaction"
    }
    # Places in sectors: the source's SECTORS, a shrink to 73 % of them, a
    # grow by half, moves by 6000 sectors.
    places() {
        local shrink=$((SECTORS * 73 / 100 / 8 * 8))
        case "$1" in
        shrink) echo "$SIZE s.img:0:$SECTORS s.img:0:$shrink" ;;
        grow) echo "$((SECTORS * 3 / 2 / 2048))M s.img:0:$SECTORS s.img:0:$((SECTORS * 3 / 2))" ;;
        forward) echo "$((SECTORS / 2048 + 8))M s.img:0:$SECTORS s.img:6000:$SECTORS" ;;
        back) echo "$((SECTORS / 2048 + 8))M s.img:6000:$SECTORS s.img:0:$SECTORS" ;;
        minimize) echo "$SIZE s.img:0:$SECTORS s.img:0:$SECTORS --minimize" ;;
        near)
            # 3 % above the smallest size a resize in place finds.
            rm -f near.img; cp --sparse=always "$WORK/$SOURCE" near.img
            "$RSZ" resize --kinds $KINDS --kind $KIND --minimize near.img near.img > near.txt ||
                { cat near.txt >&2; return; }
            local least; least=$(value fs_sectors < near.txt)
            rm -f near.img
            echo "$SIZE s.img:0:$SECTORS s.img:0:$((least * 103 / 100 / 8 * 8))"
            ;;
        esac
    }
    # A journal that needs recovery is replayed first, as a mount would.
    clean() {
        if dumpe2fs -h "$1" 2>/dev/null | grep -q needs_recovery; then
            e2fsck -E journal_only -y "$1" > check.txt 2>&1 || return 1
        fi
        e2fsck -fn "$1" > check.txt 2>&1 || return 1
        ! grep -v -e '^Pass [1-5]' -e '^e2fsck [0-9]' -e ' files (' check.txt | grep -q .
    }
    repair() { e2fsck -fy "$1" > /dev/null 2>&1; }
    # (Of the source in need of recovery, the digests after the replay.)
    digests() {
        local image=$1
        if dumpe2fs -h "$1" 2>/dev/null | grep -q needs_recovery; then
            cp --sparse=always "$1" replayed.img && e2fsck -E journal_only -y replayed.img > /dev/null 2>&1
            image=replayed.img
        fi
        rm -rf out; mkdir out
        debugfs -R "rdump / out" "$image" >/dev/null 2>&1 || return 0
        (cd out && find . -type f -exec md5sum {} + | sort -k2)
        rm -f replayed.img
    }
    ;;
ntfs|ntfs512|ntfs64k|ntfs-mft)
    # ntfs512 and ntfs64k: the same volume at the smallest and the largest
    # cluster size; ntfs-mft: 11,000 small files, whose MFT outgrows its
    # first run into pieces between the files, some of them past where a
    # shrink to the smallest size ends.
    tools="mkntfs ntfs-3g ntfsresize ntfsfix cpio"
    KINDS=0x400 KIND=10
    case "$FS" in
    ntfs512) CLUSTER=512 ;;
    ntfs64k) CLUSTER=65536 ;;
    *) CLUSTER=4096 ;;
    esac
    # A new 64 MiB volume s.img of $CLUSTER-byte clusters labelled $1, mounted on mnt.
    mounted_volume() {
        truncate -s 64M s.img
        mkntfs -F -q -f -c $CLUSTER -L "$1" s.img >/dev/null 2>&1 || fail "mkntfs"
        mkdir -p mnt
        ntfs-3g s.img mnt || fail "ntfs-3g mount"
    }
    # Filled through an ntfs-3g mount behind a filler that is removed again,
    # in the order of the sorted names (the host's listing order varies from
    # one tree to the next, and with it the layout and the write requests).
    make_source() {
        if [ "$FS" = ntfs-mft ]; then
            local d i
            for d in $(seq 1 50); do
                mkdir -p tree/d$d
                for i in $(seq 1 220); do printf '%0*d' $(((i * 37 + d) % 900 + 1)) 7 > tree/d$d/f$i; done
            done
        else
            tree
        fi
        mounted_volume source
        if [ "$FS" = ntfs-mft ]; then
            (cd tree && find . -mindepth 1 | sort | cpio -pdm --quiet ../mnt)
        else
            head -c 24000000 /dev/urandom > mnt/filler &&
                (cd tree && find . -mindepth 1 | sort | cpio -pdm --quiet ../mnt) && rm mnt/filler
        fi
        umount mnt || fail "umount"
        digests s.img > ref.txt
    }
    other_source() {
        case "$1" in
        sparse2|sparse8) echo sparse ;;
        holes8) echo holes ;;
        esac
    }
    make_other() {
        [ "$(other_source "$1")" = holes ] && { make_holes; return; }
        # A sparse file with one cluster of data every other cluster, written
        # into a small free room, and another file written right after it
        # that takes the clusters between: the sparse file's holes share the
        # larger clusters with the other file's data.  A spacer around the
        # room keeps both there and is removed again.
        mounted_volume sparse
        python3 - mnt <<'EOF' || { umount mnt; fail "the sparse volume's files"; }
import os, random, sys
mnt, cluster = sys.argv[1], 4096
rng = random.Random(3)
room = os.statvfs(mnt)
with open(os.path.join(mnt, 'spacer'), 'wb') as f:
    f.write(bytes(room.f_bavail * room.f_frsize - 1000 * cluster))
with open(os.path.join(mnt, 'sparse'), 'wb') as f:
    for i in range(400):
        f.seek(2 * i * cluster)
        f.write(rng.randbytes(cluster))
        f.flush()
# Until the room is full; what the last write could not take is left out.
f = open(os.path.join(mnt, 'between'), 'wb')
try:
    while True:
        f.write(rng.randbytes(cluster))
        f.flush()
except OSError:
    pass
try:
    f.close()
except OSError:
    pass
os.remove(os.path.join(mnt, 'spacer'))
os.makedirs(os.path.join(mnt, 'small'))
for i in range(20):
    with open(os.path.join(mnt, 'small', f's{i}'), 'wb') as g:
        g.write(rng.randbytes(100 + i))
EOF
        umount mnt || fail "umount"
        # Where sleuthkit is at hand: the holes really lie between the
        # other file's clusters (most of the sparse file's data clusters
        # are followed by one of them).
        if command -v istat >/dev/null 2>&1 && command -v ifind >/dev/null 2>&1; then
            python3 - s.img <<'EOF' || fail "the sparse file's holes do not lie between the other file's clusters"
import re, subprocess, sys
def clusters(path):
    number = subprocess.run(['ifind', '-n', path, sys.argv[1]], capture_output=True, text=True).stdout.strip()
    text = subprocess.run(['istat', '-r', sys.argv[1], number], capture_output=True, text=True).stdout
    found = set()
    for first, length in re.findall(r'Starting address: (\d+), length: (\d+)', text.split('$DATA (128-')[1]):
        found.update(range(int(first), int(first) + int(length)))
    return found
between = clusters('/between')
sys.exit(0 if sum(c + 1 in between for c in clusters('/sparse')) >= 300 else 1)
EOF
        fi
        digests s.img > ref.txt
    }
    # A sparse file with two clusters of data, twelve of holes and two of
    # data again in every sixteen, the holes left free: eight times larger,
    # the holes at the end of one new cluster and the start of the next
    # are cleared in one run longer than a cluster.
    make_holes() {
        mounted_volume holes
        python3 - mnt <<'EOF' || { umount mnt; fail "the volume's files"; }
import os, random, sys
mnt, cluster = sys.argv[1], 4096
rng = random.Random(4)
with open(os.path.join(mnt, 'holes'), 'wb') as f:
    for period in range(100):
        for vcn in (0, 1, 14, 15):
            f.seek((16 * period + vcn) * cluster)
            f.write(rng.randbytes(cluster))
            f.flush()
for i in range(20):
    with open(os.path.join(mnt, f's{i}'), 'wb') as g:
        g.write(rng.randbytes(100 + i))
EOF
        umount mnt || fail "umount"
        digests s.img > ref.txt
    }
    places() {
        case "$1" in
        shrink) echo "64M s.img:0:131072 s.img:0:90000" ;;
        grow) echo "96M s.img:0:131072 s.img:0:196608" ;;
        forward) echo "72M s.img:0:131072 s.img:8192:131072" ;;
        back) echo "72M s.img:8192:131072 s.img:0:131072" ;;
        forward-apart) echo "136M s.img:0:131072 s.img:139264:131072" ;;
        back-apart) echo "136M s.img:139264:131072 s.img:0:131072" ;;
        # In place into clusters of half and twice the size.
        halve) echo "64M s.img:0:131072 s.img:0:131072 --block-size 4" ;;
        # The same with the volume starting a little earlier (the new
        # clusters' numbers run ahead of the old ones' sectors).
        halve-back) echo "72M s.img:8192:131072 s.img:8188:131076 --block-size 4" ;;
        double) echo "64M s.img:0:131072 s.img:0:131072 --block-size 16" ;;
        # In place into clusters eight and sixteen times the size.
        x8) echo "64M s.img:0:131072 s.img:0:131072 --block-size 64" ;;
        x16) echo "64M s.img:0:131072 s.img:0:131072 --block-size 128" ;;
        sparse2) echo "64M s.img:0:131072 s.img:0:131072 --block-size 16" ;;
        sparse8|holes8) echo "64M s.img:0:131072 s.img:0:131072 --block-size 64" ;;
        # To the smallest size the resize finds.
        minimize) echo "64M s.img:0:131072 s.img:0:131072 --minimize" ;;
        esac
    }
    # A volume without free clusters (shrunk to the smallest size) is one
    # ntfsresize accounts for whole and then declines to shrink.
    clean() {
        if ! ntfsresize --info --force "$1" > check.txt 2>&1; then
            grep -q '^Accounting clusters' check.txt && [ "$(tail -n 1 check.txt)" = \
                "ERROR: Volume is full. To shrink it, delete unused files." ] || return 1
        fi
        ! grep -q mismatch check.txt || return 1
        ntfsfix -n "$1" >> check.txt 2>&1
    }
    repair() { ntfsfix "$1" > /dev/null 2>&1; }
    digests() {
        mkdir -p mnt
        ntfs-3g -o ro "$1" mnt 2>/dev/null || return 0
        (cd mnt && find . -type f -exec md5sum {} + | sort -k2)
        umount mnt
    }
    ;;
jfs|jfs-filled|jfs-full|reiserfs|xfs)
    # Files the kernel (JFS, ReiserFS) or mkfs.xfs's prototype (XFS) writes,
    # read back by grub-fstest.
    tools="grub-fstest"
    # The names in every folder of the source (one line a folder), and the
    # digest of every file that holds data (an empty file is its name).
    digests() {
        local f
        while read -r f; do echo "$f: $(grub-fstest "$1" -- ls "$f" 2>&1 | tr ' ' '\n' | sort | tr '\n' ' ')"; done < "$WORK/dirs.txt"
        while read -r f; do echo "$(grub-fstest "$1" crc "$f" 2>&1 | tail -1) $f"; done < "$WORK/files.txt"
    }
    # The folders (d PATH) and the files with their sizes (f SIZE PATH) of
    # the source, walked through grub-fstest's listings.
    list_files() {
        local dir=$1 kind stamp name
        echo "d $dir"
        grub-fstest "$2" -- ls -l "$dir" | while read -r kind stamp name; do
            [ -n "$name" ] || continue
            case "$name" in
            */) list_files "$dir${name%/}/" "$2" ;;
            *) echo "f $kind $dir$name" ;;
            esac
        done
    }
    case "$FS" in
    jfs|jfs-filled|jfs-full)
        tools="$tools fsck.jfs mkfs.jfs qemu-system-x86_64"
        KINDS=0x8 KIND=3
        # The same then filled to some 85 % with files of 8 MiB.
        full256() { bash "$here/jfs_vm.sh" bulk "$1/full256.img" 200; }
        make_source() {
            source "$here/jfs_fixture.sh"
            case "$FS" in
            jfs)
                jfs_fixture matrix 64M matrix
                cp --sparse=always "$fixture/matrix.img" s.img ;;
            jfs-filled)
                # 256 MiB the kernel filled with some 4500 files, small and
                # large, sparse, and two written in turns (many extents
                # each): a shrink must move blocks of every kind of tree.
                jfs_fixture filled256 256M fill
                cp --sparse=always "$fixture/filled256.img" s.img ;;
            jfs-full)
                jfs_fixture full256 256M fill full256
                cp --sparse=always "$fixture/full256.img" s.img ;;
            esac
        }
        clean() {
            fsck.jfs -n -v "$1" > check.txt 2>&1
            grep -q "Filesystem is clean" check.txt &&
                ! grep -qiE "error|incorrect|invalid|discrepanc|inconsisten" check.txt
        }
        repair() { fsck.jfs -f -p "$1" > /dev/null 2>&1; }
        ;;
    reiserfs)
        tools="$tools reiserfsck qemu-system-x86_64"
        KINDS=4 KIND=2
        make_source() {
            local cache digest kept
            cache="$HOME/.cache/wzt-cleanup/reiserfs-vm"
            digest=$(md5sum < "$here/reiserfs_vm.sh" | cut -c1-12)
            mkdir -p "$cache"
            exec 8> "$cache/matrix.lock"
            flock 8 || fail "cannot lock the fixture"
            # The tree keeps the volume the kernel filled for this version of
            # reiserfs_vm.sh (tests/resizer/reiserfs/data, sparse tar through
            # xz); another version fills it anew in the virtual machine.
            kept="$here/../reiserfs/data/kernel-matrix-$digest.tar.xz"
            if [ ! -f "$cache/matrix-$digest/source.img" ] && [ -f "$kept" ]; then
                rm -rf "$cache"/matrix-*
                mkdir -p "$cache/matrix-$digest.new"
                tar -C "$cache/matrix-$digest.new" -SJxf "$kept" || fail "cannot unpack $kept"
                [ -f "$cache/matrix-$digest.new/source.img" ] || fail "$kept holds no source.img"
                mv "$cache/matrix-$digest.new" "$cache/matrix-$digest"
            fi
            if [ ! -f "$cache/matrix-$digest/source.img" ]; then
                rm -rf "$cache"/matrix-*
                mkdir -p "$cache/matrix-$digest.new"
                truncate -s 64M "$cache/matrix-$digest.new/source.img"
                mkreiserfs -q -f "$cache/matrix-$digest.new/source.img" > /dev/null 2>&1 || fail "mkreiserfs"
                bash "$here/reiserfs_vm.sh" matrix "$cache/matrix-$digest.new/source.img" /dev/null; rc=$?
                [ $rc = 0 ] || { rm -rf "$cache/matrix-$digest.new"; [ $rc = 77 ] && exit 77; fail "the VM's job"; }
                mv "$cache/matrix-$digest.new" "$cache/matrix-$digest"
            fi
            exec 8>&-
            cp --sparse=always "$cache/matrix-$digest/source.img" s.img
        }
        clean() {
            reiserfsck --check -y "$1" > check.txt 2>&1 && grep -q "No corruptions found" check.txt
        }
        repair() {
            reiserfsck --fix-fixable -y "$1" > /dev/null 2>&1 ||
                reiserfsck --rebuild-tree -y "$1" > /dev/null 2>&1
        }
        ;;
    xfs)
        tools="$tools mkfs.xfs xfs_repair"
        KINDS=0x200 KIND=9
        # The files the virtual machines write for JFS and ReiserFS.
        make_source() {
            local d s k=0
            mkdir -p tree/a tree/b tree/c tree/empty
            for d in a b c; do
                for s in 3000 40000 300000 700000 1500000; do
                    k=$((k + 1)); head -c $((s + k)) /dev/urandom > tree/$d/f$k
                done
            done
            head -c 2000000 /dev/urandom > tree/large1; head -c 3000000 /dev/urandom > tree/large2
            # The prototype: every folder and file of the tree.
            (echo /dev/null; echo 0 0; echo "d--755 0 0"
             proto() {
                 local d=$1 e
                 for e in "$d"/*; do
                     [ -e "$e" ] || continue
                     if [ -d "$e" ]; then echo "${e##*/} d--755 0 0"; proto "$e"; echo '$'
                     else echo "${e##*/} ---644 0 0 $WORK/$e"; fi
                 done
             }
             proto tree; echo '$') > proto.txt
            truncate -s 320M s.img
            mkfs.xfs -q -f -m crc=0 -b size=4096 -p proto.txt s.img > /dev/null 2>&1 || fail "mkfs.xfs"
        }
        clean() { xfs_repair -n -f "$1" > check.txt 2>&1; }
        repair() { xfs_repair -f "$1" > /dev/null 2>&1 || xfs_repair -f -L "$1" > /dev/null 2>&1; }
        ;;
    esac
    places() {
        case "$FS:$1" in
        xfs:forward) echo "328M s.img:0:655360 s.img:8192:655360" ;;
        xfs:back) echo "328M s.img:8192:655360 s.img:0:655360" ;;
        xfs:*) ;;
        # By a tenth, and to the smallest size the resize finds.
        jfs-filled:shrink) echo "256M s.img:0:524288 s.img:0:471859" ;;
        jfs-filled:minimize) echo "256M s.img:0:524288 s.img:0:524288 --minimize" ;;
        jfs-filled:*) ;;
        jfs-full:minimize) echo "256M s.img:0:524288 s.img:0:524288 --minimize" ;;
        jfs-full:*) ;;
        # The journal (32 MiB) lies before the files: the shrink keeps it
        # and moves the files into the space the filler left.
        reiserfs:shrink) echo "64M s.img:0:131072 s.img:0:106496" ;;
        *:shrink) echo "64M s.img:0:131072 s.img:0:49152" ;;
        *:grow) echo "96M s.img:0:131072 s.img:0:196608" ;;
        *:forward) echo "72M s.img:0:131072 s.img:8192:131072" ;;
        *:back) echo "72M s.img:8192:131072 s.img:0:131072" ;;
        esac
    }
    ;;
*) fail "unknown file system $FS" ;;
esac

for tool in $tools truncate dd cmp md5sum; do
    command -v "$tool" >/dev/null 2>&1 || missing "oracle $tool missing"
done
cd "$WORK"
make_source
if [ "$tools" != "${tools#grub-fstest}" ]; then
    list_files / s.img > tree.txt
    sed -n 's/^d //p' tree.txt | sort > dirs.txt
    awk '$1 == "f" && $2 != 0 { sub(/^f [0-9]* /, ""); print }' tree.txt | sort > files.txt
    # grub reads no JFS file with holes: those are left to the listings and
    # the checker.
    while read -r f; do
        grub-fstest s.img crc "$f" > /dev/null 2>&1 && echo "$f"
    done < files.txt > readable.txt
    [ "$(wc -l < readable.txt)" = "$(wc -l < files.txt)" ] ||
        echo "note: $(($(wc -l < files.txt) - $(wc -l < readable.txt))) files with holes that grub cannot read"
    mv readable.txt files.txt
    digests s.img > ref.txt
fi
checked() {  # the digests REF of a source
    [ "$(wc -l < "$1")" -ge 15 ] || fail "the source holds only $(wc -l < "$1") files"
    grep -qiE "error|not found" "$1" && { grep -iE "error|not found" "$1" | head; fail "the source's files cannot be read"; }
    return 0
}
checked ref.txt
mv s.img source.img
# The operations that ask for a source of their own: NAME.img and ref-NAME.txt.
for request in "${ops[@]}"; do
    name=$(other_source "${request%%=*}")
    [ -n "$name" ] && [ ! -f "$name.img" ] || continue
    mkdir "$WORK/make-$name" && cd "$WORK/make-$name" || exit 1
    make_other "${request%%=*}"
    mv s.img "$WORK/$name.img" && mv ref.txt "$WORK/ref-$name.txt" || exit 1
    cd "$WORK" && rm -rf "$WORK/make-$name"
    checked "ref-$name.txt"
done
SOURCE=source.img REF=ref.txt

# The state of PLACE (IMAGE[:START[:COUNT]]) of image IMG: ok, fix or lost.
judge() {
    local image=${1%%:*} rest start count
    rest=${1#"$image"}
    rm -f view.img
    if [ -n "$rest" ]; then
        rest=${rest#:}; start=${rest%%:*}; count=${rest#*:}
        # Whole MiB transfers (a 512-byte one per sector costs seconds of system time).
        dd if="$image" of=view.img bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) \
            count=$((count * 512)) conv=sparse status=none
    else
        cp --sparse=always "$image" view.img
    fi
    if clean view.img && digests view.img | cmp -s - "$WORK/$REF"; then echo ok; return; fi
    repair view.img
    # Files the repair put into lost+found are extra, not lost.
    if digests view.img | grep -v '^[0-9a-f]*  \./lost+found/' | cmp -s - "$WORK/$REF"; then echo fix; else echo lost; fi
}

# Prepares the source of the current operation (its places in PLACES) in
# s.img of the current folder; sets from, to, size.
prepare() {
    # shellcheck disable=SC2086
    set -- $PLACES
    size=$1 from=$2 to=$3
    shift 3
    extra="$*"
    rm -f s.img
    place_start "$from"
    truncate -s "$size" s.img
    dd if="$WORK/$SOURCE" of=s.img bs=1M oflag=seek_bytes seek=$((REPLY * 512)) conv=notrunc,sparse status=none
}

# One row: OP with its Nth write request failed, in a folder of its own.
row() {
    local op=$1 n=$2 write length rc reported old new fromStart toStart
    mkdir -p "$WORK/row-$n" && cd "$WORK/row-$n" || exit 1
    read -r _ write length _ <<< "${writeLines[n - 1]}"
    write=$write+$length
    prepare
    # shellcheck disable=SC2086
    "$RSZ" resize --kinds $KINDS --kind $KIND $extra $failing "$n" "$from" "$to" > out.txt
    rc=$?
    reported=no
    if [ $rc = 1 ]; then
        field error out.txt
        if [ "$REPLY" = "Write error" ]; then
            field partly_written out.txt
            [ "$REPLY" = 1 ] && reported=yes
        fi
    fi
    place_start "$from"; fromStart=$REPLY
    place_start "$to"; toStart=$REPLY
    if [ "$fromStart" = "$toStart" ]; then
        old=$(judge s.img) new=$old
        # Into larger clusters the start may move by a few sectors to leave
        # clusters in place: the new layout is judged where the run without
        # a failure put it; so is a volume shrunk to its smallest size, over
        # its own length.
        place_start "$target"
        [ "$REPLY" = "$toStart" ] && [ "$target" = "$to" ] || new=$(judge "$target")
    else
        old=$(judge "$from") new=$(judge "$to")
    fi
    echo "$op $n $write $reported $old $new"
    cd "$WORK" && rm -rf "$WORK/row-$n"
}

jobs=${FAULT_MATRIX_JOBS:-3}
failed=0
for request in "${ops[@]}"; do
    op=${request%%=*}
    PLACES=$(places "$op")
    [ -n "$PLACES" ] || fail "unknown operation $op"
    name=$(other_source "$op")
    if [ -n "$name" ]; then SOURCE=$name.img REF=ref-$name.txt; else SOURCE=source.img REF=ref.txt; fi
    # The run without a failure: its write requests and its result.
    prepare
    # shellcheck disable=SC2086
    "$RSZ" resize --kinds $KINDS --kind $KIND $extra --list-writes "$from" "$to" > out.txt ||
        { cat out.txt; fail "$op without a failure"; }
    # "write=N:IMAGE:FIRST:COUNT" per request: "IMAGE FIRST COUNT" per line.
    value write < out.txt | awk -F: '{ print $2, $3, $4 }' > writes.txt
    mapfile -t writeLines < writes.txt
    target="s.img:$(value start < out.txt):$(value sectors < out.txt)"
    # A volume shrunk to its smallest size ends where its file system does.
    case " $extra " in *" --minimize "*) target="s.img:$(value start < out.txt):$(value fs_sectors < out.txt)" ;; esac
    [ "$(judge "$target")" = ok ] || { head -20 check.txt; fail "$op without a failure: not clean"; }
    total=$(wc -l < writes.txt)
    if [ "$request" = "$op" ]; then positions=$(seq 1 "$total"); else positions=$(echo "${request#*=}" | tr , ' '); fi
    rm -f rows.txt
    running=0
    counted=""
    for n in $positions; do
        [ "$n" -lt 0 ] && n=$((total + 1 + n))
        [ "$n" -ge 1 ] && [ "$n" -le "$total" ] || fail "$op has only $total write requests, not $n"
        counted="$counted $n"
    done
    positions=$counted
    for n in $positions; do
        row "$op" "$n" > "row-$n.txt" &
        running=$((running + 1))
        if [ $running -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
    done
    wait
    lost=0 count=0
    for n in $positions; do
        cat "row-$n.txt"
        set -- $(cat "row-$n.txt")
        reported=$4 old=$5 new=$6
        count=$((count + 1))
        survived=0
        { [ "$old" != lost ] || [ "$new" != lost ]; } && survived=1
        [ $survived = 1 ] || lost=$((lost + 1))
        if [ $require = 1 ]; then
            [ "$reported" = yes ] || { echo "FAIL: $op: the failure at write $n was not reported" >&2; failed=1; }
            case "$kept:$op" in
            1:*|*:shrink|*:minimize|*:near|*:grow|*:halve|*:halve-back|*:double|*:x8|*:x16|*:sparse2|*:sparse8|*:holes8) [ $survived = 1 ] || { echo "FAIL: $op: a failure at write $n lost files" >&2; failed=1; } ;;
            esac
        fi
    done
    echo "$op ($mode): $count positions of $total, $lost where neither place keeps every file"
done
exit $failed
