#!/usr/bin/env python3
"""Writes on ext2/3/4 volumes without metadata checksums, each step judged
by e2fsck -fn and checked with debugfs, icat and dumpe2fs; read-only
volumes refuse every change and keep their bytes.

    ext_write.py FSDRV
"""
import hashlib
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ext_common import Checks, Env, Image, parse_stats, pattern  # noqa: E402


def poke_bytes(offset, length):
    return bytes((offset + k) % 251 for k in range(length))


class Volume:
    def __init__(self, checks, env, name, mib, mkfs, source=None):
        self.checks = checks
        self.env = env
        self.name = name
        self.image = Image(env, name + '.img', mib, mkfs, source=source)

    def run(self, *args, data=None):
        return self.image.fsdrv(*args, data=data, check=False)

    def ok(self, step, *args, data=None):
        result = self.run(*args, data=data)
        self.checks.check(f'{self.name} {step} runs', result.returncode == 0,
                          result.stdout.decode(errors='replace') + result.stderr.decode(errors='replace')[:400])
        return result

    def clean(self, step):
        clean, text = self.image.fsck()
        return self.checks.check(f'{self.name} {step} clean', clean, text[-600:])

    def icat(self, path):
        """The file's bytes as debugfs dumps them (icat for files whose
        extent tree sleuthkit reads; it gives up on holes under index nodes)."""
        out = self.env.path('dumped')
        if os.path.exists(out):
            os.remove(out)
        self.image.debugfs([f'dump {path} {out}'])
        dumped = open(out, 'rb').read() if os.path.exists(out) else None
        inode = self.inode(path)
        if inode and path != '/sparse':
            icat = self.env.run(['icat', self.image.file, str(inode)]).stdout
            self.checks.check(f'{self.name} icat {path}', icat == dumped, f'{len(icat)}')
        return dumped

    def inode(self, path):
        out = self.image.debugfs([f'stat {path}'])
        m = re.search(r'Inode: (\d+)', out)
        return int(m.group(1)) if m else None

    def stat(self, path):
        out = self.image.debugfs([f'stat {path}'])
        stats = parse_stats(out)
        return next(iter(stats.values()), None), out

    def free_counts(self):
        dump = self.env.run(['dumpe2fs', '-h', self.image.file]).stdout.decode(errors='replace')
        blocks = int(re.search(r'^Free blocks:\s+(\d+)', dump, re.M).group(1))
        inodes = int(re.search(r'^Free inodes:\s+(\d+)', dump, re.M).group(1))
        return blocks, inodes


def file_steps(checks, env):
    v = Volume(checks, env, 'ext4-files', 32, ['-t', 'ext4', '-b', '4096', '-O', '^metadata_csum'])
    before = v.free_counts()
    data = pattern(10000, 4)
    v.ok('create', 'put', '/a.bin', data=data)
    v.clean('create') and checks.check('create bytes', v.icat('/a.bin') == data)
    v.ok('overwrite', 'write', '/a.bin', 100, data=b'X' * 50)
    data = data[:100] + b'X' * 50 + data[150:]
    v.clean('overwrite') and checks.check('overwrite bytes', v.icat('/a.bin') == data)
    v.ok('append', 'write', '/a.bin', len(data), data=b'tail' * 3000)
    data += b'tail' * 3000
    v.clean('append') and checks.check('append bytes', v.icat('/a.bin') == data)
    v.ok('truncate', 'truncate', '/a.bin', 5000)
    data = data[:5000]
    v.clean('truncate') and checks.check('truncate bytes', v.icat('/a.bin') == data)
    v.ok('grow', 'truncate', '/a.bin', 30000)
    data += bytes(25000)
    v.clean('grow') and checks.check('grow zeros', v.icat('/a.bin') == data)
    # A block freed with data in it and then taken for a hole of another
    # file: the bytes of that block around a partial write read as zeros.
    v.ok('junk', 'fill', '/junk', 65536)
    v.ok('junk delete', 'rm', '/junk')
    v.ok('holey', 'fill', '/holey', 0)
    v.ok('holey size', 'truncate', '/holey', 200000)
    v.ok('hole write', 'poke', '/holey', 5000, 10)
    v.ok('hole write far', 'poke', '/holey', 150000, 9000)
    expect = bytearray(200000)
    expect[5000:5010] = poke_bytes(5000, 10)
    expect[150000:159000] = poke_bytes(150000, 9000)
    v.clean('holes') and checks.check('hole bytes', v.icat('/holey') == bytes(expect))
    # A full disk: the write stops short, the volume stays clean.
    out = v.ok('full', 'fill', '/full', 64 * 1024 * 1024).stdout.decode()
    m = re.search(r'written (\d+)', out)
    written = int(m.group(1)) if m else -1
    checks.check('full short count', 0 < written < 64 * 1024 * 1024, out)
    v.clean('full') and checks.check('full bytes', v.icat('/full') == pattern_fill(written))
    # A directory cannot be made without a block: nothing of it stays.
    result = v.run('mkdir', '/nospace')
    checks.check('full mkdir refused', b'error 0x40004' in result.stdout, result.stdout.decode())
    v.clean('failed mkdir')
    for path in ('/a.bin', '/holey', '/full'):
        v.ok(f'delete {path}', 'rm', path)
    v.clean('deletes') and checks.check('deletes free counts', v.free_counts() == before,
                                        f'{v.free_counts()} {before}')


def pattern_fill(size):
    return bytes(k % 251 for k in range(size))


def tree_steps(checks, env):
    v = Volume(checks, env, 'ext4-tree', 32, ['-t', 'ext4', '-b', '4096', '-O', '^metadata_csum'])
    v.ok('mkdir', 'mkdir', '/a')
    v.ok('mkdir b', 'mkdir', '/b')
    v.ok('mkdir inner', 'mkdir', '/a/inner')
    v.ok('file', 'put', '/a/inner/f', data=b'f')
    v.clean('mkdir')
    v.ok('rename dir', 'mv', '/a/inner', '/b/moved')
    v.ok('rename file', 'mv', '/b/moved/f', '/b/moved/g')
    st_a, _ = v.stat('/a')
    st_b, _ = v.stat('/b')
    checks.check('rename links', st_a['links'] == 2 and st_b['links'] == 3, f'{st_a} {st_b}')
    dotdot = v.image.debugfs(['ls -l /b/moved'])
    checks.check('rename dotdot', re.search(rf'^\s*{v.inode("/b")}\s+40755.*\.\.\s*$', dotdot, re.M) is not None, dotdot)
    v.clean('rename')
    v.ok('hard link', 'ln', '/b/moved/g', '/a/hard')
    st, _ = v.stat('/a/hard')
    checks.check('hard link count', st['links'] == 2, str(st))
    # Linux keeps targets below 60 bytes in the inode, longer ones in a block.
    for length in (59, 60, 61):
        v.ok(f'link {length}', 'ln', '-s', 'x' * length, f'/l{length}')
        _, out = v.stat(f'/l{length}')
        fast = 'Fast link dest: "' + 'x' * length + '"' in out
        in_block = 'Fast link dest' not in out and v.icat(f'/l{length}') == b'x' * length
        checks.check(f'link {length}', fast if length < 60 else in_block, out)
    v.clean('links')
    v.ok('mknod c', 'mknod', '/dev8', 'c', 8, 1)
    v.ok('mknod b', 'mknod', '/dev300', 'b', 300, 5, '660')
    v.ok('mknod p', 'mknod', '/pipe', 'p', 0, 0)
    st8, _ = v.stat('/dev8')
    st300, _ = v.stat('/dev300')
    checks.check('mknod numbers', (st8['major'], st8['minor'], st300['major'], st300['minor'], st300['mode']) ==
                 (8, 1, 300, 5, 0o660), f'{st8} {st300}')
    v.ok('chmod', 'chmod', '640', '/b/moved/g')
    v.ok('chown', 'chown', '70000:1234', '/b/moved/g')
    st, _ = v.stat('/b/moved/g')
    checks.check('chmod chown', (st['mode'], st['uid'], st['gid']) == (0o640, 70000, 1234), str(st))
    t2040 = 2209086245 * 1000 + 250
    t1960 = -315619200 * 1000 + 750
    v.ok('times', 'settimes', '/b/moved/g', t2040, t2040, t1960)
    st, out = v.stat('/b/moved/g')
    checks.check('times 2040 and 1960', (st['mtime'], st['crtime'], st['atime']) == (t2040, t2040, t1960), out)
    v.clean('attributes')
    ours = {e: a for e, a in v.image.listing().items()}
    checks.check('times read back', (ours['/b/moved/g']['mtime'], ours['/b/moved/g']['atime']) == (t2040, t1960),
                 str(ours['/b/moved/g']))
    v.ok('rm hard', 'rm', '/a/hard')
    v.ok('rm g', 'rm', '/b/moved/g')
    v.ok('rmdir', 'rmdir', '/b/moved')
    v.clean('rmdir')
    st_b, _ = v.stat('/b')
    checks.check('rmdir links', st_b['links'] == 2, str(st_b))
    # Deleting a file whose access time is tiny: the deletion time is now.
    v.ok('old file', 'put', '/old', data=b'')
    number = v.inode('/old')
    v.image.debugfs(['set_inode_field /old atime 5'], write=True)
    v.ok('rm old', 'rm', '/old')
    out = v.image.debugfs([f'stat <{number}>'])
    m = re.search(r'dtime: 0x([0-9a-f]+)', out)
    checks.check('dtime is the present', m and int(m.group(1), 16) > 1600000000, out[:300])
    v.clean('dtime')


def indexed_directory(checks, env):
    source = env.path('indexed.src')
    os.makedirs(os.path.join(source, 'big'))
    for i in range(600):
        with open(os.path.join(source, 'big', f'name-{i:04d}'), 'wb') as f:
            f.write(b'%d' % i)
    v = Volume(checks, env, 'ext4-indexed', 32, ['-t', 'ext4', '-b', '1024', '-O', '^metadata_csum'], source=source)
    env.run(['e2fsck', '-fyD', v.image.file], check=False)
    flags = v.image.debugfs(['stat /big'])
    checks.check('indexed before', 'Flags: 0x81000' in flags or 'Flags: 0x1000' in flags, flags[:200])
    v.ok('insert', 'put', '/big/new-entry', data=b'new')
    v.clean('insert') and checks.check('insert found', v.icat('/big/new-entry') == b'new')
    v.ok('delete in indexed', 'rm', '/big/name-0300')
    v.clean('delete in indexed')


def deep_extents(checks, env):
    v = Volume(checks, env, 'ext4-depth2', 32, ['-t', 'ext4', '-b', '1024', '-O', '^metadata_csum'])
    v.ok('sparse file', 'fill', '/sparse', 0)
    # 400 one-block extents: more than four leaves of 84 entries.
    script = ''.join(f'poke\t/sparse\t{k * 2048}\t1024\n' for k in range(400))
    v.ok('extents', 'batch', data=script.encode())
    tree = v.image.debugfs(['ex /sparse'])
    checks.check('depth 2', re.search(r'^\s*0/\s*2\s', tree, re.M) is not None, tree[:300])
    expect = bytearray(399 * 2048 + 1024)
    for k in range(400):
        expect[k * 2048:k * 2048 + 1024] = poke_bytes(k * 2048, 1024)
    v.clean('depth 2') and checks.check('depth 2 bytes', v.icat('/sparse') == bytes(expect))
    v.ok('depth 2 truncate', 'truncate', '/sparse', 3000)
    v.clean('depth 2 truncate') and checks.check('depth 2 truncated', v.icat('/sparse') == bytes(expect[:3000]))


def ext2_indirect(checks, env):
    v = Volume(checks, env, 'ext2-indirect', 16, ['-t', 'ext2', '-b', '1024'])
    v.ok('double indirect', 'fill', '/d', 400 * 1024)
    v.clean('double indirect') and checks.check('double indirect bytes', v.icat('/d') == pattern_fill(400 * 1024))
    v.ok('hole in map', 'poke', '/d', 600 * 1024, 100)
    v.clean('indirect hole')
    v.ok('shrink', 'truncate', '/d', 10 * 1024)
    v.clean('shrink') and checks.check('shrink bytes', v.icat('/d') == pattern_fill(10 * 1024))


def uninit_groups(checks, env):
    v = Volume(checks, env, 'ext4-uninit', 48, ['-t', 'ext4', '-b', '1024', '-O', '^metadata_csum,uninit_bg'])
    before = v.free_counts()
    # 20 MiB spill over several groups of 8 MiB whose bitmaps were never written.
    v.ok('spill', 'fill', '/spill', 20 * 1024 * 1024)
    v.clean('spill') and checks.check('spill bytes', v.icat('/spill') == pattern_fill(20 * 1024 * 1024))
    v.ok('spill delete', 'rm', '/spill')
    v.clean('spill delete') and checks.check('spill free counts', v.free_counts() == before,
                                             f'{v.free_counts()} {before}')


def read_only(checks, env):
    def refused(name, image, prepare=None):
        if prepare:
            prepare(image.file)
        digest = hashlib.sha256(open(image.file, 'rb').read()).hexdigest()
        for args in (('put', '/x'), ('mkdir', '/d'), ('chmod', '600', '/f'), ('rm', '/f')):
            result = image.fsdrv(*args, data=b'x', check=False)
            checks.check(f'{name} {args[0]} refused', b'error 0x4000C' in result.stdout, result.stdout.decode())
        listing = image.fsdrv('cat', '/f', check=False)
        checks.check(f'{name} still reads', listing.stdout == b'content\n', listing.stdout[:40])
        checks.check(f'{name} unchanged', hashlib.sha256(open(image.file, 'rb').read()).hexdigest() == digest)

    source = env.path('ro.src')
    os.makedirs(source)
    with open(os.path.join(source, 'f'), 'wb') as f:
        f.write(b'content\n')
    refused('metadata_csum', Image(env, 'csum.img', 16, ['-t', 'ext4', '-b', '4096'], source=source))

    def unknown_bit(path):
        with open(path, 'r+b') as f:
            f.seek(1024 + 100)
            word = struct.unpack('<I', f.read(4))[0]
            f.seek(1024 + 100)
            f.write(struct.pack('<I', word | 0x8000))
    refused('unknown ro_compat', Image(env, 'rocompat.img', 16, ['-t', 'ext4', '-b', '4096', '-O', '^metadata_csum'],
                                       source=source), unknown_bit)


def main():
    env = Env(sys.argv[1])
    checks = Checks()
    steps = {'files': file_steps, 'tree': tree_steps, 'indexed': indexed_directory, 'extents': deep_extents,
             'indirect': ext2_indirect, 'uninit': uninit_groups, 'readonly': read_only}
    try:
        for name, step in steps.items():
            if len(sys.argv) > 2 and name not in sys.argv[2:]:
                continue
            step(checks, env)
    finally:
        env.cleanup()
    checks.finish()


if __name__ == '__main__':
    main()
