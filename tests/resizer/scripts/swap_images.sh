#!/bin/bash
# Linux swap areas on image files against mkswap, swaplabel and blkid -p:
# queries at 512, 2048 and 4096-byte sectors, a format equal to mkswap's
# header, a resize equal to mkswap's with the old id, and label changes,
# moves and resizes that keep the bad pages left inside the area.
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mkswap swaplabel blkid cmp od dd truncate; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
value() { sed -n "s/^$1=//p"; }
u32() { od -An -t u4 -j "$2" -N 4 "$1" | tr -d ' '; }
blk() { blkid -p -o export "$1" | sed -n "s/^$2=//p"; }
# mkswap's "size = ... (N bytes)": the pages after the header.
mkswap_bytes() { sed -n 's/.*(\([0-9]*\) bytes).*/\1/p'; }
UUID=0123abcd-4567-89ef-0123-456789abcdef
HEXID=0123abcd456789ef0123456789abcdef

# mkswap images at three sector sizes: kind, label, id and page count.
for ss in 512 2048 4096; do
    rm -f q.img; truncate -s 3M q.img
    bytes=$(mkswap -L "lab$ss" -U "$UUID" q.img 2>/dev/null | mkswap_bytes)
    "$RSZ" query --kinds 0x8000 q.img%$ss > out.txt || { cat out.txt; fail "query at $ss"; }
    [ "$(value kind < out.txt)" = 15 ] || fail "$ss: kind"
    [ "$(value label < out.txt)" = "$(blk q.img LABEL)" ] || fail "$ss: label"
    [ "$(value id < out.txt)" = "$(blk q.img UUID | tr -d -)" ] || fail "$ss: id"
    [ "$(value blocks < out.txt)" = $((bytes / 4096 + 1)) ] || fail "$ss: pages $(value blocks < out.txt)"
    [ "$(value sectors_per_block < out.txt)" = $((4096 / ss)) ] || fail "$ss: sectors per page"
done

# A format is mkswap's header with a cleared id; a resize keeps the id.
rm -f a.img b.img; truncate -s 8M a.img; truncate -s 8M b.img
"$RSZ" format --kind 15 --label L a.img > out.txt || { cat out.txt; fail "format"; }
mkswap -L L -U clear b.img >/dev/null 2>&1
cmp -n 4096 a.img b.img || fail "format differs from mkswap"
rm -f a.img b.img; truncate -s 8M a.img; truncate -s 5M b.img
mkswap -L L -U "$UUID" a.img >/dev/null 2>&1
"$RSZ" resize --kinds 0x8000 --kind 15 a.img a.img:0:10240 > out.txt || { cat out.txt; fail "shrink"; }
mkswap -L L -U "$UUID" b.img >/dev/null 2>&1
cmp -n 4096 a.img b.img || fail "resized header differs from mkswap's"

# Bad pages 3, 40 and 900 written into a mkswap header by hand.
rm -f bad.img; truncate -s 8M bad.img
mkswap -L old -U "$UUID" bad.img >/dev/null 2>&1
printf '\003\000\000\000' | dd of=bad.img bs=1 seek=1032 conv=notrunc status=none
for p in "0 \003\000" "1 \050\000" "2 \204\003"; do
    set -- $p
    printf "$2\000\000" | dd of=bad.img bs=1 seek=$((1536 + 4 * $1)) conv=notrunc status=none
done
badlist() { echo "$(u32 "$1" 1032): $(od -An -t u4 -j 1536 -N $((4 * $(u32 "$1" 1032))) "$1" | xargs)"; }
[ "$(badlist bad.img)" = "3: 3 40 900" ] || fail "crafted bad list: $(badlist bad.img)"
"$RSZ" query --kinds 0x8000 bad.img > out.txt || { cat out.txt; fail "query with bad pages"; }
[ "$(value free_blocks < out.txt)" = $((2048 - 4)) ] || fail "free pages with bad ones"

# A label change keeps the list and the id.
"$RSZ" label --kinds 0x8000 --label "new-label" bad.img > out.txt || { cat out.txt; fail "label"; }
[ "$(swaplabel bad.img | sed -n 's/^LABEL: //p')" = "new-label" ] || fail "swaplabel after label"
[ "$(blk bad.img LABEL)" = "new-label" ] || fail "blkid after label"
[ "$(blk bad.img UUID)" = "$UUID" ] || fail "id after label"
[ "$(badlist bad.img)" = "3: 3 40 900" ] || fail "bad list after label: $(badlist bad.img)"

# Shrinking at the same start keeps what stays inside; growing keeps all.
"$RSZ" resize --kinds 0x8000 --kind 15 bad.img bad.img:0:4096 > out.txt || { cat out.txt; fail "shrink with bad pages"; }
[ "$(u32 bad.img 1028)" = 511 ] || fail "last page after shrink"
[ "$(badlist bad.img)" = "2: 3 40" ] || fail "bad list after shrink: $(badlist bad.img)"
"$RSZ" resize --kinds 0x8000 --kind 15 --label grown bad.img bad.img:0:16384 > out.txt || { cat out.txt; fail "grow"; }
[ "$(u32 bad.img 1028)" = 2047 ] || fail "last page after grow"
[ "$(badlist bad.img)" = "2: 3 40" ] || fail "bad list after grow"
[ "$(blk bad.img LABEL)" = grown ] || fail "label after grow"

# A move to another start carries the id and the label, not the bad pages.
"$RSZ" resize --kinds 0x8000 --kind 15 bad.img bad.img:2048:8192 > out.txt || { cat out.txt; fail "move"; }
dd if=bad.img of=moved.img bs=1M iflag=skip_bytes,count_bytes skip=$((2048 * 512)) count=$((8192 * 512)) status=none
[ "$(blk moved.img LABEL)" = grown ] || fail "label after move"
[ "$(blk moved.img UUID)" = "$UUID" ] || fail "id after move"
[ "$(swaplabel moved.img | sed -n 's/^LABEL: //p')" = grown ] || fail "swaplabel after move"
[ "$(u32 moved.img 1028)" = 1023 ] || fail "last page after move"
[ "$(badlist moved.img)" = "0: " ] || fail "bad list after move: $(badlist moved.img)"
echo "swap images: all checks passed"
