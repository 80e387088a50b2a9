#!/usr/bin/env python3
"""Writes a small HPFS volume image from the published on-disk layout: the
boot sector (total sectors, serial, label, file-system name, signature), the
superblock in sector 16 and the spare block in sector 17.  Nothing else of
the volume is written: the readers under test look at these three sectors
only.

usage: make_hpfs.py IMAGE SECTORS [--boot-total N] [--super-total N]
                    [--bad N] [--label TEXT|--label-hex HEX] [--serial HEX]
                    [--band FIRST LAST COUNT] [--no-spare] [--small-total]
       make_hpfs.py --batch FILE   (one such argument line per image)
"""
import argparse
import shlex
import struct
import sys

p = argparse.ArgumentParser()
p.add_argument("image")
p.add_argument("sectors", type=int)
p.add_argument("--boot-total", type=int)
p.add_argument("--super-total", type=int)
p.add_argument("--bad", type=int, default=0)
p.add_argument("--label", default="HPFSVOL")
p.add_argument("--label-hex")
p.add_argument("--serial", default="1A2B3C4D")
p.add_argument("--band", type=int, nargs=3, default=[20, 99, 80])
p.add_argument("--no-spare", action="store_true")
p.add_argument("--small-total", action="store_true", help="16-bit total field instead of the 32-bit one")


def make(a):

    boot_total = a.boot_total if a.boot_total is not None else a.sectors
    super_total = a.super_total if a.super_total is not None else boot_total

    boot = bytearray(512)
    boot[0:3] = b"\xEB\x3C\x90"
    boot[3:11] = b"IBM 10.2"
    struct.pack_into("<HBHBHHB", boot, 11, 512, 8, 1, 0, 0, 0, 0xF8)
    if a.small_total:
        struct.pack_into("<H", boot, 19, boot_total)
    else:
        struct.pack_into("<I", boot, 32, boot_total)
    boot[36] = 0x80
    boot[38] = 0x28   # the extended-signature byte OS/2 writes on HPFS volumes
    struct.pack_into("<I", boot, 39, int(a.serial, 16))
    label = bytes.fromhex(a.label_hex) if a.label_hex else a.label.encode("ascii").ljust(11, b" ")
    boot[43:54] = label[:11].ljust(11, b"\0")
    boot[54:62] = b"HPFS    "
    boot[510:512] = b"\x55\xAA"

    superblock = bytearray(512)
    struct.pack_into("<II", superblock, 0, 0xF995E849, 0xFA53E9C5)
    superblock[8] = 2      # version
    superblock[9] = 2      # functional version
    struct.pack_into("<I", superblock, 12, 24)          # root directory fnode
    struct.pack_into("<I", superblock, 16, super_total)
    struct.pack_into("<I", superblock, 20, a.bad)
    first, last, count = a.band
    struct.pack_into("<III", superblock, 48, count, first, last)

    spare = bytearray(512)
    if not a.no_spare:
        struct.pack_into("<II", spare, 0, 0xF9911849, 0xFA5229C5)

    with open(a.image, "wb") as f:
        f.truncate(a.sectors * 512)
        f.write(boot)
        f.seek(16 * 512)
        f.write(superblock)
        f.write(spare)


if len(sys.argv) == 3 and sys.argv[1] == "--batch":
    with open(sys.argv[2]) as batch:
        for line in batch:
            if line.strip():
                make(p.parse_args(shlex.split(line)))
else:
    make(p.parse_args())
