#!/usr/bin/env python3
"""Write matrix: changes made through the command-line driver, each checked
by fsck.fat -n (exit 0 and nothing but its summary) and by what mdir, mcopy,
mshowfat, fls and 7zz read back.

    fat_write.py FSDRV [GROUP...]     (groups: 512, 4096, volumes; default all)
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


def suffix(sector):
    return '' if sector == 512 else f'/{sector}'


class Geometry:
    """Where the parts of a volume lie, from its boot sector (sector numbers
    from the volume start)."""

    def __init__(self, image):
        with open(image.file, 'rb') as f:
            f.seek(image.offset * image.sector)
            boot = f.read(512)
        self.sector = image.sector
        self.spc = boot[0x0D]
        self.reserved, = struct.unpack_from('<H', boot, 0x0E)
        self.fats = boot[0x10]
        root_entries, fat16 = struct.unpack_from('<H', boot, 0x11)[0], struct.unpack_from('<H', boot, 0x16)[0]
        self.fat_size = fat16 or struct.unpack_from('<I', boot, 0x24)[0]
        self.root_sectors = root_entries * 32 // self.sector
        self.first_data = self.reserved + self.fats * self.fat_size + self.root_sectors
        total = struct.unpack_from('<H', boot, 0x13)[0] or struct.unpack_from('<I', boot, 0x20)[0]
        self.end = total
        self.cluster_bytes = self.spc * self.sector

    def cluster_sector(self, cluster):
        return self.first_data + (cluster - 2) * self.spc

    def chain(self, image, path):
        out = image.env.run(['mshowfat', '-i', image.m(), '::' + path]).stdout.decode()
        clusters = []
        for first, last in re.findall(r'<(\d+)(?:-(\d+))?>', out):
            clusters += range(int(first), int(last or first) + 1)
        return clusters

    def region(self, where, used):
        """(first sector, count) of the failing writes."""
        if where == 'fat0':
            return self.reserved, self.fat_size
        if where == 'fat1':
            return self.reserved + self.fat_size, self.fat_size
        if where == 'dir':
            first = self.cluster_sector(min(used))
            return first, len(used) * self.spc
        if where == 'free data':
            first = self.cluster_sector(max(used) + 1)
            return first, self.end - 1 - first   # the device's last sector cannot be mapped
        raise ValueError(where)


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
    def file_data(self, fat, kib, sector=512, cluster=None):
        name = f'fat{fat}{suffix(sector)} data'
        image = Image(self.env, f'data{fat}-{sector}.img', fat, kib, sector=sector, cluster=cluster)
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

    def directories(self, fat, kib, sector=512, cluster=None):
        name = f'fat{fat}{suffix(sector)} dirs'
        image = Image(self.env, f'dirs{fat}-{sector}.img', fat, kib, sector=sector, cluster=cluster)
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

    def names(self, fat, kib, sector=512, cluster=None):
        name = f'fat{fat}{suffix(sector)} names'
        image = Image(self.env, f'names{fat}-{sector}.img', fat, kib, sector=sector, cluster=cluster)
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

    def make_files_first(self, fat, kib, sector=512, cluster=None):
        name = f'fat{fat}{suffix(sector)} mkff'
        image = Image(self.env, f'mkff{fat}-{sector}.img', fat, kib, sector=sector, cluster=cluster)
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

    def full_disk(self, fat, kib, sector=512):
        name = f'fat{fat}{suffix(sector)} full disk'
        image = Image(self.env, f'full{fat}-{sector}.img', fat, kib, sector=sector)
        free = int(image.fsdrv('df').stdout.split()[1])
        out = image.fsdrv('fill', '/big.bin', str(free + 100000)).stdout
        written = int(re.search(rb'written (\d+)', out).group(1))
        self.checks.check(f'{name} short count', written == free, f'{written} != {free}')
        self.checks.check(f'{name} no free', int(image.fsdrv('df').stdout.split()[1]) == 0)
        self.data(image, '/big.bin', pattern(free), name)
        self.clean(image, name)

    def gap_on_full_volume(self, fat, kib, sector=512):
        """A write past the end that needs more clusters than are free: nothing
        is written and the chain stays as long as the file."""
        name = f'fat{fat}{suffix(sector)} gap on a full volume'
        image = Image(self.env, f'gap{fat}-{sector}.img', fat, kib, sector=sector)
        b = Geometry(image).cluster_bytes
        free = int(image.fsdrv('df').stdout.split()[1])
        size = free - 2 * b - 10   # two clusters and a little tail left
        image.fsdrv('fill', '/big.bin', str(size))
        result = image.fsdrv('write', '/big.bin', str(size + 5 * b), data=b'x', check=False)
        self.checks.check(f'{name} nothing written', result.returncode == 0 and b'written 0' in result.stdout,
                          result.stdout)
        self.checks.check(f'{name} free unchanged', int(image.fsdrv('df').stdout.split()[1]) == 2 * b)
        self.data(image, '/big.bin', pattern(size), name)
        self.clean(image, name)

    # Device failures: each row names the sectors whose writes fail and the
    # commands run in one mount.  The first command changes the root
    # directory, so that the failing sectors are met by the flush and not by
    # the driver's first test write.
    def failures(self, fat, kib, sector=512, cluster=None):
        rows = [
            ('file write, whole sectors', 'free data', lambda b: [f'fill\t/dir/NEW.BIN\t{2 * b + 300}']),
            ('file write, through the cache', 'free data', lambda b: ['fill\t/dir/NEW.BIN\t100']),
            ('directory change, rename', 'dir', lambda b: ['mv\t/dir/KEEP2.TXT\t/dir/RENAMED.TXT']),
            ('directory change, delete', 'dir', lambda b: ['rm\t/dir/GONE.TXT']),
            ('second FAT copy', 'fat1', lambda b: ['mkdir\t/dir/NEWDIR', f'fill\t/dir/NEW.BIN\t{3 * b + 7}']),
            ('first FAT copy', 'fat0', lambda b: ['mkdir\t/dir/NEWDIR', f'fill\t/dir/NEW.BIN\t{3 * b + 7}']),
        ]
        for label, where, commands in rows:
            name = f'fat{fat}{suffix(sector)} failed {label}'
            image = Image(self.env, f'fail{fat}-{sector}.img', fat, kib, sector=sector, cluster=cluster)
            keep = {'/KEEP1.BIN': pattern(3 * 4096 + 5), '/dir/KEEP2.TXT': b'kept\n' * 100,
                    '/dir/GONE.TXT': b'gone', '/MARK.TXT': b'mark'}
            # Made by mtools: the files the failing commands must leave alone.
            self.env.run(['mmd', '-i', image.m(), '::/dir'])
            for path, data in keep.items():
                host = self.env.path('keep.bin')
                with open(host, 'wb') as f:
                    f.write(data)
                self.env.run(['mcopy', '-i', image.m(), host, '::' + path])
            geometry = Geometry(image)
            used = geometry.chain(image, '/dir') if where == 'dir' else \
                [c for path in keep for c in geometry.chain(image, path)]
            first, count = geometry.region(where, used)
            script = ('\n'.join(['attrib\t/MARK.TXT\t+h'] + commands(geometry.cluster_bytes)) + '\n').encode()
            failed = image.fsdrv('batch', data=script, check=False, options=('--fail-write', f'{first}:{count}'))
            self.checks.check(f'{name} raises', failed.returncode == 2 and b'error 0x4000' in failed.stdout,
                              f'{failed.returncode} {failed.stdout}')
            retry = image.fsdrv('batch', data=script, check=False)
            self.checks.check(f'{name} retry', retry.returncode == 0 and b'error' not in retry.stdout,
                              f'{retry.returncode} {retry.stdout}')
            self.clean(image, name)
            renamed = label.endswith('rename')
            for path, data in keep.items():
                if path == '/dir/GONE.TXT' and label.endswith('delete'):
                    continue
                if renamed and path == '/dir/KEEP2.TXT':
                    path = '/dir/RENAMED.TXT'
                host = self.env.path('kept.bin')
                expected = self.env.path('expected.bin')
                with open(expected, 'wb') as f:
                    f.write(data)
                if os.path.exists(host):
                    os.remove(host)
                self.env.run(['mcopy', '-n', '-i', image.m(), '::' + path, host])
                same = self.env.run(['cmp', host, expected], check=False)
                self.checks.check(f'{name} {path} kept', same.returncode == 0, same.stdout)
            if 'NEW.BIN' in script.decode():
                size = int(script.decode().split('NEW.BIN\t')[1].split('\n')[0])
                self.data(image, '/dir/NEW.BIN', pattern(size), name)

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


# The cases in groups that run as tests of their own (in parallel): the
# 512-byte-sector volumes, the 4096-byte-sector volumes, and the full,
# mirrored and deep volumes.  Without a group every case runs.
GROUPS = ('512', '4096', 'volumes')


def main():
    groups = sys.argv[2:] or list(GROUPS)
    unknown = sorted(set(groups) - set(GROUPS))
    if unknown:
        print(f'unknown case group {unknown[0]} (groups: {", ".join(GROUPS)})')
        sys.exit(2)
    env = Env(sys.argv[1])
    if not shutil.which('7zz'):
        print('missing oracle tool 7zz')
        sys.exit(1)
    checks = Checks()
    cases = WriteCases(checks, env)
    try:
        if '512' in groups:
            for fat, kib in ((12, 2048), (16, 20480), (32, 40960)):
                cases.file_data(fat, kib)
                cases.directories(fat, kib)
                cases.names(fat, kib)
                cases.make_files_first(fat, kib)
                cases.failures(fat, kib)
        if '4096' in groups:
            # 4096-byte sectors (FAT16 with one sector a cluster to have enough
            # clusters; FAT32 needs its minimum of clusters for fsck.fat).
            for fat, kib, cluster in ((12, 2048, None), (16, 20480, 1), (32, 270000, None)):
                cases.file_data(fat, kib, 4096, cluster)
                cases.directories(fat, kib, 4096, cluster)
                cases.names(fat, kib, 4096, cluster)
                cases.make_files_first(fat, kib, 4096, cluster)
                cases.failures(fat, kib, 4096, cluster)
        if 'volumes' in groups:
            cases.full_disk(12, 512)
            cases.full_disk(32, 40960)
            cases.full_disk(12, 2048, 4096)
            cases.gap_on_full_volume(12, 512)
            cases.gap_on_full_volume(16, 20480)
            cases.gap_on_full_volume(12, 2048, 4096)
            cases.full_root()
            cases.deep_tree()
            cases.mirroring_off()
            cases.mirrored()
    finally:
        env.cleanup()
    checks.finish()


if __name__ == '__main__':
    main()
