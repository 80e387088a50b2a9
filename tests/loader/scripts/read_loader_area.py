#!/usr/bin/env python3
"""Reads a loader area from a disk image by the published layout alone:
sector 0's loader record -> the loader boot sector -> its patch record's
index sector -> the three-level block map -> the file table -> a file.
  read_loader_area.py IMG list          "NAME SIZE FIRST" per table entry
  read_loader_area.py IMG cat NAME11    the file's bytes on standard output
  read_loader_area.py IMG blocks NAME11 the block numbers of the file's blocks
  read_loader_area.py IMG image         the loader image through its sector list
  read_loader_area.py IMG index         "DATA_START GENERATION ENTRIES SPB" of the index sector
"""
import struct
import sys

SECTOR = 512


def read(f, sector, count=1):
    f.seek(sector * SECTOR)
    data = f.read(count * SECTOR)
    assert len(data) == count * SECTOR, 'short read'
    return data


def main():
    image, command = sys.argv[1], sys.argv[2]
    with open(image, 'rb') as f:
        mbr = read(f, 0)
        record = mbr[0x1AA:0x1B8]
        assert sum(record) % 256 == 0 and struct.unpack_from('<H', record, 12)[0] == 14, 'no loader record'
        boot = read(f, struct.unpack_from('<I', record, 0)[0])
        index_sector = struct.unpack_from('<I', boot, 113 + 72)[0]
        index = read(f, index_sector)
        data_start, _, _, table_first = struct.unpack_from('<IIII', index, 4)
        spb, table_blocks = struct.unpack_from('<HH', index, 20)
        top = struct.unpack_from('<122I', index, 24)
        per_block = spb * 128

        def block(number):
            return read(f, data_start + number * spb, spb)

        def entries(number):
            return struct.unpack_from('<%dI' % per_block, block(number))

        def block_number(l):
            first_level = entries(top[l // per_block // per_block])
            second_level = entries(first_level[(l // per_block) % per_block])
            return second_level[l % per_block]

        def logical(l):
            return block(block_number(l))

        if command == 'image':
            listed = struct.unpack_from('<128I', read(f, struct.unpack_from('<I', boot, 113 + 76)[0]))
            for sector in listed:
                if sector == 0:
                    break
                sys.stdout.buffer.write(read(f, sector))
            return
        if command == 'index':
            generation, count = struct.unpack_from('<II', index, 8)
            assert index[:4] == b'LKN1', 'index sector magic'
            print(data_start, generation, count, spb)
            return

        table = b''.join(logical(table_first + k) for k in range(table_blocks))
        files = []
        for at in range(0, len(table), 32):
            e = table[at:at + 32]
            if e[0] == 0:
                break
            first = ((struct.unpack_from('<H', e, 20)[0] << 16) | struct.unpack_from('<H', e, 26)[0]) - 2
            files.append((e[:11].decode('ascii'), struct.unpack_from('<I', e, 28)[0], first))
        if command == 'list':
            for name, size, first in files:
                print('%s %d %d' % (name, size, first))
        elif command == 'cat':
            want = sys.argv[3]
            for name, size, first in files:
                if name == want:
                    size_blocks = (size + spb * SECTOR - 1) // (spb * SECTOR)
                    data = b''.join(logical(first + k) for k in range(size_blocks))
                    sys.stdout.buffer.write(data[:size])
                    return
            sys.exit('no such file')
        elif command == 'blocks':
            want = sys.argv[3]
            for name, size, first in files:
                if name == want:
                    size_blocks = (size + spb * SECTOR - 1) // (spb * SECTOR)
                    print(' '.join(str(block_number(first + k)) for k in range(size_blocks)))
                    return
            sys.exit('no such file')


if __name__ == '__main__':
    main()
