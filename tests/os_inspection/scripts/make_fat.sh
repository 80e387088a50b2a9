#!/bin/bash
# Makes a FAT image from a folder with the Linux FAT tools.
#   make_fat.sh IMAGE SIZE_KB FAT_BITS SOURCE_DIR [ATTRIBUTES_FILE]
# Every file and folder below SOURCE_DIR is copied; ATTRIBUTES_FILE holds
# lines "PATH FLAGS" (FLAGS as mattrib takes them, e.g. "+r +h +s").
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
image=$1 size=$2 bits=$3 source=$4 attributes=${5:-}
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=$(mktemp)
trap 'rm -f "$MTOOLSRC"' EXIT
echo 'default_codepage=437' > "$MTOOLSRC"
rm -f "$image"
mkfs.fat -C -F "$bits" -i 1234ABCD -n "SYSTEM" "$image" "$size" >/dev/null
shopt -s nullglob dotglob
for entry in "$source"/*; do
    mcopy -s -i "$image" "$entry" ::/
done
if [ -n "$attributes" ]; then
    while read -r path flags; do
        [ -n "$path" ] && mattrib -i "$image" $flags "::/$path"
    done < "$attributes"
fi
