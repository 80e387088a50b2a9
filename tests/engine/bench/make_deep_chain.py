#!/usr/bin/env python3
"""Writes an MBR disk image whose extended partition holds a chain of N
logical partitions (sfdisk stops at 60 of them):

    make_deep_chain.py IMAGE N

Sector 0 holds one primary and the extended partition; each logical takes
a 2048-sector slot of the extended partition: its extended boot record at
the slot's first sector, its data from the 63rd sector of the slot to the
slot's end.  The image is sparse."""
import struct
import sys

SLOT = 2048
DATA_OFFSET = 63


def entry(boot, ptype, start, count):
    # CHS fields are left at the LBA marker values: the readers use LBA.
    chs = b'\xfe\xff\xff'
    return struct.pack('<B3sB3sII', boot, chs, ptype, chs, start, count)


def table(entries, signature=0):
    sector = bytearray(512)
    if signature:
        struct.pack_into('<I', sector, 440, signature)
    for i, e in enumerate(entries):
        sector[446 + 16 * i:462 + 16 * i] = e
    sector[510:512] = b'\x55\xaa'
    return bytes(sector)


def main():
    path, count = sys.argv[1], int(sys.argv[2])
    primary_start, primary_size = 2048, 2048
    ext_start = primary_start + primary_size
    ext_size = count * SLOT
    total = ext_start + ext_size + 2048
    types = (0x83, 0x0c, 0x07, 0x82)
    with open(path, 'wb') as f:
        f.truncate(total * 512)
        f.write(table([entry(0x80, 0x83, primary_start, primary_size),
                       entry(0, 0x05, ext_start, ext_size)], 0x5eed0c4a))
        for i in range(count):
            ebr = ext_start + i * SLOT
            rows = [entry(0, types[i % len(types)], DATA_OFFSET, SLOT - DATA_OFFSET)]
            if i + 1 < count:
                rows.append(entry(0, 0x05, (i + 1) * SLOT, SLOT))
            f.seek(ebr * 512)
            f.write(table(rows))


if __name__ == '__main__':
    main()
