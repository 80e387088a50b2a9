#!/usr/bin/env python3
"""Content digests of sparse disk images, reading only what they hold.

    image_digest.py FILE...               "DIGEST  FILE" per file, as sha256sum
    image_digest.py --range FILE START LENGTH
                                          the digest of LENGTH bytes from byte
                                          START (past the end: zeros)

The digest is SHA-256 over the length and, for every 64 KiB chunk (counted
from START) that holds a byte other than zero, the chunk's offset and its
bytes.  It depends on the content alone: a range of zeros written out and a
hole give the same digest.  Chunks that lie in holes are never read, so an
image of hundreds of megabytes with a few of data takes as long as its data.
"""
import errno
import hashlib
import os
import struct
import sys

CHUNK = 65536
ZERO = bytes(CHUNK)


def data_extents(fd, start, end):
    """The (first, last + 1) byte ranges of [start, end) the file system says
    may hold data; the whole range where it cannot tell."""
    pos = start
    while pos < end:
        try:
            data = os.lseek(fd, pos, os.SEEK_DATA)
        except OSError as error:
            if error.errno == errno.ENXIO:
                return   # nothing but a hole up to the end of the file
            yield pos, end   # no map of the holes: everything is read
            return
        if data >= end:
            return
        hole = min(os.lseek(fd, data, os.SEEK_HOLE), end)
        yield data, hole
        pos = hole


def digest(path, start=0, length=None):
    with open(path, "rb") as f:
        fd = f.fileno()
        size = os.fstat(fd).st_size
        if length is None:
            length = size - start
        end = min(start + length, size)
        h = hashlib.sha256(struct.pack("<Q", length))
        done = 0   # chunks below this index are hashed or known to be zero
        for first, last in data_extents(fd, start, end):
            chunk = max((first - start) // CHUNK, done)
            stop = (last - start + CHUNK - 1) // CHUNK
            for index in range(chunk, stop):
                at = start + index * CHUNK
                block = os.pread(fd, min(CHUNK, end - at), at)
                if block != ZERO[:len(block)]:
                    h.update(struct.pack("<QI", index * CHUNK, len(block)))
                    h.update(block)
            done = max(done, stop)
        return h.hexdigest()


def main(argv):
    if len(argv) == 5 and argv[1] == "--range":
        print(digest(argv[2], int(argv[3]), int(argv[4])))
        return 0
    if len(argv) < 2 or argv[1].startswith("--"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    for path in argv[1:]:
        print("%s  %s" % (digest(path), path))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
