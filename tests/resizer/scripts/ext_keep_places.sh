#!/bin/bash
# ext4 with flexible groups resized in place, a table of sources (group
# checksums or none, with or without the resize inode) grown and shrunk:
#   - the groups source and target share keep their block bitmap, inode
#     bitmap and inode table where they were (dumpe2fs before and after);
#   - with group checksums, a new group's inode table is not written: the
#     group is marked INODE_UNINIT and not ITABLE_ZEROED, no write request
#     falls into its table, and the random bytes left there do not trouble
#     e2fsck; without checksums every new table is written (zeroed);
#   - e2fsck -fn finds nothing and every file's digest (debugfs rdump) is
#     the source's.
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mke2fs e2fsck dumpe2fs debugfs md5sum truncate; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
value() { sed -n "s/^$1=//p"; }
digests() {
    rm -rf out; mkdir out
    debugfs -R "rdump / out" "$1" >/dev/null 2>&1 || return 0
    (cd out && find . -type f -exec md5sum {} + | sort -k2)
}
# "GROUP BLOCK-BITMAP INODE-BITMAP TABLE-FIRST TABLE-LAST FLAGS" per group.
places() {
    dumpe2fs "$1" 2>/dev/null | awk '
        /^Group [0-9]+:/ { g = $2; sub(":", "", g); f = $0; sub(/.*\[/, "", f); sub(/\].*/, "", f); if (f == $0) f = "-"; flags[g] = f }
        /Block bitmap at/ { split($4, a, " "); bb[g] = a[1] }
        /Inode bitmap at/ { ib[g] = $4 }
        /Inode table at/ { split($4, t, "-"); print g, bb[g], ib[g], t[1], t[2], flags[g] }'
}
clean() {
    e2fsck -fn "$1" > check.txt 2>&1 || return 1
    ! grep -v -e '^Pass [1-5]' -e '^e2fsck [0-9]' -e ' files (' check.txt | grep -q .
}

mkdir -p tree/dir tree/many
head -c 3000000 /dev/urandom > tree/dir/large
for i in $(seq 1 200); do head -c $((i * 300)) /dev/urandom > "tree/many/f$i"; done

# name | mke2fs features | checksums
while IFS='|' read -r name features checksums; do
    [ -n "$name" ] || continue
    rm -f s.img
    truncate -s 32M s.img
    mkdir -p filler && head -c 12000000 /dev/urandom > filler/filler
    mke2fs -q -F -t ext4 -b 1024 -O "$features" -d filler s.img >/dev/null 2>&1 || fail "$name: mke2fs"
    (cd tree && find . -mindepth 1 -type d | sed 's|^\./|mkdir |'
     find . -type f | sed 's|^\./\(.*\)|write tree/\1 \1|'
     echo "rm filler") > fill.txt
    debugfs -w -f fill.txt s.img >/dev/null 2>&1 || fail "$name: debugfs"
    digests s.img > ref.txt
    [ "$(wc -l < ref.txt)" -ge 200 ] || fail "$name: the source holds too few files"
    places s.img > before.txt
    for op in grow shrink; do
        cp s.img t.img
        if [ $op = grow ]; then
            # Random bytes where the new groups' tables will lie.
            head -c 32M /dev/urandom >> t.img
            to=131072
        else
            to=49152
        fi
        "$RSZ" resize --kinds 0x70 --kind 4 --list-writes t.img:0:65536 "t.img:0:$to" > out.txt ||
            { cat out.txt; fail "$name $op: rsz failed"; }
        clean t.img || { head -20 check.txt; fail "$name $op: e2fsck -fn reports damage"; }
        digests t.img | cmp -s - ref.txt || fail "$name $op: the files differ"
        places t.img > after.txt
        # Every group both have keeps its places.
        shared=$(wc -l < after.txt)
        [ "$(wc -l < before.txt)" -lt "$shared" ] && shared=$(wc -l < before.txt)
        diff <(head -n "$shared" before.txt | cut -d' ' -f1-5) <(head -n "$shared" after.txt | cut -d' ' -f1-5) ||
            fail "$name $op: a group's bitmaps or inode table moved"
        [ $op = grow ] || continue
        # The new groups' tables: left alone with checksums, written without.
        value write < out.txt | awk -F: '{ print $3, $4 }' > writes.txt
        tail -n +"$((shared + 1))" after.txt > new.txt
        [ -s new.txt ] || fail "$name: the grow made no group"
        while read -r g bb ib first last flags; do
            # Sectors of 512 bytes, blocks of 1024.
            untouched=$(awk -v a=$((first * 2)) -v b=$(((last + 1) * 2)) \
                '$1 < b && $1 + $2 > a { n++ } END { print n ? 0 : 1 }' writes.txt)
            covered=$(awk -v a=$((first * 2)) -v b=$(((last + 1) * 2)) '
                { lo = $1 > a ? $1 : a; hi = $1 + $2 < b ? $1 + $2 : b; if (hi > lo) n += hi - lo }
                END { print n + 0 == b - a ? 1 : 0 }' writes.txt)
            if [ "$checksums" = yes ]; then
                case ",$flags," in *INODE_UNINIT*) ;; *) fail "$name: new group $g not INODE_UNINIT ($flags)" ;; esac
                case "$flags" in *ITABLE_ZEROED*) fail "$name: new group $g claims a zeroed table" ;; esac
                [ "$untouched" = 1 ] || fail "$name: new group $g's inode table was written"
            else
                [ "$covered" = 1 ] || fail "$name: new group $g's inode table was not written whole"
            fi
        done < new.txt
    done
    echo "ok $name"
done <<'EOF'
checksums|^metadata_csum,uninit_bg,^resize_inode|yes
checksums and resize inode|^metadata_csum,uninit_bg|yes
no checksums|^metadata_csum,^uninit_bg,^resize_inode|no
EOF
