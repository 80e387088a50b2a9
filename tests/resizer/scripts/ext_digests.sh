#!/bin/bash
# File digests of ext3/ext4 file systems for incremental copies (rsz
# blockmaps, which keeps the previous save in a file): one record per file
# that owns blocks; an access-time change keeps every digest, so the
# unchanged blocks are all the files' blocks as debugfs lists them; a file
# rewritten by debugfs (rm, write) drops out with its old blocks.
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mke2fs debugfs truncate; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
value() { sed -n "s/^$1=//p"; }

mkdir -p tree/dir tree/many
echo hello > tree/a
ln tree/a tree/dir/hard
ln -s a tree/link
ln -s "$(printf 'x%.0s' $(seq 90))" tree/long-link
touch tree/empty
head -c 300000 /dev/urandom > tree/dir/b
for i in $(seq 100); do echo "$i" > "tree/many/f$i"; done
# Files with data, directories (lost+found too, the root is reserved) and
# symbolic links too long for the inode each own blocks.
records=$(find tree -mindepth 1 \( -type f -size +0 -o -type d -o -type l \) -printf '%i %y %s\n' |
          awk '$2 != "l" || $3 >= 60 { seen[$1] = 1 } END { print length(seen) + 1 }')
# (debugfs would list a short link's text as block numbers: left out.)
paths=$( (cd tree && find . -mindepth 1 -printf '%y %s %p\n' | awk '$1 != "l" || $2 >= 60 { print substr($3, 2) }')
        echo /lost+found)

unchanged() { sed -n 's/^run=//p' out.txt | while IFS=- read -r a b; do seq "$a" "$b"; done | sort -n; }
listed() {  # IMAGE PATH... -> the blocks debugfs lists for them, sorted
    local image=$1; shift
    printf 'blocks %s\n' "$@" > blocks.cmd
    debugfs -f blocks.cmd "$image" 2>/dev/null | grep -v '^debugfs' | tr ' ' '\n' | grep -v '^$' | sort -nu
}

for options in "-t ext3 -b 1024" "-t ext4 -O ^metadata_csum,uninit_bg"; do
    rm -f fs.img maps.bin; truncate -s 16M fs.img
    # shellcheck disable=SC2086
    mke2fs -q -F -d tree $options fs.img >/dev/null 2>&1 || fail "mke2fs $options"
    "$RSZ" blockmaps --kinds 0x70 --store maps.bin fs.img > out.txt || { cat out.txt; fail "$options: first save"; }
    [ "$(value records < out.txt)" = "$records" ] || fail "$options: records $(value records < out.txt), want $records"
    [ "$(value unchanged < out.txt)" = 0 ] || fail "$options: unchanged blocks without a previous save"

    debugfs -w -R "sif /a atime 12345" fs.img >/dev/null 2>&1 || fail "debugfs sif atime"
    "$RSZ" blockmaps --kinds 0x70 --store maps.bin fs.img > out.txt || { cat out.txt; fail "$options: after atime"; }
    # shellcheck disable=SC2086
    listed fs.img $paths > want.txt
    unchanged > got.txt
    [ -s want.txt ] && cmp -s got.txt want.txt || { diff got.txt want.txt | head; fail "$options: atime change"; }

    old_b=$(listed fs.img /dir/b | tr '\n' ' ')
    head -c 5000 /dev/urandom > new.bin
    debugfs -w -R "rm /dir/b" fs.img >/dev/null 2>&1 && debugfs -w -R "write new.bin /dir/b" fs.img >/dev/null 2>&1 ||
        fail "debugfs rewrite"
    "$RSZ" blockmaps --kinds 0x70 --store maps.bin fs.img > out.txt || { cat out.txt; fail "$options: after rewrite"; }
    # shellcheck disable=SC2086
    listed fs.img $(echo "$paths" | grep -vx /dir/b) > want.txt
    unchanged > got.txt
    cmp -s got.txt want.txt || { diff got.txt want.txt | head; fail "$options: rewritten file"; }
    [ -n "$old_b" ] || fail "$options: no blocks listed for /dir/b"
    echo "$old_b" | tr ' ' '\n' | grep -v '^$' | grep -qFxf - got.txt &&
        fail "$options: old blocks of the rewritten file counted unchanged"
done
echo "ext digests: ok"
