# Shared part of the dynamic-disk script tests: the Windows-made images of
# tests/fdisk/data/ldm-data.tar.xz unpacked into the work directory, and
# ldmtool as the oracle.
source "${FDISK_TEST_LIB:-$(dirname "${BASH_SOURCE[0]}")/lib.sh}"
for tool in ldmtool tar xz; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        if [ "${CI:-}" = true ]; then echo "FAIL: oracle $tool missing"; exit 1; fi
        echo "skipped: $tool missing"
        exit 77
    fi
done
LDM_CHECK="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/ldm_check.py"
LDM_DATA="$(cd "$(dirname "${BASH_SOURCE[0]}")/../data" && pwd)/ldm-data.tar.xz"
tar -C "$WORK" -SJxf "$LDM_DATA"
cd "$WORK"

# The images of one set (libldm's test Makefile).
set_images() {
    case "$1" in
    2003-simple) echo ldm-2003r2-simple-1.img ;;
    2003-spanned|2003-striped|2003-mirrored) echo ldm-2003r2-${1#2003-}-1.img ldm-2003r2-${1#2003-}-2.img ;;
    2003-raid5) echo ldm-2003r2-raid5-1.img ldm-2003r2-raid5-2.img ldm-2003r2-raid5-3.img ;;
    2008-spanned|2008-striped|2008-mirrored) echo ldm-2008r2-${1#2008-}-1.img ldm-2008r2-${1#2008-}-2.img ;;
    2008-raid5) echo ldm-2008r2-raid5-1.img ldm-2008r2-raid5-2.img ldm-2008r2-raid5-3.img ;;
    *) fail "no set $1" ;;
    esac
}
ALL_SETS="2003-simple 2003-spanned 2003-striped 2003-mirrored 2003-raid5 2008-spanned 2008-striped 2008-mirrored 2008-raid5"
# The partial sets: one image of a mirror, two of three RAID-5 columns.
PARTIAL_SETS="ldm-2003r2-mirrored-1.img
ldm-2003r2-mirrored-2.img
ldm-2008r2-mirrored-1.img
ldm-2008r2-mirrored-2.img
ldm-2003r2-raid5-1.img ldm-2003r2-raid5-2.img
ldm-2003r2-raid5-2.img ldm-2003r2-raid5-3.img
ldm-2003r2-raid5-1.img ldm-2003r2-raid5-3.img
ldm-2008r2-raid5-1.img ldm-2008r2-raid5-2.img
ldm-2008r2-raid5-2.img ldm-2008r2-raid5-3.img
ldm-2008r2-raid5-1.img ldm-2008r2-raid5-3.img"

# Each line "CODE WORDS..." of stdin: ldm-create WORDS on the images given
# fails with CODE, and no image changes.
expect_refused_creations() {
    local i code words
    for i in "$@"; do cp --sparse=always "$i" "k-$i"; done
    while read -r code words; do
        "$DRIVER" "$@" -- ldm-create $words > out.txt && fail "ldm-create $words succeeded"
        grep -q "code=$code" out.txt || fail "ldm-create $words: $(cat out.txt)"
    done
    for i in "$@"; do
        cmp -s "$i" "k-$i" || fail "a refused request changed $i"
        rm -f "k-$i"
    done
}

# The oracles a script needs beside ldmtool: a missing one fails under CI
# and skips the script elsewhere.
require_tools() {
    local tool
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            if [ "${CI:-}" = true ]; then fail "oracle $tool missing"; fi
            echo "skipped: $tool missing"
            exit 77
        fi
    done
}

# Helpers over the images of one group, listed in $W.
image_of() {   # disk record name -> image, from the engine's scan
    "$DRIVER" $W -- ldm-scan |
        python3 -c 'import json, sys; print(next(d["device"] for g in json.load(sys.stdin)["groups"] for d in g["disks"] if d["name"] == sys.argv[1]))' "$1"
}
number_of() { for i in $W; do echo $i; done | grep -n -x -F "$1" | cut -d: -f1; }
without() { for i in $W; do [ "$i" = "$1" ] || echo $i; done; }

# plex_images SCAN VOLUME: for each plex of the volume, the sectors of its
# sub-disks assembled here (by column and offset, striped by the plex's
# chunk) into plex-N.img.
plex_images() {
    python3 - "$1" "$2" <<'PY'
import json, sys
g = json.load(open(sys.argv[1]))['groups'][0]
disks = {d['name']: d for d in g['disks']}
v = next(x for x in g['volumes'] if x['name'] == sys.argv[2])
def read(p):
    d = disks[p['disk']]
    with open(d['device'], 'rb') as f:
        f.seek((d['data-start'] + p['start']) * 512)
        return f.read(p['size'] * 512)
plexes = sorted({p['plex'] for p in v['partitions']})
for n in plexes:
    parts = sorted((p for p in v['partitions'] if p['plex'] == n), key=lambda p: (p['column'], p['offset']))
    cols = {}
    for p in parts:
        cols.setdefault(p['column'], bytearray()).extend(read(p))
    chunk = v['chunk-size'] * 512
    if len(cols) == 1:
        data = bytes(cols[0])
    else:
        data = bytearray()
        for row in range(len(cols[0]) // chunk):
            for c in sorted(cols):
                data += cols[c][row * chunk:(row + 1) * chunk]
    open('plex-%d.img' % n, 'wb').write(data[:v['size'] * 512])
print(len(plexes))
PY
}
# fat_check NAME: plex-*.img all equal the FAT image written and are clean.
fat_check() {
    for p in plex-*.img; do
        cmp -s -n $(stat -c %s fat.img) fat.img $p || fail "$1: $p differs from what the engine wrote"
        fsck.fat -n $p >/dev/null || fail "fsck.fat $1 $p"
    done
}
write_fat() {   # NAME SECTORS
    rm -f fat.img plex-*.img
    mkfs.fat -C -n "$1" fat.img $(($2 / 2)) >/dev/null || fail "mkfs.fat $1"
    "$DRIVER" $W -- ldm-write $1 fat.img 2>/dev/null || fail "ldm-write $1"
}
