#!/bin/bash
# A disk of two FAT16 partitions for the placement tests of the engine-backed
# objects: FIRST at 2048 (20480 sectors, type 6) and SECOND at 32768 (30720
# sectors, type e), FIRST active.  FIRST holds HELLO.TXT; SECOND holds a folder DOCS with
# README.TXT and DATA.BIN (40000 bytes, several clusters).
#   make_two_volumes.sh IMAGE
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
image=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=$work/mtoolsrc
trap 'rm -rf "$work"' EXIT
echo 'default_codepage=437' > "$MTOOLSRC"

mkdir -p "$work/first" "$work/second/DOCS"
printf 'hello\n' > "$work/first/HELLO.TXT"
"$here/make_fat.sh" "$work/first.img" 10240 16 "$work/first"
mlabel -i "$work/first.img" ::FIRST

printf 'readme\n' > "$work/second/DOCS/README.TXT"
"$here/make_fat.sh" "$work/second.img" 15360 16 "$work/second"
mlabel -i "$work/second.img" ::SECOND
head -c 40000 /dev/zero | tr '\0' d > "$work/DATA.BIN"
mcopy -i "$work/second.img" "$work/DATA.BIN" ::/DATA.BIN

printf '2048 20480 6 %s\n32768 30720 e %s\n' "$work/first.img" "$work/second.img" | "$here/make_disk.sh" "$image" 40
sfdisk -q --no-reread --activate "$image" 1 >/dev/null
