#!/usr/bin/env python3
import re, struct, subprocess, sys
# Writes a log into the journal of an ext3 image with 1 KiB blocks and
# marks the file system as needing recovery: "beyond" logs one committed
# copy for a block past the volume's end, "ring" fills the whole log with
# descriptors of one transaction that never commits.
image, mode = sys.argv[1], sys.argv[2]
listing = subprocess.run(['debugfs', '-R', 'stat <8>', image], capture_output=True, text=True).stdout
blocks = {}
for lo, hi, start in re.findall(r'\((\d+)(?:-(\d+))?\):(\d+)', listing):
    for k in range(int(lo), int(hi or lo) + 1):
        blocks[k] = int(start) + k - int(lo)
B = 1024
with open(image, 'r+b') as f:
    def put(logical, data):
        f.seek(blocks[logical] * B)
        f.write(data.ljust(B, b'\0'))
    f.seek(blocks[0] * B)
    jsb = bytearray(f.read(B))
    length, first = struct.unpack_from('>II', jsb, 0x10)
    seq = 7
    struct.pack_into('>II', jsb, 0x18, seq, first)
    put(0, bytes(jsb))
    header = lambda kind: struct.pack('>III', 0xC03B3998, kind, seq)
    if mode == 'beyond':
        put(first, header(1) + struct.pack('>II', 99999, 0xA))
        put(first + 1, b'x' * B)
        put(first + 2, header(2))
    else:
        for logical in range(first, length):
            put(logical, header(1) + struct.pack('>II', 9000, 0xA))
    f.seek(1024 + 0x60)
    incompat = struct.unpack('<I', f.read(4))[0]
    f.seek(1024 + 0x60)
    f.write(struct.pack('<I', incompat | 4))
