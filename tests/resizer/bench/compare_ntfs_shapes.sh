#!/usr/bin/env bash
# Two builds of rsz against each other on NTFS volumes shaped for the run
# list rewrite (not a test: CI does not run it).  Each volume, made by
# mkntfs and filled through ntfs-3g, holds files fragmented by appends in
# turn, a file written into the holes of a full volume (some 700 runs and an
# attribute list, where the holes take it), sparse files, compressed files
# (clusters up to 4 KiB), deleted files and a large file written last; the
# shapes:
#   a4k   256 MiB, 4 KiB clusters   a1k  256 MiB, 1 KiB clusters
#   a512  128 MiB, 512 B clusters   a64k 1 GiB, 64 KiB clusters
# each shrunk and grown in place, its cluster size made smaller (two to 128
# target clusters a source cluster, where the MFT and the other rewritten
# structures go aside) and larger, its start moved by a few sectors (off the
# cluster grid: the target is set on it again) and by megabytes both ways,
# and copied to another image; the 4 KiB volume also with damage: a file's
# cluster marked free in the cluster bitmap (first, middle and last cluster
# of a run) and a sector count that leaves runs past the end.  Both builds
# run on identical copies at one fixed clock.  A case is "same" when the
# images hold the same bytes and the answers (write lists included) and exit
# codes are the same; a run that succeeds is judged too: ntfsfix -n passes
# and every file and the tree read through ntfs-3g equal the source's
# ("but compressed": the compressed files excepted, which ntfs-3g does not
# read at another cluster size).  One line per case.
#
#   compare_ntfs_shapes.sh OLD_RSZ NEW_RSZ [WORK]
#
# Needs faketime, mkntfs, ntfsinfo, ntfsfix, ntfs-3g (root, for the mounts)
# and setfattr; at most some 4 GB of sparse images at a time.
set -uo pipefail
export LC_ALL=C PATH="$PATH:/usr/sbin:/sbin"
old=$1 new=$2
W=$(mktemp -d "${3:-/tmp}/compare-ntfs-XXXXXX")
trap 'umount "$W/mnt" 2>/dev/null; rm -rf "$W"' EXIT
mkdir -p "$W/mnt"

cat > "$W/fill.py" <<'PY'
import os, random, sys, subprocess
root, cl, holes, late, spare = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
rng = random.Random(7)
def rb(n): return rng.randbytes(n)
os.makedirs(f'{root}/small')
for k in range(240):
    with open(f'{root}/small/f{k:03d}', 'wb') as f: f.write(rb(rng.randint(0, 40 << 10)))
os.makedirs(f'{root}/frag')
fs = [open(f'{root}/frag/g{k:02d}', 'wb') for k in range(12)]
for r in range(60):
    for f in fs:
        f.write(rb(cl * rng.randint(1, 6))); f.flush()
for f in fs: f.close()
# The volume filled, every other one-cluster file removed, then files
# written into the holes.
os.makedirs(f'{root}/p')
for k in range(holes):
    with open(f'{root}/p/{k}', 'wb') as f: f.write(rb(cl))
try:
    with open(f'{root}/full', 'wb') as f:
        while True: f.write(b'\1' * (1 << 20)); f.flush()
except OSError: pass
for k in range(0, holes, 2): os.remove(f'{root}/p/{k}')
try:
    with open(f'{root}/frag/alist', 'wb') as f: f.write(rb(cl * (holes // 2 - spare)))
    with open(f'{root}/frag/sparsefrag', 'wb') as f:
        for j in range(100): f.seek(j * 5 * cl); f.write(rb(cl))
except OSError: pass
finally:
    os.remove(f'{root}/full')
for k in range(4):
    with open(f'{root}/sparse{k}', 'wb') as f:
        for j in range(8):
            f.seek(j * (1 << 20) + rng.randint(0, 3) * cl); f.write(rb(rng.randint(1, 5) * cl + rng.randint(0, 100)))
        f.truncate(12 << 20)
os.makedirs(f'{root}/comp')
if cl <= 4096:
    subprocess.run(['setfattr', '-n', 'system.ntfs_attrib_be', '-v', '0x00000810', f'{root}/comp'], check=True)
for k in range(8):
    with open(f'{root}/comp/c{k}', 'wb') as f:
        for j in range(rng.randint(20, 200)):
            f.write((b'compressible text %d ' % j) * 200 if j % 3 else rb(8192))
for k in range(0, 240, 3): os.remove(f'{root}/small/f{k:03d}')
for k in (1, 4, 7): os.remove(f'{root}/frag/g{k:02d}')
with open(f'{root}/late.bin', 'wb') as f: f.write(rb(late << 20))
PY

# damage.py VOL FILE RUN OFFSET: the cluster bitmap's bit of the cluster at
# OFFSET (negative: from the end) in run RUN of FILE's data cleared;
# damage.py VOL --shrink CLUSTERS: the boot sector's sector count lowered.
cat > "$W/damage.py" <<'PY'
import re, struct, subprocess, sys
vol = sys.argv[1]
def runs(args):
    out = subprocess.run(['ntfsinfo', '-v'] + args + [vol], capture_output=True, text=True, check=True).stdout
    out = out[out.index('$DATA'):]
    return [tuple(int(x, 16) for x in m) for m in
            re.findall(r'^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s*$', out, re.M)]
with open(vol, 'r+b') as f:
    boot = f.read(512)
    bps, spc = struct.unpack_from('<HB', boot, 11)
    cl = bps * spc
    if sys.argv[2] == '--shrink':
        f.seek(0x28); f.write(struct.pack('<Q', struct.unpack_from('<Q', boot, 0x28)[0] - int(sys.argv[3]) * spc))
        sys.exit()
    vcn, lcn, length = runs(['-F', sys.argv[2]])[int(sys.argv[3])]
    at = int(sys.argv[4])
    c = lcn + at if at >= 0 else lcn + length + at
    off = c // 8
    for _, blcn, blen in runs(['-i', '6']):
        if off < blen * cl: break
        off -= blen * cl
    f.seek(blcn * cl + off); b = f.read(1)[0]
    f.seek(blcn * cl + off); f.write(bytes([b & ~(1 << (c % 8))]))
PY

digests() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha1sum 2>&1; find . | sort | sha1sum); }
make_ntfs() {   # NAME MIB CLUSTER HOLE_FILES LATE_MIB SPARE
    rm -f "$W/$1.vol"; truncate -s "$2M" "$W/$1.vol"
    mkntfs -F -q -f -Q -c "$3" -p 2048 -L CMP "$W/$1.vol" >/dev/null 2>&1
    ntfs-3g "$W/$1.vol" "$W/mnt" </dev/null
    python3 "$W/fill.py" "$W/mnt" "$3" "$4" "$5" "$6"
    digests "$W/mnt" > "$W/$1.dig"
    umount "$W/mnt"
}

differ=0
# CASE VOLUME TARGET_START TARGET_SECTORS EXTRA [copy]; the source at sector 2048
run_case() {
    local label=$1 v=$2 to=$3 tl=$4 extra=$5 mode=${6:-} so=2048
    local vs=$(( $(stat -c %s "$W/$v.vol") / 512 ))
    local end=$(( so + vs > to + tl ? so + vs : to + tl ))
    for side in old new; do
        local rsz=$old
        [ "$side" = new ] && rsz=$new
        rm -f "$W/$side.img" "$W/$side-copy.img"
        truncate -s $((end * 512)) "$W/$side.img"
        dd if="$W/$v.vol" of="$W/$side.img" bs=1M seek=$((so * 512)) oflag=seek_bytes conv=sparse,notrunc status=none
        local target="$W/$side.img:$to:$tl"
        if [ "$mode" = copy ]; then
            truncate -s $(((to + tl) * 512)) "$W/$side-copy.img"
            target="$W/$side-copy.img:$to:$tl"
        fi
        # shellcheck disable=SC2086
        faketime -f '2026-01-01 00:00:00' "$rsz" resize --kinds 0x400 --kind 10 --list-writes $extra \
            "$W/$side.img:$so:$vs" "$target" >"$W/$side.out" 2>&1
        echo "rc=$?" >>"$W/$side.out"
    done
    local verdict=same judged=-
    cmp -s "$W/old.img" "$W/new.img" || verdict=DIFFERENT
    if [ "$mode" = copy ] && ! cmp -s "$W/old-copy.img" "$W/new-copy.img"; then verdict=DIFFERENT; fi
    # The write lists name the images: both sides' under one name.
    diff -q <(grep -v '^id=' "$W/old.out" | sed "s|$W/old|$W/side|g") \
        <(grep -v '^id=' "$W/new.out" | sed "s|$W/new|$W/side|g") >/dev/null || verdict="$verdict (answers differ)"
    [ "$verdict" = same ] || differ=1
    if grep -qx 'rc=0' "$W/new.out"; then
        local img=$W/new.img ts tn
        [ "$mode" = copy ] && img=$W/new-copy.img
        # The answer names where the new volume lies.
        ts=$(sed -n '/^target_kind=/,$p' "$W/new.out" | grep -m1 '^start=' | cut -d= -f2)
        tn=$(sed -n '/^target_kind=/,$p' "$W/new.out" | grep -m1 '^sectors=' | cut -d= -f2)
        rm -f "$W/t.vol"
        dd if="$img" of="$W/t.vol" bs=1M skip=$((ts * 512)) count=$((tn * 512)) iflag=skip_bytes,count_bytes \
            conv=sparse status=none
        judged=NTFSFIX-FAILS
        if ntfsfix -n "$W/t.vol" >/dev/null 2>&1 && ntfs-3g -o ro "$W/t.vol" "$W/mnt" </dev/null; then
            digests "$W/mnt" > "$W/t.dig"
            umount "$W/mnt"
            if cmp -s "$W/t.dig" "$W/$v.dig"; then judged="clean, files equal"
            elif cmp -s <(grep -v ' ./comp/' "$W/t.dig" | head -n -1) <(grep -v ' ./comp/' "$W/$v.dig" | head -n -1); then
                judged="clean, files equal but compressed"
            else judged=FILES-DIFFER; fi
        fi
        rm -f "$W/t.vol"
    fi
    local code
    code=$(grep -m1 -o 'code=0x[0-9a-fA-F]*' "$W/new.out")
    printf '%-34s %-10s %-22s %s\n' "$label" "${code:-ok}" "$verdict" "$judged"
    rm -f "$W"/old*.img "$W"/new*.img
}

make_ntfs a4k 256 4096 3000 40 300
V=$((256 * 2048)) O=2048
run_case "a4k shrink to 60 %" a4k $O $((V * 6 / 10)) ""
run_case "a4k shrink to 40 %" a4k $O $((V * 4 / 10)) ""
run_case "a4k shrink to 25 %" a4k $O $((V / 4)) ""
run_case "a4k grow to 150 %" a4k $O $((V * 3 / 2)) ""
run_case "a4k same size" a4k $O $V ""
run_case "a4k to 2 KiB" a4k $O $V "--block-size 4"
run_case "a4k to 2 KiB, shrink to 70 %" a4k $O $((V * 7 / 10)) "--block-size 4"
run_case "a4k to 1 KiB, shrink to 70 %" a4k $O $((V * 7 / 10)) "--block-size 2"
run_case "a4k to 512 B, grow to 130 %" a4k $O $((V * 13 / 10)) "--block-size 1"
run_case "a4k to 512 B, shrink to 50 %" a4k $O $((V / 2)) "--block-size 1"
run_case "a4k to 8 KiB" a4k $O $V "--block-size 16"
run_case "a4k to 16 KiB, grow to 150 %" a4k $O $((V * 3 / 2)) "--block-size 32"
run_case "a4k start +1" a4k $((O + 1)) $V ""
run_case "a4k start +3, shrink to 70 %" a4k $((O + 3)) $((V * 7 / 10)) ""
run_case "a4k start -5" a4k $((O - 5)) $V ""
run_case "a4k start -1 MiB, grow to 120 %" a4k 0 $((V * 12 / 10)) ""
run_case "a4k start +2 MiB, shrink to 60 %" a4k $((O + 4096)) $((V * 6 / 10)) ""
run_case "a4k to 2 KiB, start +1" a4k $((O + 1)) $V "--block-size 4"
run_case "a4k to 1 KiB, start +3, to 70 %" a4k $((O + 3)) $((V * 7 / 10)) "--block-size 2"
run_case "a4k to 512 B, start -3" a4k $((O - 3)) $V "--block-size 1"
run_case "a4k to 1 KiB, start -1000, to 70 %" a4k $((O - 1000)) $((V * 7 / 10)) "--block-size 2"
run_case "a4k to 2 KiB, start -1 MiB" a4k 0 $V "--block-size 4"
run_case "a4k to 512 B, start +1000, 60 %" a4k $((O + 1000)) $((V * 6 / 10)) "--block-size 1"
run_case "a4k to 8 KiB, start +5" a4k $((O + 5)) $V "--block-size 16"
run_case "a4k copy, shrink to 60 %" a4k 63 $((V * 6 / 10)) "" copy
run_case "a4k copy to 1 KiB" a4k $O $V "--block-size 2" copy
run_case "a4k copy to 8 KiB" a4k $O $V "--block-size 16" copy
for damage in "freefirst /frag/g00 3 0" "freemid /frag/g00 3 1" "freelast /frag/g00 5 -1" \
              "alist /frag/alist 100 0" "late /late.bin 0 100" "pastend --shrink 200"; do
    set -- $damage
    cp --sparse=always "$W/a4k.vol" "$W/d.vol"
    python3 "$W/damage.py" "$W/d.vol" "${@:2}"
    cp "$W/a4k.dig" "$W/d.dig"
    run_case "a4k $1, shrink to 60 %" d $O $((V * 6 / 10)) ""
    run_case "a4k $1, to 1 KiB" d $O $V "--block-size 2"
    run_case "a4k $1, copy" d $O $V "" copy
done
rm -f "$W/a4k.vol" "$W/d.vol"

make_ntfs a1k 256 1024 3000 40 300
run_case "a1k shrink to 60 %" a1k $O $((V * 6 / 10)) ""
run_case "a1k grow to 150 %" a1k $O $((V * 3 / 2)) ""
run_case "a1k to 512 B, shrink to 70 %" a1k $O $((V * 7 / 10)) "--block-size 1"
run_case "a1k to 512 B, start +1, to 80 %" a1k $((O + 1)) $((V * 8 / 10)) "--block-size 1"
run_case "a1k to 4 KiB, shrink to 70 %" a1k $O $((V * 7 / 10)) "--block-size 8"
run_case "a1k start +1, shrink to 70 %" a1k $((O + 1)) $((V * 7 / 10)) ""
run_case "a1k copy to 512 B" a1k $O $V "--block-size 1" copy
rm -f "$W/a1k.vol"

make_ntfs a512 128 512 4000 20 1000
V=$((128 * 2048))
run_case "a512 shrink to 60 %" a512 $O $((V * 6 / 10)) ""
run_case "a512 grow to 200 %" a512 $O $((V * 2)) ""
run_case "a512 start +1, shrink to 80 %" a512 $((O + 1)) $((V * 8 / 10)) ""
run_case "a512 start -7" a512 $((O - 7)) $V ""
run_case "a512 to 4 KiB" a512 $O $V "--block-size 8"
run_case "a512 copy, shrink to 60 %" a512 63 $((V * 6 / 10)) "" copy
rm -f "$W/a512.vol"

make_ntfs a64k 1024 65536 1200 100 300
V=$((1024 * 2048))
run_case "a64k shrink to 60 %" a64k $O $((V * 6 / 10)) ""
run_case "a64k grow to 150 %" a64k $O $((V * 3 / 2)) ""
run_case "a64k to 4 KiB" a64k $O $V "--block-size 8"
run_case "a64k to 4 KiB, shrink to 70 %" a64k $O $((V * 7 / 10)) "--block-size 8"
run_case "a64k to 32 KiB, shrink to 80 %" a64k $O $((V * 8 / 10)) "--block-size 64"
run_case "a64k to 512 B" a64k $O $V "--block-size 1"
run_case "a64k to 8 KiB, start +3, 75 %" a64k $((O + 3)) $((V * 75 / 100)) "--block-size 16"
run_case "a64k copy to 4 KiB" a64k $O $V "--block-size 8" copy
exit "$differ"
