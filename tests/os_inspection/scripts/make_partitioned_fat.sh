#!/bin/bash
# Makes a disk image with one FAT16 partition, or replaces its partition.
#   make_partitioned_fat.sh IMAGE LABEL START SECTORS [SECTOR_SIZE]
# A new image of 20 MiB is made when IMAGE does not exist; otherwise its table
# is rewritten with one partition at START of SECTORS sectors (type 6) and a
# new FAT file system labelled LABEL is made there.  The root gets HELLO.TXT,
# a folder DOCS and "Long File Name.txt".  With a SECTOR_SIZE other than 512
# only the table is written: its entries hold the same numbers whatever the
# sector size, so a disk read with SECTOR_SIZE-byte sectors finds the
# partition at START of SECTORS such sectors; no file system is made.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
image=$1 label=$2 start=$3 sectors=$4 sector_size=${5:-512}
[ -e "$image" ] || truncate -s 20M "$image"
printf 'label: dos\nlabel-id: 0x5eedf00d\nunit: sectors\nstart=%s, size=%s, type=6\n' "$start" "$sectors" |
    sfdisk -q --no-reread "$image" >/dev/null
[ "$sector_size" = 512 ] || exit 0
mkfs.fat -F 16 -n "$label" -i 1234ABCD --offset="$start" "$image" $((sectors / 2)) 2>&1 >/dev/null | { grep -v "block count mismatch" >&2 || true; }
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=$(mktemp)
folder=$(mktemp -d)
trap 'rm -rf "$MTOOLSRC" "$folder"' EXIT
echo 'default_codepage=437' > "$MTOOLSRC"
at="$image@@$((start * 512))"
printf 'hi\n' > "$folder/hello"
mcopy -i "$at" "$folder/hello" ::/HELLO.TXT
mmd -i "$at" ::/DOCS
mcopy -i "$at" "$folder/hello" "::/Long File Name.txt"
