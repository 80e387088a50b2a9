#!/usr/bin/env bash
# Two builds of rsz against each other (not a test: CI does not run it): FAT12,
# FAT16, FAT32 (512 B, 4 KiB and 32 KiB clusters), NTFS (512 B, 4 KiB and
# 64 KiB clusters) and ext2/3/4 (1 and 4 KiB blocks, with and without the
# resize inode) volumes made by the real tools and filled with a tree
# whose every third file is deleted, each shrunk in place, grown in place
# (FAT32 far enough that its FAT grows and the room for it is cleared first)
# and copied to another image, by both builds on identical copies at one
# fixed clock; the results must be the same bytes.  One line per case.
#
#   compare_builds.sh OLD_RSZ NEW_RSZ [WORK]
#
# Needs faketime, mkfs.fat, mtools, mkntfs, ntfs-3g (root, for the mount),
# mke2fs and debugfs.
set -euo pipefail
export LC_ALL=C MTOOLS_SKIP_CHECK=1 PATH="$PATH:/usr/sbin:/sbin"
old=$1 new=$2
work=$(mktemp -d "${3:-/tmp}/compare-builds-XXXXXX")
trap 'umount "$work/mount" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/tree" "$work/mount"
python3 - "$work/tree" <<'EOF'
import os, random, sys
rng = random.Random(95)
for k in range(400):
    path = os.path.join(sys.argv[1], f'd{k // 40:02d}', f'f{k:04d}.bin')
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(rng.randbytes(rng.randint(0, 48 << 10)))
EOF
doomed=$(cd "$work/tree" && find . -name 'f*.bin' | sort | awk 'NR % 3 == 2')

make_fat() {   # IMAGE MIB BITS CLUSTER_SECTORS
    truncate -s "$2M" "$1"
    mkfs.fat -F "$3" -s "$4" -n CMP -i 0BE4C400 "$1" >/dev/null
    (cd "$work/tree" && mcopy -s -i "$1" ./* ::/)
    for f in $doomed; do echo "::/${f#./}"; done | xargs mdel -i "$1"
}
make_ntfs() {   # IMAGE MIB CLUSTER_BYTES
    truncate -s "$2M" "$1"
    mkntfs -F -q -f -Q -c "$3" -L CMP "$1" >/dev/null 2>&1
    ntfs-3g "$1" "$work/mount" </dev/null
    cp -r "$work/tree/." "$work/mount/"
    (cd "$work/mount" && rm -f $doomed)
    umount "$work/mount"
}

make_ext() {   # IMAGE MIB MKE2FS-OPTIONS...
    local image=$1 mib=$2; shift 2
    rm -f "$image"; truncate -s "${mib}M" "$image"
    mke2fs -q -F -E root_owner=0:0 -d "$work/tree" "$@" "$image" >/dev/null 2>&1
    for f in $doomed; do echo "rm /${f#./}"; done > "$work/rm.cmds"
    debugfs -w -f "$work/rm.cmds" "$image" >/dev/null 2>&1
}

differ=0
# CASE KINDS KIND EXTRA SOURCE_SECTORS TARGET_SECTORS [copy]
run_case() {
    local name=$1 kinds=$2 kind=$3 extra=$4 from=$5 to=$6 mode=${7:-}
    for side in old new; do
        local rsz=$old
        [ "$side" = new ] && rsz=$new
        cp --sparse=always "$work/src.img" "$work/$side.img"
        truncate -s $(( (to > from ? to : from) * 512 )) "$work/$side.img"
        local target="$work/$side.img:0:$to"
        if [ "$mode" = copy ]; then
            truncate -s $((to * 512)) "$work/$side-copy.img"
            target="$work/$side-copy.img:0:$to"
        fi
        # shellcheck disable=SC2086
        faketime -f '2026-01-01 00:00:00' "$rsz" resize --kinds "$kinds" --kind "$kind" $extra \
            "$work/$side.img:0:$from" "$target" >"$work/$side.out" 2>&1 || true
    done
    local verdict=same
    cmp -s "$work/old.img" "$work/new.img" || verdict=DIFFERENT
    if [ "$mode" = copy ] && ! cmp -s "$work/old-copy.img" "$work/new-copy.img"; then verdict=DIFFERENT; fi
    diff -q <(grep -v '^id=' "$work/old.out") <(grep -v '^id=' "$work/new.out") >/dev/null || verdict="$verdict (answers differ)"
    [ "$verdict" = same ] || differ=1
    printf '%-34s %-10s %s\n' "$name" "$(grep -o 'code=0x[0-9a-fA-F]*' "$work/new.out" || echo ok)" "$verdict"
    rm -f "$work"/old*.img "$work"/new*.img
}

fat_cases() {   # NAME MIB BITS SPC KIND
    local name=$1 mib=$2 bits=$3 spc=$4 kind=$5
    make_fat "$work/src.img" "$mib" "$bits" "$spc"
    local s=$((mib * 2048)) kinds=0x3000
    run_case "$name shrink to 70 %" $kinds "$kind" "--block-size $spc" $s $((s * 7 / 10))
    run_case "$name grow to 150 %" $kinds "$kind" "--block-size $spc" $s $((s * 3 / 2))
    run_case "$name grow to 300 %" $kinds "$kind" "--block-size $spc" $s $((s * 3))
    run_case "$name copy elsewhere" $kinds "$kind" "--block-size $spc" $s $s copy
}
ntfs_cases() {   # NAME MIB CLUSTER
    local name=$1 mib=$2 cluster=$3
    make_ntfs "$work/src.img" "$mib" "$cluster"
    local s=$((mib * 2048))
    run_case "$name shrink to 60 %" 0x400 10 "" $s $((s * 6 / 10))
    run_case "$name grow to 150 %" 0x400 10 "" $s $((s * 3 / 2))
    run_case "$name copy elsewhere" 0x400 10 "" $s $s copy
}
# The benchmark's scale shape (scripts/bench_scale.py): written files behind
# 75 % of the volume, so that a shrink to 70 % moves them all.
make_scale() {   # KIND IMAGE MIB
    python3 - "$1" "$2" "$3" "$work" "$(dirname "$0")/../../../scripts" <<'EOF2'
import os, subprocess, sys
kind, image, mib, work, scripts = sys.argv[1:]
sys.path.insert(0, scripts)
import bench_scale
def run_out(command, **kw):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw).stdout.decode()
plan = bench_scale.data_plan('compare')[:900]
tree = os.path.join(work, 'scale-tree')
bench_scale.write_tree(tree, plan)
bench_scale.make(run_out, kind, image, int(mib) << 20, tree, plan, work)
EOF2
}
scale_cases() {   # NAME KIND MIB KINDS KIND_NUMBER EXTRA
    make_scale "$2" "$work/src.img" "$3"
    local s=$(($3 * 2048))
    run_case "$1 shrink to 70 %" "$4" "$5" "$6" $s $((s * 7 / 10))
    run_case "$1 grow to 200 %" "$4" "$5" "$6" $s $((s * 2))
}
ext_cases() {   # NAME MIB KIND MKE2FS-OPTIONS...
    local name=$1 mib=$2 kind=$3; shift 3
    make_ext "$work/src.img" "$mib" "$@"
    local s=$((mib * 2048))
    run_case "$name shrink to 70 %" 0x70 "$kind" "" $s $((s * 7 / 10))
    run_case "$name grow to 150 %" 0x70 "$kind" "" $s $((s * 3 / 2))
    run_case "$name grow to 400 %" 0x70 "$kind" "" $s $((s * 4))
    run_case "$name copy elsewhere" 0x70 "$kind" "" $s $s copy
}
ext_cases "ext4 256 MiB 4 KiB" 256 4 -t ext4 -b 4096 -O ^metadata_csum,uninit_bg
ext_cases "ext4 128 MiB 1 KiB" 128 4 -t ext4 -b 1024 -O ^metadata_csum,uninit_bg
ext_cases "ext4 128 MiB 1 KiB no resize inode" 128 4 -t ext4 -b 1024 -O ^metadata_csum,uninit_bg,^resize_inode
ext_cases "ext3 128 MiB 1 KiB" 128 5 -t ext3 -b 1024
ext_cases "ext2 256 MiB 4 KiB" 256 6 -t ext2 -b 4096
scale_cases "FAT32 3 GiB 4 KiB, files behind" fat32 3072 0x2000 13 "--block-size 8"
scale_cases "NTFS 3 GiB 4 KiB, files behind" ntfs 3072 0x400 10 ""
fat_cases "FAT12 15 MiB" 15 12 8 12
fat_cases "FAT16 200 MiB" 200 16 8 12
fat_cases "FAT32 600 MiB 512 B" 600 32 1 13
fat_cases "FAT32 1 GiB 4 KiB" 1024 32 8 13
fat_cases "FAT32 3 GiB 32 KiB" 3072 32 64 13
ntfs_cases "NTFS 300 MiB 512 B" 300 512
ntfs_cases "NTFS 1 GiB 4 KiB" 1024 4096
ntfs_cases "NTFS 2 GiB 64 KiB" 2048 65536
exit "$differ"
