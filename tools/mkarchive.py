#!/usr/bin/env python3
"""Assembles the program's resource archive and appends it to the program.

    mkarchive.py --output <archive.zip> <member file>...
    mkarchive.py --append <program.exe> <archive.zip> [--side-file]
    mkarchive.py --strip <program.exe>

The archive is a ZIP whose members are stored under their file names, all
deflated, without data descriptors, extra fields or comments, with a fixed time
stamp so that equal inputs give equal archives.  Two members of one name are
refused.

--append adds the archive behind the program file (the program finds it from
the end record; member offsets stay relative to the archive's own start).  A
program that already carries an archive keeps only the new one.  With
--side-file the archive is also written beside the program as "<program>.dat".
--strip removes an appended archive (tests use it to make a program without
resources).
"""
import os
import struct
import sys
import zipfile

STAMP = (2010, 1, 1, 0, 0, 0)


def build(output, members):
    seen = set()
    tmp = output + '.tmp'
    with zipfile.ZipFile(tmp, 'w', compression=zipfile.ZIP_DEFLATED, allowZip64=False) as z:
        for path in members:
            name = os.path.basename(path)
            if name.lower() in seen:
                raise SystemExit(f'mkarchive: two members named {name}')
            seen.add(name.lower())
            info = zipfile.ZipInfo(name, STAMP)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0
            info.external_attr = 0
            with open(path, 'rb') as f:
                z.writestr(info, f.read(), compresslevel=9)
    os.replace(tmp, output)


def archive_start(data):
    """Where an appended archive starts, or None when there is none."""
    at = data.rfind(b'PK\x05\x06', max(0, len(data) - 65557))
    if at < 0 or at + 22 > len(data):
        return None
    size, offset = struct.unpack_from('<II', data, at + 12)
    start = at - size - offset
    if start < 0 or data[start:start + 4] != b'PK\x03\x04':
        return None
    return start


def append(program, archive, side_file):
    with open(program, 'rb') as f:
        data = f.read()
    start = archive_start(data)
    if start is not None:
        data = data[:start]
    with open(archive, 'rb') as f:
        zipped = f.read()
    tmp = program + '.tmp'
    with open(tmp, 'wb') as f:
        f.write(data + zipped)
    os.chmod(tmp, os.stat(program).st_mode)
    os.replace(tmp, program)
    if side_file:
        side = os.path.splitext(program)[0] + '.dat'
        with open(side, 'wb') as f:
            f.write(zipped)


def strip(program):
    with open(program, 'rb') as f:
        data = f.read()
    start = archive_start(data)
    if start is None:
        raise SystemExit(f'mkarchive: {program} carries no archive')
    with open(program, 'wb') as f:
        f.write(data[:start])


def main(argv):
    if len(argv) >= 3 and argv[0] == '--output':
        build(argv[1], [a for a in argv[2:] if a])
    elif len(argv) in (3, 4) and argv[0] == '--append':
        append(argv[1], argv[2], len(argv) == 4 and argv[3] == '--side-file')
    elif len(argv) == 2 and argv[0] == '--strip':
        strip(argv[1])
    else:
        raise SystemExit(__doc__)


if __name__ == '__main__':
    main(sys.argv[1:])
