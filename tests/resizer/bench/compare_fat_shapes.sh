#!/usr/bin/env bash
# Two builds of rsz against each other on FAT32 volumes whose chains are
# placed by hand where the FAT is written and read in pieces of 256 KiB
# (65,536 entries, whatever the sector size) and where the exact blocks of
# an in-place resize are handed to the source in bounded lists (not a test:
# CI does not run it).  The shapes, none of which mkfs.fat and mtools make:
#   gap, gap4k, gap2  chains across piece boundaries with free pieces
#                     between a cluster and the next one of its chain, the
#                     last entry of a piece linking to the volume's last
#                     cluster, chains back to the front, bad clusters, the
#                     root's clusters among the files (512 B and 4 KiB
#                     sectors; clusters of two sectors)
#   only, only4k      pieces whose only used cluster is their last entry,
#                     free pieces between them, a chain across the last
#                     boundary
#   exact, exactbig   150,000 and 540,000 file clusters kept in place (more
#                     than one list of exact blocks), the root's clusters
#                     and bad clusters around the lists' boundaries, files
#                     at the end that a shrink moves
# each grown (the FAT growing, and by a few sectors), shrunk (where it fits:
# the fullest volume refuses the smaller length), its FAT count
# and cluster size changed and copied to another image, by both builds on
# identical copies at one fixed clock.  A case is "same" when the images
# hold the same bytes and the answers (write lists included) and exit codes
# are the same; a run that succeeds is judged too: fsck.fat -n clean, and
# every file mcopy takes out equal to the source's.  One line per case.
#
#   compare_fat_shapes.sh OLD_RSZ NEW_RSZ [WORK]
#
# Needs faketime, mkfs.fat, fsck.fat and mtools; some 3 GB of sparse images
# at a time, 1.5 GB of them written.
set -euo pipefail
export LC_ALL=C TZ=UTC MTOOLS_SKIP_CHECK=1 PATH="$PATH:/usr/sbin:/sbin"
old=$1 new=$2
work=$(mktemp -d "${3:-/tmp}/compare-fat-shapes-XXXXXX")
trap 'rm -rf "$work"' EXIT

# SHAPE IMAGE: the volume, its chains written into a layout mkfs.fat made;
# prints its sector count.
make_shape() {
    rm -f "$2"
    python3 - "$1" "$2" <<'EOF'
import os, random, struct, subprocess, sys
name, image = sys.argv[1:]
P = 65536   # FAT32 entries in a piece of 256 KiB
plan, bad, root = [], [], []
ss = 4096 if name.endswith('4k') else 512
spc = 2 if name == 'gap2' else 1
if name.startswith('gap'):
    clusters = 6 * P + 1000
    plan = [list(range(P - 40, P - 2)) + list(range(P, P + 30)) + list(range(4 * P + 5, 4 * P + 9)),
            list(range(2 * P - 3, 2 * P)) + ['last'],
            [3 * P - 1, 50],
            [P - 1, 2 * P + 7, 3 * P + 1, 5 * P - 1, 5 * P + 2],
            [4 * P + 100, 4 * P + 99, 100, 101],
            [P - 2, 2 * P - 10],
            list(range(6 * P - 5, 6 * P + 3))]
    bad, root = [2 * P + 3, 4 * P - 1], [P + 35, 3 * P]
elif name.startswith('only'):
    clusters = 8 * P + 100
    plan = [[3, 4, P - 1, 3 * P - 1, 5 * P - 1, 'last'], [5, 2 * P - 1], [7 * P - 1, 6],
            [8 * P - 2, 8 * P - 1, 8 * P, 8 * P + 1]]
else:
    m = 8 if name == 'exactbig' else 2
    clusters = (m + 1) * P + 5000
    root = [P - 37, P - 1, P + 2, P + 3, 2 * P - 17]
    bad = [P - 3, P + 1, P + 40, 2 * P + 1]
    run, c = [], 3
    while c < m * P + 20000:
        if c in root or c in bad:
            if run: plan.append(run); run = []
        else:
            run.append(c)
            if len(run) >= (3000 if m == 2 else 40000) + c % 7: plan.append(run); run = []
        c += 1
    if run: plan.append(run)
    plan.append(list(range((m + 1) * P + 3000, (m + 1) * P + 3100)))
kib = clusters * spc * ss // 1024 + 8192
subprocess.run(['mkfs.fat', '-C', '-F', '32', '-S', str(ss), '-s', str(spc), '-i', '12345678', '-n', 'SHAPE',
                image, str(kib)], check=True, stdout=subprocess.DEVNULL)
fd = os.open(image, os.O_RDWR)
boot = os.pread(fd, 512, 0)
reserved, = struct.unpack_from('<H', boot, 14)
copies = boot[16]
sectors, fat = struct.unpack_from('<II', boot, 32)
data = reserved + copies * fat
last = (sectors - data) // spc + 1
cb = ss * spc
at = lambda c: (data + (c - 2) * spc) * ss
plan = [[last if c == 'last' else c for c in chain] for chain in plan]
per = cb // 32
root = [2] + root
while per * len(root) < len(plan) + 1: root.append(last - 500 - len(root))
entries, used = {}, set()
def chain(cs):
    for a, b in zip(cs, cs[1:]): entries[a] = b
    entries[cs[-1]] = 0x0FFFFFFF
    for c in cs:
        assert 2 <= c <= last and c not in used, c
        used.add(c)
chain(root)
for c in bad:
    used.add(c); entries[c] = 0x0FFFFFF7
rng = random.Random(7)
dirent = bytearray(b'SHAPE      \x08' + bytes(20))
for i, cs in enumerate(plan):
    chain(cs)
    size = max(1, len(cs) * cb - rng.randrange(cb))
    e = bytearray(32)
    e[0:11] = b'F%07dBIN' % i
    e[11] = 0x20
    struct.pack_into('<HHHHHHHI', e, 14, 0x6000, 0x5a21, 0x5a21, cs[0] >> 16, 0x6000, 0x5a21, cs[0] & 0xFFFF, size)
    dirent += e
    for c in cs:
        n = min(cb, size)
        size -= n
        os.pwrite(fd, rng.randbytes(n), at(c))
dirent += bytes(per * len(root) * 32 - len(dirent))
for k, c in enumerate(root): os.pwrite(fd, bytes(dirent[k * cb:(k + 1) * cb]), at(c))
head = os.pread(fd, 8, reserved * ss)
for k in range(copies):
    base = (reserved + k * fat) * ss
    os.pwrite(fd, bytes(fat * ss), base)
    os.pwrite(fd, head, base)
    for c, v in entries.items(): os.pwrite(fd, struct.pack('<I', v), base + c * 4)
for s in (1, 7):   # the information sector and its copy: the free count
    info = bytearray(os.pread(fd, 512, s * ss))
    if info[0:4] == b'RRaA':
        struct.pack_into('<II', info, 488, last - 1 - len(used), 0xFFFFFFFF)
        os.pwrite(fd, bytes(info), s * ss)
os.close(fd)
print(sectors)
EOF
}
# IMAGE: the md5 list of every file mcopy takes out.
md5list() {
    rm -rf "$work/out" && mkdir "$work/out" && mcopy -s -n -m -i "$1" '::/*' "$work/out/" >/dev/null 2>&1
    (cd "$work/out" && find . -type f -print0 | sort -z | xargs -0 -r md5sum)
}
# A B: the two sparse images hold the same bytes (their data extents read).
same_bytes() {
    python3 - "$1" "$2" <<'EOF'
import os, sys
fds = [os.open(p, os.O_RDONLY) for p in sys.argv[1:3]]
size = os.fstat(fds[0]).st_size
if size != os.fstat(fds[1]).st_size: sys.exit(1)
spans = []
for fd in fds:
    pos = 0
    while pos < size:
        try: start = os.lseek(fd, pos, os.SEEK_DATA)
        except OSError: break
        pos = os.lseek(fd, start, os.SEEK_HOLE)
        spans.append((start, pos))
for start, end in sorted(spans):
    for p in range(start, end, 1 << 24):
        n = min(1 << 24, end - p)
        if os.pread(fds[0], n, p) != os.pread(fds[1], n, p): sys.exit(1)
EOF
}

differ=0
# NAME SECTOR_SIZE FROM TO place|copy RSZ-OPTIONS...
run_case() {
    local name=$1 ss=$2 from=$3 to=$4 mode=$5 side rsz target verdict=same judge=-
    shift 5
    for side in old new; do
        rsz=$old
        [ "$side" = new ] && rsz=$new
        cp --sparse=always "$work/src.img" "$work/$side.img"
        truncate -s $(((to > from ? to : from) * ss)) "$work/$side.img"
        target="$work/$side.img%$ss:0:$to"
        if [ "$mode" = copy ]; then
            rm -f "$work/$side-copy.img" && truncate -s $((to * ss)) "$work/$side-copy.img"
            target="$work/$side-copy.img%$ss:0:$to"
        fi
        local rc=0
        faketime -f '2026-01-01 00:00:00' "$rsz" resize --kinds 0x3000 --list-writes "$@" \
            "$work/$side.img%$ss:0:$from" "$target" >"$work/$side.out" 2>&1 || rc=$?
        # The answers without the image's own name (the write list has it).
        sed "s,$work/$side,IMAGE,g" "$work/$side.out" > "$work/$side.answers"
        echo "exit=$rc" >> "$work/$side.answers"
    done
    same_bytes "$work/old.img" "$work/new.img" || verdict=DIFFERENT
    if [ "$mode" = copy ] && ! same_bytes "$work/old-copy.img" "$work/new-copy.img"; then verdict=DIFFERENT; fi
    cmp -s "$work/old.answers" "$work/new.answers" || verdict="$verdict (answers differ)"
    if grep -q '^exit=0$' "$work/new.answers"; then
        local result="$work/new.img"
        [ "$mode" = copy ] && result="$work/new-copy.img"
        truncate -s $((to * ss)) "$result"
        judge=damaged
        if fsck.fat -n "$result" > "$work/fsck.txt" 2>&1 &&
            [ "$(grep -cv '^fsck.fat \|files, .* clusters$' "$work/fsck.txt")" = 0 ]; then judge=clean; fi
        if md5list "$result" | cmp -s - "$work/src.md5"; then judge=$judge/files; else judge=$judge/LOST; fi
        case $judge in clean/files) ;; *) differ=1 ;; esac
    fi
    [ "$verdict" = same ] || differ=1
    printf '%-38s %-26s %-12s %s\n' "$name" "$(grep -o '^error=.*' "$work/new.out" || echo ok)" "$judge" "$verdict"
    rm -f "$work"/old*.img "$work"/new*.img
}
shape_cases() {   # SHAPE SECTOR_SIZE
    local shape=$1 ss=$2 s
    s=$(make_shape "$shape" "$work/src.img")
    md5list "$work/src.img" > "$work/src.md5"
    [ -s "$work/src.md5" ] || { echo "no files taken out of the $shape volume" >&2; exit 1; }
    run_case "$shape grow to 200 %" "$ss" "$s" $((s * 2)) place --kind 13
    run_case "$shape grow by 64 sectors" "$ss" "$s" $((s + 64)) place --kind 13
    run_case "$shape shrink to 95 %" "$ss" "$s" $((s * 19 / 20)) place --kind 13
    run_case "$shape shrink to 75 %" "$ss" "$s" $((s * 3 / 4)) place --kind 13
    run_case "$shape one FAT, grow to 150 %" "$ss" "$s" $((s * 3 / 2)) place --kind 13 --fats 1
    run_case "$shape clusters x2, grow to 200 %" "$ss" "$s" $((s * 2)) place --kind 13 --block-size 2
    run_case "$shape copy elsewhere" "$ss" "$s" "$s" copy --kind 13
}
shape_cases gap 512
shape_cases gap4k 4096
shape_cases gap2 512
shape_cases only 512
shape_cases only4k 4096
shape_cases exact 512
shape_cases exactbig 512
exit "$differ"
