#!/usr/bin/env python3
# Marks a fresh mkfs.jfs image (4096-byte blocks, 16 MiB or more) as left
# mounted, with one written journal page after mkfs.jfs's own: a sync point,
# a committed data-page image, a committed inode-page image (inode 4 of the
# fixed inode extent, described as the kernel describes it) and
# a transaction that never commits.
#   jfs_journal_craft.py IMAGE
import struct, sys

image = sys.argv[1]
SUPER = 32768
with open(image, 'r+b') as f:
    f.seek(SUPER + 76)
    journal = struct.unpack('<I', f.read(4))[0] * 4096
    page = bytearray(4096)
    at = 8

    def record(transaction, kind, data, tail):
        global at
        page[at:at + len(data)] = data
        at += (len(data) + 3) // 4 * 4
        d = struct.pack('<IIHH', transaction, 0, kind, len(data)).ljust(16, b'\0') + tail
        page[at:at + 36] = d.ljust(36, b'\0')
        at += 36

    # Records of the fileset's pages name fileset 16 and the file's inode;
    # the kernel names a page of the fileset's inodes as a page of the
    # fileset's inode map: fileset 1 (the aggregate), inode 16.
    def redo(transaction, block, page_type, line, data, line_log=7, fileset=16, inode=0):
        count = len(data) >> line_log
        tail = struct.pack('<IIHBB', fileset, inode, page_type, line_log, 0) + struct.pack('<II', 1, block)
        record(transaction, 0x800, data + struct.pack('<HH', line, count), tail)

    record(0, 0x4000, b'', struct.pack('<I', 0))       # sync point
    redo(1, 3000, 0x80, 0, b'D' * 256)                 # two lines of a data page
    record(1, 0x8000, b'', b'')                        # commit
    f.seek(28 * 4096 + 4 * 512)
    inode = bytearray(f.read(128))
    struct.pack_into('<I', inode, 8, 4)                # di_number
    redo(2, 28, 1, 16, bytes(inode), fileset=1, inode=16)   # inode 4's first part
    record(2, 0x8000, b'', b'')
    redo(3, 3001, 0x80, 4, b'U' * 128)                 # never committed
    for header in (0, 4088):
        struct.pack_into('<IHH', page, header, 254, 0, at)
    f.seek(SUPER + 40)
    f.write(struct.pack('<I', 1))                      # left mounted
    f.seek(journal + 4096 + 28)
    f.write(struct.pack('<I', 0))                      # journal not yet replayed
    f.seek(journal + 2 * 4096)
    f.write(page)
