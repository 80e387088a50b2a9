# Shared helpers of the command interface's script tests: one MBR image made
# by sfdisk with FAT volumes made by mkfs.fat, and the tools' view of it.  A
# missing tool is a failure: these are the oracles.
set -euo pipefail
export LC_ALL=C TZ=UTC
export PATH="$PATH:/usr/sbin:/sbin"

DRIVER=${1:?usage: $0 da_api_driver}
for tool in sfdisk mkfs.fat blkid dd truncate awk; do
    command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: oracle $tool missing" >&2; exit 1; }
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
IMAGE=$WORK/disk.img

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A FAT volume of SECTORS sectors with SERIAL and LABEL written at START,
# with SPC sectors per cluster (1 when not given).
put_fat() {
    local start=$1 sectors=$2 bits=$3 serial=$4 label=$5 spc=${6:-1}
    local volume=$WORK/volume.img
    rm -f "$volume"
    mkfs.fat -F "$bits" -s "$spc" -i "$serial" -n "$label" -C "$volume" $((sectors / 2)) >/dev/null
    dd if="$volume" of="$IMAGE" bs=1M oflag=seek_bytes seek=$((start * 512)) conv=notrunc status=none
}

# Two primaries (FAT16, active; the hidden backup partition's FAT32), an
# extended partition with a FAT32, an unformatted and a FAT16 logical.
make_fixture() {
    truncate -s 192M "$IMAGE"
    sfdisk -q "$IMAGE" <<'TABLE'
label: dos
label-id: 0x1234abcd
start=2048, size=16384, type=6, bootable
start=18432, size=81920, type=bc
start=100352, size=292864, type=5
start=102400, size=81920, type=b
start=186368, size=8192, type=83
start=196608, size=16384, type=6
TABLE
    put_fat 2048 16384 16 11112222 PRIMARY
    put_fat 18432 81920 32 3333AAAA "CORVANE KV"
    put_fat 102400 81920 32 4444BBBB LOGICAL
    put_fat 196608 16384 16 5555CCCC LAST
}

# sfdisk's partitions as "start size type bootable(0/1)", in table order.
sfdisk_partitions() {
    sfdisk -d "$IMAGE" | awk -F'[:,]' '/^\/.* : start=/ {
        start = size = type = ""; boot = 0
        for (i = 2; i <= NF; ++i) {
            split($i, kv, "="); gsub(/ /, "", kv[1]); gsub(/ /, "", kv[2])
            if (kv[1] == "start") start = kv[2]
            if (kv[1] == "size") size = kv[2]
            if (kv[1] == "type") type = kv[2]
            if ($i ~ /bootable/) boot = 1
        }
        print start, size, type, boot
    }'
}

# blkid's serial of the volume at START, as the hex digits of its 32-bit word.
blkid_serial() {
    blkid -p -O $(($1 * 512)) -o value -s UUID "$IMAGE" | tr -d '-' | tr 'a-f' 'A-F'
}
