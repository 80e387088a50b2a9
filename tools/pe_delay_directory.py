#!/usr/bin/env python3
"""Records a program's delay-import descriptors as its delay-import directory.

The linker gathers the descriptors of the delay-import libraries into one
array, but leaves the image's delay-import directory (data directory 13)
empty.  The program's delay-load helper brackets the array with a 16-byte
marker before it and a zero descriptor after it; this step finds the marker
inside the image's sections and points directory 13 at the array, so that
the helper, the loader and tools such as objdump see the descriptors.

Usage: pe_delay_directory.py <image>
"""
import struct
import sys

MARKER = b"WZT-DELAY-IMPORT"
DESCRIPTOR_SIZE = 32
DELAY_IMPORT_DIRECTORY = 13


def fail(message):
    sys.exit("pe_delay_directory: " + message)


def main():
    if len(sys.argv) != 2:
        fail("usage: pe_delay_directory.py <image>")
    path = sys.argv[1]
    with open(path, "rb") as f:
        image = bytearray(f.read())
    if image[:2] != b"MZ":
        fail("%s: not a PE image" % path)
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        fail("%s: no PE signature" % path)
    sections = struct.unpack_from("<H", image, pe + 6)[0]
    optional_size = struct.unpack_from("<H", image, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    if magic == 0x20B:
        directories = optional + 112
    elif magic == 0x10B:
        directories = optional + 96
    else:
        fail("%s: unknown optional header 0x%x" % (path, magic))
    count = struct.unpack_from("<I", image, directories - 4)[0]
    if count <= DELAY_IMPORT_DIRECTORY:
        fail("%s: too few data directories" % path)

    # Only the sections' raw data: an archive appended to the image may hold
    # anything.
    found = []
    table = optional + optional_size
    for index in range(sections):
        header = table + 40 * index
        virtual_address, raw_size, raw_pointer = struct.unpack_from("<III", image, header + 12)
        data = bytes(image[raw_pointer:raw_pointer + raw_size])
        at = data.find(MARKER)
        while at >= 0:
            found.append((raw_pointer + at, virtual_address + at))
            at = data.find(MARKER, at + 1)
    if not found:
        # A program without the helper has no delay imports to record.
        return
    if len(found) != 1:
        fail("%s: the delay-import marker occurs %d times" % (path, len(found)))
    offset, rva = found[0]
    first = offset + len(MARKER)
    descriptors = 0
    while True:
        at = first + DESCRIPTOR_SIZE * descriptors
        record = bytes(image[at:at + DESCRIPTOR_SIZE])
        if len(record) != DESCRIPTOR_SIZE:
            fail("%s: descriptor array runs off its section" % path)
        if record == bytes(DESCRIPTOR_SIZE):
            break
        attributes, name = struct.unpack_from("<II", record)
        if attributes != 1 or name == 0:
            fail("%s: descriptor %d is not an image-relative delay descriptor" % (path, descriptors))
        descriptors += 1
    entry = directories + 8 * DELAY_IMPORT_DIRECTORY
    size = DESCRIPTOR_SIZE * descriptors
    struct.pack_into("<II", image, entry, (rva + len(MARKER)) if descriptors else 0, size)
    with open(path, "r+b") as f:
        f.seek(entry)
        f.write(image[entry:entry + 8])


if __name__ == "__main__":
    main()
