#!/bin/bash
# ext2/3/4 resizes, moves and copies on image files made by mke2fs -d,
# judged after every write by e2fsck -fn (exit 0, nothing printed but the
# passes and the summary) and by the digests of every file debugfs rdump
# extracts: grown and shrunk at the end, minimized, moved in place both
# ways, copied to another image (also one of 4096-byte sectors); ext3 to
# ext2 and back; feature switches and bytes per inode (a table); inodes
# renumbered into a target with fewer inode slots; bad blocks kept out of
# the used-block bitmap and its copy, left behind by a copy, a resize over
# them refused;
# a shared attribute block and an orphan; a journal that needs recovery
# applied on a move (logdump empty afterwards, no recovery left for
# e2fsck); followed sectors carried along; the inode count of a grow as
# resize2fs gives it; a depth-2 extent tree rebuilt, a scattered journal's
# tree grown, a tree that shrinks with the pieces it joins; ext4 kept ext4;
# a copy failing on the way reported, and a second copy clean; checksummed,
# unclean and erroneous volumes refused with their reasons.
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in python3 mke2fs e2fsck dumpe2fs debugfs resize2fs md5sum truncate cmp dd; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
value() { sed -n "s/^$1=//p"; }
dump() { dumpe2fs -h "$1" 2>/dev/null | sed -n "s/^$2:[[:space:]]*//p"; }

mkdir -p tree/dir tree/many
echo hello > tree/a
head -c 300000 /dev/urandom > tree/dir/b
head -c 3000000 /dev/urandom > tree/dir/large
for i in $(seq 1 300); do echo "$i" > "tree/many/file_$i"; done
truncate -s 5M tree/sparse; echo tail >> tree/sparse
ln -s a tree/link
ln tree/a tree/hard
mkfifo tree/fifo
printf 'caf\xc3\xa9' > "tree/$(printf 'na\xc3\xafve')"

# Files f1..fCOUNT of BYTES random bytes each in DIR (one process, not
# one per file).
random_files() {  # DIR COUNT BYTES
    python3 - "$@" <<'EOF'
import os, sys
folder, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(1, count + 1):
    with open(os.path.join(folder, f'f{i}'), 'wb') as f:
        f.write(os.urandom(size))
EOF
}

# The digests of every file of IMAGE, from sector START on (0: the image).
digests() {
    local image=$1
    if [ "${2:-0}" != 0 ]; then
        dd if="$1" of=view.img bs=1M iflag=skip_bytes,count_bytes skip=$(($2 * 512)) count=$(($3 * 512)) status=none
        image=view.img
    fi
    rm -rf out; mkdir out
    debugfs -R "rdump / out" "$image" >/dev/null 2>&1 || fail "rdump"
    (cd out && find . -type f -exec md5sum {} + | sort -k2)
}
# e2fsck -fn clean and the digests equal to ref.txt; IMAGE [START COUNT].
judge() {
    local what=$1 image=$2
    if [ "${3:-0}" != 0 ]; then
        dd if="$image" of=view.img bs=1M iflag=skip_bytes,count_bytes skip=$(($3 * 512)) count=$(($4 * 512)) status=none
        image=view.img
    fi
    e2fsck -fn "$image" > fsck.txt 2>&1 || { cat fsck.txt; fail "e2fsck: $what"; }
    if grep -v -e '^Pass [1-5]' -e '^e2fsck [0-9]' -e ' files (' fsck.txt | grep -q .; then
        cat fsck.txt; fail "e2fsck printed more than passes and summary: $what"
    fi
    digests "$image" > now.txt
    cmp -s ref.txt now.txt || { diff ref.txt now.txt | head; fail "digests: $what"; }
}
resize() {  # WHAT RSZ-ARGUMENTS...
    local what=$1; shift
    "$RSZ" resize --kinds 0x70 "$@" > out.txt || { cat out.txt; fail "$what"; }
}

# KIND MKE2FS OPTIONS: every operation on a 32 MiB file system.
while read -r kind options; do
    [ -z "$kind" ] && continue
    rm -f s.img; truncate -s 32M s.img
    # shellcheck disable=SC2086
    mke2fs -q -F $options -d tree s.img >/dev/null 2>&1 || fail "mke2fs $options"
    digests s.img > ref.txt
    K="--kind $kind"
    cp s.img g.img; truncate -s 64M g.img
    resize "$options: grow" $K g.img:0:65536 g.img:0:131072; judge "$options: grow" g.img
    cp s.img h.img
    resize "$options: shrink" $K h.img:0:65536 h.img:0:30000; judge "$options: shrink" h.img
    [ "$(dump h.img 'Block count')" -le 15000 ] || fail "$options: shrunk to $(dump h.img 'Block count') blocks"
    cp s.img h.img
    # The layout alone of the minimize in place (from the record of a full
    # read, without writing) is the length the minimize then reaches.
    "$RSZ" layout $K --minimize h.img h.img > layout.txt || { cat layout.txt; fail "$options: layout of the minimize"; }
    cmp -s s.img h.img || fail "$options: the layout wrote"
    resize "$options: minimize" $K --minimize h.img h.img; judge "$options: minimize" h.img
    [ "$(value fs_sectors < layout.txt)" = "$(value fs_sectors < out.txt)" ] ||
        fail "$options: laid out $(value fs_sectors < layout.txt) sectors, minimized to $(value fs_sectors < out.txt)"
    [ "$(dump h.img 'Free blocks')" -lt "$(dump h.img 'Blocks per group')" ] || fail "$options: minimized leaves a free group"
    cp s.img m.img; truncate -s 40M m.img
    resize "$options: move forward" $K m.img:0:65536 m.img:4000:65536; judge "$options: move forward" m.img 4000 65536
    rm -f b.img; dd if=s.img of=b.img bs=1M oflag=seek_bytes seek=$((4000 * 512)) status=none
    resize "$options: move back" $K b.img:4000:65536 b.img:0:65536; judge "$options: move back" b.img 0 65536
    rm -f c.img; truncate -s 48M c.img; cp s.img keep.img
    resize "$options: copy" $K s.img c.img; judge "$options: copy" c.img
    cmp -s s.img keep.img || fail "$options: copy changed its source"
    if [ "$(dump s.img 'Block size')" = 4096 ]; then
        rm -f c.img; truncate -s 48M c.img
        resize "$options: copy to 4096-byte sectors" $K s.img c.img%4096; judge "$options: copy to 4096" c.img
    else
        rm -f c.img; truncate -s 48M c.img
        "$RSZ" resize --kinds 0x70 $K s.img c.img%4096 > out.txt && fail "$options: 4096-byte sectors took smaller blocks"
        [ "$(value error < out.txt)" = "Resize impossible" ] || { cat out.txt; fail "$options: 4096 error"; }
    fi
done <<'EOF'
6 -t ext2 -b 1024
5 -t ext3 -b 1024
5 -t ext3 -b 4096
6 -t ext2 -b 4096 -I 128
5 -t ext3 -b 2048 -O ^dir_index,^filetype
6 -t ext2 -b 1024 -O ^resize_inode
6 -t ext2 -b 1024 -O meta_bg,^resize_inode
4 -t ext4 -b 1024 -O ^metadata_csum,uninit_bg
4 -t ext4 -b 4096 -O ^metadata_csum,uninit_bg
4 -t ext4 -b 1024 -O ^metadata_csum,uninit_bg,^flex_bg,^64bit
4 -t ext4 -b 1024 -G 4 -O ^metadata_csum,uninit_bg
EOF

# A shrink in place to the end of the data, where the source's inode
# tables could not keep their size and place, is refused with its reason
# and writes nothing (until its superblock is replaced, the source's
# checker would read the new tables' blocks as its own).
rm -f s.img; truncate -s 32M s.img
mke2fs -q -F -t ext3 -b 1024 -d tree s.img >/dev/null 2>&1 || fail "mke2fs ext3"
last=$(debugfs -R "bmap /dir/large 2900" s.img 2>/dev/null)
cp s.img m.img
"$RSZ" resize --kinds 0x70 --kind 5 m.img:0:65536 m.img:0:$((last * 2)) > out.txt && fail "tight shrink done"
[ "$(value error < out.txt)" = "Resize impossible" ] && grep -q '^log=ext resize: ' out.txt ||
    { cat out.txt; fail "tight shrink: error or reason"; }
cmp -s s.img m.img || fail "tight shrink: a refused resize changed the image"

# A followed sector inside a used block is reported at that block's new
# place (here a block a shrink cuts off: the file lies behind a filler
# that is removed again), one inside a free block as none.
rm -f s.img; truncate -s 32M s.img
mkdir -p behind; head -c 12000000 /dev/urandom > behind/filler
mke2fs -q -F -t ext3 -b 1024 -d behind s.img >/dev/null 2>&1 || fail "mke2fs ext3"
printf 'mkdir dir\nwrite tree/dir/large dir/large\nrm filler\n' > cmd.txt
debugfs -w -f cmd.txt s.img >/dev/null 2>&1 || fail "debugfs followed"
last=$(debugfs -R "bmap /dir/large 2900" s.img 2>/dev/null)
sector=$((last * 2 + 1))
dd if=s.img of=want.bin bs=512 skip=$sector count=1 status=none
cp s.img m.img
resize "followed sector" --kind 5 --follow $sector m.img:0:65536 m.img:0:$((last * 2))
moved=$(value tracked0 < out.txt)
[ -n "$moved" ] && [ "$moved" != "$sector" ] || { cat out.txt; fail "followed sector not carried"; }
dd if=m.img of=got.bin bs=512 skip="$moved" count=1 status=none
cmp -s want.bin got.bin || fail "followed sector $sector reported at $moved holds other data"
free=$(($(dump s.img 'Block count') * 2 - 1))
cp s.img m.img
resize "followed free sector" --kind 5 --minimize --follow $free m.img m.img
[ -z "$(value tracked0 < out.txt)" ] || fail "followed free sector reported"

# ext3 to ext2 drops the journal; ext2 to ext3 adds one (in place, copy).
rm -f s.img; truncate -s 32M s.img
mke2fs -q -F -t ext3 -b 1024 -d tree s.img >/dev/null 2>&1 || fail "mke2fs ext3"
digests s.img > ref.txt
resize "ext3 to ext2" --kind 6 s.img s.img; judge "ext3 to ext2" s.img
[ -z "$(dump s.img 'Journal inode')" ] || fail "ext3 to ext2: journal kept"
resize "ext2 to ext3" --kind 5 s.img s.img; judge "ext2 to ext3" s.img
[ "$(dump s.img 'Journal inode')" = 8 ] || fail "ext2 to ext3: no journal"
rm -f c.img; truncate -s 64M c.img
resize "ext2 to ext3 copy" --kind 5 s.img c.img; judge "ext2 to ext3 copy" c.img

# Option changes (feature-word bits the target sets or clears, bytes per
# inode), each on a shrink in place and a copy: KIND | MKE2FS OPTIONS |
# RSZ OPTIONS | what dumpe2fs shows afterwards (+FEATURE, -FEATURE, or
# more-inodes than the source; the directory entries typed or untyped;
# refused, the image unchanged; moves-tables: a change that moves the
# inode tables, refused in place and done on the copy).  The ext_attr row asks to switch what
# cannot be switched; the refused rows ask for extents to go from files
# that have them, and for descriptor checksums on a kind without them.
while IFS='|' read -r kind options switches expect; do
    rm -f s.img; truncate -s 32M s.img
    # shellcheck disable=SC2086
    mke2fs -q -F $options -d tree s.img >/dev/null 2>&1 || fail "mke2fs $options"
    digests s.img > ref.txt
    what="$options, $switches"
    cp s.img h.img
    # A change that moves the inode tables over themselves is refused in
    # place, with its reason, and done on a copy.
    if [ "${expect%% *}" = moves-tables ]; then
        # shellcheck disable=SC2086
        "$RSZ" resize --kinds 0x70 --kind "$kind" $switches h.img:0:65536 h.img:0:40000 > out.txt &&
            fail "$what: done in place"
        [ "$(value error < out.txt)" = "Resize impossible" ] && grep -q '^log=ext resize: ' out.txt ||
            { cat out.txt; fail "$what: error or reason in place"; }
        cmp -s s.img h.img || fail "$what: the refused resize changed the image"
        expect=${expect#moves-tables}
        images=c.img
    else
        images="h.img c.img"
    fi
    if [ "$expect" = refused ]; then
        # shellcheck disable=SC2086
        "$RSZ" resize --kinds 0x70 --kind "$kind" $switches h.img:0:65536 h.img:0:40000 > out.txt &&
            fail "$what: not refused"
        [ "$(value error < out.txt)" = "Resize impossible" ] || { cat out.txt; fail "$what: error"; }
        cmp -s s.img h.img || fail "$what: the refused resize changed the image"
        continue
    fi
    if [ "$images" != c.img ]; then
        # shellcheck disable=SC2086
        resize "$what: shrink" --kind "$kind" $switches h.img:0:65536 h.img:0:40000; judge "$what: shrink" h.img
    fi
    rm -f c.img; truncate -s 48M c.img
    # shellcheck disable=SC2086
    resize "$what: copy" --kind "$kind" $switches s.img c.img; judge "$what: copy" c.img
    for image in $images; do
        features=" $(dump $image 'Filesystem features') "
        for e in $expect; do
            case $e in
                +*) [[ $features == *" ${e#+} "* ]] || fail "$what: ${e#+} missing on $image:$features" ;;
                -*) [[ $features == *" ${e#-} "* ]] && fail "$what: ${e#-} kept on $image:$features" ;;
                more-inodes) [ "$(dump $image 'Inode count')" -gt "$(dump s.img 'Inode count')" ] ||
                                 fail "$what: $(dump $image 'Inode count') inodes on $image" ;;
                typed|untyped)
                    # The entries' file types (debugfs ls -l shows them in
                    # parentheses): all known, or none.
                    types=$(for d in / /dir /many; do debugfs -R "ls -l $d" $image 2>/dev/null; done |
                            sed -n 's/^ *[0-9][0-9]* *[0-7]* (\([0-9]\)).*/\1/p' | sort | uniq -c)
                    [ -n "$types" ] || fail "$what: no entries listed on $image"
                    if [ "$e" = typed ]; then grep -qw 0 <<< "$(awk '{ print $2 }' <<< "$types")" &&
                                                 fail "$what: entries without a type on $image: $types"
                    else [ "$(awk '{ print $2 }' <<< "$types")" = 0 ] || fail "$what: typed entries on $image: $types"
                    fi ;;
            esac
        done
    done
done <<'EOF'
6|-t ext2 -b 1024|--fs-options 0 --fs-options-mask 0x2|-sparse_super
6|-t ext2 -b 1024 -O ^sparse_super,^resize_inode|--fs-options 0x2 --fs-options-mask 0x2|+sparse_super
5|-t ext3 -b 1024|--fs-options 0 --fs-options-mask 0x4|-filetype untyped
5|-t ext3 -b 1024 -O ^filetype|--fs-options 0x4 --fs-options-mask 0x4|+filetype typed
5|-t ext3 -b 1024|--fs-options 0 --fs-options-mask 0x40|-dir_index
5|-t ext3 -b 1024 -O ^dir_index|--fs-options 0x60 --fs-options-mask 0x60|+dir_index +dir_prealloc
5|-t ext3 -b 4096|--fs-options 0 --fs-options-mask 0x10|+ext_attr
4|-t ext3 -b 1024|--fs-options 0x4000 --fs-options-mask 0x4000|+extent
4|-t ext4 -b 1024 -O ^metadata_csum,uninit_bg|--fs-options 0 --fs-options-mask 0x10000|moves-tables -flex_bg
4|-t ext4 -b 1024 -O ^metadata_csum,uninit_bg,^flex_bg|--fs-options 0x10000 --fs-options-mask 0x10000|+flex_bg
4|-t ext4 -b 4096 -O ^metadata_csum,uninit_bg|--fs-options 0 --fs-options-mask 0x1000|-uninit_bg
4|-t ext4 -b 1024 -O ^metadata_csum,^uninit_bg|--fs-options 0x1000 --fs-options-mask 0x1000|+uninit_bg
5|-t ext3 -b 1024|--bytes-per-inode 2048|moves-tables more-inodes
4|-t ext4 -b 1024 -O ^metadata_csum,uninit_bg|--fs-options 0 --fs-options-mask 0x4000|refused
5|-t ext3 -b 2048|--fs-options 0x1000 --fs-options-mask 0x1000|refused
4|-t ext3 -b 2048|--fs-options 0x11000 --fs-options-mask 0x11000|+uninit_bg +flex_bg
EOF

# Bad blocks (mke2fs -l, more than the inode's direct pointers hold): the
# used-block bitmap leaves them out, so a copy of its blocks finished by
# the final step lists them again without their contents; a copy by the
# resizer carries none of their contents and lists none (the target is
# another place); a resize over the same blocks is refused and changes
# nothing.
seq 3000 3019 > bad.txt
while read -r kind options; do
    rm -f s.img; truncate -s 32M s.img
    # shellcheck disable=SC2086
    mke2fs -q -F $options -l bad.txt -d tree s.img >/dev/null 2>&1 || fail "mke2fs bad blocks $options"
    [ "$(dumpe2fs -b s.img 2>/dev/null | wc -l)" = 20 ] || fail "$options: bad blocks not listed"
    bs=$(dump s.img 'Block size')
    for b in $(dumpe2fs -b s.img 2>/dev/null); do
        printf 'UNREADABLE!%.0s' $(seq $((bs / 11))) | dd of=s.img bs="$bs" seek="$b" conv=notrunc status=none
    done
    # The used-block bitmap a copy follows leaves the bad blocks out and
    # keeps the list's mapping block.
    "$RSZ" bitmap --kinds 0x70 --details s.img > bits.txt || { cat bits.txt; fail "$options: bitmap"; }
    sed -n 's/^run=//p' bits.txt | while IFS=- read -r a b; do seq "$a" "$b"; done | sort > bits.lst
    dumpe2fs -b s.img 2>/dev/null | sort | comm -12 - bits.lst | grep -q . && fail "$options: bad blocks in the bitmap"
    list=$(debugfs -R "stat <1>" s.img 2>/dev/null | sed -n 's/.*(IND):\([0-9]*\).*/\1/p')
    [ -n "$list" ] && grep -qx "$list" bits.lst || fail "$options: the bad-block list's block $list not in the bitmap"
    digests s.img > ref.txt
    # A copy of the bitmap's blocks finished by the final step (the copies
    # of superblock and descriptors): the list is there again, the bad
    # blocks' contents are not.
    rm -f c.img; truncate -s 32M c.img
    sed -n 's/^run=//p' bits.txt | while IFS=- read -r a b; do
        dd if=s.img of=c.img bs="$bs" skip="$a" seek="$a" count=$((b - a + 1)) conv=notrunc status=none
    done
    "$RSZ" finalize --kinds 0x70 c.img > out.txt || { cat out.txt; fail "$options: finalize of the block copy"; }
    judge "$options: block copy" c.img
    cmp -s <(dumpe2fs -b s.img 2>/dev/null) <(dumpe2fs -b c.img 2>/dev/null) || fail "$options: the block copy's list differs"
    grep -q 'UNREADABLE!' c.img && fail "$options: the block copy carries a bad block's content"
    rm -f c.img; truncate -s 48M c.img
    resize "$options: bad blocks copy" --kind "$kind" s.img c.img; judge "$options: bad blocks copy" c.img
    [ -z "$(dumpe2fs -b c.img 2>/dev/null)" ] || fail "$options: the copy lists bad blocks"
    grep -q 'UNREADABLE!' c.img && fail "$options: the copy carries a bad block's content"
    cp s.img h.img
    "$RSZ" resize --kinds 0x70 --kind "$kind" h.img:0:65536 h.img:0:40000 > out.txt && fail "$options: resized over bad blocks"
    [ "$(value code < out.txt)" = 0x70023 ] || { cat out.txt; fail "$options: bad blocks error"; }
    cmp -s s.img h.img || fail "$options: a refused resize changed the image"
done <<'EOF'
5 -t ext3 -b 1024
6 -t ext2 -b 4096
4 -t ext4 -b 1024 -O ^metadata_csum,uninit_bg
EOF

# Fewer inode slots in the target: inodes of the later groups are renumbered
# and the directory entries naming them follow.  In place the tables keep
# their size: a shrink that needs more inodes per group than the source has
# is refused with its reason (its tables would be rewritten over
# themselves, renumbered, before the superblock); the copy renumbers.
rm -f s.img; truncate -s 32M s.img
mke2fs -q -F -t ext3 -b 1024 -N 400 -d tree s.img >/dev/null 2>&1 || fail "mke2fs -N"
digests s.img > ref.txt
cp s.img h.img
"$RSZ" resize --kinds 0x70 --kind 5 h.img:0:65536 h.img:0:20000 > out.txt && fail "renumbering shrink: done in place"
[ "$(value error < out.txt)" = "Resize impossible" ] && grep -q '^log=ext resize: ' out.txt ||
    { cat out.txt; fail "renumbering shrink: error or reason"; }
cmp -s s.img h.img || fail "renumbering shrink: the refused resize changed the image"
rm -f c.img; truncate -s 20M c.img
resize "renumbering copy" --kind 5 s.img c.img; judge "renumbering copy" c.img
[ "$(dump c.img 'Inode count')" -lt "$(dump s.img 'Inode count')" ] || fail "renumbering copy: inode count"
# In place, the inodes of the groups a shrink drops take free slots of the
# groups it keeps: the files lie in the last group (written after others
# that filled the first three, removed again).
mkdir -p junk; for i in $(seq 1 1200); do : > "junk/j$i"; done
rm -f s.img; truncate -s 32M s.img
mke2fs -q -F -t ext3 -b 1024 -N 1600 -d junk s.img >/dev/null 2>&1 || fail "mke2fs junk"
(cd tree && find . -mindepth 1 -type d | sed 's|^\./|mkdir |'
 find . -type f | sed 's|^\./\(.*\)|write tree/\1 \1|'
 for i in $(seq 1 1200); do echo "rm j$i"; done) > cmd.txt
debugfs -w -f cmd.txt s.img >/dev/null 2>&1 || fail "debugfs renumbering"
[ "$(debugfs -R "stat /dir/large" s.img 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p')" -gt 1200 ] ||
    fail "renumbering fixture: the files are not in the last group"
digests s.img > ref.txt
cp s.img h.img
resize "renumbering shrink" --kind 5 h.img:0:65536 h.img:0:20000; judge "renumbering shrink" h.img
[ "$(dump h.img 'Inode count')" -lt "$(dump s.img 'Inode count')" ] || fail "renumbering shrink: inode count"

# A shared attribute block and an orphan (unlinked, on the orphan list).
rm -f s.img; truncate -s 32M s.img
mke2fs -q -F -t ext3 -b 1024 -d tree s.img >/dev/null 2>&1 || fail "mke2fs ext3"
head -c 300 /dev/zero | tr '\0' x > value.bin
orphan=$(debugfs -R "stat /many/file_7" s.img 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p')
printf 'ea_set -f value.bin /a user.big\nea_set -f value.bin /dir/b user.big\nunlink /many/file_7\nssv last_orphan %s\nsif <%s> links_count 0\n' \
    "$orphan" "$orphan" > cmd.txt
debugfs -w -f cmd.txt s.img >/dev/null 2>&1 || fail "debugfs attributes and orphan"
digests s.img > ref.txt
cp s.img h.img
resize "attributes and orphan" --kind 5 h.img:0:65536 h.img:0:20000; judge "attributes and orphan" h.img
for f in /a /dir/b; do
    debugfs -R "ea_get $f user.big" h.img 2>/dev/null | grep -q 'xxxxxxxx' || fail "attribute of $f lost"
done

# A journal that needs recovery, moved in place: the logged block is home
# (as e2fsck -E journal_only puts it) and the journal is empty.
rm -f s.img; truncate -s 32M s.img
mke2fs -q -F -t ext3 -b 1024 -d tree s.img >/dev/null 2>&1 || fail "mke2fs ext3"
block=$(debugfs -R "bmap /dir/b 5" s.img 2>/dev/null)
head -c 1024 /dev/urandom > logged.bin
printf 'jo\njw -b %s logged.bin\njc\n' "$block" > cmd.txt
debugfs -w -f cmd.txt s.img >/dev/null 2>&1 || fail "debugfs journal"
dumpe2fs -h s.img 2>/dev/null | grep -q needs_recovery || fail "journal fixture not in need of recovery"
cp s.img r.img; e2fsck -E journal_only -y r.img >/dev/null 2>&1; digests r.img > ref.txt
cp s.img m.img; truncate -s 40M m.img
resize "journal move" --kind 5 m.img:0:65536 m.img:3000:65536; judge "journal move" m.img 3000 65536
dd if=m.img of=view.img bs=1M iflag=skip_bytes,count_bytes skip=$((3000 * 512)) count=$((65536 * 512)) status=none
debugfs -R logdump view.img 2>&1 | grep -q 'Journal starts at block 0' || fail "journal move: journal not empty"
dumpe2fs -h view.img 2>/dev/null | grep -q needs_recovery && fail "journal move: still needs recovery"

# A grow ends with the inode count the peer gives the same grow.
rm -f s.img; truncate -s 32M s.img
mke2fs -q -F -t ext3 -b 1024 -d tree s.img >/dev/null 2>&1 || fail "mke2fs ext3"
cp s.img p.img; truncate -s 96M p.img; resize2fs -f p.img >/dev/null 2>&1 || fail "resize2fs"
cp s.img g.img; truncate -s 96M g.img
resize "peer grow" --kind 5 g.img g.img
for field in 'Inode count' 'Block count' 'Inodes per group'; do
    [ "$(dump g.img "$field")" = "$(dump p.img "$field")" ] ||
        fail "grow: $field $(dump g.img "$field"), resize2fs $(dump p.img "$field")"
done

# A file of ~1750 extents (a depth-2 tree) among 3500 files whose
# neighbours were removed: minimized in place, grown, copied to 4096-byte
# sectors; its tree is rebuilt and keeps its depth.
mkdir -p small
random_files small 7000 8192
rm -f s.img; truncate -s 64M s.img
mke2fs -q -F -t ext4 -O ^metadata_csum,uninit_bg -b 4096 -N 8000 -d small s.img >/dev/null 2>&1 || fail "mke2fs depth 2"
for i in $(seq 2 2 7000); do echo "rm /f$i"; done > cmd.txt
head -c 14000000 /dev/urandom > big.bin
echo "write big.bin big" >> cmd.txt
debugfs -w -f cmd.txt s.img >/dev/null 2>&1 || fail "debugfs depth 2"
debugfs -R "dump_extents /big" s.img 2>/dev/null | grep -q '^ 0/ 2' || fail "depth-2 fixture without a depth-2 tree"
digests s.img > ref.txt
cp s.img h.img
resize "depth 2 minimize" --kind 4 --minimize h.img h.img; judge "depth 2 minimize" h.img
debugfs -R "dump_extents /big" h.img 2>/dev/null | grep -q '^ 0/ 2' || fail "depth 2 minimize: tree depth"
cp s.img g.img; truncate -s 96M g.img
resize "depth 2 grow" --kind 4 g.img g.img; judge "depth 2 grow" g.img
rm -f c.img; truncate -s 64M c.img
resize "depth 2 copy" --kind 4 s.img c.img%4096; judge "depth 2 copy" c.img
rm -rf small

# A minimize that scatters the journal's single extent over the free
# blocks left between files (one of them with uninitialised extents): the
# journal's tree outgrows its inode and takes an allocated block.
rm -f s.img; truncate -s 32M s.img
mke2fs -q -F -t ext4 -b 1024 -O ^metadata_csum,uninit_bg -d tree s.img >/dev/null 2>&1 || fail "mke2fs ext4"
# (Small files removed here and there leave the free blocks scattered.)
{ printf 'write /dev/null reserved\nfallocate /reserved 0 3000\n'
  for i in $(seq 10 30 300); do echo "rm many/file_$i"; done; } > cmd.txt
debugfs -w -f cmd.txt s.img >/dev/null 2>&1 || fail "debugfs fallocate"
debugfs -R "dump_extents /reserved" s.img 2>/dev/null | grep -q Uninit || fail "fallocate fixture without uninitialised extents"
digests s.img > ref.txt
cp s.img h.img
resize "scattered journal" --kind 4 --minimize h.img h.img; judge "scattered journal" h.img
debugfs -R "dump_extents <8>" h.img 2>/dev/null | grep -q '^ 1/ 1' || fail "scattered journal: tree depth"
debugfs -R "dump_extents /reserved" h.img 2>/dev/null | grep -q Uninit || fail "uninitialised extents lost"

# A file written into the holes between files that were removed afterwards:
# copied, its pieces join, its tree needs fewer blocks than before and the
# rest are free in the copy.  So for one preallocated into such holes (its
# extents uninitialised): its new tree keeps them uninitialised, and the
# file reads as zeros, not as what the removed files left there.
mkdir -p holes
random_files holes 1200 2048
rm -f s.img; truncate -s 16M s.img
mke2fs -q -F -t ext4 -b 1024 -O ^metadata_csum,uninit_bg -N 2000 -d holes s.img >/dev/null 2>&1 || fail "mke2fs holes"
rm -rf holes
head -c 1200000 /dev/urandom > big.bin
{ for i in $(seq 2 2 800); do echo "rm /f$i"; done; echo "write big.bin big"
  for i in $(seq 802 2 1200); do echo "rm /f$i"; done; printf 'write /dev/null u\nfallocate /u 0 399\n'
  for i in $(seq 1 2 1200); do echo "rm /f$i"; done; } > cmd.txt
debugfs -w -f cmd.txt s.img >/dev/null 2>&1 || fail "debugfs holes"
debugfs -R "dump_extents /big" s.img 2>/dev/null | grep -q '^ 0/ 2' || fail "holes fixture without a depth-2 tree"
debugfs -R "dump_extents /u" s.img 2>/dev/null | grep -q '^ 0/ 1' || fail "holes fixture without a preallocated tree"
digests s.img > ref.txt
rm -f c.img; truncate -s 16M c.img
resize "joined pieces" --kind 4 s.img c.img; judge "joined pieces" c.img
debugfs -R "dump_extents /big" c.img 2>/dev/null | grep -q '^ 0/ 1' || fail "joined pieces: tree depth"
debugfs -R "dump_extents /u" c.img 2>/dev/null > u.txt
# Every extent (a line of the deepest level) uninitialised, and a new tree.
awk '$1 ~ /\/$/ && $1 + 0 == $2 { n++; if ($0 !~ /Uninit/) bad = 1 } END { exit !(n && !bad) }' u.txt &&
    [ "$(debugfs -R "dump_extents /u" s.img 2>/dev/null | wc -l)" -gt "$(wc -l < u.txt)" ] ||
    { cat u.txt; fail "joined pieces: preallocated extents"; }

# Volumes the resizer refuses with their reasons, in place and as copies,
# nothing written (the query still reads them): ext4 with checksummed
# metadata (which features, in the log); ext2 not cleanly unmounted and
# ext4 with errors recorded (their checker must see them first; the cause
# says so).  KIND | MKE2FS OPTIONS | DEBUGFS COMMAND | ERROR | WHY (log and cause)
while IFS='|' read -r kind options command error why; do
    rm -f s.img; truncate -s 32M s.img
    # shellcheck disable=SC2086
    mke2fs -q -F $options -d tree s.img >/dev/null 2>&1 || fail "mke2fs $options"
    [ -n "$command" ] && { debugfs -w -R "$command" s.img >/dev/null 2>&1 || fail "$options: debugfs $command"; }
    cp s.img keep.img
    rm -f c.img; truncate -s 48M c.img
    for places in "s.img:0:65536 s.img:0:40000" "s.img c.img"; do
        # shellcheck disable=SC2086
        "$RSZ" resize --kinds 0x70 --kind "$kind" $places > out.txt && fail "$options, $command: resized"
        [ "$(value error < out.txt)" = "$error" ] || { cat out.txt; fail "$options, $command: error"; }
        grep -q "^log=.*$why" out.txt || { cat out.txt; fail "$options, $command: no reason in the log"; }
        [ "$error" = "Resize impossible" ] && { [ "$(value cause < out.txt)" = "$(sed -n 's/^log=//p' out.txt | head -1)" ] ||
            { cat out.txt; fail "$options, $command: cause"; }; }
        cmp -s s.img keep.img || fail "$options, $command: a refused resize changed the image"
        [ -z "$(tr -d '\0' < c.img | head -c 1)" ] || fail "$options, $command: the refused copy wrote"
    done
    [ "$error" = "Resize impossible" ] && { "$RSZ" query --full --kinds 0x70 s.img > out.txt ||
        { cat out.txt; fail "$options, $command: not read"; }; }
done <<'EOF2'
4|-t ext4 -b 1024||Unsupported filesystem version|metadata checksums
6|-t ext2 -b 1024|ssv state 0|Resize impossible|not cleanly unmounted
4|-t ext4 -b 1024 -O ^metadata_csum,uninit_bg|ssv state 3|Resize impossible|errors recorded
EOF2

# ext4 becomes no other kind, and stays as it was.
rm -f s.img; truncate -s 32M s.img
mke2fs -q -F -t ext4 -O ^metadata_csum,uninit_bg -d tree s.img >/dev/null 2>&1 || fail "mke2fs ext4"
cp s.img keep.img
"$RSZ" resize --kinds 0x70 --kind 5 s.img s.img > out.txt && fail "ext4 became ext3"
[ "$(value error < out.txt)" = "Resize impossible" ] || { cat out.txt; fail "ext4 to ext3: error"; }
cmp -s s.img keep.img || fail "ext4 to ext3: image changed"

# A copy failing on the way is reported; the source is untouched and a
# second copy is clean.
rm -f s.img; truncate -s 32M s.img
mke2fs -q -F -t ext3 -b 1024 -d tree s.img >/dev/null 2>&1 || fail "mke2fs ext3"
digests s.img > ref.txt; cp s.img keep.img
rm -f c.img; truncate -s 48M c.img
"$RSZ" resize --kinds 0x70 --kind 5 --fail-write 16386 s.img c.img > out.txt && fail "failing copy succeeded"
[ "$(value error < out.txt)" = "Write error" ] || { cat out.txt; fail "failing copy: error"; }
cmp -s s.img keep.img || fail "failing copy changed its source"
resize "copy after a failed one" --kind 5 s.img c.img; judge "copy after a failed one" c.img
echo "ext resize: all passed"
