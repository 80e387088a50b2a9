#!/usr/bin/env python3
"""Writes committed, not yet flushed transactions into the journal of a
Reiser4 volume made by mkfs.reiser4 (4096-byte blocks), as the kernel's
wandered log leaves them: transaction heads, log records and wandered
copies of home blocks.

    reiser4_journal.py IMAGE SCENARIO

one     one transaction: the root node with flush id 1 and a copy of the leaf
        below it (the tree of mkfs: root, then one leaf)
two     that, then a newer transaction giving the root node flush id 2
        through another wandered block
broken  "two" whose newest log record has lost its magic
cycle   "two" whose older transaction's log records point at each other in a
        ring and claim a total of 0xFFFFFFFF records, and whose newer one
        names its own log record as a home block, so that checking it
        searches the older one's ring
"""
import struct
import sys

BS = 4096
M = 65536 // BS


def block(f, n):
    f.seek(n * BS)
    return bytearray(f.read(BS))


def put(f, n, data):
    assert len(data) == BS
    f.seek(n * BS)
    f.write(data)


def tx_head(previous, first_log, total, fmt):
    free, nextoid, files = struct.unpack_from("<Q", fmt, 8)[0], struct.unpack_from("<Q", fmt, 24)[0], \
        struct.unpack_from("<Q", fmt, 32)[0]
    data = bytearray(BS)
    struct.pack_into("<8sQII", data, 0, b"TxMagic4", 7, total, 0)
    struct.pack_into("<QQQQQ", data, 24, previous, first_log, free, files, nextoid)
    return data


def log_record(next_block, entries, magic=b"LogMagc4"):
    data = bytearray(BS)
    struct.pack_into("<8sIIII", data, 0, magic, 7, 1, 0, 0)
    struct.pack_into("<Q", data, 24, next_block)
    for i, (home, wandered) in enumerate(entries):
        struct.pack_into("<QQ", data, 32 + 16 * i, home, wandered)
    return data


def with_flush_id(node, flush_id):
    # The node header's flush id (bytes 16-23) is not checked against the
    # tree: two versions of a node that differ only there are both valid.
    data = bytearray(node)
    struct.pack_into("<Q", data, 16, flush_id)
    return data


def main():
    image, scenario = sys.argv[1], sys.argv[2]
    with open(image, "r+b") as f:
        fmt = block(f, M + 1)
        root = struct.unpack_from("<Q", fmt, 16)[0]
        leaf = root + 1
        # Transaction 1: head 1000, log record 1001, wandered 1002 and 1003.
        put(f, 1002, with_flush_id(block(f, root), 1))
        put(f, 1003, block(f, leaf))
        total1 = 1
        next1 = 1000
        if scenario == "cycle":
            # Two records that point at each other; the head is never met.
            put(f, 1004, log_record(1001, [(root, 1002)]))
            total1 = 0xFFFFFFFF
            next1 = 1004
        put(f, 1001, log_record(next1, [(root, 1002), (leaf, 1003)]))
        put(f, 1000, tx_head(0, 1001, total1, fmt))
        newest = 1000
        if scenario in ("two", "broken", "cycle"):
            # Transaction 2: head 1010, log record 1011, wandered 1012.
            put(f, 1012, with_flush_id(block(f, root), 2))
            magic = b"LogMagc4" if scenario != "broken" else b"LogMagcX"
            entries = [(root, 1012)] if scenario != "cycle" else [(1011, 1012)]
            put(f, 1011, log_record(1010, entries, magic))
            put(f, 1010, tx_head(1000, 1011, 1, fmt))
            newest = 1010
        header = bytearray(BS)
        struct.pack_into("<Q", header, 0, newest)
        put(f, M + 3, header)


if __name__ == "__main__":
    main()
