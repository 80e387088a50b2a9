#!/bin/bash
# The FAT resizer's fault matrix: each write request of an in-place shrink
# (its data moving into free space at the front), a grow and overlapping
# moves is failed in turn (rsz --fail-write-number), on a fresh copy each
# time, and what the failure leaves is judged by the oracles: whether the
# failure was reported ("Write error", exit 1) and how the old place and the
# new place read afterwards.  A place is judged only while its own boot
# sector is there (the old place's as it was; the new place's as a run
# without failure writes it): fsck.fat -n (its output read: "clean", or the
# findings that cost no file: FAT copies that differ, lost chains, a stale
# free count or boot-sector backup), and the md5 list of every file mcopy
# takes out against the source's.  In place, when neither boot sector is
# there, a boot sector of the volume (its serial number) that a step on the
# way wrote is judged instead, over the length it gives ("mid:" in the old
# column).  A row "lost" means that no place holds every file (in capitals
# when that happened outside the window the format leaves open, see below).
#
#   fat_fault_matrix.sh RSZ [CASE...] [--positions N,M,...] [--quick] [--sample] [--stop] [--tear K]
#
# Cases: shrink12 grow12 shrink16 grow16 full16 right16 left16 shrink32
# grow32 full32 right32 spc16 fats16 spc32 fats32 addfat16 addfat32
# width12to16 full12to16 width16to12 copies16to12 spcdown16 spcdown32
# onefat16 onefat32 dropgrow16 dropgrow32 spcdown12 spcwidth12 fullspc16
# frag32 over32 (default: all); run only when named, the shapes of over32 (a
# FAT32 grow whose FATs go over the old ones): over32s2 over32s8 over32s64
# (other cluster sizes, volumes of up to 320 GiB, sparse), over32r33
# over32r7 (odd reserved areas), over32little over32lot (a grow of a few
# clusters, and to over three times the size), over32front over32cross
# over32frag (the files in, across and fragmented in the cleared front),
# over32unmirrored over32second (mirroring off, the first or the second copy
# active), over32f3 over32f1 (three FAT copies: fsck.fat reads no more than
# two, its clean run fails; one); second32 unmirrored32
# (the same for a small FAT32 grow), secondshrink32 secondspc32 (a shrink
# and a cluster-size change of a volume that reads its second copy);
# shrink32r7 (a FAT32 shrink of a volume of 7 reserved sectors, its boot
# sector's copy at 6); --positions limits every case to those write numbers;
# --quick runs only the rows that must keep every file (the CTest rows);
# --sample only the first and the last write of each run of writes that
# follow each other on the disk, and each write after a boot sector (one
# position at least in every structure the run writes, for volumes too large
# to run each position in CTest); --stop fails the position's write and
# every later one (rsz --fail-writes-from: the disk stops taking writes, as
# at a power cut) instead of that write alone; --tear K lets the position's
# first K sectors land and stops the disk there (a cut inside one request; a
# request of K sectors or fewer lands whole and still fails, the disk cut
# before it answers). With FSDRV set (the path of fsdrv) each row also says
# whether the project's own driver takes every file out of the image's start
# ("drv:files") or not ("drv:lost").
# Exit status 1 when a failure went unreported, when a run that changed the
# image answered partly_written=0, or when a shrink, grow or full grow lost
# a file outside the window.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
RSZ="$1"
shift
CASES=()
POSITIONS=
QUICK=0
SAMPLE=0
FAILING=--fail-write-number
TEAR=
while [ $# -gt 0 ]; do
    case $1 in
        --positions) POSITIONS=$2; shift ;;
        --quick) QUICK=1 ;;
        --sample) SAMPLE=1 ;;
        --stop) FAILING=--fail-writes-from ;;
        --tear) FAILING=--tear-write TEAR=:$2; shift ;;
        *) CASES+=("$1") ;;
    esac
    shift
done
[ ${#CASES[@]} -gt 0 ] || CASES=(shrink12 grow12 shrink16 grow16 full16 right16 left16 shrink32 grow32 full32 right32
                                 spc16 fats16 spc32 fats32 addfat16 addfat32 width12to16 full12to16 width16to12
                                 copies16to12 spcdown16 spcdown32 onefat16 onefat32 dropgrow16 dropgrow32
                                 spcdown12 spcwidth12 fullspc16 frag32 over32)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mkfs.fat fsck.fat mcopy mdel md5sum dd truncate cmp; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "oracle $tool missing"
        echo "SKIP: oracle $tool missing"; exit 77
    fi
done
cd "$WORK"
export MTOOLS_SKIP_CHECK=1 LC_ALL=C TZ=UTC
value() { sed -n "s/^$1=//p"; }
# shellcheck source=fields.sh
source "$here/fields.sh"
# The little-endian number of SIZE bytes (1, 2 or 4) at OFFSET of FILE, in
# REPLY (od's one process, without a pipe to trim its spaces).
le_number() {  # FILE OFFSET SIZE
    REPLY=$(od -An -t "u$3" -j "$2" -N "$3" "$1")
    REPLY=${REPLY// /}
}

# The files: a tree of assorted sizes with long names and folders, about
# 8.5 MiB.
mkdir -p tree/Sub/Deep tree/Other
for i in $(seq 1 40); do head -c $((i * 7000)) /dev/urandom > "tree/Sub/file number $i.dat"; done
for i in $(seq 1 30); do head -c $((i * 4100)) /dev/urandom > "tree/Other/o$i.bin"; done
head -c 900000 /dev/urandom > tree/Sub/Deep/big.bin
head -c 70 /dev/urandom > "tree/A long name.txt"

# A volume of SECTORS sectors made by mkfs.fat OPTIONS whose files lie
# behind a deleted file of PAD MiB (so that a shrink has to move them); a
# PAD of the form kN is a file of N KiB that stays (a volume kept nearly
# full); PAD "frag": 600 small files of which every other one is deleted
# again before the tree is copied, so that its files' chains run through
# the holes (a fragmented tree), behind a deleted file of 40 MiB.
make_volume() {   # IMAGE OPTIONS SECTORS PAD [FLAGS]
    rm -f "$1" && mkfs.fat -C -i 12345678 -n MATRIX $2 "$1" $(($3 / 2)) >/dev/null || fail "mkfs.fat $2"
    # FLAGS: a FAT32 volume's extended flags (mirroring, active copy) in its
    # boot sector and the boot sector's copy, before any file is written
    # (mtools then writes the active copy alone); +FLAGS: after the files,
    # the copies alike (mtools reads a volume whose second copy is active
    # through the first one).
    case ${5:-} in ""|+*) ;; *) set_flags "$1" "$5" ;; esac
    local size=${4}M
    case $4 in k*) size=${4#k}K ;; frag) size=40M ;; frag*) size=${4#frag}M ;; esac
    if [ "$4" != 0 ] && [ "$size" != 0M ]; then
        truncate -s "$size" pad.bin && mcopy -i "$1" pad.bin ::/PAD.BIN || fail "mcopy pad"
    fi
    if [ "${4#frag}" != "$4" ]; then
        mkdir -p holes && for i in $(seq 1 600); do head -c $((i % 3 * 1500 + 600)) /dev/urandom > holes/h$i; done
        mcopy -s -i "$1" holes ::/ || fail "mcopy holes"
        mdel -i "$1" $(for i in $(seq 1 2 600); do echo "::/holes/h$i"; done) || fail "mdel holes"
        rm -rf holes
    fi
    (cd tree && mcopy -s -i "../$1" -- * ::/) || fail "mcopy tree"
    case $4 in 0|k*|frag0) ;; *) mdel -i "$1" ::/PAD.BIN || fail "mdel pad" ;; esac
    [ "${5#+}" = "${5:-}" ] || set_flags "$1" "${5#+}"
}
set_flags() {   # IMAGE FLAGS
    local flags
    flags=$(printf '\\x%02x\\x%02x' $(($2 & 255)) $(($2 >> 8)))
    printf "$flags" | dd of="$1" bs=1 seek=40 conv=notrunc status=none &&
        printf "$flags" | dd of="$1" bs=1 seek=$((6 * 512 + 40)) conv=notrunc status=none || fail "flags"
}
# (The files are found by the shell's own walk, in its order; without any,
# md5sum digests its empty input.)  A row judges two places, each with
# several processes: the helpers below start none of their own (no command
# substitution, no subshell), and hand their answers over in variables.
md5list() {   # VOLUME-FILE: the md5 list of every file, or nothing
    rm -rf out && mkdir out && timeout 20 mcopy -s -n -m -i "$1" '::/*' out/ >/dev/null 2>&1 && md5walk
}
# With FSDRV set (the project's own file-system driver, fsdrv), the same
# list of what that driver takes out of the volume at the image's start.
drvlist() {   # IMAGE
    rm -rf out && mkdir out && timeout 60 "$FSDRV" "$1" extract out / >/dev/null 2>&1 && md5walk
}
md5walk() {   # the md5 list of every file below out/
    cd out || return 1
    local files=() f rc
    shopt -s globstar dotglob nullglob
    for f in **; do [ ! -f "$f" ] || files+=("./$f"); done
    shopt -u globstar dotglob nullglob
    md5sum "${files[@]}" < /dev/null
    rc=$?
    cd "$WORK" && return $rc
}
# fsck.fat -n of a volume file, as one word: clean, or the findings that
# cost no file joined by + (copies: the FAT copies differ; lost: chains no
# file owns; free: the free count or its sector; backup: the boot sector's
# copy differs; label: boot sector and root directory name different
# labels), or damaged (any other finding, or a checker that does not end);
# in WORD.
fsck_word() {
    local words= line
    timeout 20 fsck.fat -n "$1" > fsck.txt 2>&1
    [ $? = 124 ] && { WORD=damaged; return; }
    while IFS= read -r line || [ -n "$line" ]; do
        case $line in
            "fsck.fat "*|"Leaving filesystem unchanged."|"") ;;
            *" files, "*" clusters") ;;
            "Warning: Filesystem is FAT32"*|"  but has only"*|"  This may lead"*) ;;
            "FATs differ"*|"  Using first FAT."*) words=$words+copies ;;
            "Reclaimed "*|*"unused clusters"*) words=$words+lost ;;
            "Free cluster summary"*|"FSINFO sector"*|"  Offset "*|"  Auto-correcting"*) words=$words+free ;;
            "There are differences between boot sector and its backup."|"This is mostly harmless."*) words=$words+backup ;;
            "  Not automatically fixing this."|"  "[0-9]*:*|"  , "*) words=$words+backup ;;
            *label*|"  Auto-copying volume label"*) words=$words+label ;;
            *) WORD=damaged; return ;;
        esac
    done < fsck.txt
    [ -n "$words" ] || { WORD=clean; return; }
    # Each finding once, in the order of its first line.
    local word joined=
    for word in ${words//+/ }; do
        case +$joined+ in *"+$word+"*) ;; *) joined=${joined:+$joined+}$word ;; esac
    done
    WORD=$joined
}
# How a place reads, in JUDGED: "-" when its boot sector is not the
# expected one, else the fsck word and "files" or "lost".  With "old" (the
# boot sector is then the old volume's, whose FAT16 size field the case
# keeps in oldFat16), a FAT32 boot sector may differ in its root
# directory's cluster: a grow first clears the room its larger system area
# takes, keeping the old layout, and that moves the root.
# A place at the image's start is read where it is, not copied out: the
# checker and mtools read no further than the boot sector's length, and
# the boot sector is the expected one.
judge() {   # IMAGE START LENGTH BOOT-SECTOR-FILE [old]
    local place=place.img
    if [ "$2" = 0 ] && [ "$3" -le "$imageSectors" ]; then
        place=$1
    else
        dd if="$1" of=place.img bs=1M iflag=skip_bytes,count_bytes skip=$(($2 * 512)) count=$(($3 * 512)) status=none 2>/dev/null
    fi
    if [ "${5:-}" = old ] && [ "$oldFat16" = 0 ]; then
        { cmp -s -n 44 "$place" "$4" && cmp -s -i 48 -n 464 "$place" "$4"; } || { JUDGED=-; return; }
    else
        cmp -s -n 512 "$place" "$4" || { JUDGED=-; return; }
    fi
    local files=lost
    fsck_word "$place"
    md5list "$place" > place.md5 2>/dev/null && cmp -s place.md5 source.md5 && files=files
    JUDGED=$WORD/$files
}

# How the volume whose boot sector (with the source's serial number) lies at
# START reads over the length that boot sector gives, in JUDGED; empty when
# there is no such boot sector.
judge_mid() {   # IMAGE START
    JUDGED=
    dd if="$1" of=midboot.bin bs=512 skip="$2" count=1 status=none 2>/dev/null
    local serial=39 total
    le_number midboot.bin 22 2
    [ "$REPLY" = 0 ] && serial=67
    le_number midboot.bin $serial 4
    [ "$REPLY" = $((0x12345678)) ] || return 0
    le_number midboot.bin 19 2
    total=$REPLY
    [ "$total" = 0 ] && le_number midboot.bin 32 4 && total=$REPLY
    [ "$total" -gt 0 ] 2>/dev/null || return 0
    judge "$1" "$2" "$total" midboot.bin
}

# Whether two images of one length hold the same bytes (status 0).  On a
# large sparse image cmp would read every hole: there only the extents that
# hold data in either one are compared.
same_image() {   # IMAGE IMAGE
    if [ "$imageSectors" -le 40000000 ]; then cmp -s "$1" "$2"; return; fi
    python3 - "$1" "$2" <<'EOF'
import os, sys
def extents(path):
    fd = os.open(path, os.O_RDONLY)
    end = os.fstat(fd).st_size
    at, runs = 0, []
    while at < end:
        try:
            data = os.lseek(fd, at, os.SEEK_DATA)
        except OSError:
            break
        hole = os.lseek(fd, data, os.SEEK_HOLE)
        runs.append((data, hole))
        at = hole
    os.close(fd)
    return runs
a, b = sys.argv[1], sys.argv[2]
if os.path.getsize(a) != os.path.getsize(b):
    sys.exit(1)
with open(a, 'rb') as fa, open(b, 'rb') as fb:
    for start, stop in sorted(extents(a) + extents(b)):
        fa.seek(start)
        fb.seek(start)
        while start < stop:
            n = min(1 << 22, stop - start)
            if fa.read(n) != fb.read(n):
                sys.exit(1)
            start += n
EOF
}

# The first data sector a boot sector (a file of its 512 bytes) gives, in
# REPLY.
data_start() {
    local reserved fats fat16 entries
    le_number "$1" 14 2; reserved=$REPLY
    le_number "$1" 16 1; fats=$REPLY
    le_number "$1" 17 2; entries=$REPLY
    le_number "$1" 22 2; fat16=$REPLY
    [ "$fat16" = 0 ] && le_number "$1" 36 4 && fat16=$REPLY
    REPLY=$((reserved + fats * fat16 + entries * 32 / 512))
}

# Each case: name, mkfs.fat options, source sectors, pad, then the rsz
# places (on image c.img) of the source and the target, the image's size
# in sectors, the kind of case, and rsz's layout options if any.  The FAT12
# cases take clusters of 4 KiB to hold the files in fewer than 4085
# clusters: the shrink keeps its system area, the grow's FAT outgrows the
# old one and goes behind it.
# The full cases grow a volume left with too little free room (some 100
# and 300 clusters) to clear the place of its larger FAT first: the grow
# first joins the FAT copies into one larger FAT, which grows the volume
# over the partition with every cluster in place, then clears the room and
# places the system area behind, as a grow does.  The change cases keep
# the volume's place and length and change its cluster size or FAT count:
# the new system area goes into the old FAT copies after the first (on
# spc32 two FATs of half the size held to the room of one old copy; on
# fats16 a FAT of the old size in the second copy, the fixed root and
# every cluster where they were), and the boot sector makes the new volume.
# Where the new FATs do not fit in the old copies (spcdown12, spcdown16,
# spcdown32: into smaller clusters, the FAT grows, on spcwidth12 into
# FAT16; onefat16, onefat32: a volume of one
# FAT has no copy to take them; dropgrow16, dropgrow32: one FAT of a volume
# that grows) the new system area goes behind the old
# one as a grow's does, the old volume's first clusters cleared for it by
# a pass that keeps the old layout; into smaller clusters the new data area
# starts where each old cluster maps onto whole new ones, so the data stays.
# The addfat cases give a volume of one FAT a second one: the two go
# behind the old system area as a grow's do (the old FAT left in the
# reserved area), the first clusters cleared for them and the clusters
# past the new end moved first.
# The width cases change the FAT's entry width in place, the cluster size
# kept: a FAT12 volume grown past 4084 clusters (its first clusters cleared
# for the FAT16 system area behind the old one; on full12to16, left with
# some 10 free clusters, after its copies are joined), and FAT16 volumes
# shrunk below 4085 clusters (width16to12: the FAT12 system area behind
# the old one; copies16to12: in the old second FAT copy).
# The refused cases change a volume in place whose clusters to move do not
# fit in the room it leaves free (fullspc16: 85 % full, into larger
# clusters): they would be copied over clusters the old volume still reads.
# The change must be refused before anything is written, and the same
# change into another image must give a clean volume with every file.
case_line() {
    case $1 in
        shrink12) echo "-F 12 -s 8|30000|4|0:30000|0:22000|30000|shrink" ;;
        grow12) echo "-F 12 -s 8|20000|0|0:20000|0:30000|30000|grow" ;;
        shrink16) echo "-F 16 -s 1|40000|10|0:40000|0:22000|40000|shrink" ;;
        full16) echo "-F 16 -s 1|40000|k11400|0:40000|0:60000|60000|full" ;;
        full32) echo "-F 32 -s 1|70000|k25900|0:70000|0:100000|100000|full" ;;
        grow16) echo "-F 16 -s 1|40000|0|0:40000|0:60000|60000|grow" ;;
        right16) echo "-F 16 -s 1|40000|0|0:40000|4000:40000|44000|move" ;;
        left16) echo "-F 16 -s 1|40000|0|4000:40000|0:40000|44000|move" ;;
        shrink32) echo "-F 32 -s 1|90000|35|0:90000|0:70000|90000|shrink" ;;
        grow32) echo "-F 32 -s 1|70000|0|0:70000|0:100000|100000|grow" ;;
        right32) echo "-F 32 -s 1|70000|0|0:70000|8000:70000|78000|move" ;;
        spc16) echo "-F 16 -s 1|40000|0|0:40000|0:40000|40000|change|--block-size 4" ;;
        fats16) echo "-F 16 -s 1|40000|0|0:40000|0:40000|40000|change|--fats 1" ;;
        spc32) echo "-F 32 -s 1|140000|0|0:140000|0:140000|140000|change|--block-size 2" ;;
        addfat16) echo "-F 16 -s 1 -f 1|40000|0|0:40000|0:40000|40000|change|--fats 2" ;;
        addfat32) echo "-F 32 -s 1 -f 1|70000|0|0:70000|0:70000|70000|change|--fats 2" ;;
        fats32) echo "-F 32 -s 1|70000|0|0:70000|0:70000|70000|change|--fats 1" ;;
        width12to16) echo "-F 12 -s 8|28000|0|0:28000|0:40000|40000|grow" ;;
        width16to12) echo "-F 16 -s 8|40000|4|0:40000|0:24000|40000|shrink" ;;
        full12to16) echo "-F 12 -s 8|28000|k5360|0:28000|0:40000|40000|full" ;;
        copies16to12) echo "-F 16 -s 8|110000|4|0:110000|0:24000|110000|shrink" ;;
        spcdown16) echo "-F 16 -s 4|40000|0|0:40000|0:40000|40000|change|--block-size 1" ;;
        spcdown32) echo "-F 32 -s 2|140000|0|0:140000|0:140000|140000|change|--block-size 1" ;;
        onefat16) echo "-F 16 -s 1 -f 1|40000|0|0:40000|0:40000|40000|change|--block-size 4" ;;
        onefat32) echo "-F 32 -s 1 -f 1|140000|0|0:140000|0:140000|140000|change|--block-size 2" ;;
        dropgrow16) echo "-F 16 -s 1|40000|0|0:40000|0:60000|60000|change|--fats 1" ;;
        dropgrow32) echo "-F 32 -s 1|70000|0|0:70000|0:100000|100000|change|--fats 1" ;;
        spcdown12) echo "-F 12 -s 16|30000|0|0:30000|0:30000|30000|change|--block-size 8" ;;
        spcwidth12) echo "-F 12 -s 8|30000|0|0:30000|0:30000|30000|change|--block-size 4" ;;
        fullspc16) echo "-F 16 -s 1|40000|k8000|0:40000|0:40000|40000|refused|--block-size 4" ;;
        frag32) echo "-F 32 -s 1|140000|frag|0:140000|0:70000|140000|shrink" ;;
        over32) echo "-F 32 -s 1|8900000|20|0:8900000|0:11000000|11000000|grow" ;;
        over32s2) echo "-F 32 -s 2|17400000|20|0:17400000|0:21000000|21000000|grow" ;;
        over32s8) echo "-F 32 -s 8|69600000|20|0:69600000|0:80000000|80000000|grow" ;;
        over32s64) echo "-F 32 -s 64|556800000|20|0:556800000|0:640000000|640000000|grow" ;;
        over32r33) echo "-F 32 -s 2 -a -R 33 -b 6|17400000|20|0:17400000|0:21000000|21000000|grow" ;;
        over32r7) echo "-F 32 -s 2 -a -R 7 -b 6|17400000|20|0:17400000|0:21000000|21000000|grow" ;;
        over32little) echo "-F 32 -s 1|8900000|20|0:8900000|0:8900100|8900100|grow" ;;
        over32lot) echo "-F 32 -s 1|8900000|20|0:8900000|0:30000000|30000000|grow" ;;
        over32front) echo "-F 32 -s 1|8900000|0|0:8900000|0:11000000|11000000|grow" ;;
        over32cross) echo "-F 32 -s 1|8900000|12|0:8900000|0:11000000|11000000|grow" ;;
        over32frag) echo "-F 32 -s 1|8900000|frag0|0:8900000|0:11000000|11000000|grow" ;;
        over32unmirrored) echo "-F 32 -s 1|8900000|0|0:8900000|0:11000000|11000000|grow||0x80" ;;
        shrink32r7) echo "-F 32 -s 1 -a -R 7 -b 6|90000|35|0:90000|0:70000|90000|shrink" ;;
        over32f3) echo "-F 32 -s 1 -f 3|8900000|20|0:8900000|0:11000000|11000000|grow" ;;
        over32f1) echo "-F 32 -s 1 -f 1|8900000|20|0:8900000|0:11000000|11000000|grow" ;;
        second32) echo "-F 32 -s 1|70000|0|0:70000|0:100000|100000|grow||+0x81" ;;
        secondshrink32) echo "-F 32 -s 1|90000|35|0:90000|0:70000|90000|shrink||+0x81" ;;
        secondspc32) echo "-F 32 -s 1|140000|0|0:140000|0:140000|140000|change|--block-size 2|+0x81" ;;
        unmirrored32) echo "-F 32 -s 1|70000|0|0:70000|0:100000|100000|grow||0x80" ;;
        over32second) echo "-F 32 -s 1|8900000|0|0:8900000|0:11000000|11000000|grow||+0x81" ;;
        *) fail "unknown case $1" ;;
    esac
}

# The class of each write of the run without failure: data (into the new
# data area), system (the new system area but the boot sector) or boot.
# The rows after the first system write that lands on the old volume from
# its first FAT on, up to the boot sector, form the window in which the old
# volume can be lost:
# the new FAT lies where the old one is, so the old one cannot stay whole
# while the new one is written, and the new volume is not there before its
# boot sector.  A loss outside that window is a fault of the write order.
# A shrink in place has no window: it keeps its system area, so its
# clusters keep their numbers, and the first FAT is written with the old
# chains beside the new ones; the old boot sector describes a whole volume
# until the new one is written.  Nor has a grow whose FAT must grow: it
# first clears the old volume's first clusters (a pass that keeps the old
# layout, like a shrink's), then writes its system area there, behind the
# old one, and its boot sector last.  Every row of a shrink or a grow must
# keep the files, and so must every row of a full grow, whose steps each
# leave a whole volume.
status=0
printf '%-9s %4s %-7s %-16s %-8s %-7s %-28s %-28s %s\n' case pos class write reported partly old new verdict
for name in "${CASES[@]}"; do
    IFS='|' read -r options sectors pad from to imageSectors kind layout flags <<< "$(case_line "$name")"
    read -ra layout <<< "${layout:-}"
    make_volume v.img "$options" "$sectors" "$pad" "${flags:-}"
    md5list v.img > source.md5 || fail "$name: md5 list"
    dd if=v.img of=oldboot.bin bs=512 count=1 status=none
    le_number oldboot.bin 22 2
    oldFat16=$REPLY
    fromStart=${from%%:*}; fromLength=${from#*:}; toStart=${to%%:*}; toLength=${to#*:}
    rm -f base.img
    if [ "$fromStart" = 0 ]; then
        cp --sparse=always v.img base.img
    else
        dd if=v.img of=base.img bs=1M oflag=seek_bytes seek=$((fromStart * 512)) conv=notrunc,sparse status=none
    fi
    truncate -s $((imageSectors * 512)) base.img
    cp --sparse=always base.img c.img
    if [ "$kind" = refused ]; then
        "$RSZ" resize "${layout[@]}" "c.img:$from" "c.img:$to" > run.txt && fail "$name: the change was carried out"
        { grep -q '^error=Resize impossible' run.txt && [ "$(value partly_written < run.txt)" = 0 ]; } ||
            { cat run.txt; fail "$name: not refused before writing"; }
        same_image c.img base.img || fail "$name: the refused change wrote"
        rm -f d.img && truncate -s $((imageSectors * 512)) d.img
        "$RSZ" resize "${layout[@]}" "c.img:$from" "d.img:$to" > run.txt || { cat run.txt; fail "$name: into another image"; }
        dd if=d.img of=newboot.bin bs=512 skip="$toStart" count=1 status=none
        judge d.img "$toStart" "$toLength" newboot.bin
        copied=$JUDGED
        [ "$copied" = clean/files ] || fail "$name: the change into another image reads $copied"
        printf '%-9s %4s %-7s %-16s %-8s %-7s %-28s %-28s %s\n' "$name" - - - refused 0 unchanged "copy:$copied" kept
        continue
    fi
    # The run without failure: its writes, and the new boot sector.
    "$RSZ" resize --list-writes "${layout[@]}" "c.img:$from" "c.img:$to" > clean.txt || { cat clean.txt; fail "$name: the run without failure"; }
    dd if=c.img of=newboot.bin bs=512 skip="$toStart" count=1 status=none
    judge c.img "$toStart" "$toLength" newboot.bin
    [ "$JUDGED" = clean/files ] || fail "$name: the run without failure is not clean"
    data_start newboot.bin
    newData=$REPLY
    # The old volume's reserved sectors after its boot sector are not read
    # for its files.
    le_number oldboot.bin 14 2
    oldReserved=$REPLY
    mapfile -t writes < <(value write < clean.txt)
    count=${#writes[@]}
    classes=() window=() edge=()
    opened=0
    # The writes that begin or end a run of writes one behind the other, or
    # follow a boot sector (for --sample).
    for n in $(seq 1 "$count"); do
        IFS=: read -r _ _ first length <<< "${writes[$((n - 1))]}"
        begins=1 ends=1
        if [ "$n" -gt 1 ]; then
            IFS=: read -r _ _ before blength <<< "${writes[$((n - 2))]}"
            [ $((before + blength)) = "$first" ] && [ "$before" != 0 ] && begins=0
        fi
        if [ "$n" -lt "$count" ]; then
            IFS=: read -r _ _ after _ <<< "${writes[$n]}"
            [ $((first + length)) = "$after" ] && [ "$first" != 0 ] && ends=0
        fi
        edge+=($((begins | ends)))
    done
    for n in $(seq 1 "$count"); do
        IFS=: read -r _ _ first length <<< "${writes[$((n - 1))]}"
        relative=$((first - toStart))
        if [ "$relative" -ge "$newData" ]; then class=data
        elif [ "$relative" = 0 ] && [ "$length" = 1 ]; then class=boot
        else class=system; fi
        classes+=("$class")
        # Row n sees the writes before it.
        if [ "$kind" != move ]; then window+=(0); else window+=("$opened"); fi
        if [ "$class" = boot ]; then opened=0
        elif [ "$class" = system ] && [ "$first" -lt $((fromStart + fromLength)) ] &&
            [ $((first + length)) -gt $((fromStart + oldReserved)) ]; then opened=1; fi
    done
    for n in $(seq 1 "$count"); do
        if [ -n "$POSITIONS" ] && ! printf ',%s,' "$POSITIONS" | grep -q ",$n,"; then continue; fi
        # --quick: only the rows that must keep every file.
        if [ "$QUICK" = 1 ] && [ "${window[$((n - 1))]}" = 1 ]; then continue; fi
        if [ "$SAMPLE" = 1 ] && [ "${edge[$((n - 1))]}" = 0 ]; then continue; fi
        IFS=: read -r _ _ first length <<< "${writes[$((n - 1))]}"
        cp --sparse=always base.img c.img
        "$RSZ" resize "$FAILING" "$n$TEAR" "${layout[@]}" "c.img:$from" "c.img:$to" > run.txt
        rc=$?
        changed=0
        same_image c.img base.img || changed=1
        reported=no
        field error run.txt
        [ $rc = 1 ] && case $'\n'$REPLY in *$'\n'"Write error"*) true ;; *) false ;; esac && reported=yes
        field partly_written run.txt
        partly=$REPLY
        judge c.img "$fromStart" "$fromLength" oldboot.bin old
        old=$JUDGED
        judge c.img "$toStart" "$toLength" newboot.bin
        new=$JUDGED
        if [ "$old" = - ] && [ "$new" = - ] && [ "$fromStart" = "$toStart" ]; then
            judge_mid c.img "$toStart"
            [ -n "$JUDGED" ] && old="mid:$JUDGED"
        fi
        verdict=kept
        case "$old $new" in
            */files*|*" "*/files) ;;
            *) if [ "${window[$((n - 1))]}" = 1 ]; then verdict=lost; else verdict=LOST; fi ;;
        esac
        # A run that changed the image must say so.
        if [ $changed = 1 ] && [ "${partly:-}" != 1 ]; then
            verdict="$verdict+unmarked"
            echo "$name: position $n changed the image with partly_written=${partly:-?}" >&2
            status=1
        fi
        drv=
        if [ -n "${FSDRV:-}" ]; then
            drvlist c.img > place.md5 2>/dev/null && cmp -s place.md5 source.md5 && drv=" drv:files" || drv=" drv:lost"
        fi
        printf '%-9s %4s %-7s %-16s %-8s %-7s %-28s %-28s %s\n' "$name" "$n" "${classes[$((n - 1))]}" \
            "$first+$length" "$reported" "${partly:-?}" "$old" "$new" "$verdict$drv"
        [ "$reported" = yes ] || status=1
        if [ "$verdict" = LOST ] && [ "$kind" != move ]; then
            echo "$name: position $n lost files outside the window" >&2
            status=1
        fi
    done
done
exit $status
