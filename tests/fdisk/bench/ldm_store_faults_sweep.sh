#!/bin/bash
# Every sector a change to a dynamic-disk group writes, failed in turn: the
# full table of tests/fdisk/scripts/ldm_store_faults.sh (CTest runs a few
# of its rows).  Prints one row per failed sector and "ok" at the end; the
# rows of a new disk's private region (runs of empty slots) are sampled
# every 64th sector.
#   tests/fdisk/bench/ldm_store_faults_sweep.sh build/native/tests/fdisk/fdisk_driver
HERE="$(cd "$(dirname "$0")" && pwd)"
export FDISK_TEST_LIB="$HERE/../scripts/lib.sh"
LDM_FAULT_ROWS=all exec bash "$HERE/../scripts/ldm_store_faults.sh" "${1:?usage: $0 fdisk_driver}"
