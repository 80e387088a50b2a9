#!/bin/bash
# Journals of ext3/ext4 file systems that need recovery (transactions
# written with debugfs jo/jw/jc, a revocation among them): the remap table
# against logdump, the full read seeing the logged superblock, and the
# replay written home against e2fsck -E journal_only (only the write time
# and the mount-time fields of the superblock may differ), clean and with
# an empty journal afterwards.  Crafted logs: a copy meant for a block past
# the volume and a ring of descriptors that never commits are refused,
# the image untouched.
set -u
RSZ="$1"
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mke2fs dumpe2fs debugfs e2fsck cmp truncate python3 timeout; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
value() { sed -n "s/^$1=//p"; }
dump() { sed -n "s/^$2:[[:space:]]*//p" "$1"; }

mkdir tree
echo hello > tree/a
head -c 50000 /dev/urandom > tree/b
head -c 3072 /dev/urandom > three.bin
head -c 1024 /dev/urandom > one.bin

# The image's superblock block with another label, to be logged.
label_block() {  # IMAGE BLOCKSIZE LABEL -> sb.bin
    python3 - "$@" <<'PY'
import sys
image, size, label = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
block = 1024 // size
with open(image, 'rb') as f:
    f.seek(block * size); data = bytearray(f.read(size))
at = 1024 % size + 0x78
data[at:at + 16] = label.ljust(16, b'\0')
open('sb.bin', 'wb').write(data)
PY
}

while read -r size options; do
    [ -z "$size" ] && continue
    rm -f fs.img; truncate -s 16M fs.img
    # shellcheck disable=SC2086
    mke2fs -q -F -d tree -L before $options fs.img >/dev/null 2>&1 || fail "mke2fs $options"
    bs=$(dump <(dumpe2fs -h fs.img 2>/dev/null) 'Block size')
    label_block fs.img "$bs" logged
    sbblock=$((1024 / bs))
    printf 'jo\njw -b 3000,3001,3002 three.bin\njc\njo\njw -b 3500 one.bin\njw -b %s sb.bin\njc\njo\njw -r 3001\njc\n' \
        "$sbblock" > journal.cmd
    debugfs -w -f journal.cmd fs.img >/dev/null 2>&1 || fail "$options: debugfs journal writes"
    dumpe2fs -h fs.img 2>/dev/null | grep -q needs_recovery || fail "$options: debugfs left no transaction"
    cp fs.img before.img

    "$RSZ" remap --kinds 0x70 fs.img > out.txt || { cat out.txt; fail "$options: remap"; }
    want=$(debugfs -R "logdump -a" fs.img 2>/dev/null | awk '
        /FS block [0-9]+ logged/ { logged[$3] = 1 } /Revoke FS block/ { delete logged[$4] }
        END { for (b in logged) print b }' | sort -n | tr '\n' ' ')
    got=$(value block < out.txt | tr '\n' ' ')
    [ "$got" = "$want" ] || fail "$options: remap [$got], want [$want]"

    cp fs.img theirs.img
    e2fsck -E journal_only -y theirs.img >/dev/null 2>&1
    # The read sees the label e2fsck's replay leaves (the logged one, where
    # debugfs could log the superblock's block).
    label=$(dump <(dumpe2fs -h theirs.img 2>/dev/null) 'Filesystem volume name')
    case " $want" in *" $sbblock "*) [ "$label" = logged ] || fail "$options: e2fsck did not take the logged label" ;; esac
    "$RSZ" query --full --kinds 0x70 fs.img > out.txt || { cat out.txt; fail "$options: full read"; }
    [ "$(value label < out.txt)" = "$label" ] || fail "$options: label $(value label < out.txt), want $label"
    cmp -s fs.img before.img || fail "$options: the read wrote"
    "$RSZ" replay --commit --kinds 0x70 fs.img > out.txt || { cat out.txt; fail "$options: replay"; }
    # Byte offsets (1-based, as cmp -l counts) outside the superblock's
    # write time (0x30-0x33) and its mount-time fields (0x178-0x17F).
    extra=$(cmp -l fs.img theirs.img | awk '{ o = $1 - 1 - 1024 }
        !((o >= 48 && o <= 51) || (o >= 376 && o <= 383)) { print $1 }' | head -3)
    [ -z "$extra" ] || fail "$options: the replay differs from e2fsck's at bytes $extra"
    e2fsck -fn fs.img > fsck.txt 2>&1 || { cat fsck.txt; fail "$options: not clean after the replay"; }
    grep -q "recovering journal" fsck.txt && fail "$options: e2fsck still recovers"
    # e2fsck exits 0 even when it prints "Fix? no": only its passes and summary.
    grep -v '^Pass [1-5]\|^e2fsck [0-9]\|^[^ ]*: [0-9]*/[0-9]* files' fsck.txt | grep -q . &&
        { cat fsck.txt; fail "$options: e2fsck reports more than its passes after the replay"; }
    debugfs -R logdump fs.img 2>/dev/null | grep -q "Found expected sequence" && fail "$options: journal not empty"
    [ "$(dump <(dumpe2fs -h fs.img 2>/dev/null) 'Filesystem volume name')" = "$label" ] || fail "$options: label"
done <<'EOF'
16M -t ext3 -b 1024
16M -t ext3 -b 4096
16M -t ext4 -O ^metadata_csum,uninit_bg
EOF

# Crafted logs, refused by the read and the replay alike.
for mode in beyond ring; do
    rm -f fs.img; truncate -s 16M fs.img
    mke2fs -q -F -t ext3 -b 1024 fs.img >/dev/null 2>&1 || fail "mke2fs"
    python3 "$HERE/ext_journal_craft.py" fs.img "$mode" || fail "$mode: crafting"
    cp fs.img before.img
    for command in "query --full" "replay --commit"; do
        # shellcheck disable=SC2086
        timeout 60 "$RSZ" $command --kinds 0x70 fs.img > out.txt
        [ $? = 124 ] && fail "$mode: $command does not end"
        [ "$(value code < out.txt)" = 0x7001E ] || { cat out.txt; fail "$mode: $command: code $(value code < out.txt)"; }
        cmp -s fs.img before.img || fail "$mode: $command wrote"
    done
done
echo "ext journal: ok"
