#!/bin/bash
# The CHS bytes the engine writes into MBR and EBR entries are the ones the
# Linux tools write for the same partitions: the whole head byte, cylinder
# bits 8-9 in the sector byte, the largest address beyond cylinder 1023.
source "${FDISK_TEST_LIB:-$(dirname "$0")/lib.sh}"
cd "$WORK"

# 255 heads (the tools' default for images): primaries below and beyond
# cylinder 1023 and a logical partition beyond it, compared with sfdisk.
rm -f e.img; truncate -s 9G e.img
printf 'label: dos\n' | sfdisk -q e.img
"$DRIVER" e.img -- create-mbr 16065 1606500 83 primary > out || { cat out; fail "create below 1024"; }
"$DRIVER" e.img -- create-mbr 16450560 160650 7 primary > out || { cat out; fail "create beyond 1024"; }
"$DRIVER" e.img -- create-mbr 16900000 160650 83 logical > out || { cat out; fail "create logical"; }
python3 "$PY" sfdisk-script e.img > script
rm -f s.img; truncate -s 9G s.img
sfdisk -q s.img < script || fail "sfdisk could not make the same table: $(cat script)"
python3 "$PY" entry-bytes e.img 0 > got
python3 "$PY" entry-bytes s.img 0 > want
expect_same want got "MBR entries (255 heads)"
ebr=$(grep -E 'type=(5|f)$' script | sed 's/start=\([0-9]*\),.*/\1/')
python3 "$PY" entry-bytes e.img "$ebr" | cut -c1-32 > got
python3 "$PY" entry-bytes s.img "$ebr" | cut -c1-32 > want
expect_same want got "EBR data entry (255 heads)"
sfdisk -V e.img > /dev/null 2>&1 || fail "sfdisk -V (255 heads)"

# 16 heads, 63 sectors a track, made by fdisk with that geometry.
rm -f e16.img; truncate -s 600M e16.img
printf 'label: dos\n' | sfdisk -q e16.img
"$DRIVER" --heads 16 e16.img -- create-mbr 2079 100737 83 primary > out || { cat out; fail "16 heads: below 1024"; }
"$DRIVER" --heads 16 e16.img -- create-mbr 1032192 100800 83 primary > out || { cat out; fail "16 heads: beyond"; }
rm -f f16.img; truncate -s 600M f16.img
{
    echo o
    python3 "$PY" sfdisk-script e16.img | sed -nE 's/start=([0-9]+), size=([0-9]+).*/\1 \2/p' | while read -r start size; do
        printf 'n\np\n\n%s\n%s\n' "$start" "$((start + size - 1))"
    done
    echo w
} | fdisk -H 16 -S 63 f16.img > /dev/null 2>&1 || fail "fdisk with 16 heads"
python3 "$PY" entry-bytes e16.img 0 | cut -c1-64 > got
python3 "$PY" entry-bytes f16.img 0 | cut -c1-64 > want
expect_same want got "MBR entries (16 heads)"
echo PASS
