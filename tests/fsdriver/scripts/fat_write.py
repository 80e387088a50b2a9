#!/usr/bin/env python3
"""Write matrix: changes made through the command-line driver, each checked
by fsck.fat -n (exit 0 and nothing but its summary) and by what mdir, mcopy,
mshowfat, fls and 7zz read back.

    fat_write.py FSDRV
"""
import os
import re
import shutil
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fat_common import Checks, Env, Image  # noqa: E402


def pattern(size):
    return bytes(k % 251 for k in range(size))


class WriteCases:
    def __init__(self, checks, env):
        self.checks = checks
        self.env = env

    def clean(self, image, name):
        ok, out = image.fsck_clean()
        self.checks.check(f'{name} fsck clean', ok, out)

    def data(self, image, path, expected, name):
        self.checks.check(f'{name} mcopy bytes', image.mcat(path) == expected)
        self.checks.check(f'{name} own bytes', image.fsdrv('cat', path).stdout == expected)

    def chain_runs(self, image, path):
        out = self.env.run(['mshowfat', '-i', image.m(), '::' + path]).stdout.decode()
        return re.findall(r'<(\d+)(?:-(\d+))?>', out)

    def sevenzip_names(self, image):
        out = self.env.run(['7zz', 'l', '-ba', image.file if not image.offset else image.file + '.vol']).stdout
        names = set()
        for line in out.decode(errors='replace').splitlines():
            if len(line) > 53:
                names.add('/' + line[53:])
        return names

    # ---- cases -----------------------------------------------------------------
    def file_data(self, fat, kib):
        name = f'fat{fat} data'
        image = Image(self.env, f'data{fat}.img', fat, kib)
        b = int(re.search(r'(\d+) bytes per cluster', self.env.run(
            ['fsck.fat', '-n', '-v', image.file]).stdout.decode()).group(1))
        small = b'first version\n'
        image.fsdrv('put', '/new.txt', data=small)
        self.data(image, '/new.txt', small, f'{name} create')
        self.clean(image, f'{name} create')
        second = pattern(b + 100)
        image.fsdrv('put', '/new.txt', data=second)
        self.data(image, '/new.txt', second, f'{name} overwrite')
        self.clean(image, f'{name} overwrite')
        tail = bytes(range(256)) * (2 * b // 256 + 1)
        image.fsdrv('write', '/new.txt', str(len(second)), data=tail)
        self.data(image, '/new.txt', second + tail, f'{name} append')
        self.clean(image, f'{name} append')
        image.fsdrv('truncate', '/new.txt', '100')
        self.data(image, '/new.txt', second[:100], f'{name} truncate')
        self.checks.check(f'{name} truncate chain', self.chain_runs(image, '/new.txt') and
                          len(self.chain_runs(image, '/new.txt')) == 1)
        self.clean(image, f'{name} truncate')
        image.fsdrv('write', '/new.txt', str(3 * b + 7), data=b'end')
        self.data(image, '/new.txt', second[:100] + bytes(3 * b + 7 - 100) + b'end', f'{name} gap')
        self.clean(image, f'{name} gap')
        image.fsdrv('truncate', '/new.txt', str(5 * b))
        self.data(image, '/new.txt', second[:100] + bytes(3 * b + 7 - 100) + b'end' + bytes(5 * b - 3 * b - 10),
                  f'{name} grow')
        self.clean(image, f'{name} grow')
        image.fsdrv('truncate', '/new.txt', '0')
        self.data(image, '/new.txt', b'', f'{name} empty')
        self.checks.check(f'{name} empty chain', self.chain_runs(image, '/new.txt') == [])
        self.clean(image, f'{name} empty')
        # Fragmented by another file, then made contiguous.
        image.fsdrv('put', '/a.bin', data=pattern(2 * b))
        image.fsdrv('put', '/b.bin', data=pattern(b))
        image.fsdrv('write', '/a.bin', str(2 * b), data=pattern(3 * b)[2 * b:])
        before = image.mcat('/a.bin')
        self.checks.check(f'{name} fragmented', len(self.chain_runs(image, '/a.bin')) == 2,
                          str(self.chain_runs(image, '/a.bin')))
        image.fsdrv('dfrg', '/a.bin')
        self.checks.check(f'{name} dfrg one run', len(self.chain_runs(image, '/a.bin')) == 1,
                          str(self.chain_runs(image, '/a.bin')))
        self.checks.check(f'{name} dfrg bytes', image.mcat('/a.bin') == before == pattern(3 * b))
        self.clean(image, f'{name} dfrg')
        # Times set through the file.
        image.fsdrv('settimes', '/b.bin', str(1_000_000_000_000 + 3_000), str(1_000_000_000_000), str(1_000_000_000_000))
        entry = image.listing()['/b.bin']
        self.checks.check(f'{name} settimes', entry['wtime'] == 1_000_000_000_000 + 2_000 and
                          entry['ctime'] == 1_000_000_000_000, str(entry))
        out = self.env.run(['7zz', 'l', '-ba', image.file]).stdout.decode()
        self.checks.check(f'{name} 7zz time', '2001-09-09 03:46:42' in out, out)
        self.clean(image, f'{name} settimes')

    def directories(self, fat, kib):
        name = f'fat{fat} dirs'
        image = Image(self.env, f'dirs{fat}.img', fat, kib)
        image.fsdrv('mkdir', '/Folder One')
        image.fsdrv('mkdir', '/Folder One/sub')
        image.fsdrv('put', '/Folder One/sub/f.txt', data=b'f')
        result = image.fsdrv('rmdir', '/Folder One', check=False)
        self.checks.check(f'{name} rmdir non-empty refused', b'error 0x40008' in result.stdout, result.stdout)
        self.clean(image, f'{name} mkdir')
        image.fsdrv('mkdir', '/Other')
        image.fsdrv('mv', '/Folder One/sub', '/Other/moved')
        theirs = image.mdir()
        self.checks.check(f'{name} move dir', '/Other/moved/f.txt' in theirs, str(sorted(theirs)))
        self.clean(image, f'{name} move dir')
        result = image.fsdrv('mv', '/Other', '/Other/moved/inner', check=False)
        self.checks.check(f'{name} move into itself', b'error 0x40009' in result.stdout, result.stdout)
        image.fsdrv('mv', '/Other/moved/f.txt', '/Other/g.txt')
        image.fsdrv('mv', '/Other/g.txt', '/Other/G.TXT')
        ours = image.listing()
        self.checks.check(f'{name} case rename', '/Other/G.TXT' in ours and '/Other/g.txt' not in ours,
                          str(sorted(ours)))
        self.clean(image, f'{name} renames')
        image.fsdrv('rm', '/Other/G.TXT')
        image.fsdrv('rmdir', '/Other/moved')
        image.fsdrv('rmdir', '/Other')
        self.checks.check(f'{name} removed', sorted(image.listing()) == ['/Folder One'], str(image.listing()))
        self.clean(image, f'{name} removed')
        # Deleted entries show in fls -d; new entries reuse their slots.
        image.fsdrv('put', '/GONE.TXT', data=b'gone')
        slot = image.listing()['/GONE.TXT']['id']
        image.fsdrv('rm', '/GONE.TXT')
        deleted = self.env.run(['fls', '-d', '-r', '-p', image.file]).stdout.decode()
        # fls shows a deleted short name with its first character lost.
        self.checks.check(f'{name} fls deleted', re.search(r'r/r \* \d+:\t.ONE\.TXT', deleted), deleted)
        image.fsdrv('put', '/NEXT.TXT', data=b'next')
        self.checks.check(f'{name} slot reused', image.listing()['/NEXT.TXT']['id'] == slot)
        self.clean(image, f'{name} delete')

    def names(self, fat, kib):
        name = f'fat{fat} names'
        image = Image(self.env, f'names{fat}.img', fat, kib)
        long_names = ['\u00e9t\u00e9 \u00df \u03a9.txt', '\u4e2d\u6587\u6587\u4ef6.txt', '\u4e2d.txt',
                      'emoji \U0001F600.txt', 'A' * 13, 'B' * 14, ('C' * 251) + '.txt', 'Program Files',
                      'Program Files 2', 'a+b.c', 'readme.txt', 'x.tar.gz', '.profile']
        script = ''.join(f'fill\t/{n}\t{10 + k}\n' for k, n in enumerate(long_names))
        image.fsdrv('batch', data=script.encode())
        ours = image.listing()
        self.checks.check(f'{name} all made', set(ours) == {'/' + n for n in long_names},
                          str(sorted(set(ours) ^ {'/' + n for n in long_names})))
        shorts = {p: e['short'] for p, e in ours.items()}
        expect = {'/Program Files': 'PROGRA~1', '/Program Files 2': 'PROGRA~2', '/a+b.c': 'A_B~1.C',
                  '/readme.txt': 'README.TXT', '/x.tar.gz': 'XTAR~1.GZ', '/' + 'A' * 13: 'AAAAAA~1',
                  '/\u00e9t\u00e9 \u00df \u03a9.txt': '\u00c9T\u00c9\u00df\u03a9~1.TXT',
                  '/\u4e2d\u6587\u6587\u4ef6.txt': '____~1.TXT', '/.profile': 'PROFIL~1'}
        for path, short in expect.items():
            self.checks.check(f'{name} short {path[:20]}', shorts.get(path) == short, f'{shorts.get(path)} != {short}')
        self.checks.check(f'{name} hex tail', re.fullmatch(r'_~[0-9A-F]{4}1\.TXT', shorts.get('/\u4e2d.txt') or ''),
                          shorts.get('/\u4e2d.txt'))
        theirs = image.mdir()
        for n in long_names:
            if '\U0001F600' in n:
                continue   # mdir does not decode surrogate pairs
            self.checks.check(f'{name} mdir {n[:20]}', '/' + n in theirs, n)
        fls = image.fls()
        for n in long_names:
            if len(n) < 60:
                self.checks.check(f'{name} fls {n[:20]}', '/' + n in fls, n)
        seven = self.sevenzip_names(image)
        self.checks.check(f'{name} 7zz', seven == {'/' + n for n in long_names},
                          str(sorted(seven ^ {'/' + n for n in long_names})))
        for k, n in enumerate(long_names):
            self.checks.check(f'{name} bytes {n[:20]}', image.fsdrv('cat', '/' + n).stdout == pattern(10 + k))
        # Long-name entries of 13 and 14 characters: one, then two entries.
        self.clean(image, name)
        # Short names set on request, the holder of the name taking another.
        image.fsdrv('ssfn', '/Program Files', 'PF')
        image.fsdrv('ssfn', '/Program Files 2', 'PROGRA~1')
        shorts = {p: e['short'] for p, e in image.listing().items()}
        self.checks.check(f'{name} ssfn', shorts['/Program Files'] == 'PF' and shorts['/Program Files 2'] == 'PROGRA~1',
                          str(shorts))
        self.clean(image, f'{name} ssfn')

    def make_files_first(self, fat, kib):
        name = f'fat{fat} mkff'
        image = Image(self.env, f'mkff{fat}.img', fat, kib)
        image.fsdrv('batch', data=b''.join(f'fill\t/FILE{k}.BIN\t{100 * k}\n'.encode() for k in range(6)))
        image.fsdrv('mkff', 'FILE4.BIN', 'FILE2.BIN')
        order = [line.split('\t')[0] for line in image.fsdrv('ls', '/').stdout.decode().splitlines()]
        self.checks.check(f'{name} order', order[:2] == ['/FILE4.BIN', '/FILE2.BIN'] and len(order) == 6, str(order))
        for k in range(6):
            self.checks.check(f'{name} bytes {k}', image.mcat(f'/FILE{k}.BIN') == pattern(100 * k))
        self.clean(image, name)
        image.fsdrv('mkff', 'FILE4.BIN', 'FILE2.BIN')
        order2 = [line.split('\t')[0] for line in image.fsdrv('ls', '/').stdout.decode().splitlines()]
        self.checks.check(f'{name} again unchanged', order2 == order)

    def full_root(self):
        name = 'fat16 full root'
        image = Image(self.env, 'root.img', 16, 20480, root_entries=16)
        with open(image.file, 'rb') as f:
            slots, = struct.unpack_from('<H', f.read(512), 0x11)
        out = image.fsdrv('batch', data=b''.join(f'fill\t/F{k}.TXT\t1\n'.encode() for k in range(slots + 1))).stdout
        self.checks.check(f'{name} refused', out.count(b'error 0x4000A') == 1 and out.count(b'written') == slots, out)
        self.clean(image, name)

    def full_disk(self, fat, kib):
        name = f'fat{fat} full disk'
        image = Image(self.env, f'full{fat}.img', fat, kib)
        free = int(image.fsdrv('df').stdout.split()[1])
        out = image.fsdrv('fill', '/big.bin', str(free + 100000)).stdout
        written = int(re.search(rb'written (\d+)', out).group(1))
        self.checks.check(f'{name} short count', written == free, f'{written} != {free}')
        self.checks.check(f'{name} no free', int(image.fsdrv('df').stdout.split()[1]) == 0)
        self.data(image, '/big.bin', pattern(free), name)
        self.clean(image, name)

    def deep_tree(self):
        name = 'fat32 deep tree'
        image = Image(self.env, 'deep.img', 32, 40960)
        lines = []
        path = ''
        for depth in range(40):
            path += f'/level {depth:02d}'
            lines.append(f'mkdir\t{path}')
        lines.append(f'fill\t{path}/bottom.txt\t1000')
        for k in range(230):
            lines.append(f'mkdir\t/wide {k:03d}')
            lines.append(f'fill\t/wide {k:03d}/leaf.txt\t{k}')
        # Paths resolved again after the caches were filled and trimmed.
        for k in range(0, 230, 7):
            lines.append(f'mv\t/wide {k:03d}/leaf.txt\t{path}/leaf {k:03d}.txt')
        out = image.fsdrv('batch', data=('\n'.join(lines) + '\n').encode()).stdout
        self.checks.check(f'{name} no errors', b'error' not in out, out[-300:])
        theirs = image.mdir()
        self.checks.check(f'{name} bottom', path + '/bottom.txt' in theirs)
        self.checks.check(f'{name} moved', all(f'{path}/leaf {k:03d}.txt' in theirs for k in range(0, 230, 7)))
        self.checks.check(f'{name} count', sum(1 for p in theirs if p.startswith('/wide ')) == 230 * 2 - len(range(0, 230, 7)))
        self.data(image, path + '/bottom.txt', pattern(1000), name)
        self.clean(image, name)

    def mirroring_off(self):
        name = 'fat32 mirroring off'
        image = Image(self.env, 'mirror.img', 32, 40960)
        with open(image.file, 'r+b') as f:
            boot = bytearray(f.read(512))
            reserved, = struct.unpack_from('<H', boot, 0x0E)
            fat_size, = struct.unpack_from('<I', boot, 0x24)
            struct.pack_into('<H', boot, 0x28, 0x81)   # mirroring off, FAT 1 active
            f.seek(0)
            f.write(boot)

        def fat_copy(k):
            with open(image.file, 'rb') as f:
                f.seek((reserved + k * fat_size) * 512)
                return f.read(fat_size * 512)
        before0, before1 = fat_copy(0), fat_copy(1)
        image.fsdrv('fill', '/file.bin', '50000')
        image.fsdrv('mkdir', '/dir')
        self.checks.check(f'{name} inactive copy untouched', fat_copy(0) == before0)
        self.checks.check(f'{name} active copy changed', fat_copy(1) != before1)
        # fsck.fat reads the first copy: check a copy of the volume whose
        # first FAT is the active one.
        copy = self.env.path('mirror-check.img')
        shutil.copyfile(image.file, copy)
        with open(copy, 'r+b') as f:
            f.seek(reserved * 512)
            f.write(fat_copy(1))
        result = self.env.run(['fsck.fat', '-n', '-c', '437', copy], check=False)
        self.checks.check(f'{name} fsck of active copy', result.returncode == 0, result.stdout)

    def mirrored(self):
        name = 'fat16 two copies'
        image = Image(self.env, 'mirror16.img', 16, 20480)
        image.fsdrv('fill', '/file.bin', '50000')
        with open(image.file, 'rb') as f:
            boot = f.read(512)
            reserved, = struct.unpack_from('<H', boot, 0x0E)
            fat_size, = struct.unpack_from('<H', boot, 0x16)
            f.seek(reserved * 512)
            first = f.read(fat_size * 512)
            second = f.read(fat_size * 512)
        self.checks.check(f'{name} identical', first == second)


def main():
    env = Env(sys.argv[1])
    if not shutil.which('7zz'):
        print('missing oracle tool 7zz')
        sys.exit(1)
    checks = Checks()
    cases = WriteCases(checks, env)
    try:
        for fat, kib in ((12, 2048), (16, 20480), (32, 40960)):
            cases.file_data(fat, kib)
            cases.directories(fat, kib)
            cases.names(fat, kib)
            cases.make_files_first(fat, kib)
        cases.full_disk(12, 512)
        cases.full_disk(32, 40960)
        cases.full_root()
        cases.deep_tree()
        cases.mirroring_off()
        cases.mirrored()
    finally:
        env.cleanup()
    checks.finish()


if __name__ == '__main__':
    main()
