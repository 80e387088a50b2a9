#!/bin/bash
# Builds the ext mount fuzzer and the journal fuzzer with clang's libFuzzer
# and runs each for a bounded time (half the seconds given) on seeds made by
# mke2fs -d and debugfs.
#   run_ext_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
clangxx=$1 src=$2 work=$3 seconds=$4
mkdir -p "$work/corpus"
cd "$work"

source "$src/tests/support/fuzz_build.sh"
mapfile -t driver_sources < <(fuzz_fsdriver_sources "$src")
sources=("$src/tests/fsdriver/fuzz/ext_mount_fuzzer.cpp" "$src/tests/fdisk/fuzz/fuzz_support.cpp"
         "${driver_sources[@]}"
         "$src/src/fdisk/simple_disk.cpp" "$src/src/fdisk/chs.cpp" "$src/src/fdisk/fdisk_error.cpp"
         "$src/src/file/file_object.cpp" "$src/src/file/time_zone_posix.cpp" "$src/src/file/paths.cpp")
for f in error error_text text convert convert_posix sync sync_posix log_text catalog_entries large_file large_file_posix; do
    [ -f "$src/src/common/$f.cpp" ] && sources+=("$src/src/common/$f.cpp")
done
fuzz_setup "$clangxx" "$src" "$work"
{ fuzz_compile "${sources[@]}" && fuzz_link ext_mount_fuzzer "${fuzz_objects[@]}" -licuuc -licudata -lz -lpthread &&
  fuzz_compile "$src/tests/fsdriver/fuzz/ext_journal_fuzzer.cpp" "${sources[@]:1}" &&
  fuzz_link ext_journal_fuzzer "${fuzz_objects[@]}" -licuuc -licudata -lz -lpthread; } \
    2> build.log || { cat build.log; exit 1; }

# Seeds: small volumes made by the real tools, each cut after its last
# non-zero byte (the target zero-fills the rest), and rich ones (below).
rm -rf tree && mkdir -p tree/dir/sub
printf 'hello' > tree/hello.txt
head -c 20000 /dev/zero | tr '\0' 'x' > tree/dir/sub/twenty
truncate -s 300000 tree/dir/sparse && printf 'end' >> tree/dir/sparse
ln -s hello.txt tree/fast
ln -s "$(printf 't%.0s' $(seq 1 80))" tree/slow
seed() {
    local name=$1 size=$2; shift 2
    rm -f "corpus/$name"
    mke2fs -q -F "$@" -d tree -E root_owner=0:0 "corpus/$name" "$size" >/dev/null
    debugfs -w -R "mknod dev c 300 5" "corpus/$name" >/dev/null 2>&1
    debugfs -w -R "ea_set /hello.txt user.note hi" "corpus/$name" >/dev/null 2>&1
    python3 -c "import sys; d=open(sys.argv[1],'rb').read().rstrip(b'\\0'); open(sys.argv[1],'wb').write(d)" "corpus/$name"
}
seed ext2.img 256k -t ext2 -b 1024 -N 32
seed ext4.img 512k -t ext4 -b 1024 -N 32 -O ^metadata_csum,^has_journal
seed ext4-i128.img 512k -t ext4 -b 1024 -N 32 -I 128 -O ^metadata_csum,^has_journal,^resize_inode
# Folders that name their ancestors: the root under three more names, and
# a subfolder that names its parent.  The walk enters none of them again
# (entering each at every level takes exponential time).
rm -f corpus/ancestors.img && cp corpus/ext4.img corpus/ancestors.img && truncate -s 512k corpus/ancestors.img
printf 'ln / loop1\nln / loop2\nln / loop3\nln /dir /dir/sub/up\n' | debugfs -w -f - corpus/ancestors.img >/dev/null 2>&1
python3 -c "import sys; d=open(sys.argv[1],'rb').read().rstrip(b'\\0'); open(sys.argv[1],'wb').write(d)" corpus/ancestors.img
# Folders named five times each in the folder above, eight levels deep: a
# walk that entered each name would enter the deepest folder 5^7 times.
rm -f corpus/named-five-times.img
mke2fs -q -F -t ext4 -b 1024 -N 32 -O ^metadata_csum,^has_journal,^resize_inode -E root_owner=0:0 \
    corpus/named-five-times.img 512k >/dev/null
{ p=; for i in 1 2 3 4 5 6 7 8; do p=$p/d$i; echo "mkdir $p"; done
  p=; for i in 1 2 3 4 5 6 7; do p=$p/d$i; for n in a b c e; do echo "ln $p/d$((i + 1)) $p/$n$((i + 1))"; done; done; } |
    debugfs -w -f - corpus/named-five-times.img >/dev/null 2>&1
python3 -c "import sys; d=open(sys.argv[1],'rb').read().rstrip(b'\\0'); open(sys.argv[1],'wb').write(d)" corpus/named-five-times.img

# Volumes that need recovery: a transaction logged by debugfs and left in
# the journal; the mount replays it.  Two of them are refused after the
# replay (another creator system, a feature the driver does not know).
# The files come before the journal, so that each seed ends shortly after
# the log's first blocks.
recovery_seed() {
    local name=$1; shift
    rm -f "corpus/$name"
    mke2fs -q -F -t ext4 -b 1024 -N 16 -O ^metadata_csum,^resize_inode,^has_journal -E root_owner=0:0 \
        "corpus/$name" 3M >/dev/null
    printf 'write tree/hello.txt hello.txt\nmkdir dir\n' | debugfs -w -f - "corpus/$name" >/dev/null 2>&1
    tune2fs -J size=1 "corpus/$name" >/dev/null
    { printf 'jo\njw -b 30,31 tree/hello.txt\njc\n'; printf '%s\n' "$@"; } |
        debugfs -w -f - "corpus/$name" >/dev/null 2>&1
    dumpe2fs -h "corpus/$name" 2>/dev/null | grep -q needs_recovery || { echo "seed $name needs no recovery"; exit 1; }
    python3 -c "import sys; d=open(sys.argv[1],'rb').read().rstrip(b'\\0'); open(sys.argv[1],'wb').write(d)" "corpus/$name"
}
recovery_seed recovery.img
recovery_seed recovery-other-system.img 'ssv creator_os 1'
recovery_seed recovery-unknown-feature.img 'feature inline_data'

# Journal seeds: the journals of ext3 volumes with logged transactions.
mkdir -p journal-corpus
for kind in plain csum; do
    rm -f j.img && mke2fs -q -F -t ext3 -b 1024 -J size=1 j.img 8M
    python3 -c "open('blk','wb').write(bytes([0xC0,0x3B,0x39,0x98]) + bytes(1020))"
    opts=""; [ "$kind" = csum ] && opts="-c"
    debugfs -w -f - j.img >/dev/null 2>&1 <<CMDS
jo $opts
jw -b 300,301 blk
jw -r 300
jc
CMDS
    start=$(debugfs -R "bmap <8> 0" j.img 2>/dev/null)
    dd if=j.img of="journal-corpus/$kind" bs=1024 skip="$start" count=16 2>/dev/null
done

half=$(( seconds / 2 > 0 ? seconds / 2 : 1 ))
# Volumes of each kind holding indexed folders, extent trees, links, device
# nodes, attributes and journals that need recovery (revocations, checksum
# tags of each version), and journals alone of each tag format.
makers=("$src/tests/fsdriver/fuzz/make_seeds.py" "$src/tests/fsdriver/scripts/ext_common.py")
rich=$(fuzz_seeds ext-mount "${makers[@]}" -- python3 "$src/tests/fsdriver/fuzz/make_seeds.py" ext) || exit 1
rich_journals=$(fuzz_seeds ext-journal "${makers[@]}" -- python3 "$src/tests/fsdriver/fuzz/make_seeds.py" ext-journal) || exit 1

# Every volume seed mounts (the last two are refused after their replay).
WZT_FUZZ_MOUNT_EXPECTED=1 ./ext_mount_fuzzer "$rich"/* corpus/ext2.img corpus/ext4.img corpus/ext4-i128.img corpus/recovery.img \
    > mount.log 2>&1 || { tail -30 mount.log; echo "FAIL: a seed does not mount"; exit 1; }
# Every journal seed reaches the replay.
WZT_FUZZ_REPLAY_EXPECTED=1 ./ext_journal_fuzzer "$rich_journals"/* journal-corpus/plain journal-corpus/csum > replay.log 2>&1 ||
    { tail -30 replay.log; echo "FAIL: a journal seed does not replay"; exit 1; }

fuzz_run ext_mount "$half" run.log ./ext_mount_fuzzer -max_len=2097152 -timeout=10 -rss_limit_mb=2048 corpus "$rich"
fuzz_run ext_journal "$half" journal-run.log ./ext_journal_fuzzer -max_len=65536 -timeout=10 -rss_limit_mb=2048 journal-corpus \
    "$rich_journals"
