#!/bin/bash
# Every member of the mirrored, RAID-5 and RAID 0+1 volume failing during a
# write, its whole disk and only its sectors: the full table of
# tests/fdisk/scripts/ldm_member_faults.sh (CTest runs a few of its rows).
#   tests/fdisk/bench/ldm_member_faults_sweep.sh build/native/tests/fdisk/fdisk_driver
HERE="$(cd "$(dirname "$0")" && pwd)"
export FDISK_TEST_LIB="$HERE/../scripts/lib.sh"
LDM_MEMBER_ROWS=all exec bash "$HERE/../scripts/ldm_member_faults.sh" "${1:?usage: $0 fdisk_driver}"
