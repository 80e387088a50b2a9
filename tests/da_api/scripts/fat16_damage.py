"""Damages a FAT16 volume inside an image the way the list-move tests need.

    fat16_damage.py IMAGE OFFSET loop-folder PARENT CHILD
        the root folder PARENT's subfolder CHILD points back at PARENT
    fat16_damage.py IMAGE OFFSET cyclic-chain NAME
        the root file NAME's second cluster points back at its first
Names are 11-byte short names as they stand in the entries.
"""
import struct
import sys


def main():
    image, base, what = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(image, 'r+b') as f:
        f.seek(base)
        boot = f.read(512)
        sector, per_cluster, reserved, fats = struct.unpack_from('<HBHB', boot, 11)
        root_entries = struct.unpack_from('<H', boot, 17)[0]
        fat_size = struct.unpack_from('<H', boot, 22)[0]
        root = base + (reserved + fats * fat_size) * sector
        data = root + root_entries * 32

        def entries(offset, count):
            f.seek(offset)
            raw = f.read(count * 32)
            return [(offset + i * 32, raw[i * 32:i * 32 + 32]) for i in range(count)]

        def find(offset, count, name):
            short = name.encode().ljust(11)
            return next((o, e) for o, e in entries(offset, count) if e[:11] == short)

        def short_name(text):
            stem, _, ext = text.partition('.')
            return stem.ljust(8) + ext.ljust(3)

        if what == 'loop-folder':
            _, parent = find(root, root_entries, short_name(sys.argv[4]))
            cluster = struct.unpack_from('<H', parent, 26)[0]
            folder = data + (cluster - 2) * per_cluster * sector
            at, _ = find(folder, per_cluster * sector // 32, short_name(sys.argv[5]))
            f.seek(at + 26)
            f.write(struct.pack('<H', cluster))
        elif what == 'cyclic-chain':
            _, entry = find(root, root_entries, short_name(sys.argv[4]))
            first = struct.unpack_from('<H', entry, 26)[0]
            for copy in range(fats):
                fat = base + (reserved + copy * fat_size) * sector
                f.seek(fat + first * 2)
                second = struct.unpack('<H', f.read(2))[0]
                f.seek(fat + second * 2)
                f.write(struct.pack('<H', first))
        else:
            sys.exit('unknown damage ' + what)


main()
