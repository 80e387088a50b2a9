# The standard MBR fixture of the partition script tests, sourced by their
# helper libraries: two primaries (the second bootable), an extended
# partition with a chain of three logicals, one of them of the hidden type
# 0xBC.
MBR_CHAIN_LAYOUT='label: dos
label-id: 0x12345678
start=2048, size=100000, type=83
start=102048, size=50000, type=7, bootable
start=160000, type=5
start=162048, size=20000, type=83
start=190000, size=20000, type=bc
start=220000, size=30000, type=b
'

# A fresh 200 MiB image made by sfdisk from an sfdisk script, the standard
# chain when none is given.
make_mbr_image() {
    rm -f "$1"
    truncate -s 200M "$1"
    printf '%s' "${2:-$MBR_CHAIN_LAYOUT}" | sfdisk -q "$1"
}
