#!/bin/bash
# The directory walk and the file filter of ext2/3/4 file systems (rsz walk,
# rsz finalize --filter): a table of answers chooses files; what the
# callback is shown of each file must match debugfs stat; the chosen inodes
# applied to a copy of the image (the final step on a whole copy, a copy to
# another image, a shrink and a move in place that follow the choice) leave
# exactly the chosen names (debugfs ls), the kept files' contents (debugfs
# dump), and e2fsck -fn clean, link and attribute reference counts
# included.  Then the walk's refusals: a cancelling answer, and a directory
# whose entries name itself.
set -u
RSZ="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mke2fs debugfs e2fsck truncate; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
export LC_ALL=C TZ=UTC

# The tree: hard links (one of them inside a directory that is left out),
# fast and slow symbolic links, a fifo, a sparse file past 4 GiB, 300
# entries in one directory, a UTF-8 name; devices and a shared attribute
# block are added by debugfs.
mkdir -p tree/dir/sub tree/keep tree/drop tree/many tree/look/inner tree/none tree/all/deep
echo hello > tree/a
ln tree/a tree/dir/hard
ln -s a tree/link
ln -s "$(printf 'x%.0s' $(seq 90))" tree/long
mkfifo tree/fifo
head -c 300000 /dev/urandom > tree/dir/b
truncate -s 5G tree/dir/sparse && echo end >> tree/dir/sparse
echo s1 > tree/dir/sub/s1
echo k1 > tree/keep/k1
echo d1 > tree/drop/d1
ln tree/keep/k1 tree/drop/k1link
for i in $(seq 300); do echo "$i" > "tree/many/f$i"; done
echo x > tree/look/x
echo w > tree/look/inner/w
echo n > tree/none/n
echo y > tree/all/y
echo z > tree/all/deep/z
echo utf > "tree/ütf-名前"
head -c 600 /dev/zero | tr '\0' v > value.txt

: > empty.table
cat > table <<'EOF'
3 /drop
4 /dir
3 /dir/sub
1 /keep
4 /look
3 /look/x
4 /look/inner
4 /none
3 /none/n
2 /all
EOF
# What stays after the filter (lost+found always, /many without its entries,
# /look for the file taken two directories below it, /none left out since
# nothing below it was taken).
cat > kept.txt <<'EOF'
/a
/all
/all/deep
/all/deep/z
/all/y
/bdev
/cdev
/dir
/dir/b
/dir/hard
/dir/sparse
/fifo
/keep
/keep/k1
/link
/long
/look
/look/inner
/look/inner/w
/lost+found
/many
/ütf-名前
EOF
# The entries the callback is asked about: the root's, and those of the
# directories answered 1 or 4.
cat > asked.txt <<'EOF'
/a
/all
/bdev
/cdev
/dir
/dir/b
/dir/hard
/dir/sparse
/dir/sub
/drop
/fifo
/keep
/keep/k1
/link
/long
/look
/look/inner
/look/inner/w
/look/x
/many
/none
/none/n
/ütf-名前
EOF

# Every path of a file system with debugfs ls -p, one a line: one debugfs a
# level, that level's directories listed together.
list_tree() {  # IMAGE DIR
    local mode path dirs=("$2") next
    while [ ${#dirs[@]} -gt 0 ]; do
        next=()
        while read -r mode path; do
            echo "$path"
            case $mode in 04*) next+=("$path") ;; esac
        done < <(printf 'ls -p %s\n' "${dirs[@]}" | debugfs -f - "$1" 2>/dev/null | awk -F/ '
            /^debugfs: ls -p / { d = substr($0, 16); sub(/\/$/, "", d); next }
            NF >= 7 && $2 != 0 && $6 != "." && $6 != ".." { print $3 " " d "/" $6 }')
        dirs=(${next[@]+"${next[@]}"})
    done
}

# debugfs stat of inodes (read on standard input, one a line) as lines of
# "INODE key=value".
stat_words() {  # IMAGE
    sed 's/.*/stat <&>/' | debugfs -f - "$1" 2>/dev/null | awk '
        /^Inode:/ { id = $2
                    t = $0; sub(/.*Type: */, "", t); sub(/ *Mode:.*/, "", t); print id " type=" t
                    m = $0; sub(/.*Mode: */, "", m); sub(/ .*/, "", m); print id " perm=" m }
        /^User:/ { print id " uid=" $2; print id " gid=" $4; print id " size=" $NF }
        /^Links:/ { print id " links=" $2; print id " blockcount=" $4 }
        /^ *[acm]time:/ { k = $1; sub(/:/, "", k); v = $2; sub(/:.*/, "", v); print id " " k "=" v }
        /Device major\/minor number:/ { v = $0; sub(/.*number: */, "", v); sub(/ .*/, "", v); split(v, d, ":")
                                        print id " major=" d[1] + 0; print id " minor=" d[2] + 0 }'
}

# key=value words into the associative array named first (parsed in the
# shell: the check below runs for every file of every layout).
parse_words() {  # ARRAY WORDS...
    local -n into=$1; shift
    local kv
    into=()
    for kv in "$@"; do into[${kv%%=*}]=${kv#*=}; done
}

check_info() {  # IMAGE BLOCKSIZE: every info= line against debugfs stat
    local image=$1 line id kv perm want_perm
    local -A stat_of=()
    grep '^info=' walk.out > info.txt
    [ "$(wc -l < info.txt)" = "$(wc -l < asked.txt)" ] || fail "$options: $(wc -l < info.txt) files shown"
    # Every file's stat from one debugfs run.
    while read -r id kv; do stat_of[$id]+="$kv "; done < <(
        while read -r line; do
            line=" ${line#* } "; line=${line#* id=}; echo "${line%% *}"
        done < info.txt | stat_words "$image")
    while read -r line; do
        local path kind
        local -A field=() word=()
        path=${line%% *}; path=${path#info=}
        # shellcheck disable=SC2086
        parse_words field ${line#* }
        # shellcheck disable=SC2086
        parse_words word ${stat_of[${field[id]}]:-}
        case ${word[type]:-} in
            regular) kind=0 ;; directory) kind=128 ;; character*) kind=1 ;; block*) kind=2 ;;
            FIFO) kind=3 ;; socket) kind=4 ;; symlink) kind=5 ;; *) kind=? ;;
        esac
        [ "${field[kind]}" = "$kind" ] || fail "$options $path: kind ${field[kind]}, stat says $kind"
        [ "${field[size]}" = "${word[size]}" ] || fail "$options $path: size ${field[size]}"
        [ "${field[allocated]}" = "$(( ${word[blockcount]} * 512 ))" ] || fail "$options $path: allocated ${field[allocated]}"
        printf -v perm '%o' $(( 0${field[mode]} & 07777 ))
        printf -v want_perm '%o' $(( 0${word[perm]} ))
        [ "$perm" = "$want_perm" ] || fail "$options $path: mode ${field[mode]}"
        [ "${field[uid]}" = "${word[uid]}" ] && [ "${field[gid]}" = "${word[gid]}" ] || fail "$options $path: owner"
        [ "${field[links]}" = "${word[links]}" ] || fail "$options $path: links ${field[links]}"
        for t in mtime ctime atime; do
            [ "${field[$t]}" = "$(( ${word[$t]} * 1000 ))" ] || fail "$options $path: $t ${field[$t]}"
        done
        [ "${field[major]}" = "${word[major]:-0}" ] && [ "${field[minor]}" = "${word[minor]:-0}" ] ||
            fail "$options $path: device ${field[major]}:${field[minor]}"
        [ "${field[value]}" = 90 ] || fail "$options $path: callback value ${field[value]}"
    done < info.txt
}

# e2fsck -fn clean: exit 0 and nothing printed but its passes and summary
# (it exits 0 even when it prints "Fix? no").  The output stays in fsck.out.
fsck_clean() {  # IMAGE WHAT
    e2fsck -fn "$1" > fsck.out 2>&1 || { cat fsck.out; fail "$2: e2fsck"; }
    grep -v '^Pass [1-5]\|^e2fsck [0-9]\|^[^ ]*: [0-9]*/[0-9]* files' fsck.out | grep -q . &&
        { cat fsck.out; fail "$2: e2fsck reports more than its passes"; }
    return 0
}

# A copy that applied the choice of walk.out: e2fsck -fn clean (link and
# attribute reference counts included), the chosen inodes the ones in use,
# exactly the kept names, /keep/k1 with one link left, the kept contents.
judge_filtered() {  # WHAT IMAGE
    local what=$1 image=$2 used links line i sum
    fsck_clean "$image" "$what: after the filter"
    used=$(sed -n 's/^[^ ]*: \([0-9]*\)\/.*/\1/p' fsck.out)
    [ "$(sed -n 's/^chosen=//p' walk.out)" = "$used" ] || fail "$what: chosen $(sed -n 's/^chosen=//p' walk.out), $used in use"
    list_tree "$image" / | sort > names.txt
    cmp -s kept.sorted names.txt || { diff kept.sorted names.txt | head; fail "$what: kept names"; }
    # /keep/k1's stat and the kept contents from one debugfs run.  (The
    # sparse file's 5 GiB are left to its size above.)
    rm -rf dumped && mkdir dumped
    { echo "stat /keep/k1"; for i in "${!dump_names[@]}"; do echo "dump /${dump_names[$i]} dumped/$i"; done; } |
        debugfs -f - "$image" > dump.out 2>/dev/null
    links=
    while read -r line; do
        [[ $line =~ ^Links:\ ([0-9]+) ]] && links=${BASH_REMATCH[1]}
    done < dump.out
    [ "$links" = 1 ] || fail "$what: /keep/k1 has $links links, its other name was left out"
    for i in "${!dump_names[@]}"; do [ -f "dumped/$i" ] || fail "$what: /${dump_names[$i]} was not dumped"; done
    i=0
    while read -r sum _; do
        [ "$sum" = "${dump_sums[$i]}" ] || fail "$what: /${dump_names[$i]} differs after the filter"
        i=$((i + 1))
    done < <(cd dumped && md5sum "${!dump_names[@]}")
    [ $i = ${#dump_names[@]} ] || fail "$what: $i of ${#dump_names[@]} contents read"
}

# The files whose contents judge_filtered compares, with their digests.
dump_names=(a dir/b dir/hard keep/k1 all/y all/deep/z look/inner/w ütf-名前)
mapfile -t dump_sums < <(cd tree && md5sum "${dump_names[@]}" | cut -d' ' -f1)
sort kept.txt > kept.sorted

for options in "-t ext2 -b 1024" "-t ext3 -b 2048 -I 128" "-t ext3 -O ^dir_index,^filetype" \
               "-t ext4 -O ^metadata_csum,uninit_bg -b 4096" \
               "-t ext4 -O ^metadata_csum,uninit_bg,meta_bg,^resize_inode -b 1024 -G 4" \
               "-t ext4 -O ^metadata_csum,uninit_bg,^flex_bg"; do
    rm -f fs.img copy.img chosen.bin; truncate -s 24M fs.img
    # shellcheck disable=SC2086
    mke2fs -q -F -d tree $options fs.img >/dev/null 2>&1 || fail "mke2fs $options"
    debugfs -w -f - fs.img >/dev/null 2>&1 <<EOF || fail "$options: debugfs"
mknod bdev b 8 1
mknod cdev c 259 300
ea_set -f value.txt drop/d1 user.shared
EOF
    # The attribute block of /drop/d1 is shared with /keep/k1 (two
    # references), as the kernel shares identical attribute blocks.
    acl=$(debugfs -R "stat /drop/d1" fs.img 2>/dev/null | sed -n 's/^File ACL: \([0-9]*\).*/\1/p')
    [ -n "$acl" ] && [ "$acl" != 0 ] || fail "$options: no attribute block"
    bs=$(debugfs -R "stats" fs.img 2>/dev/null | sed -n 's/^Block size: *//p')
    count=$(debugfs -R "stat /keep/k1" fs.img 2>/dev/null | sed -n 's/.*Blockcount: \([0-9]*\).*/\1/p')
    debugfs -w -f - fs.img >/dev/null 2>&1 <<EOF
sif keep/k1 file_acl $acl
sif keep/k1 blocks $((count + bs / 512))
EOF
    printf '\002\000\000\000' | dd of=fs.img bs=1 seek=$((acl * bs + 4)) conv=notrunc status=none
    fsck_clean fs.img "$options: the crafted image"

    "$RSZ" walk --kinds 0x70 --details --table table --store chosen.bin fs.img > walk.out ||
        { tail -3 walk.out; fail "$options: walk"; }
    sed -n 's/^asked=//p' walk.out | sort > got.txt
    sort asked.txt | cmp -s - got.txt || { sort asked.txt | diff - got.txt | head; fail "$options: asked entries"; }
    check_info fs.img
    # The blocks a copy of the choice carries: every block of a kept file,
    # none of a file left out (debugfs blocks).
    awk -F- '/^run=/ { sub(/^run=/, ""); for (b = $1; b <= $2; b++) print b }' walk.out | sort -u > used.txt
    blocks_of() { printf 'blocks %s\n' "$@" > blocks.cmd; debugfs -f blocks.cmd fs.img 2>/dev/null | grep -v '^debugfs' |
                  tr ' ' '\n' | grep -v '^$' | sort -u; }
    blocks_of /a /dir/b /keep/k1 /all/deep/z /look/inner/w /many > kept_blocks.txt
    blocks_of /drop/d1 /dir/sub/s1 /look/x /none/n > left_blocks.txt
    [ "$(wc -l < left_blocks.txt)" = 4 ] && [ "$(wc -l < kept_blocks.txt)" -gt 70 ] || fail "$options: debugfs blocks"
    comm -23 kept_blocks.txt used.txt | grep -q . && fail "$options: blocks of kept files are not carried"
    comm -12 left_blocks.txt used.txt | grep -q . && fail "$options: blocks of files left out are carried"

    cp fs.img copy.img
    "$RSZ" finalize --kinds 0x70 --filter chosen.bin copy.img > fin.out || { cat fin.out; fail "$options: finalize"; }
    judge_filtered "$options: finalize" copy.img
    # The choice ruling a copy to another image, a shrink in place and an
    # overlapping move: the same names, links, attribute references and
    # contents.
    case $options in *ext2*) kind=6 ;; *ext3*) kind=5 ;; *) kind=4 ;; esac
    rm -f copy.img; truncate -s 20M copy.img
    "$RSZ" resize --kinds 0x70 --kind $kind --filter chosen.bin fs.img copy.img > fin.out ||
        { cat fin.out; fail "$options: filtered copy"; }
    judge_filtered "$options: filtered copy" copy.img
    cp fs.img copy.img
    "$RSZ" resize --kinds 0x70 --kind $kind --filter chosen.bin copy.img:0:49152 copy.img:0:30000 > fin.out ||
        { cat fin.out; fail "$options: filtered shrink"; }
    dd if=copy.img of=shrunk.img bs=1M iflag=count_bytes count=$((30000 * 512)) status=none && mv shrunk.img copy.img
    judge_filtered "$options: filtered shrink" copy.img
    cp fs.img copy.img; truncate -s 30M copy.img
    "$RSZ" resize --kinds 0x70 --kind $kind --filter chosen.bin copy.img:0:49152 copy.img:8000:49152 > fin.out ||
        { cat fin.out; fail "$options: filtered move"; }
    dd if=copy.img of=moved.img bs=1M iflag=skip_bytes,count_bytes skip=$((8000 * 512)) count=$((49152 * 512)) status=none && mv moved.img copy.img
    judge_filtered "$options: filtered move" copy.img
    echo "$options: ok"
done

# A choice whose bitmap ends at its last chosen inode (shorter than the
# inode count) rules a copy as the whole one does.
python3 - <<'PY'
import struct
data = open('chosen.bin', 'rb').read()
bits = data[4:4 + (struct.unpack('<I', data[:4])[0] + 7) // 8]
last = max(i * 8 + b for i, v in enumerate(bits) for b in range(8) if v >> b & 1)
count = last + 1
open('short.bin', 'wb').write(struct.pack('<I', count) + bits[:(count + 31) // 32 * 4].ljust((count + 31) // 32 * 4, b'\0'))
PY
rm -f copy.img; truncate -s 20M copy.img
"$RSZ" resize --kinds 0x70 --kind 4 --filter short.bin fs.img copy.img > fin.out || { cat fin.out; fail "short choice: copy"; }
judge_filtered "short choice" copy.img
echo "short choice: ok"

# A shared attribute block whose reference count no counter holds (2^31 + 1)
# is a damaged block to a copy ruled by the choice, refused before it writes.
printf '\001\000\000\200' | dd of=fs.img bs=1 seek=$((acl * bs + 4)) conv=notrunc status=none
rm -f copy.img; truncate -s 20M copy.img
"$RSZ" resize --kinds 0x70 --kind 4 --filter chosen.bin fs.img copy.img > fin.out && fail "a count of 2^31 + 1 was taken"
grep -q '^code=0x7001B$' fin.out || { cat fin.out; fail "attribute count: $(grep error= fin.out)"; }
cmp -s copy.img <(head -c 20M /dev/zero) || fail "attribute count: the refused copy wrote"
echo "attribute count: ok"

# A journal that needs recovery (debugfs jo/jw/jc: free blocks and the
# superblock with another label): the walk reads through it, and the filter
# replays it before anything else, so the result is clean with the logged
# label, an empty log and no recovery left for e2fsck.
rm -f fs.img copy.img chosen.bin; truncate -s 16M fs.img
mke2fs -q -F -t ext3 -b 1024 -L before -d tree fs.img >/dev/null 2>&1 || fail "mke2fs journal"
dd if=fs.img of=sb.bin bs=1024 skip=1 count=1 status=none
printf 'logged\0\0\0\0\0\0\0\0\0\0' | dd of=sb.bin bs=1 seek=$((0x78)) conv=notrunc status=none
head -c 2048 /dev/urandom > two.bin
printf 'jo\njw -b 7000,7001 two.bin\njw -b 1 sb.bin\njc\n' > journal.cmd
debugfs -w -f journal.cmd fs.img >/dev/null 2>&1 || fail "journal: debugfs"
dumpe2fs -h fs.img 2>/dev/null | grep -q needs_recovery || fail "journal: debugfs left no transaction"
"$RSZ" walk --kinds 0x70 --table table --store chosen.bin fs.img > walk.out || { tail -3 walk.out; fail "journal: walk"; }
cp fs.img copy.img
"$RSZ" finalize --kinds 0x70 --filter chosen.bin copy.img > fin.out || { cat fin.out; fail "journal: finalize"; }
fsck_clean copy.img "journal: after the filter"
grep -q "recovering journal" fsck.out && fail "journal: e2fsck still recovers"
debugfs -R logdump copy.img 2>/dev/null | grep -q "Found expected sequence" && fail "journal: log not empty"
dumpe2fs -h copy.img 2>/dev/null | grep -q '^Filesystem volume name: *logged$' || fail "journal: the logged label is lost"
list_tree copy.img / | sort > names.txt
grep -v '^/[bc]dev$' kept.txt | sort | cmp -s - names.txt || fail "journal: kept names"
cmp -s <(dd if=copy.img bs=1024 skip=7000 count=2 status=none) two.bin || fail "journal: logged blocks not home"
# A copy ruled by the choice reads through the journal: the logged label,
# no recovery left.
rm -f copy.img; truncate -s 16M copy.img
"$RSZ" resize --kinds 0x70 --kind 5 --filter chosen.bin fs.img copy.img > fin.out || { cat fin.out; fail "journal: filtered copy"; }
fsck_clean copy.img "journal: after the filtered copy"
grep -q "recovering journal" fsck.out && fail "journal: the filtered copy still recovers"
dumpe2fs -h copy.img 2>/dev/null | grep -q '^Filesystem volume name: *logged$' || fail "journal: the filtered copy lost the label"
list_tree copy.img / | sort > names.txt
grep -v '^/[bc]dev$' kept.txt | sort | cmp -s - names.txt || fail "journal: filtered copy's names"
echo "journal: ok"

# A choice that leaves out the journal (inode 8) cannot rule a copy: the
# copy is refused before it writes anything.
python3 -c "import sys; b = bytearray(open('chosen.bin', 'rb').read()); b[4] &= 0x7F; open('nojournal.bin', 'wb').write(b)"
rm -f copy.img; truncate -s 16M copy.img
"$RSZ" resize --kinds 0x70 --kind 5 --filter nojournal.bin fs.img copy.img > fin.out && fail "a copy without the journal was made"
grep -q '^error=Internal error: unsupported case - journal filtered out$' fin.out || { cat fin.out; fail "no journal: error"; }
cmp -s copy.img <(head -c 16M /dev/zero) || fail "no journal: the refused copy wrote"
echo "no journal: ok"

# A write that fails part way (the first block of group 0's inode table,
# after the directories, headers and bitmaps) is reported; the same filter
# applied again finishes the work.
rm -f fs.img copy.img chosen.bin; truncate -s 16M fs.img
mke2fs -q -F -t ext3 -b 1024 -d tree fs.img >/dev/null 2>&1 || fail "mke2fs failing write"
"$RSZ" walk --kinds 0x70 --table table --store chosen.bin fs.img > walk.out || fail "failing write: walk"
cp fs.img copy.img
table=$(dumpe2fs fs.img 2>/dev/null | sed -n '/^Group 0:/,/^Group 1:/s/.*Inode table at \([0-9]*\).*/\1/p')
"$RSZ" finalize --kinds 0x70 --filter chosen.bin --fail-write $((table * 2)) copy.img > fin.out &&
    fail "failing write: a failed write was not reported"
grep -q '^error=Write error$' fin.out || { cat fin.out; fail "failing write: $(grep error= fin.out)"; }
"$RSZ" finalize --kinds 0x70 --filter chosen.bin copy.img > fin.out || { cat fin.out; fail "failing write: retry"; }
fsck_clean copy.img "failing write: after the retry"
list_tree copy.img / | sort > names.txt
grep -v '^/[bc]dev$' kept.txt | sort | cmp -s - names.txt || fail "failing write: kept names"
echo "failing write: ok"

# An orphan (a file unlinked while open: no name, links 0, on the orphan
# list) is never chosen; the filter drops it and ends the list.
for options in "-t ext3 -b 1024" "-t ext4 -O ^metadata_csum,uninit_bg"; do
    rm -f fs.img copy.img chosen.bin; truncate -s 16M fs.img
    # shellcheck disable=SC2086
    mke2fs -q -F -d tree $options fs.img >/dev/null 2>&1 || fail "mke2fs orphan $options"
    orphan=$(debugfs -R "stat /dir/b" fs.img 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p')
    printf 'unlink dir/b\nsif <%s> links_count 0\nssv last_orphan %s\n' "$orphan" "$orphan" > orphan.cmd
    debugfs -w -f orphan.cmd fs.img >/dev/null 2>&1 || fail "orphan: debugfs"
    "$RSZ" walk --kinds 0x70 --table table --store chosen.bin fs.img > walk.out || { tail -3 walk.out; fail "orphan $options: walk"; }
    grep -qx "inode=$orphan" walk.out && fail "orphan $options: the orphan was chosen"
    cp fs.img copy.img
    "$RSZ" finalize --kinds 0x70 --filter chosen.bin copy.img > fin.out || { cat fin.out; fail "orphan $options: finalize"; }
    fsck_clean copy.img "orphan $options: after the filter"
    dumpe2fs -h copy.img 2>/dev/null | grep -q '^First orphan inode' && fail "orphan $options: the list is left"
    list_tree copy.img / | sort > names.txt
    grep -v '^/[bc]dev$\|^/dir/b$' kept.txt | sort | cmp -s - names.txt || fail "orphan $options: kept names"
    # A copy ruled by the choice leaves the orphan behind as well.
    case $options in *ext3*) kind=5 ;; *) kind=4 ;; esac
    rm -f copy.img; truncate -s 16M copy.img
    "$RSZ" resize --kinds 0x70 --kind $kind --filter chosen.bin fs.img copy.img > fin.out ||
        { cat fin.out; fail "orphan $options: filtered copy"; }
    fsck_clean copy.img "orphan $options: after the filtered copy"
    dumpe2fs -h copy.img 2>/dev/null | grep -q '^First orphan inode' && fail "orphan $options: the copy keeps the list"
    list_tree copy.img / | sort > names.txt
    grep -v '^/[bc]dev$\|^/dir/b$' kept.txt | sort | cmp -s - names.txt || fail "orphan $options: filtered copy's names"
done
echo "orphans: ok"

# Without a filter the final step refreshes the superblock and descriptor
# copies of groups 1 on from the primary ones, and nothing else.
rm -f fs.img; truncate -s 16M fs.img
mke2fs -q -F -t ext3 -b 1024 -L first -d tree fs.img >/dev/null 2>&1 || fail "mke2fs copies"
printf 'second\0\0\0\0\0\0\0\0\0\0' | dd of=fs.img bs=1 seek=$((1024 + 0x78)) conv=notrunc status=none
cp fs.img before.img
"$RSZ" finalize --kinds 0x70 fs.img > fin.out || { cat fin.out; fail "copies: finalize"; }
dumpe2fs -h -o superblock=8193 -o blocksize=1024 fs.img 2>/dev/null | grep -q '^Filesystem volume name: *second$' ||
    fail "copies: group 1's copy was not refreshed"
cmp -s <(head -c 8389632 fs.img) <(head -c 8389632 before.img) || fail "copies: group 0 changed"
fsck_clean fs.img "copies"
echo "copies: ok"

# The walk's digests are the digest pass's: after a save by the pass, a
# walk that takes everything finds every file unchanged, as the pass does.
rm -f fs.img maps.bin; truncate -s 16M fs.img
mke2fs -q -F -t ext4 -O ^metadata_csum,uninit_bg -b 1024 -d tree fs.img >/dev/null 2>&1 || fail "mke2fs digests"
"$RSZ" blockmaps --kinds 0x70 --store maps.bin fs.img > first.out || { cat first.out; fail "digests: first save"; }
cp maps.bin pass.bin
"$RSZ" blockmaps --kinds 0x70 --store pass.bin fs.img > pass.out || { cat pass.out; fail "digests: the pass again"; }
"$RSZ" blockmaps --kinds 0x70 --store maps.bin --table empty.table --otherwise 1 fs.img > walked.out ||
    { tail -3 walked.out; fail "digests: walk"; }
grep -v '^asked=' walked.out | cmp -s - pass.out || { diff pass.out walked.out | head; fail "digests: the walk's differ"; }
[ "$(sed -n 's/^unchanged=//p' pass.out)" -gt 300 ] || fail "digests: few unchanged blocks"
echo "digests: ok"

# A cancelling answer ends the walk with the caller's cancel.
printf '7 /a\n' > cancel.table
"$RSZ" walk --kinds 0x70 --table cancel.table fs.img > out.txt && fail "a cancelling answer was taken"
grep -q '^code=0x70022$' out.txt || { cat out.txt; fail "cancel: $(grep code= out.txt)"; }

# A directory whose entries start in its second block (its first is a hole)
# and whose "." entry there names itself: walking it again would never end.
rm -f loop.img; truncate -s 8M loop.img
mke2fs -q -F -t ext3 -b 1024 -d tree loop.img >/dev/null 2>&1 || fail "mke2fs loop"
first=$(debugfs -R "blocks /dir/sub" loop.img 2>/dev/null | tr -d ' ')
debugfs -w -f - loop.img >/dev/null 2>&1 <<EOF
sif dir/sub block[1] $first
sif dir/sub block[0] 0
sif dir/sub size 2048
EOF
: > empty.table
"$RSZ" walk --kinds 0x70 --otherwise 1 --table empty.table loop.img > out.txt 2>&1 && fail "a looping directory was walked"
grep -q '^code=0x7000E$' out.txt || { tail -5 out.txt; fail "loop: not a damaged directory"; }
# A directory past its twelve direct blocks whose entry in an indirectly
# mapped block names a file with an indirect block of its own, the file's
# inode in the directory's inode-table block (so it waits for nothing):
# the file's walk must not disturb the directory's.
rm -rf bigtree big.img && mkdir -p bigtree/big
for i in $(seq -w 700); do echo "$i" > "bigtree/big/file_name_$i"; done
truncate -s 8M big.img
mke2fs -q -F -t ext2 -b 1024 -I 128 -d bigtree big.img >/dev/null 2>&1 || fail "mke2fs big"
head -c 20000 /dev/urandom > big20k
# The freed inodes next to the directory's go to a file whose long name
# only fits the directory's last block.
printf 'rm big/file_name_%s\n' 001 002 003 004 > big.cmd
printf 'write big20k big/%s\n' "$(printf 'L%.0s' $(seq 200))" >> big.cmd
debugfs -w -f big.cmd big.img >/dev/null 2>&1 || fail "big: debugfs"
fsck_clean big.img "big: the crafted image"
printf '1 /big\n' > big.table
"$RSZ" walk --kinds 0x70 --table big.table --store chosen.bin big.img > walk.out || { tail -3 walk.out; fail "big: walk"; }
cp big.img copy.img
"$RSZ" finalize --kinds 0x70 --filter chosen.bin copy.img > fin.out || { cat fin.out; fail "big: finalize"; }
fsck_clean copy.img "big: after the filter"
echo "ext walk: ok"
