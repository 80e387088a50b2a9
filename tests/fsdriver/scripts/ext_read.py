#!/usr/bin/env python3
"""Read matrix: ext2/3/4 images made by mke2fs -d and debugfs, listed, read
and backed up by the command-line driver, compared with debugfs stat and
ea_list, fls -r, icat and dumpe2fs.

    ext_read.py FSDRV
"""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ext_common import Checks, Env, Image, parse_stats, pattern  # noqa: E402

# (name, MiB, mke2fs arguments, sector size, in an MBR partition, big directory, 70 MiB file)
MATRIX = [
    ('ext2', 96, ['-t', 'ext2', '-b', '1024'], 512, False, True, True),
    ('ext3-1k', 24, ['-t', 'ext3', '-b', '1024'], 512, False, False, False),
    ('ext4-nocsum', 24, ['-t', 'ext4', '-b', '4096', '-O', '^metadata_csum'], 512, False, True, False),
    ('ext4-default', 24, ['-t', 'ext4', '-b', '4096'], 512, False, False, False),
    ('ext4-32bit', 24, ['-t', 'ext4', '-O', '^64bit,^metadata_csum', '-b', '4096'], 512, False, False, False),
    ('ext4-metabg', 24, ['-t', 'ext4', '-O', 'meta_bg,^resize_inode,^metadata_csum', '-b', '1024'], 512, False,
     False, False),
    ('ext4-uninit', 24, ['-t', 'ext4', '-O', '^metadata_csum,uninit_bg', '-b', '4096'], 512, False, False, False),
    ('ext4-i128', 24, ['-t', 'ext4', '-I', '128', '-O', '^metadata_csum', '-b', '4096'], 512, False, False, False),
    ('ext4-64k', 64, ['-t', 'ext4', '-b', '65536', '-O', '^metadata_csum'], 512, False, False, False),
    ('ext4-s4096', 24, ['-t', 'ext4', '-b', '4096', '-O', '^metadata_csum'], 4096, False, False, False),
    ('ext4-mbr', 24, ['-t', 'ext4', '-b', '4096', '-O', '^metadata_csum'], 512, True, False, False),
]

KIND_OF_TYPE = {'regular': 'f', 'directory': 'd', 'symlink': 'l', 'FIFO': 'p', 'character special': 'c', 'block special': 'b',
                'socket': 's'}


def make_tree(root, big_directory, huge_file):
    files = {}

    def put(rel, data):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(data)
        files[rel] = data

    put('readme.txt', b'hello from the ext oracle\n')
    put('data/mid.bin', pattern(100 * 1024 + 17, 1))
    put('data/empty', b'')
    put('\u00fcn\u00efc\u00f6d\u00e9.txt', 'gr\u00fc\u00dfe\n'.encode())
    # A sparse file with many separate islands: an extent tree of depth 1
    # on ext4, indirect blocks with holes on ext2/3.
    sparse = os.path.join(root, 'data/sparse.bin')
    content = bytearray(2 * 1024 * 1024 + 123)
    with open(sparse, 'wb') as f:
        f.truncate(len(content))
        for k in range(12):
            chunk = pattern(4096, k + 10)
            f.seek(k * 160 * 1024)
            f.write(chunk)
            content[k * 160 * 1024:k * 160 * 1024 + 4096] = chunk
    files['data/sparse.bin'] = bytes(content)
    if huge_file:
        put('huge.bin', pattern(70 * 1024 * 1024 + 5, 3))
    os.symlink('readme.txt', os.path.join(root, 'fast'))
    os.symlink('t' * 100 + '/target', os.path.join(root, 'slow'))
    os.link(os.path.join(root, 'readme.txt'), os.path.join(root, 'data/hard'))
    files['data/hard'] = files['readme.txt']
    if big_directory:
        many = os.path.join(root, 'many')
        os.mkdir(many)
        for i in range(3000):
            with open(os.path.join(many, f'entry-{i:04d}.txt'), 'wb') as f:
                f.write(b'%d\n' % i)
            files[f'many/entry-{i:04d}.txt'] = b'%d\n' % i
    return files


def read_case(checks, env, case):
    name, mib, mkfs, sector, partitioned, big, huge = case
    source = env.path(name + '.src')
    os.mkdir(source)
    files = make_tree(source, big, huge)
    image = Image(env, name + '.img', mib, mkfs, source=source, sector=sector, partitioned=partitioned)
    if not partitioned:
        with open(env.path('bigvalue'), 'wb') as f:
            f.write(pattern(600, 9))
        image.debugfs(['mknod fifo p', 'mknod dev8 c 8 1', 'mknod dev300 b 300 5',
                       'ea_set /readme.txt user.note hello', f'ea_set -f {env.path("bigvalue")} /data/mid.bin user.big',
                       'set_inode_field /readme.txt mtime 20400102030405', 'set_inode_field /data/mid.bin mtime 19600102030405'],
                      write=True)
        if big:
            env.run(['e2fsck', '-fyD', image.file], check=False)
        env.run(['tune2fs', '-L', 'W\u00efnd-\u00e9t\u00e9', image.file])
    ours = image.listing()

    # Names against fls.
    fls = image.env.run(['fls', '-r', '-p', image.volume_path()]).stdout.decode(errors='replace')
    theirs = set()
    for line in fls.splitlines():
        m = re.match(r'\S+\s+\*?\s*\d+(?:-\d+-\d+)?:\s+(.*)$', line)
        if m and not m.group(1).startswith('$') and '(deleted' not in line:
            theirs.add('/' + m.group(1))
    checks.check(f'{name} names', set(ours) == theirs, f'{sorted(set(ours) ^ theirs)[:6]}')

    # Attributes against debugfs stat, every entry but the big directory's.
    wanted = {path: e for path, e in ours.items() if not path.startswith('/many/') or path.endswith('0007.txt')}
    stats = parse_stats(image.debugfs([f'stat <{e["id"] + 1}>' for e in wanted.values()]))
    for path, e in wanted.items():
        st = stats.get(e['id'] + 1)
        if not checks.check(f'{name} stat {path}', st is not None, 'no stat'):
            continue
        links = st['links'] if not (e['kind'] == 'd' and st['links'] == 1) else 0xFFFF
        expect = dict(kind=KIND_OF_TYPE.get(st['type'], '?'), mode=st['mode'], uid=st['uid'], gid=st['gid'],
                      links=links, mtime=st['mtime'], ctime=st['ctime'], atime=st['atime'],
                      allocated=st['blockcount'] * 512)
        if e['kind'] not in 'cb':
            expect['size'] = st['size']
        if 'crtime' in st:
            expect['crtime'] = st['crtime']
        if 'major' in st:
            expect.update(major=st['major'], minor=st['minor'])
        if 'target' in st:
            expect['target'] = st['target']
        got = {k: e[k] for k in expect}
        checks.check(f'{name} attributes {path}', got == expect, f'ours {got} theirs {expect}')
    slow = ours.get('/slow')
    checks.check(f'{name} slow link', slow and slow['target'] == 't' * 100 + '/target', str(slow))

    # Bytes against the files put in and icat.
    extracted = env.path(name + '.out')
    os.mkdir(extracted)
    image.fsdrv('extract', extracted)
    for rel, data in files.items():
        if rel.startswith('many/') and not rel.endswith('7.txt'):
            continue
        path = os.path.join(extracted, rel)
        got = open(path, 'rb').read() if os.path.exists(path) else None
        checks.check(f'{name} bytes {rel[:24]}', got == data, f'{len(got) if got is not None else None} vs {len(data)}')
    for rel in ('data/sparse.bin', 'data/mid.bin'):
        inode = ours['/' + rel]['id'] + 1
        icat = env.run(['icat', image.volume_path(), str(inode)]).stdout
        checks.check(f'{name} icat {rel}', icat == files[rel], f'{len(icat)}')

    # Space and label against dumpe2fs.
    dump = env.run(['dumpe2fs', '-h', image.volume_path()]).stdout.decode(errors='replace')
    field = lambda key: re.search(rf'^{key}:\s+(.*)$', dump, re.M).group(1).strip()
    block = int(field('Block size'))
    total, free, avail = map(int, image.fsdrv('df').stdout.split())
    checks.check(f'{name} space', (total, free, avail) == (int(field('Block count')) * block,
                                                            int(field('Free blocks')) * block,
                                                            int(field('Free blocks')) * block),
                 f'{total} {free}')
    label = image.fsdrv('label').stdout.decode().strip()
    theirs_label = field('Filesystem volume name')
    checks.check(f'{name} label', label == ('' if theirs_label == '<none>' else theirs_label), label)
    checks.check(f'{name} fsname', image.fsdrv('fsname').stdout.decode().strip() ==
                 ('Ext2' if 'ext2' in name else 'Ext3' if 'ext3' in name else 'Ext4'))

    # Backup records.
    if not partitioned:
        records = backup(image, '/data/mid.bin')
        st = stats[ours['/data/mid.bin']['id'] + 1]
        types = [t for t, _ in records]
        checks.check(f'{name} backup order', types == [1, 6, 7, 2, 5], str(types))
        posix = dict(records).get(6, b'')
        checks.check(f'{name} backup posix', posix[:20] == struct.pack('<5I', 20, 0, st['uid'], st['gid'], st['mode']),
                     posix.hex())
        xattrs = dict(records).get(7, b'')
        checks.check(f'{name} backup xattr', b'user.user.big' not in xattrs and b'user.big' in xattrs and
                     pattern(600, 9) in xattrs, xattrs[:40].hex())
        data = dict(records).get(2, b'')
        checks.check(f'{name} backup data', data[:20] == struct.pack('<IIQI', 1, 0, len(files['data/mid.bin']), 0)
                     and data[20:] == files['data/mid.bin'], f'{len(data)}')
        sparse = dict(backup(image, '/data/sparse.bin')).get(2, b'')
        checks.check(f'{name} backup sparse', sparse_streams(sparse) == islands(files['data/sparse.bin'], block),
                     str(sparse_streams(sparse))[:200])
        # The allocated ranges are the same islands.
        result = image.fsdrv('ranges', '/data/sparse.bin', check=False)
        ranges = [tuple(map(int, line.split())) for line in result.stdout.decode().splitlines()]
        checks.check(f'{name} ranges of the sparse file', result.returncode == 0 and ranges ==
                     [(offset, len(data)) for offset, data in islands(files['data/sparse.bin'], block) if data],
                     f'{result.returncode} {result.stdout[:200]}')
        dev = dict(backup(image, '/dev300')).get(6, b'')
        dev_stat = stats[ours['/dev300']['id'] + 1]
        checks.check(f'{name} backup device', dev == struct.pack('<7I', 28, 2, 0, 0, dev_stat['mode'], 300, 5), dev.hex())
        link = dict(backup(image, '/fast')).get(6, b'')
        target = 'readme.txt'.encode('utf-16-le')
        checks.check(f'{name} backup link', link[:20] == struct.pack('<5I', 24 + 2 * 10, 5, 0, 0, 0o777)
                     and link[20:] == struct.pack('<H', 10) + target + b'\0\0', link.hex())


def backup(image, path):
    out = image.fsdrv('backup', path).stdout.decode()
    records = []
    for line in out.splitlines():
        _, kind, length, data = (line.split(' ') + [''])[:4]
        records.append((int(kind), bytes.fromhex(data)))
    return records


def sparse_streams(data):
    """(offset, bytes) of each sparse-block stream."""
    streams = []
    at = 0
    while at < len(data):
        stream_id, _, size, _ = struct.unpack_from('<IIQI', data, at)
        offset = struct.unpack_from('<Q', data, at + 20)[0] if stream_id == 9 else 0
        body = data[at + 28:at + 20 + size] if stream_id == 9 else data[at + 20:at + 20 + size]
        streams.append((offset, body))
        at += 20 + size
    return streams


def islands(content, block):
    """What the sparse streams of the test's sparse file must hold: the
    blocks its written pieces touch, merged into runs, then the empty
    stream at the end of the file (which ends in a hole)."""
    touched = sorted({b for k in range(12) for b in range(k * 160 * 1024 // block,
                                                           (k * 160 * 1024 + 4095) // block + 1)})
    runs = []
    for b in touched:
        if runs and runs[-1][1] == b:
            runs[-1][1] = b + 1
        else:
            runs.append([b, b + 1])
    streams = [(s * block, content[s * block:min(e * block, len(content))]) for s, e in runs]
    streams.append((len(content), b''))
    return streams


def main():
    env = Env(sys.argv[1])
    checks = Checks()
    try:
        only = sys.argv[2:] or None
        for case in MATRIX:
            if only and case[0] not in only:
                continue
            read_case(checks, env, case)
    finally:
        env.cleanup()
    checks.finish()


if __name__ == '__main__':
    main()
