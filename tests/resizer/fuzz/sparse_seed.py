#!/usr/bin/env python3
# Writes an image as a sparse input of the resizer fuzzer: the first byte
# (bit 7 set, the sector-size code in bits 0-1), the image length (u32) and
# the non-zero runs (u32 offset, u16 count, the bytes); zero gaps shorter
# than 16 bytes stay inside a run.
#   sparse_seed.py IMAGE OUT [SECTOR_CODE]
import struct
import sys


def runs(data):
    i, n = 0, len(data)
    while i < n:
        if data[i] == 0:
            i += 1
            continue
        j = i
        while j < n and j - i < 65535:
            if data[j]:
                j += 1
                continue
            k = j
            while k < n and data[k] == 0 and k - j < 16:
                k += 1
            if k - j >= 16 or k == n:
                break
            j = k
        j = min(j, i + 65535)
        yield i, data[i:j]
        i = j


def main():
    data = open(sys.argv[1], 'rb').read()
    code = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    out = bytearray([0x80 | code]) + struct.pack('<I', len(data))
    for offset, chunk in runs(data):
        out += struct.pack('<IH', offset, len(chunk)) + chunk
    open(sys.argv[2], 'wb').write(out)


main()
