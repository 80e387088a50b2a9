#!/bin/bash
# Splits that fit are accepted when they are recorded and commit, on every
# file system a split moves files on (FAT16, FAT32, NTFS, ext2, ext3, ext4),
# judged by sfdisk, each file system's peer checker read by its output and
# its peer reader (mcopy, ntfscat, debugfs) with every file's digest.
# Shapes: sources alone, sources with a partition behind them, and a
# logical source between two logical partitions (the new partition needs a
# table of its own in the chain), the bytes of every other partition kept;
# a 128 MiB FAT16 volume of 4 KiB clusters moving 3 MiB (the space shared
# out at the end meets the new partition's table) and 15 MiB (more than an
# eighth of the volume); a FAT16 volume of 16 KiB clusters (FAT12 once cut,
# FAT16 again at the end); a nearly full 128 MiB FAT16 volume moving 70 MB,
# more than all its free space; an NTFS volume of 200 MiB moving 1 MB.  Each run
# is recorded with error word 0 and committed with error word 0; sfdisk
# shows the recorded plan, type bytes included; the moved folder lies whole
# on the new partition and is gone from the source, the file in the root
# stays on the source; no volume is larger than its partition.
# A split with room before its cut but too little after it for what moves
# and its reserve is taken back by the commit before anything moves (cause
# 0x70015), every file whole on the source.
# An ext4 volume with metadata checksums, which the resizer cannot cut, is
# refused when recorded (0x7000A) and its commit changes no byte.
# A disk of 4096-byte sectors (made by fdisk -b 4096), whose volumes the
# move does not open: the commit is refused before the cut with the cause
# 0x70010 and changes no byte.
#
#   split_fits.sh DRIVER NTFS_FIXTURE
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver ntfs_fixture}
FIXTURE=${2:?usage: $0 da_api_driver ntfs_fixture}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="$HERE/../../fdisk/scripts/pt.py"
source "$HERE/road_lib.sh"
road_start sfdisk fdisk mkfs.fat fsck.fat mcopy mkntfs ntfsfix ntfsresize ntfscat mke2fs e2fsck debugfs python3 cmp sha256sum
[ -x "$FIXTURE" ] || fail "the fixture maker $FIXTURE is missing"
export MTOOLS_SKIP_CHECK=1

MIB=1048576

# The tree: DIR (moved) with a file of `big` bytes in a nested folder and a
# small one; keep.txt in the root (stays), and fill.bin of `fill` bytes
# beside it when asked for.
make_tree() {
    rm -rf tree
    mkdir -p tree/DIR/Sub
    head -c "$1" /dev/urandom > tree/DIR/Sub/big.bin
    head -c 1000 /dev/urandom > tree/DIR/small.txt
    head -c 3000 /dev/urandom > tree/keep.txt
    [ "${2:-0}" = 0 ] || head -c "$2" /dev/urandom > tree/fill.bin
}
MOVED="DIR/Sub/big.bin DIR/small.txt"
KEPT="keep.txt"

# kind volume-file sectors [cluster]: a volume of that kind holding the tree.
make_volume() {
    local kind=$1 vol=$2 sectors=$3 cluster=${4:-}
    rm -f "$vol"
    truncate -s $((sectors * 512)) "$vol"
    case $kind in
        fat16|fat32)
            mkfs.fat -F "${kind#fat}" ${cluster:+-s "$cluster"} -n SRC "$vol" >/dev/null
            mcopy -s -i "$vol" tree/* ::/ ;;
        ntfs)
            mkntfs -F -Q -q -L SRC -p 2048 -H 255 -S 63 "$vol" >/dev/null 2>&1
            {
                printf 'mkdir\t/DIR\nmkdir\t/DIR/Sub\n'
                for f in $MOVED $KEPT; do printf 'create\t/%s\nwrite\t/%s\t\t0\ttree/%s\n' "$f" "$f" "$f"; done
            } | "$FIXTURE" "$vol" || fail "the NTFS fixture maker" ;;
        ext2|ext3) mke2fs -q -F -t "$kind" -d tree "$vol" ;;
        ext4) mke2fs -q -F -t ext4 -O ^metadata_csum -d tree "$vol" ;;
        ext4csum) mke2fs -q -F -t ext4 -O metadata_csum -d tree "$vol" ;;
    esac
}

type_of() { case $1 in fat16) echo 6 ;; fat32) echo b ;; ntfs) echo 7 ;; *) echo 83 ;; esac; }

# kind volume path out: the file copied out by the peer reader.
read_file() {
    rm -f "$4"
    case $1 in
        fat*) mcopy -n -i "$2" "::/$3" "$4" 2>/dev/null ;;
        ntfs) ntfscat "$2" "/$3" > "$4" 2>/dev/null || rm -f "$4" ;;
        ext*) debugfs -R "dump /$3 $4" "$2" >/dev/null 2>&1 ;;
    esac
    [ -s "$4" ]
}

# kind volume: the peer checker finds nothing.
check_clean() {
    local out
    case $1 in
        fat*) fsck_clean "$2" ;;
        ntfs)
            ntfsfix -n "$2" > check.out 2>&1 || { cat check.out; fail "ntfsfix -n $2"; }
            out=$(ntfsresize --info --force "$2" 2>&1) || { echo "$out"; fail "ntfsresize --info $2"; }
            if grep -qi mismatch <<< "$out"; then echo "$out"; fail "ntfsresize finds a mismatch on $2"; fi ;;
        ext*)
            e2fsck -fn "$2" > check.out 2>&1 || { cat check.out; fail "e2fsck -fn $2"; }
            if grep -q '?' check.out; then cat check.out; fail "e2fsck -fn $2 asks to fix"; fi ;;
    esac
}

# kind volume: the sectors the file system says it spans.
volume_sectors() {
    python3 - "$1" "$2" <<'PY'
import struct, sys
kind, path = sys.argv[1], sys.argv[2]
with open(path, 'rb') as f:
    b = f.read(2048)
if kind.startswith('fat'):
    n = struct.unpack_from('<H', b, 19)[0] or struct.unpack_from('<I', b, 32)[0]
elif kind == 'ntfs':
    n = struct.unpack_from('<Q', b, 40)[0] + 1   # the backup boot sector follows the volume
else:
    sb = b[1024:2048]
    blocks = struct.unpack_from('<I', sb, 4)[0] | (struct.unpack_from('<I', sb, 0x150)[0] << 32 if sb[0x60] & 0x80 else 0)
    n = blocks * (1024 << struct.unpack_from('<I', sb, 24)[0]) // 512
print(n)
PY
}

# The volumes of the partitions of the image other than the source, each
# as "START DIGEST" (what a split must leave as it was).
others_sum() {
    local image=$1 source=$2 start size type
    rows_sfdisk "$image" | while read -r start size type; do
        [ "$start" = "$source" ] && continue
        printf '%s %s\n' "$start" "$(dd if="$image" bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) \
            count=$((size * 512)) status=none | sha256sum | cut -d' ' -f1)"
    done
}

# name kind sectors cluster moved-bytes layout [kept-bytes]: the source alone
# on its disk ("alone"), with a partition behind it ("behind"), or a logical
# partition between two others inside an extended partition, behind a
# primary one ("logical": the new partition needs a table of its own in the
# chain).  With kept-bytes a file of that size stays in the source's root
# beside keep.txt; the run then does not end as the plan showed (the
# recording runs no file check, so the plan does not know what each side
# will hold), and sfdisk shows the partitions the commit lists.
row() {
    local name=$1 kind=$2 sectors=$3 cluster=$4 moved=$5 layout=$6 fill=${7:-0} type img=$1.img source=2048 end other
    local KEPT="keep.txt${7:+ fill.bin}" rows
    type=$(type_of "$kind")
    make_tree "$moved" "$fill"
    make_volume "$kind" src.vol "$sectors" "$cluster"
    [ "$layout" != logical ] || source=210944
    end=$((source + sectors))
    rm -f "$img"
    truncate -s $(((end + 204800 + 2048) * 512)) "$img"
    {
        echo 'label: dos'
        case $layout in
            alone) echo "start=2048, size=$sectors, type=$type, bootable" ;;
            behind) echo "start=2048, size=$sectors, type=$type, bootable"
                    echo "start=$end, size=204800, type=b" ;;
            logical) echo "start=2048, size=102400, type=b, bootable"
                     echo "start=104448, type=5"
                     echo "start=106496, size=102400, type=b"
                     echo "start=$source, size=$sectors, type=$type"
                     echo "start=$((end + 2048)), size=202752, type=b" ;;
        esac
    } | sfdisk -q "$img"
    dd if=src.vol of="$img" bs=1M oflag=seek_bytes seek=$((source * 512)) conv=notrunc,sparse status=none
    # Every other partition holds a FAT32 volume with a file of its own.
    head -c 5000 /dev/urandom > other.bin
    rows_sfdisk "$img" | while read -r other size _; do
        [ "$other" = "$source" ] && continue
        mkfs.fat -F 32 -s 1 -n OTHER --offset "$other" "$img" $((size / 2)) >/dev/null 2>&1
        mcopy -i "$img@@$((other * 512))" other.bin ::/other.bin
    done
    others_sum "$img" "$source" > others.sum
    "$DRIVER" --mount-cache "$img" -- c tmp 0 c id "@$type" c split_init c split_add_path "'DIR'" c split_start 1 \
        expect-error 0 list c tmp 1 commit list > "$name.out" 2>&1 || { cat "$name.out"; fail "$name: recorded"; }
    grep -qx 'commit error=0 cause=0x000000 watcher=0x000000' "$name.out" || { cat "$name.out"; fail "$name: commit"; }
    if [ "$fill" = 0 ]; then
        plan_kept "$name.out" "$img"
    else
        rows=$(grep -c '^partition ' "$name.out")
        plan_of "$name.out" | tail -n $((rows / 2)) > plan.rows
        rows_sfdisk "$img" | diff plan.rows - || fail "$name: sfdisk is not what the commit lists"
    fi
    # The source keeps its place (a logical one its table's: the engine may
    # lay its data out anew behind it); the new partition follows it.
    read -r sstart ssize _ < <(awk -v s="$source" '$1 >= s - 2048 && $1 <= s' plan.rows | head -n 1)
    read -r dstart dsize _ < <(awk -v s="${sstart:-0}" '$1 > s' plan.rows | sort -n | head -n 1)
    [ -n "${sstart:-}" ] && [ -n "${dstart:-}" ] || { cat plan.rows; fail "$name: not a source and a new partition"; }
    for side in source destination; do
        if [ $side = source ]; then start=$sstart size=$ssize; else start=$dstart size=$dsize; fi
        dd if="$img" of=$side.vol bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) count=$((size * 512)) conv=sparse \
            status=none
        check_clean "$kind" $side.vol
        [ "$(volume_sectors "$kind" $side.vol)" -le "$size" ] || fail "$name: the $side volume is larger than its partition"
    done
    for f in $MOVED; do
        read_file "$kind" destination.vol "$f" got.bin && cmp -s got.bin "tree/$f" || fail "$name: $f not whole on the new partition"
        if read_file "$kind" source.vol "$f" got.bin; then fail "$name: $f still on the source"; fi
    done
    for f in $KEPT; do
        read_file "$kind" source.vol "$f" got.bin && cmp -s got.bin "tree/$f" || fail "$name: $f not whole on the source"
    done
    others_sum "$img" "$sstart" | awk -v d="$dstart" '$1 != d' | diff -q others.sum - >/dev/null ||
        fail "$name: a partition besides the source changed"
    echo "$name: ok ($(tr '\n' ' ' < plan.rows))"
    rm -f "$img" src.vol source.vol destination.vol
}

row fat16-alone-3mib fat16 262144 8 $((3 * MIB)) alone
row fat16-alone-15mib fat16 262144 8 $((15 * MIB)) alone
row fat16-behind fat16 409600 8 $((3 * MIB)) behind
row fat32-behind fat32 614400 1 $((3 * MIB)) behind
row ntfs-alone-1mb ntfs 409600 "" 1000000 alone
row ntfs-behind ntfs 409600 "" 1000000 behind
row ext2-behind ext2 409600 "" $((3 * MIB)) behind
row ext3-alone ext3 409600 "" $((3 * MIB)) alone
row ext4-behind ext4 409600 "" $((3 * MIB)) behind
# A logical source between two logical partitions.
row fat16-logical fat16 204800 8 $((3 * MIB)) logical
# 16 KiB clusters: the cut makes the source FAT12, the share-out at the end
# grows it back into FAT16 where it is, and its entry's type follows.
row fat16-16k-clusters fat16 409600 32 $((3 * MIB)) alone
# A nearly full source: what moves is larger than all the free space, so it
# goes in a file eaten from its end, and each resize during the move gives
# the new partition what the move freed on the source.
row fat16-nearly-full fat16 262144 8 70000000 alone 35000000

# Room enough before the cut, too little after it for what moves and the
# reserve it needs: the commit takes the split back before anything moves
# (the new partition deleted, the source at its place again), answers with
# the cause 0x70015 and leaves every file whole where it was.
make_tree $((200 * MIB))
head -c $((175 * MIB)) /dev/urandom > tree/fill.bin
make_volume fat16 src.vol 819200 16
truncate -s $(((2048 + 819200 + 2048) * 512)) full.img
printf 'label: dos\nstart=2048, size=819200, type=6, bootable\n' | sfdisk -q full.img
dd if=src.vol of=full.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc,sparse status=none
rows_sfdisk full.img > full.rows
"$DRIVER" --mount-cache full.img -- c tmp 0 c id @06 c split_init c split_add_path "'DIR'" c split_start 1 \
    expect-error 0 c tmp 1 commit > full.out 2>&1 || { cat full.out; fail "full: driver"; }
grep -qx 'commit error=8 cause=0x070015 watcher=0x000000' full.out || { cat full.out; fail "full: not refused for room"; }
rows_sfdisk full.img | diff full.rows - || fail "full: the split was not taken back"
dd if=full.img of=source.vol bs=1M iflag=skip_bytes,count_bytes skip=$((2048 * 512)) count=$((819200 * 512)) conv=sparse \
    status=none
check_clean fat16 source.vol
for f in $MOVED $KEPT fill.bin; do
    read_file fat16 source.vol "$f" got.bin && cmp -s got.bin "tree/$f" || fail "full: $f not whole on the source"
done
rm -f full.img src.vol source.vol tree/fill.bin

# ext4 with metadata checksums: refused when recorded, the commit writes nothing.
make_tree $((3 * MIB))
make_volume ext4csum src.vol 409600
truncate -s $(((2048 + 409600 + 2048) * 512)) csum.img
printf 'label: dos\nstart=2048, size=409600, type=83, bootable\n' | sfdisk -q csum.img
dd if=src.vol of=csum.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc,sparse status=none
cp csum.img csum.orig
"$DRIVER" --mount-cache csum.img -- c tmp 0 c id @83 c split_init c split_add_path "'DIR'" c split_start 1 \
    expect-error 8 q resizer_error c tmp 1 commit > csum.out 2>&1 || { cat csum.out; fail "csum: driver"; }
grep -qx 'query 326=458762 error=0' csum.out || { cat csum.out; fail "csum: not refused with 0x7000A"; }
grep -q '^commit error=8 ' csum.out || { cat csum.out; fail "csum: the commit did not fail"; }
cmp csum.img csum.orig || fail "csum: the image changed"

# 4096-byte sectors: a FAT16 volume of 200 MiB at sector 256 moving 3 MiB.
make_tree $((3 * MIB))
rm -f s4k.vol s4k.img
truncate -s $((51200 * 4096)) s4k.vol
mkfs.fat -F 16 -S 4096 -n SRC s4k.vol >/dev/null
mcopy -s -i s4k.vol tree/* ::/
truncate -s $(((256 + 51200 + 256) * 4096)) s4k.img
printf 'o\nn\np\n1\n256\n51455\nt\n6\na\nw\n' | fdisk -b 4096 s4k.img >/dev/null 2>&1
dd if=s4k.vol of=s4k.img bs=4096 seek=256 conv=notrunc,sparse status=none
cp s4k.img s4k.orig
"$DRIVER" --sector-size 4096 --mount-cache s4k.img -- c tmp 0 c id @06 c split_init c split_add_path "'DIR'" \
    c split_start 1 c tmp 1 commit > s4k.out 2>&1 || { cat s4k.out; fail "4096-byte sectors: driver"; }
grep -qx 'commit error=8 cause=0x070010 watcher=0x000000' s4k.out || { cat s4k.out; fail "4096-byte sectors: commit"; }
cmp s4k.img s4k.orig || fail "4096-byte sectors: the image changed"
rm -f s4k.vol s4k.img s4k.orig

echo "split fits: ok"
