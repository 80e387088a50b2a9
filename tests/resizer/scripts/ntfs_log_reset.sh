#!/bin/bash
# What an in-place NTFS grow writes of the log, from rsz's write requests
# (--list-writes) set against the log's clusters as istat lists them.  The
# volume is grown once first (its log then lies right after the data, all
# 0xFF), so that a second grow lays the new log over the old one:
#   - an empty log (all 0xFF, as a clean unmount leaves it): no write
#     reaches the log's clusters;
#   - a log with content (a clean restart page at its start, other bytes in
#     a cluster in the middle and in its last one): exactly those clusters
#     are written, and the log ends all 0xFF; when the reads of one of
#     them fail, the grow stops with a read error before the boot sector.
# Every result is judged by ntfsfix -n, by icat's copy of the log and by the
# digests of every file an ntfs-3g mount reads.
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'mountpoint -q "$WORK/mnt" && umount "$WORK/mnt"; rm -rf "$WORK"' EXIT
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mkntfs ntfs-3g ntfsfix istat icat truncate md5sum python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
[ -e /dev/fuse ] || { [ "${CI:-}" = true ] && fail "no /dev/fuse for ntfs-3g"; echo "SKIP: no /dev/fuse"; exit 77; }
cd "$WORK"
mkdir mnt
digests() { (cd mnt && find . -type f -exec md5sum {} + | sort -k2); }
# The log's clusters (record 2's unnamed data), one a line.
log_clusters() {
    istat "$1" 2 | awk '/^Type: \$DATA \(128-1\)/ { on = 1; next } on && !NF { exit }
        on { for (i = 1; i <= NF; i++) print $i }'
}
check() {  # IMAGE WHAT [any-log]
    local text
    text=$(ntfsfix -n "$1" 2>&1) || fail "$2: ntfsfix -n: $text"
    echo "$text" | grep -q 'processed successfully' || fail "$2: ntfsfix -n: $text"
    [ -n "${3:-}" ] || [ "$(icat "$1" 2 | od -An -tx1 -v | tr -d ' \n' | tr -d f | wc -c)" = 0 ] ||
        fail "$2: the log is not all 0xFF"
    ntfs-3g -o ro "$1" mnt 2>/dev/null || fail "$2: ntfs-3g does not mount it"
    digests > got.txt
    umount mnt
    cmp -s got.txt ref.txt || fail "$2: files differ"
}
# The log clusters (of clusters.txt) the writes of WRITES reach, one a line.
written_log_clusters() {  # WRITES
    python3 - "$1" clusters.txt <<'EOF'
import sys
log = {int(c) for c in open(sys.argv[2]).read().split()}
hit = set()
for line in open(sys.argv[1]):
    if line.startswith('write='):
        sector, count = map(int, line.strip().split(':')[-2:])
        hit |= log & set(range(sector // 8, (sector + count + 7) // 8))
sys.stdout.write(''.join(f'{c}\n' for c in sorted(hit)))
EOF
}

# 64 MiB of 4 KiB clusters holding a few hundred KiB of files and a folder
# of small ones, grown once to 96 MiB.
truncate -s 64M orig.img
mkntfs -F -q -f -c 4096 -L logreset orig.img >/dev/null 2>&1 || fail "mkntfs"
ntfs-3g orig.img mnt || fail "ntfs-3g mount"
for i in $(seq 1 12); do head -c $((i * 37000)) /dev/urandom > mnt/f$i; done
mkdir mnt/d && for i in $(seq 1 60); do echo "small $i" > mnt/d/s$i; done
digests > ref.txt
umount mnt || fail "umount"
cp orig.img once.img
truncate -s 96M once.img
"$RSZ" resize once.img:0:131072 once.img:0:196608 > out.txt 2>&1 || fail "the first grow: $(tail -3 out.txt)"
check once.img "the first grow"
log_clusters once.img > clusters.txt
[ -s clusters.txt ] || fail "no log clusters listed"

# The second grow of IMAGE, to 128 MiB, judged: the log clusters it wrote
# are left in hit.txt.
grow() {  # IMAGE WHAT
    truncate -s 128M "$1"
    "$RSZ" resize --list-writes "$1":0:196608 "$1":0:262144 > writes.txt 2>&1 ||
        fail "$2: the grow: $(tail -3 writes.txt)"
    check "$1" "$2"
    log_clusters "$1" | cmp -s - clusters.txt || fail "$2: the log moved: not the shape meant"
    written_log_clusters writes.txt > hit.txt
}

# 1. The log as the first grow left it: all 0xFF.
cp once.img empty.img
grow empty.img "empty"
[ -s hit.txt ] && fail "empty: $(wc -l < hit.txt) log clusters written: $(head -c 200 hit.txt | tr '\n' ' ')"

# 2. A log with content: a clean restart page in its first cluster, other
#    bytes in its middle one and its last one.
cp once.img full.img
read -r first middle last < <(python3 - full.img clusters.txt <<'EOF'
import os, struct, sys
clusters = open(sys.argv[2]).read().split()
picked = [int(clusters[0]), int(clusters[len(clusters) // 2]), int(clusters[-1])]
page = bytearray(b'\xff' * 4096)
# "RSTR", its update sequence at 0x1E (9 words), the system and log page
# sizes, the restart area at 0x30, version 1.1; the area: no client in use,
# the clean mark.
struct.pack_into('<4sHHQIIHHH', page, 0, b'RSTR', 0x1E, 9, 0, 4096, 4096, 0x30, 1, 1)
struct.pack_into('<QHHHH', page, 0x30, 0x1000, 1, 0, 0xFFFF, 2)
with open(sys.argv[1], 'r+b') as f:
    f.seek(picked[0] * 4096)
    f.write(page)
    for c in picked[1:]:
        f.seek(c * 4096 + 1000)
        f.write(os.urandom(300))
print(*picked)
EOF
) || fail "writing into the log"
[ -n "$last" ] || fail "writing into the log"
cp full.img bad.img
grow full.img "content"
hit=$(tr '\n' ' ' < hit.txt)
[ "$hit" = "$first $middle $last " ] || fail "content: log clusters written: '$hit', not '$first $middle $last '"

# 3. The same log, the reads of its middle cluster failing: the grow stops
#    with a read error before the boot sector, and the old volume reads.
truncate -s 128M bad.img
"$RSZ" resize --list-writes --fail-reads-of $((middle * 8)) bad.img:0:196608 bad.img:0:262144 > out.txt 2>&1 &&
    fail "failing reads: made"
grep -qx 'error=Read error' out.txt || fail "failing reads: not reported as a read error: $(grep '^error=' out.txt)"
grep -q '^write=[0-9]*:bad.img:0:1$' out.txt && fail "failing reads: the boot sector was written"
truncate -s 96M bad.img
check bad.img "failing reads" any-log
echo "PASS: $(wc -l < clusters.txt) log clusters; an empty log is not written, a full one only where it held bytes"
