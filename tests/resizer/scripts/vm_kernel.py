#!/usr/bin/env python3
"""The uncompressed kernel of a bzImage, for the test virtual machines.

    vm_kernel.py BZIMAGE OUT

Writes OUT, the ELF kernel that BZIMAGE carries compressed, when that
kernel has a PVH entry (the Xen note PHYS32_ENTRY): qemu -kernel starts
such a file at that entry, with neither the firmware's boot loader nor the
kernel's own decompression running in the emulator, which together take
about half of a boot under TCG.  Exit status 1, and OUT not written, when
BZIMAGE is no bzImage, its payload is compressed in a way this script does
not read, or the kernel has no PVH entry: the caller boots BZIMAGE then.
"""
import bz2
import lzma
import os
import struct
import sys
import zlib

XEN_ELFNOTE_PHYS32_ENTRY = 18


def payload(image):
    """The compressed kernel inside a bzImage (boot protocol 2.08 and later)."""
    if len(image) < 0x250 or image[0x202:0x206] != b'HdrS':
        raise ValueError('no bzImage setup header')
    if struct.unpack_from('<H', image, 0x206)[0] < 0x208:
        raise ValueError('boot protocol older than 2.08')
    setup_sects = image[0x1f1] or 4
    offset, length = struct.unpack_from('<II', image, 0x248)
    start = (setup_sects + 1) * 512 + offset
    if length == 0 or start + length > len(image):
        raise ValueError('payload outside the image')
    return image[start:start + length]


def decompress(data):
    if data.startswith(b'\xfd7zXZ\x00'):
        return lzma.LZMADecompressor(lzma.FORMAT_XZ).decompress(data)
    if data.startswith(b'\x1f\x8b'):
        return zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(data)
    if data.startswith(b'BZh'):
        return bz2.BZ2Decompressor().decompress(data)
    if data.startswith(b'\x5d\x00\x00'):
        return lzma.LZMADecompressor(lzma.FORMAT_ALONE).decompress(data)
    raise ValueError('payload compressed in a format not read here')


def has_pvh_entry(elf):
    """Whether a 64-bit little-endian ELF file has the PVH entry note."""
    if elf[:4] != b'\x7fELF' or elf[4] != 2 or elf[5] != 1:
        return False
    phoff, = struct.unpack_from('<Q', elf, 0x20)
    phentsize, phnum = struct.unpack_from('<HH', elf, 0x36)
    for i in range(phnum):
        p_type, _, p_offset, _, _, p_filesz = struct.unpack_from('<IIQQQQ', elf, phoff + i * phentsize)
        if p_type != 4:   # PT_NOTE
            continue
        pos, end = p_offset, p_offset + p_filesz
        while pos + 12 <= end:
            namesz, descsz, kind = struct.unpack_from('<III', elf, pos)
            name = elf[pos + 12:pos + 12 + namesz].rstrip(b'\0')
            if name == b'Xen' and kind == XEN_ELFNOTE_PHYS32_ENTRY:
                return True
            pos += 12 + (namesz + 3) // 4 * 4 + (descsz + 3) // 4 * 4
    return False


def main():
    if len(sys.argv) != 3:
        sys.exit('usage: vm_kernel.py BZIMAGE OUT')
    with open(sys.argv[1], 'rb') as f:
        image = f.read()
    try:
        elf = decompress(payload(image))
    except (ValueError, lzma.LZMAError, zlib.error, OSError, EOFError) as e:
        print(f'vm_kernel.py: {sys.argv[1]}: {e}', file=sys.stderr)
        sys.exit(1)
    if not has_pvh_entry(elf):
        print(f'vm_kernel.py: {sys.argv[1]}: the kernel has no PVH entry', file=sys.stderr)
        sys.exit(1)
    tmp = sys.argv[2] + '.tmp'
    with open(tmp, 'wb') as f:
        f.write(elf)
    os.replace(tmp, sys.argv[2])


if __name__ == '__main__':
    main()
