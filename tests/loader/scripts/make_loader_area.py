#!/usr/bin/env python3
"""Writes a loader area into a partitioned disk image, from the published
layout alone (independent of the program's code), for the reader's tests.

The partition must exist (sfdisk).  Layout written:
  sector 0      loader record at 0x1AA: boot sector (u32), drive byte at
                0x1B2, length 14 at 0x1B6, the 14 bytes summing to 0
                (balancing byte at 0x1B5); nothing else of sector 0 changes
  boot sector   partition start + 20: 512 bytes, patch record at 113 with
                the index sector at +72 (entry 18)
  index sector  partition start + 10: "LKN1", data start, generation,
                entry count, table's first logical block, spb, table blocks,
                top-level map (122 entries)
  data area     from partition start + 64: data blocks in a shuffled order,
                then the table blocks, then the map blocks
Damage options write wrong values into single fields afterwards.
"""
import argparse
import random
import struct

SECTOR = 512


def main():
    p = argparse.ArgumentParser()
    p.add_argument('image')
    p.add_argument('--sector-size', type=int, default=SECTOR)
    p.add_argument('--spb', type=int, default=2)
    p.add_argument('--file', action='append', default=[], help='NAME11=PATH (NAME11: 11 raw name bytes)')
    p.add_argument('--drive', type=lambda s: int(s, 0), default=0x80)
    p.add_argument('--seed', type=int, default=5)
    p.add_argument('--set-spb', type=int, help='damage: the index sector\'s sectors per block')
    p.add_argument('--set-first-block', action='append', default=[], help='damage: NAME11=first logical block')
    p.add_argument('--set-map-entry', action='append', default=[], help='damage: L=block number')
    p.add_argument('--set-top-entry', action='append', default=[], help='damage: I=block number')
    args = p.parse_args()

    ss = args.sector_size
    with open(args.image, 'r+b') as img:
        mbr = bytearray(read(img, 0, ss))
        entry = mbr[446:462]
        part_start = struct.unpack_from('<I', entry, 8)[0]
        part_size = struct.unpack_from('<I', entry, 12)[0]
        assert part_start and part_size, 'no partition'
        index_abs = part_start + 10
        boot_abs = part_start + 20
        if ss != SECTOR:
            # Only the record: a reader must refuse such a disk before it
            # reads any of the area.
            write_record(img, mbr, boot_abs, args.drive)
            return
        data_start = part_start + 64
        spb = args.spb
        block = spb * SECTOR
        per_block = spb * 128

        files = []
        for item in args.file:
            name, path = item.split("=", 1)
            name = name.encode('ascii')
            assert len(name) == 11, name
            files.append((name, open(path, 'rb').read()))

        # Logical blocks: each file's blocks in order, then the table.
        logical_data = []
        entries = []
        for name, data in files:
            first = len(logical_data)
            for at in range(0, len(data), block):
                logical_data.append(data[at:at + block].ljust(block, b'\0'))
            entries.append((name, first, len(data)))
        table = b''.join(name + bytes(9) + struct.pack('<H', (first + 2) >> 16) + bytes(4)
                         + struct.pack('<H', (first + 2) & 0xFFFF) + struct.pack('<I', size)
                         for name, first, size in entries)
        table_first = len(logical_data)
        table_blocks = max(1, (len(table) + block - 1) // block)
        table = table.ljust(table_blocks * block, b'\0')
        for at in range(0, len(table), block):
            logical_data.append(table[at:at + block])
        count = len(logical_data)

        # Physical blocks: the logical blocks in a shuffled order.
        order = list(range(count))
        random.Random(args.seed).shuffle(order)
        physical = {}                      # logical -> block number
        for slot, logical in enumerate(order):
            physical[logical] = slot
        next_block = count
        second_blocks = []                 # block numbers of second-level map blocks
        for first_l in range(0, count, per_block):
            values = [physical[l] for l in range(first_l, min(count, first_l + per_block))]
            second_blocks.append((next_block, values))
            next_block += 1
        first_blocks = []
        for at in range(0, len(second_blocks), per_block):
            values = [b for b, _ in second_blocks[at:at + per_block]]
            first_blocks.append((next_block, values))
            next_block += 1
        assert len(first_blocks) <= 122
        overrides = {int(k, 0): int(v, 0) for k, v in (s.split('=') for s in args.set_map_entry)}
        # write data blocks
        def write_block(number, data):
            assert len(data) == block
            abs_sector = data_start + number * spb
            assert abs_sector + spb <= part_start + part_size, 'area does not fit'
            write(img, abs_sector * SECTOR, data)
        for logical, data in enumerate(logical_data):
            write_block(physical[logical], data)
        for i, (number, values) in enumerate(second_blocks):
            values = list(values)
            for l, v in overrides.items():
                if l // per_block == i:
                    values[l % per_block] = v
            write_block(number, b''.join(struct.pack('<I', v) for v in values).ljust(block, b'\0'))
        for number, values in first_blocks:
            write_block(number, b''.join(struct.pack('<I', v) for v in values).ljust(block, b'\0'))

        top = [number for number, _ in first_blocks] + [0] * (122 - len(first_blocks))
        for item in args.set_top_entry:
            i, v = item.split("=")
            top[int(i, 0)] = int(v, 0)
        index = (b'LKN1' + struct.pack('<IIII', data_start, next_block + 1, count, table_first)
                 + struct.pack('<HH', args.set_spb if args.set_spb is not None else spb, table_blocks)
                 + b''.join(struct.pack('<I', t) for t in top))
        assert len(index) == 512
        write(img, index_abs * SECTOR, index)

        # Damage to first blocks: rewrite the table entries in place.
        if args.set_first_block:
            changes = {k.encode('ascii'): int(v, 0) for k, v in (s.split('=') for s in args.set_first_block)}
            table = bytearray(table)
            for i in range(0, len(table), 32):
                name = bytes(table[i:i + 11])
                if name in changes:
                    value = changes[name] + 2
                    struct.pack_into('<H', table, i + 20, value >> 16)
                    struct.pack_into('<H', table, i + 26, value & 0xFFFF)
            for k in range(table_blocks):
                write_block(physical[table_first + k], bytes(table[k * block:(k + 1) * block]))

        boot = bytearray(SECTOR)
        boot[0:3] = b'\xE9\xC8\x00'
        struct.pack_into('<IIHH', boot, 113 + 72, index_abs, 0, 16, 63)
        boot[510:512] = b'\x55\xAA'
        write(img, boot_abs * SECTOR, bytes(boot))

        write_record(img, mbr, boot_abs, args.drive)


def write_record(img, mbr, boot_abs, drive):
    record = bytearray(14)
    struct.pack_into('<I', record, 0, boot_abs)
    record[8] = drive
    struct.pack_into('<H', record, 12, 14)
    record[11] = (-sum(record)) % 256
    mbr[0x1AA:0x1B8] = record
    write(img, 0, bytes(mbr))


def read(f, offset, length):
    f.seek(offset)
    return f.read(length)


def write(f, offset, data):
    f.seek(offset)
    f.write(data)


if __name__ == '__main__':
    main()
