#!/usr/bin/env python3
"""Makes the ZIP fixtures of the archive tests with python's zipfile and the
zip program.  Usage: make_zip_fixtures.py <output folder>

payload/<name> holds the expected bytes of every member that should read back.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile

out = sys.argv[1]
shutil.rmtree(out, ignore_errors=True)
os.makedirs(os.path.join(out, 'payload'))
rng = random.Random(20261213)


def path(*parts):
    return os.path.join(out, *parts)


def payload(name, data):
    with open(path('payload', name), 'wb') as f:
        f.write(data)
    return data


text = payload('text.txt', b''.join(b'line %d of a text member\n' % i for i in range(4000)))
noise = payload('noise.bin', bytes(rng.getrandbits(8) for _ in range(200000)))
small = payload('small.txt', b'hello')
empty = payload('empty.txt', b'')
icu = payload('icudt38l.dat', bytes(range(256)) * 40)


def make(name, members, compression=zipfile.ZIP_DEFLATED, comment=b''):
    with zipfile.ZipFile(path(name), 'w', compression=compression) as z:
        for member, data in members:
            z.writestr(zipfile.ZipInfo(member, (2020, 1, 1, 0, 0, 0)), data, compress_type=compression)
        z.comment = comment


standard = [('text.txt', text), ('noise.bin', noise), ('small.txt', small), ('empty.txt', empty),
            ('icudt38l.dat', icu), ('dir/sub.txt', small), ('back\\slash.txt', small), ('Ab1.txt', small)]
make('deflated.zip', standard)
make('stored.zip', standard, zipfile.ZIP_STORED)

# The zip program: stored and deflated, and a streamed member (data descriptor).
os.makedirs(path('src'))
for name, data in (('text.txt', text), ('noise.bin', noise), ('small.txt', small)):
    with open(path('src', name), 'wb') as f:
        f.write(data)
subprocess.run(['zip', '-q', '-X', '-0', '../zip-stored.zip', 'text.txt', 'noise.bin', 'small.txt'],
               cwd=path('src'), check=True)
subprocess.run(['zip', '-q', '-X', '-9', '../zip-deflated.zip', 'text.txt', 'noise.bin', 'small.txt'],
               cwd=path('src'), check=True)
subprocess.run('zip -q -X -fz- - - < text.txt | cat > ../zip-streamed.zip', shell=True, cwd=path('src'), check=True)

# Appended to a 6 MB "program": raw, and with offsets adjusted by zip -A.
stub = bytes(rng.getrandbits(8) for _ in range(64)) * (6 * 1024 * 1024 // 64)
with open(path('deflated.zip'), 'rb') as f:
    deflated = f.read()
with open(path('appended.exe'), 'wb') as f:
    f.write(stub + deflated)
with open(path('stub-length.txt'), 'w') as f:
    f.write(str(len(stub)))
shutil.copy(path('appended.exe'), path('adjusted.exe'))
subprocess.run(['zip', '-q', '-A', path('adjusted.exe')], check=True)

# Refused archives.
make('comment-64k.zip', [('small.txt', small)], comment=b'c' * 65535)   # record starts 65557 bytes before the end
make('comment-near.zip', [('small.txt', small)], comment=b'c' * 65513)  # still within reach
with open(path('zero-entries.zip'), 'wb') as f:
    f.write(struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, 0, 0, 0, 0, 0))


def patched(name, source, edits):
    with open(path(source), 'rb') as f:
        data = bytearray(f.read())
    for fn in edits:
        fn(data)
    with open(path(name), 'wb') as f:
        f.write(data)


def end_record(data):
    return data.rfind(b'PK\x05\x06')


def central(data, index=0):
    at = data.find(b'PK\x01\x02')
    for _ in range(index):
        n, m, k = struct.unpack_from('<HHH', data, at + 28)
        at += 46 + n + m + k
    return at


def put16(data, at, v):
    struct.pack_into('<H', data, at, v)


def put32(data, at, v):
    struct.pack_into('<I', data, at, v)


patched('disk-number.zip', 'deflated.zip', [lambda d: put16(d, end_record(d) + 4, 1)])
patched('count-mismatch.zip', 'deflated.zip', [lambda d: put16(d, end_record(d) + 8, 7)])
patched('count-too-big.zip', 'deflated.zip',
        [lambda d: put16(d, end_record(d) + 8, 200), lambda d: put16(d, end_record(d) + 10, 200)])
patched('name-overrun.zip', 'deflated.zip', [lambda d: put16(d, central(d, 7) + 28, 60000)])
patched('extra-overrun.zip', 'deflated.zip', [lambda d: put16(d, central(d, 3) + 30, 0xFFFF)])
patched('offset-beyond.zip', 'deflated.zip', [lambda d: put32(d, central(d, 2) + 42, 0x7FFFFFF0)])
patched('directory-beyond.zip', 'deflated.zip', [lambda d: put32(d, end_record(d) + 16, 0xFFFFFF00)])


def bad_crc(d):
    # small.txt (third member): change its CRC in both headers.
    c = central(d, 2)
    local = struct.unpack_from('<I', d, c + 42)[0]
    put32(d, c + 16, 0x12345678)
    put32(d, local + 14, 0x12345678)


patched('bad-crc.zip', 'deflated.zip', [bad_crc])
patched('bad-crc-stored.zip', 'stored.zip', [bad_crc])


def local_mismatch(d):
    c = central(d, 2)
    local = struct.unpack_from('<I', d, c + 42)[0]
    put32(d, local + 14, 0x0BADF00D)


patched('local-mismatch.zip', 'deflated.zip', [local_mismatch])


def size_lies(d):
    # text.txt claims more compressed bytes than lie before the directory.
    c = central(d, 0)
    local = struct.unpack_from('<I', d, c + 42)[0]
    put32(d, c + 20, 0x7FFFFFFF)
    put32(d, local + 18, 0x7FFFFFFF)


patched('data-beyond.zip', 'deflated.zip', [size_lies])

make('bzip2.zip', [('small.txt', small)], zipfile.ZIP_BZIP2)
make('traversal.zip', [('../escape.txt', small), ('sub\\..\\x.txt', small), ('plain.txt', small)])
