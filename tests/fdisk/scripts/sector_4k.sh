#!/bin/bash
# Disks of 4096-byte sectors, made by fdisk -b 4096: the engine lists the
# GPT and MBR partitions fdisk made, and what it writes fdisk reads back.
source "${FDISK_TEST_LIB:-$(dirname "$0")/lib.sh}"
cd "$WORK"
if ! command -v fdisk > /dev/null; then
    # Setup installs fdisk: under CI its absence is a broken install.
    [ "${CI:-}" = true ] && fail "fdisk missing: setup installs it"
    echo "skipped: fdisk missing"
    exit 77
fi

fdisk4k() { fdisk -b 4096 "$@"; }
listing() { fdisk4k -l "$1" | python3 "$PY" fdisk-list; }
engine() { "$DRIVER" --sector-size 4096 "$1" -- list | python3 "$PY" engine-ranges | sort -n; }
no_warnings() {
    if fdisk4k -l "$1" 2>&1 | grep -qiE 'corrupt|invalid|mismatch|not valid'; then
        fdisk4k -l "$1"
        fail "fdisk complains: $2"
    fi
}

# GPT: two partitions.
rm -f g.img; truncate -s 400M g.img
printf 'g\nn\n1\n256\n2815\nn\n2\n2816\n7935\nt\n2\n11\nw\n' | fdisk4k g.img > /dev/null 2>&1
listing g.img > want
engine g.img > got
expect_same want got "4K GPT listing"
"$DRIVER" --sector-size 4096 g.img -- delete 2816 > out || { cat out; fail "4K GPT delete"; }
"$DRIVER" --sector-size 4096 g.img -- create-gpt 10240 2560 EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 new > out \
    || { cat out; fail "4K GPT create"; }
no_warnings g.img "4K GPT after the engine's commits"
printf '256 2815\n10240 12799\n' > want
listing g.img > got
expect_same want got "4K GPT after delete and create"
[ "$(python3 "$PY" gpt-arrays g.img 4096)" = 1 ] || fail "4K GPT copies disagree"

# MBR: a primary, an extended partition with two logical ones.
rm -f m.img; truncate -s 400M m.img
printf 'o\nn\np\n1\n256\n2815\nn\ne\n2\n4096\n20479\nn\nl\n4352\n6911\nn\nl\n8448\n11007\nw\n' | fdisk4k m.img > /dev/null 2>&1
listing m.img > want
engine m.img > got
expect_same want got "4K MBR listing"
"$DRIVER" --sector-size 4096 m.img -- delete 4352 > out || { cat out; fail "4K MBR delete of a logical"; }
no_warnings m.img "4K MBR after the engine's delete"
printf '256 2815\n8448 11007\n' > want
listing m.img > got
expect_same want got "4K MBR after delete"
echo PASS
