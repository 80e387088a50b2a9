#!/usr/bin/env python3
"""Helpers of the object model's script tests: expected CHS values, boot
info blocks, fields of the driver's listing."""
import struct
import sys


def chs(lba, heads=255, spt=63):
    c = lba // (heads * spt)
    h = (lba // spt) % heads
    s = lba % spt + 1
    if c > 1023:
        c = 1023
    return c, h, s


def expect_chs(path):
    """For every entry of the MBR and the EBR chain: the stored CHS fields
    against the ones computed from the LBA fields (1023 cap)."""
    bad = 0
    with open(path, 'rb') as f:
        def entries(sector):
            f.seek(sector * 512 + 446)
            b = f.read(64)
            return [struct.unpack('<B3sB3sII', b[i * 16:i * 16 + 16]) for i in range(4)]

        def decode(b):
            head, sec, cyl = b[0], b[1] & 0x3F, b[2] | ((b[1] & 0xC0) << 2)
            return cyl, head, sec

        tables = [(0, None)]
        seen = set()
        base = None
        while tables:
            sector, _ = tables.pop(0)
            if sector in seen:
                continue
            seen.add(sector)
            for e in entries(sector):
                flag, first, typ, last, start, count = e
                if typ == 0:
                    continue
                if typ in (5, 0x0F):
                    absolute = start if sector == 0 else base + start
                    if sector == 0:
                        base = start
                    tables.append((absolute, None))
                else:
                    absolute = start if sector == 0 else sector + start
                if decode(first) != chs(absolute):
                    print(f"table {sector}: first {decode(first)} != {chs(absolute)}")
                    bad += 1
                if typ not in (5, 0x0F) or sector != 0 or True:
                    end = absolute + count - 1
                    if decode(last) != chs(end):
                        print(f"table {sector}: last {decode(last)} != {chs(end)}")
                        bad += 1
    sys.exit(1 if bad else 0)


def info16(path, drive, sector, types):
    """Writes the older 16-byte info block at byte 424."""
    with open(path, 'r+b') as f:
        block = bytearray(bytes.fromhex(types)) + bytes([int(drive, 16)]) + struct.pack('<I', int(sector)) + bytes(5)
        block += struct.pack('<H', 16)
        block[13] = (-sum(block)) & 0xFF  # an unused byte carries the checksum
        f.seek(424)
        f.write(block)


def info14(path, drive, sector, types):
    """Writes the 14-byte info block at byte 426."""
    with open(path, 'r+b') as f:
        block = bytearray(struct.pack('<I', int(sector)) + bytes.fromhex(types) + bytes([int(drive, 16), 0, 0, 0]))
        block += struct.pack('<H', 14)
        block[11] = (-sum(block)) & 0xFF
        f.seek(426)
        f.write(block)


def infochs(path, drive, c, h, s):
    """Writes the CHS form of the info block at byte 428."""
    c, h, s = int(c), int(h), int(s)
    with open(path, 'r+b') as f:
        f.seek(428)
        f.write(struct.pack('<HB', 0x5678, int(drive, 16)) + bytes([h, s | ((c >> 2) & 0xC0), c & 0xFF]))


def field(name):
    """The values of one field of the driver's partition lines."""
    for line in sys.stdin:
        if line.startswith('mbr ') and ' free=0' in line:
            f = dict(kv.split('=', 1) for kv in line.split()[1:])
            print(f"{f['start']} {f[name]}")


def disk_field(name):
    for line in sys.stdin:
        if line.startswith('disk '):
            f = dict(kv.split('=', 1) for kv in line.split()[1:])
            print(f[name])


if __name__ == '__main__':
    globals()[sys.argv[1].replace('-', '_')](*sys.argv[2:])
