#!/usr/bin/env python3
"""Damaged NTFS volumes: a volume made by mkntfs and ntfscp, one structure
broken per case, read by the command-line driver, which must refuse the
volume or the entry (0x4000D) and never crash or hang.  Also encrypted
streams, whose plain text cannot be read here (0x4000E).

    ntfs_bad.py FSDRV
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

TOOLS = ('mkntfs', 'ntfscp', 'ntfsls', 'ntfstruncate')


def run(args, data=None, check=True, timeout=None):
    env = dict(os.environ, PATH=os.environ.get('PATH', '') + ':/usr/sbin:/sbin')
    result = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=timeout)
    if check and result.returncode != 0:
        raise RuntimeError(f'{args} failed ({result.returncode}): {result.stderr.decode(errors="replace")}')
    return result


class Volume:
    def __init__(self, data):
        self.data = bytearray(data)
        self.cluster = self.data[0x0D] * 512
        self.mft = struct.unpack_from('<Q', self.data, 0x30)[0] * self.cluster

    def record_offset(self, number):
        return self.mft + number * 1024

    def edit(self, offset, size, change):
        """Undoes the update sequence of the block at offset, lets `change`
        edit it, and protects it again with the same number."""
        block = bytearray(self.data[offset:offset + size])
        usa, count = struct.unpack_from('<HH', block, 4)
        for i in range(1, count):
            block[512 * i - 2:512 * i] = block[usa + 2 * i:usa + 2 * i + 2]
        change(block)
        for i in range(1, count):
            block[usa + 2 * i:usa + 2 * i + 2] = block[512 * i - 2:512 * i]
            block[512 * i - 2:512 * i] = block[usa:usa + 2]
        self.data[offset:offset + size] = block

    @staticmethod
    def attribute(record, wanted):
        offset = struct.unpack_from('<H', record, 0x14)[0]
        while True:
            kind, length = struct.unpack_from('<II', record, offset)
            if kind == 0xFFFFFFFF:
                return None
            if kind == wanted:
                return offset
            offset += length

    def first_lcn(self, number, kind):
        record = bytearray(self.data[self.record_offset(number):self.record_offset(number) + 1024])
        usa, count = struct.unpack_from('<HH', record, 4)
        for i in range(1, count):
            record[512 * i - 2:512 * i] = record[usa + 2 * i:usa + 2 * i + 2]
        at = self.attribute(record, kind)
        pairs = at + struct.unpack_from('<H', record, at + 0x20)[0]
        header = record[pairs]
        length_size, delta_size = header & 15, header >> 4
        return int.from_bytes(record[pairs + 1 + length_size:pairs + 1 + length_size + delta_size], 'little', signed=True)


def holes_records():
    """Backup records of a file whose stream starts with a hole."""
    def stream(ident, attributes, data):
        return struct.pack('<IIQI', ident, attributes, len(data), 0) + data
    streams = stream(1, 8, b'') + stream(9, 8, struct.pack('<Q', 200000) + b'block' * 100)
    return ''.join(f'record {kind} {len(data)} {data.hex()}\n'
                   for kind, data in ((1, struct.pack('<I', 0x220)), (2, streams))).encode()


def make_base(work, fsdrv):
    image = os.path.join(work, 'base.img')
    with open(image, 'wb') as f:
        f.truncate(8 << 20)
    run(['mkntfs', '-F', '-Q', '-q', '-c', '4096', image])
    source = os.path.join(work, 'data')
    with open(source, 'wb') as f:
        f.write(bytes(range(256)) * 200)
    run(['ntfscp', '-f', image, source, '/data.bin'])
    for k in range(60):
        run(['ntfscp', '-f', image, source, f'/file-{k:02d}-with-a-longer-name.bin'])
    run(['ntfscp', '-f', image, source, '/sparse.bin'])
    inodes = {line.split()[1]: int(line.split()[0])
              for line in run(['ntfsls', '-i', '-p', '/', image]).stdout.decode().splitlines() if line.strip()}
    # Grown by ntfstruncate: a sparse stream with a hole at its end.
    run(['ntfstruncate', image, str(inodes['sparse.bin']), str(1 << 20)])
    # Restored by the driver: a sparse stream whose first clusters are a hole.
    run([fsdrv, image, 'restore', '/holes.bin'], data=holes_records())
    inodes = {line.split()[1]: int(line.split()[0])
              for line in run(['ntfsls', '-i', '-p', '/', image]).stdout.decode().splitlines() if line.strip()}
    extend = {line.split()[1]: int(line.split()[0])
              for line in run(['ntfsls', '-i', '-s', '-p', '/$Extend', image]).stdout.decode().splitlines()
              if line.strip()}
    return image, inodes['data.bin'], inodes['sparse.bin'], inodes['holes.bin'], extend


def main():
    ci = os.environ.get('CI') == 'true'
    path = os.environ.get('PATH', '') + ':/usr/sbin:/sbin'
    for tool in TOOLS:
        if not shutil.which(tool, path=path):
            print(f'missing oracle tool {tool}')
            sys.exit(1 if ci else 77)
    fsdrv = sys.argv[1]
    work = tempfile.mkdtemp(prefix='ntfs-bad-')
    passed = failed = 0
    try:
        image, data_inode, sparse_inode, holes_inode, extend = make_base(work, fsdrv)
        base = open(image, 'rb').read()

        def data_record(change):
            return lambda v: v.edit(v.record_offset(data_inode), 1024, change)

        def encrypt(inode):
            def edit(v):
                def change(record):
                    flags_at = Volume.attribute(record, 0x80) + 0x0C
                    struct.pack_into('<H', record, flags_at, struct.unpack_from('<H', record, flags_at)[0] | 0x4000)
                v.edit(v.record_offset(inode), 1024, change)
            return edit

        def data_attribute(record):
            return Volume.attribute(record, 0x80)

        def set_u32(offset_of, value):
            return lambda record: struct.pack_into('<I', record, offset_of(record), value)

        def root_block(change):
            def edit(v):
                v.edit(v.first_lcn(5, 0xA0) * v.cluster, 4096, change)
            return edit

        def first_index_entry(block):
            return 24 + struct.unpack_from('<I', block, 24)[0]

        def compression_unit(exponent, flag):
            # The sparse stream's compression-unit exponent, with the LZNT1
            # flag or the encrypted one.
            def change(record):
                at = Volume.attribute(record, 0x80)
                record[at + 0x22] = exponent
                struct.pack_into('<H', record, at + 0x0C, struct.unpack_from('<H', record, at + 0x0C)[0] | flag)
            return lambda v: v.edit(v.record_offset(holes_inode), 1024, change)

        def upcase(v):
            offset = v.first_lcn(10, 0x80) * v.cluster + 2 * 0x61
            v.data[offset:offset + 2] = b'\x42\x00'

        def boot_byte(offset, value):
            def edit(v):
                v.data[offset] = value
            return edit

        def index_rule(inode, rule):
            # The collation rule in the first $INDEX_ROOT's value.
            def change(record):
                at = Volume.attribute(record, 0x90)
                struct.pack_into('<I', record, at + struct.unpack_from('<H', record, at + 0x14)[0] + 4, rule)
            return lambda v: v.edit(v.record_offset(inode), 1024, change)

        # (what, edit, command, expected first line of the output)
        cases = [
            ('attribute length 0', data_record(set_u32(lambda r: data_attribute(r) + 4, 0)),
             ['cat', '/data.bin'], 'error 0x4000D'),
            ('attribute past the record', data_record(set_u32(lambda r: data_attribute(r) + 4, 0x1000)),
             ['cat', '/data.bin'], 'error 0x4000D'),
            ('run beyond the volume', data_record(lambda r: r.__setitem__(
                slice(data_attribute(r) + struct.unpack_from('<H', r, data_attribute(r) + 0x20)[0] + 2,
                      data_attribute(r) + struct.unpack_from('<H', r, data_attribute(r) + 0x20)[0] + 4), b'\xff\x7f')),
             ['cat', '/data.bin'], 'error 0x4000D'),
            ('index entry of length 0', root_block(lambda b: struct.pack_into('<H', b, first_index_entry(b) + 8, 0)),
             ['ls', '/'], 'error 0x4000D'),
            ('index key longer than its entry', root_block(lambda b: struct.pack_into('<H', b, first_index_entry(b) + 10, 0x400)),
             ['ls', '/'], 'error 0x4000D'),
            ('torn index block', lambda v: v.data.__setitem__(slice(v.first_lcn(5, 0xA0) * v.cluster + 1022,
                                                                    v.first_lcn(5, 0xA0) * v.cluster + 1023), b'\x99'),
             ['ls', '/'], 'error 0x4000D'),
            # Deleting reads everything it frees before its first change:
            # refused with the image left as it was (checked below).
            ('delete with a run beyond the volume', data_record(lambda r: r.__setitem__(
                slice(data_attribute(r) + struct.unpack_from('<H', r, data_attribute(r) + 0x20)[0] + 2,
                      data_attribute(r) + struct.unpack_from('<H', r, data_attribute(r) + 0x20)[0] + 4), b'\xff\x7f')),
             ['rm', '/data.bin'], 'error 0x4000D'),
            ('delete through a torn index block',
             lambda v: v.data.__setitem__(slice(v.first_lcn(5, 0xA0) * v.cluster + 1022,
                                                v.first_lcn(5, 0xA0) * v.cluster + 1023), b'\x99'),
             ['rm', '/file-00-with-a-longer-name.bin'], 'error 0x4000D'),
            ('upcase not idempotent', upcase, ['fsname'], 'no file system'),
            # A unit of 2^46 clusters is 2^58 bytes to allocate, one of 2^64
            # a shift past the word: refused, as the format has none.
            ('compression unit of 2^46 clusters', compression_unit(46, 0x0001), ['cat', '/holes.bin'], 'error 0x4000D'),
            ('compression unit of 2^64 clusters', compression_unit(64, 0x0001), ['ranges', '/holes.bin'],
             'error 0x4000D'),
            ('backup of units of 2^46 clusters', compression_unit(46, 0x0001), ['backup', '/holes.bin'], 'error 0x4000D'),
            ('encrypted stream', encrypt(data_inode), ['cat', '/data.bin'], 'error 0x4000E'),
            # Sparse and encrypted: ciphertext must never pass for content.
            ('sparse encrypted stream', encrypt(sparse_inode), ['cat', '/sparse.bin'], 'error 0x4000E'),
            ('index buffers of 0 clusters', boot_byte(0x44, 0), ['fsname'], 'no file system'),
            ('records of -8', boot_byte(0x40, 0xF8), ['fsname'], 'no file system'),
            # The $Extend indexes are opened with the volume.
            ('object-id index of another collation', index_rule(extend['$ObjId'], 0x10), ['fsname'], 'no file system'),
            ('reparse index of another collation', index_rule(extend['$Reparse'], 0x13 ^ 0x01), ['fsname'],
             'no file system'),
        ]
        for what, edit, command, expected in cases:
            volume = Volume(base)
            edit(volume)
            damaged = os.path.join(work, 'damaged.img')
            with open(damaged, 'wb') as f:
                f.write(volume.data)
            try:
                result = run([fsdrv, damaged] + command, check=False, timeout=60)
                out = result.stdout.decode(errors='replace')
                ok = out.startswith(expected) and result.returncode in (2, 3)
                detail = f'rc {result.returncode}: {out[:80]!r} {result.stderr.decode(errors="replace")[-300:]}'
                if command[0] == 'rm' and open(damaged, 'rb').read() != volume.data:
                    ok, detail = False, 'the refused delete changed the image'
            except subprocess.TimeoutExpired:
                ok, detail = False, 'no answer within 60 s'
            if ok:
                passed += 1
            else:
                failed += 1
                print(f'FAIL {what}: {detail}', flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f'{passed} passed, {failed} failed')
    sys.exit(1 if failed else 0)


if __name__ == '__main__':
    main()
