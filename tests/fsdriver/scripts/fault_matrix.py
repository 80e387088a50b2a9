#!/usr/bin/env python3
"""Fault matrix of the FAT, ext and NTFS drivers: modes x shapes x
operations x write positions, judged by the peers and by the driver itself.

Modes (what the disk does at write request n of the operation, counted
from 1 as --trace-writes lists them):
  once  request n fails, the later ones go on (fsdrv --fail-write-number)
  stop  request n and every later write and flush fail; the run ends and
        the volume is mounted again (fsdrv --fail-writes-from): a pulled
        cable, a power cut
  torn  the first half of request n lands, then as stop (fsdrv
        --tear-write); reported apart: a format without a journal cannot
        keep a structure whole whose one write is cut (rows are marked
        "limit" and do not fail the matrix)
  bad   the sectors of request n fail from then on (--fail-write F:C:N+)
  flush every device flush fails, the writes land (--fail-flush): one run
        per operation

Shapes (the volume before the operation): for each file system its
smallest, default and largest cluster or block size, folders sitting at
each threshold of their format (NTFS: a root index about to move into its
first block, a block about to split, a root about to move its pointers one
level down; ext: a hashed folder; FAT: a folder whose last cluster is
full), hard links (ext, NTFS), a large fragmented file, and for ext a
journal or none.

Judges, after a new mount: every file that existed before, read by the
peer's reader (ntfs-3g's ntfsls with sleuthkit's tsk_recover, debugfs
rdump, mtools' mcopy) and by the driver itself, against its bytes from
before (the file the operation changes may hold its old or its new bytes,
a renamed or linked file either name or both); the driver lists every
folder (a folder it refuses is lost: the product carries no checker); the
peer's checker, read by its output (ntfsfix -n and ntfsresize --info,
e2fsck -fn, fsck.fat -n): in-use space marked free is damage, anything else
a checker mends and is shown.  A failure that hit must be answered, and a
row whose failure never hit fails too.

The table: one row per position and mode,
  shape | operation | pos | structure written | mode | answer | checker | files

    fault_matrix.py FSDRV KIND [--shapes LIST] [--operations LIST] [--modes LIST]
                    [--positions all|structures|N,...] [--jobs N] [--ntfs-fixture PATH]
      --positions structures: for each distinct structure the operation writes
                  (a record, an index block, a bitmap, a table, a superblock, a
                  folder's cluster, file data), its first write, and the last write
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

CHECKERS = {
    'ntfs': ('mkntfs', 'ntfsfix', 'ntfsresize', 'ntfsls', 'ntfsinfo', 'tsk_recover'),
    'ext': ('mke2fs', 'e2fsck', 'debugfs', 'dumpe2fs'),
    'fat': ('mkfs.fat', 'fsck.fat', 'mcopy', 'mmd', 'mdir'),
}


def pattern(size, offset=0):
    """Byte i of a file is (offset + i) mod 251, as fsdrv fill and poke write it."""
    return bytes((offset + i) % 251 for i in range(size))


def seeded(size, seed):
    return bytes((i * 7 + seed * 31 + (i >> 9)) & 0xFF for i in range(size))


# The files every shape holds.
FILES = {
    '/keep.bin': seeded(20000, 1),
    '/grow.bin': pattern(5000),
    '/d/a.txt': b'a file beside the others\n' * 3,
    '/d/gone.bin': seeded(9000, 2),
    '/d/moved.bin': seeded(7000, 3),
    '/e/b.txt': b'the other folder\n',
    '/up.bin': seeded(6000, 4),
}
FOLDERS = ['/d', '/e']
FRAGMENTED = 300 * 1024   # the fragmented file's size
POKE = (100 * 1024, 64 * 1024)   # its write in the middle: offset, length


def small(name):
    return (name.encode() * 4)[:10]


class Op:
    """One operation: fsdrv arguments (or batch lines), and what it may do
    to the files it touches: path -> the contents allowed after a failure
    (None: the file may be missing)."""

    def __init__(self, name, args, allowed=None, new=(), judge=None, batch=None, threshold=None):
        self.name = name
        self.threshold = threshold   # (before image, after image) -> a problem when the change did not cross it
        self.args = args
        self.batch = batch
        self.allowed = allowed or {}
        self.new = set(new)   # files it makes: any bytes or none, never unreadable
        self.judge = judge    # path -> function(old, got) -> True when acceptable


def grow_judge(old, got):
    grown = pattern(25000)
    return got in (old, grown) or got == old + bytes(len(grown) - len(old))


def middle_judge(old, got):
    # Bytes outside the written range stay; inside, each is old or new.
    offset, length = POKE
    if got is None or len(got) != len(old) or got[:offset] != old[:offset] or \
            got[offset + length:] != old[offset + length:]:
        return False
    new = pattern(length, offset)
    return all(g == o or g == n for g, o, n in zip(got[offset:offset + length], old[offset:offset + length], new))


def range_judge(offset, length):
    """A write of fsdrv poke's bytes over [offset, offset + length) of a
    file at least that long: the bytes outside stay, inside each is old or
    new."""
    def judge(old, got):
        if got is None or len(got) != len(old) or got[:offset] != old[:offset] or \
                got[offset + length:] != old[offset + length:]:
            return False
        new = pattern(length, offset)
        return all(g == o or g == n for g, o, n in zip(got[offset:offset + length], old[offset:offset + length], new))
    return judge


def growth_judge(length):
    """A write of fsdrv poke's bytes past the end: the old bytes whole, the
    size old or new, each byte past the old end zero or new."""
    def judge(old, got):
        if got is None or got[:len(old)] != old or len(got) not in (len(old), len(old) + length):
            return False
        return all(g in (0, n) for g, n in zip(got[len(old):], pattern(length, len(old))))
    return judge


def cut_judge(cut):
    """A truncation to `cut` bytes: the part kept whole, past it the old
    size with the blocks given up reading as zeros, or the new size."""
    def judge(old, got):
        if got is None or got[:cut] != old[:cut] or len(got) not in (cut, len(old)):
            return False
        return all(g == o or g == 0 for g, o in zip(got[cut:], old[cut:]))
    return judge


def truncate_judge(old, got):
    # The part kept is whole; past it the size may still be the old one,
    # with the blocks already given up reading as zeros.
    cut = FRAGMENTED // 3
    if got is None or got[:cut] != old[:cut] or len(got) not in (cut, len(old)):
        return False
    return all(g == o or g == 0 for g, o in zip(got[cut:], old[cut:]))


def common_operations(kind):
    ops = [
        Op('create', ['fill', '/d/new.bin', '30000'], new={'/d/new.bin'}),
        Op('grow', ['poke', '/grow.bin', '5000', '20000'], judge={'/grow.bin': grow_judge}),
        Op('delete', ['rm', '/d/gone.bin'], allowed={'/d/gone.bin': [None, 'old']}),
        Op('rename', ['mv', '/d/moved.bin', '/moved.bin'], allowed='rename:/d/moved.bin:/moved.bin'),
        Op('move', ['mv', '/up.bin', '/e/up.bin'], allowed='rename:/up.bin:/e/up.bin'),
        Op('mkdir', ['mkdir', '/d/sub'], new={'/d/sub'}),
        Op('middle', ['poke', '/frag.bin', str(POKE[0]), str(POKE[1])], judge={'/frag.bin': middle_judge}),
        Op('truncate', ['truncate', '/frag.bin', str(FRAGMENTED // 3)], judge={'/frag.bin': truncate_judge}),
    ]
    if kind in ('ntfs', 'ext'):
        ops += [
            Op('link', ['ln', '/d/a.txt', '/e/a-link.txt'],
               allowed={'/e/a-link.txt': [None, FILES['/d/a.txt']]}),
            Op('unlink', ['rm', '/e/two.txt'], allowed={'/e/two.txt': [None, 'old']}),
        ]
    return ops


# ---- helpers --------------------------------------------------------------------------------------------------------

class Env:
    def __init__(self, fsdrv, kind, fixture):
        self.fsdrv = fsdrv
        # The driver's tool with the shape's sector size.
        self.sector = 512
        self.tool = [fsdrv]
        self.fixture = fixture
        self.fold = kind == 'fat'   # FAT's names are compared without case
        self.work = tempfile.mkdtemp(prefix=f'fault-{kind}-')
        self.env = dict(os.environ, LC_ALL='C', TZ='UTC', E2FSPROGS_FAKE_TIME='1700000000', MKE2FS_DETERMINISTIC='1')
        self.env['PATH'] = self.env.get('PATH', '') + ':/usr/sbin:/sbin'
        rc = os.path.join(self.work, 'mtoolsrc')
        with open(rc, 'w') as f:
            f.write('default_codepage=437\nmtools_skip_check=1\n')
        self.env['MTOOLSRC'] = rc
        self.env['MTOOLS_SKIP_CHECK'] = '1'
        for tool in CHECKERS[kind]:
            if not shutil.which(tool, path=self.env['PATH']):
                print(f'missing tool {tool}')
                sys.exit(1 if os.environ.get('CI') == 'true' else 77)

    def run(self, args, data=None, check=True):
        result = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        if check and result.returncode != 0:
            raise RuntimeError(f'{args} failed ({result.returncode}): {result.stdout.decode(errors="replace")[-2000:]}'
                               f'{result.stderr.decode(errors="replace")[-2000:]}')
        return result

    def scratch(self):
        return tempfile.mkdtemp(dir=self.work)

    def fsdrv_batch(self, image, lines):
        result = self.run([*self.tool, image, 'batch'], data=''.join('\t'.join(l) + '\n' for l in lines).encode())
        if b'error' in result.stdout:
            raise RuntimeError(f'batch failed: {result.stdout[-500:]!r}')


def copy_sparse(source, target):
    subprocess.run(['cp', '--sparse=always', source, target], check=True)


def host_tree(root, skip=()):
    files = {}
    for directory, folders, names in os.walk(root):
        for name in names + folders:
            full = os.path.join(directory, name)
            path = '/' + os.path.relpath(full, root)
            if any(path == s or path.startswith(s + '/') for s in skip):
                continue
            if os.path.isdir(full):
                files[path] = 'folder'
                continue
            with open(full, 'rb') as f:
                files[path] = f.read()
    return files


def short(text, limit=60):
    text = ' '.join(text.split())
    return text if len(text) <= limit else text[:limit - 3] + '...'


def populate(kind, shape):
    """The files of a shape: path -> bytes ('folder' for a folder)."""
    files = dict(FILES)
    for folder in FOLDERS + list(shape.get('folders', {})) + ['/z']:
        files[folder] = 'folder'
    for folder, count in shape.get('folders', {}).items():
        for k in range(shape.get('removed', {}).get(folder, 0), count):
            name = f'{folder}/{shape.get("prefix", "f")}{k:04d}.dat'
            # The driver makes NTFS's folders with fsdrv fill.
            files[name] = pattern(10) if kind == 'ntfs' else small(name)
    for k in range(1, 40, 2):
        files[f'/z/p{k:02d}'] = pattern(6000)
    files['/frag.bin'] = seeded(FRAGMENTED, 5)
    if kind != 'fat':
        files['/e/one.txt'] = files['/e/two.txt'] = b'one file, two names\n'
    if kind == 'fat':
        files = {path.lower(): data for path, data in files.items()}
    return files


# ---- the file systems -----------------------------------------------------------------------------------------------

def made_by_driver(path):
    """Whether the driver makes the file when the volume is made."""
    return path == '/frag.bin' or path.startswith('/z/')


def fragment_lines(kind):
    """fsdrv batch lines that leave /frag.bin in many pieces: small files
    made and every other one removed before it is written."""
    lines = [('mkdir', '/z')]
    for k in range(40):
        lines.append(('fill', f'/z/p{k:02d}', '6000'))
    for k in range(0, 40, 2):
        lines.append(('rm', f'/z/p{k:02d}'))
    return lines


class Ntfs:
    name = 'ntfs'
    # A root index takes 6 of these names; the 7th moves it into its first
    # block.  A block takes 35 below the root's one entry; a root of five
    # blocks is full at 107: the 108th moves its pointers one level down.
    SHAPES = {
        'c512': {'cluster': 512, 'size': 24},
        'c4k': {'cluster': 4096, 'size': 24},
        'c64k': {'cluster': 65536, 'size': 64},
        'c2k': {'cluster': 2048, 'size': 24},
        'c8k': {'cluster': 8192, 'size': 32},
        # Records of 4096 bytes: the root takes 33 names, and 31 pointers
        # to blocks (575 names) before its pointers move one level down.
        's4k': {'cluster': 4096, 'size': 32, 'sector': 4096, 'folders': {'/r': 33, '/s': 35, '/t': 575, '/v': 36}},
        # A tree of three levels: a block below the root's one block full
        # (/u, 125 names), and that block full of pointers (/w, 629 names).
        'deep': {'cluster': 4096, 'size': 32, 'folders': {'/u': 125, '/w': 629}},
        # A file whose named streams spread it over extension records named
        # by an attribute list, a sparse file, and renames between two
        # folders that both have index blocks.
        'extra': {'cluster': 4096, 'size': 24, 'extra': True},
    }
    LISTED = seeded(30000, 6)
    HOLES = seeded(8192, 7) + bytes((1 << 20) - 8192) + seeded(8192, 8)
    # /v: a block left with one name once the first 16 are gone.
    FOLDERS = {'/r': 6, '/s': 35, '/t': 107, '/v': 36}
    REMOVED = {'/v': 16}
    THRESHOLDS = [('pushdown', '/r'), ('split', '/s'), ('level', '/t'), ('split-below', '/u'), ('level-split', '/w')]

    def __init__(self, env):
        self.env = env

    def shapes(self):
        out = {}
        for name, shape in self.SHAPES.items():
            shape = dict(shape, folders=shape.get('folders', self.FOLDERS), prefix='file', removed=self.REMOVED)
            out[name] = shape
        return out

    def operations(self, shape):
        ops = common_operations('ntfs')
        crossed = {
            'pushdown': lambda b, a: b[1] == 0 and a[1] > 0,
            # (Blocks come out of clusters of 64 KiB sixteen at a time: the
            # root's entries tell a split and a new level.)
            'split': lambda b, a: b[1] > 0 and a[0] == b[0] + 1,
            'level': lambda b, a: b[0] > 1 and a[0] == 1,
            # A block below the root's one block splits; that block splits.
            'split-below': lambda b, a: b[0] == 1 and a[0] == 1 and a[2] == b[2] + 1,
            'level-split': lambda b, a: b[0] == 1 and a[0] == 2,
        }
        for name, folder in self.THRESHOLDS:
            if folder not in shape['folders']:
                continue
            count = shape['folders'][folder]
            names = [f'{folder}/file{k:04d}.dat' for k in range(count, count + 2)]
            check = (lambda f, c: lambda before, after: None if c(self.index_shape(before, f), self.index_shape(after, f))
                     else f'{f}: the index did not cross its threshold {self.index_shape(before, f)} -> '
                          f'{self.index_shape(after, f)}')(folder, crossed[name])
            ops.append(Op(name, None, new=set(names), batch=[('fill', n, '10') for n in names], threshold=check))
        if shape.get('extra'):
            ops += [
                Op('mv-big', ['mv', '/s/file0010.dat', '/t/file0010x.dat'],
                   allowed='rename:/s/file0010.dat:/t/file0010x.dat'),
                Op('mv-big-back', ['mv', '/t/file0050.dat', '/s/file0050x.dat'],
                   allowed='rename:/t/file0050.dat:/s/file0050x.dat'),
                Op('grow-listed', ['poke', '/x/listed.bin', str(len(self.LISTED)), '40000'],
                   judge={'/x/listed.bin': growth_judge(40000)}),
                Op('trunc-listed', ['truncate', '/x/listed.bin', '10000'], judge={'/x/listed.bin': cut_judge(10000)}),
                Op('hole', ['poke', '/x/holes.bin', '400000', '16384'],
                   judge={'/x/holes.bin': range_judge(400000, 16384)}),
            ]
        if '/t' in shape['folders']:
            ops.append(Op('rm-in-level', ['rm', '/t/file0050.dat'], allowed={'/t/file0050.dat': [None, 'old']}))
        if '/v' in shape['folders']:
            # The block's last name: the block is given up and the root's
            # entry that led to it goes back into the tree.
            last = f'/v/file{self.REMOVED["/v"]:04d}.dat'
            ops.append(Op('rm-empties', ['rm', last], allowed={last: [None, 'old']},
                          threshold=lambda before, after: None if self.index_shape(after, '/v')[2] <
                          self.index_shape(before, '/v')[2] else '/v: no index block was given up'))
        return ops

    def make(self, image, shape, files):
        with open(image, 'wb') as f:
            f.truncate(shape['size'] << 20)
        self.env.run(['mkntfs', '-F', '-Q', '-q', '-c', str(shape['cluster']), '-s', str(shape.get('sector', 512)),
                      image])
        # The common files by the peer, the folders at their thresholds and
        # the fragmented file by the driver (whose index shapes they are).
        script = ''.join(f'mkdir\t{folder}\n' for folder in FOLDERS)
        scratch = self.env.scratch()
        for n, path in enumerate(sorted(FILES)):
            host = os.path.join(scratch, f'src{n}')
            with open(host, 'wb') as f:
                f.write(FILES[path])
            script += f'create\t{path}\nwrite\t{path}\t\t0\t{host}\n'
        with open(os.path.join(scratch, 'two'), 'wb') as f:
            f.write(b'one file, two names\n')
        script += f'create\t/e/one.txt\nwrite\t/e/one.txt\t\t0\t{scratch}/two\nlink\t/e/one.txt\t/e/two.txt\n'
        if shape.get('extra'):
            pieces = {'listed': self.LISTED, 'stream': seeded(200, 9), 'head': self.HOLES[:8192],
                      'tail': self.HOLES[-8192:]}
            for name, data in pieces.items():
                with open(os.path.join(scratch, name), 'wb') as f:
                    f.write(data)
            script += f'mkdir\t/x\ncreate\t/x/listed.bin\nwrite\t/x/listed.bin\t\t0\t{scratch}/listed\n'
            script += ''.join(f'write\t/x/listed.bin\tstream{k:02d}\t0\t{scratch}/stream\n' for k in range(40))
            script += f'create\t/x/holes.bin\nwrite\t/x/holes.bin\t\t0\t{scratch}/head\n'
            script += f'write\t/x/holes.bin\t\t{len(self.HOLES) - 8192}\t{scratch}/tail\n'
            files.update({'/x': 'folder', '/x/listed.bin': self.LISTED, '/x/holes.bin': self.HOLES})
        self.env.run([self.env.fixture, image], data=script.encode())
        lines = [('mkdir', folder) for folder in shape['folders']]
        for folder, count in shape['folders'].items():
            lines += [('fill', f'{folder}/file{k:04d}.dat', '10') for k in range(count)]
            lines += [('rm', f'{folder}/file{k:04d}.dat') for k in range(shape['removed'].get(folder, 0))]
        self.env.fsdrv_batch(image, lines + fragment_lines('ntfs') + [('fill', '/frag.bin', str(FRAGMENTED))])
        self.env.run([*self.env.tool, image, 'write', '/frag.bin', '0'], data=files['/frag.bin'])

    def index_shape(self, image, folder):
        """(entries in the folder's index root, bytes of its index allocation, blocks in use), as ntfs-3g reads them."""
        info = self.env.run(['ntfsinfo', '-F', folder, image], check=False).stdout.decode(errors='replace')
        root = re.search(r'INDEX_ROOT.*?Index entries total:\s*(\d+)', info, re.S)
        allocation = re.search(r'INDEX_ALLOCATION.*?Allocated size:\s*(\d+)', info, re.S)
        bitmap = self.env.run(['ntfscat', '-a', '0xb0', '-n', '$I30', image, folder], check=False).stdout
        return int(root.group(1)) if root else 0, int(allocation.group(1)) if allocation else 0, \
            sum(bin(b).count('1') for b in bitmap)

    def files(self, image):
        """path -> bytes as sleuthkit reads them, the names as ntfs-3g lists them; None when unreadable."""
        listing = self.env.run(['ntfsls', '-R', '-F', '-p', '/', image], check=False)
        if listing.returncode != 0:
            return None
        names = {}
        directory = None
        for line in listing.stdout.decode(errors='replace').splitlines():
            if line.endswith(':') and line.startswith('/'):
                directory = line[:-1].rstrip('/')
                continue
            if not line or directory is None or line.startswith('$') or line in ('./', '../'):
                continue
            names[directory + '/' + line.rstrip('/')] = line.endswith('/')
        out = self.env.scratch()
        self.env.run(['tsk_recover', '-a', image, out], check=False)
        found = host_tree(out)
        shutil.rmtree(out, ignore_errors=True)
        files = {name: 'folder' if folder else found.get(name) for name, folder in names.items()}
        # sleuthkit recovers no empty file: what it leaves out ntfs-3g
        # reads, and a name whose bytes neither reads is unreadable.
        for name, data in files.items():
            if data is None:
                cat = self.env.run(['ntfscat', image, name], check=False)
                files[name] = cat.stdout if cat.returncode == 0 else None
        return files

    def check(self, image):
        notes = []
        danger = False
        fix = self.env.run(['ntfsfix', '-n', image], check=False)
        text = (fix.stdout + fix.stderr).decode(errors='replace')
        if fix.returncode != 0 or 'processed successfully' not in text:
            notes.append('ntfsfix: ' + short(text, 40))
        info = self.env.run(['ntfsresize', '--info', '--force', '--no-progress-bar', image], check=False)
        text = (info.stdout + info.stderr).decode(errors='replace')
        missing = len(re.findall(r'missing cluster in \$Bitmap', text))
        extra = len(re.findall(r'extra cluster in \$Bitmap', text))
        if missing:
            danger = True
            notes.append(f'{missing} used runs marked free')
        if extra:
            notes.append(f'{extra} free runs marked used')
        if info.returncode != 0 and not missing and not extra:
            notes.append('ntfsresize: ' + short(text, 40))
        return danger, '; '.join(notes) or 'clean'

    def structures(self, image, writes):
        """A name for what each write holds, read from the image after the operation."""
        with open(image, 'rb') as f:
            boot = f.read(512)
            cluster = struct.unpack_from('<H', boot, 11)[0] * boot[13]
            mft = struct.unpack_from('<Q', boot, 0x30)[0] * cluster
            mirror = struct.unpack_from('<Q', boot, 0x38)[0] * cluster
            total = struct.unpack_from('<Q', boot, 0x28)[0] * struct.unpack_from('<H', boot, 11)[0]
            size = struct.unpack_from('<b', boot, 0x40)[0]
            size = 1 << -size if size < 0 else size * cluster
            names = []
            for first, count in writes:
                at = first * 512
                f.seek(at)
                data = f.read(count * 512)
                if at == 0 or at + count * 512 > total:
                    names.append('boot sector')
                elif data[:4] == b'FILE':
                    # A record whose update sequence starts at 0x2A holds no
                    # number of its own: its place in the MFT's first run
                    # names it.
                    numbers = sorted({struct.unpack_from('<I', data, k + 0x2C)[0]
                                      if struct.unpack_from('<H', data, k + 4)[0] >= 0x30 else (at + k - mft) // size
                                      for k in range(0, len(data), size) if data[k:k + 4] == b'FILE'})
                    where = 'mirror ' if mirror <= at < mirror + max(cluster, 4096) else ''
                    names.append(f'{where}record {numbers[0]}' + (f'-{numbers[-1]}' if len(numbers) > 1 else ''))
                elif data[:4] == b'INDX':
                    names.append(f'index block @{at // cluster}')
                elif data[:4] in (b'RSTR', b'RCRD', b'CHKD'):
                    names.append('log file')
                else:
                    names.append(self.bitmap_name(image, at) or 'data')
            return names

    def bitmap_name(self, image, at):
        if not hasattr(self, '_bitmaps'):
            self._bitmaps = {}
            for inode, label in ((6, 'cluster bitmap'), (0, 'MFT bitmap')):
                info = self.env.run(['ntfsinfo', '-i', str(inode), '-v', image], check=False).stdout.decode(errors='replace')
                section = info.split('$BITMAP')[-1] if inode == 0 else info.split('$DATA')[-1]
                for lcn, length in re.findall(r'0x[0-9a-f]+\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)', section):
                    self._bitmaps[(int(lcn, 16), int(length, 16))] = label
        with open(image, 'rb') as f:
            boot = f.read(512)
        cluster = struct.unpack_from('<H', boot, 11)[0] * boot[13]
        for (lcn, length), label in self._bitmaps.items():
            if lcn * cluster <= at < (lcn + length) * cluster:
                return label
        return None


class Ext:
    name = 'ext'
    SHAPES = {
        'ext2-1k': {'type': 'ext2', 'block': 1024},
        'ext4-1k': {'type': 'ext4', 'block': 1024},
        'ext3-4k': {'type': 'ext3', 'block': 4096},
        'ext4-4k': {'type': 'ext4', 'block': 4096},
        'ext4-64k': {'type': 'ext4', 'block': 65536, 'size': 64},
        # A hashed folder of two levels (its root's pointers lead to blocks
        # of pointers), and a journal that holds committed work the first
        # write puts home.
        'ext4-1k-htree2': {'type': 'ext4', 'block': 1024, 'size': 32, 'hashed': 8000, 'levels': 1},
        'ext3-replay': {'type': 'ext3', 'block': 1024, 'replay': True},
        # The fragmented file grown in turn with another, so that its
        # extents outgrow the inode: a tree of depth 1 (the allocator
        # otherwise gives it one run past the holes).
        'ext4-1k-extents': {'type': 'ext4', 'block': 1024, 'interleaved': True},
    }
    REPLAYED = seeded(30000, 10)

    def __init__(self, env):
        self.env = env

    def shapes(self):
        out = {}
        for name, shape in self.SHAPES.items():
            # A hashed folder: more than one block of entries.
            count = max(3 * shape['block'] // 24, 60) if shape['block'] <= 4096 else 40
            out[name] = dict(shape, folders={'/h': shape.get('hashed', count)}, prefix='n')
        return out

    def operations(self, shape):
        ops = common_operations('ext')
        levels = shape.get('levels', 0)
        ops.append(Op('hashed', None, new={'/h/new-entry.dat'}, batch=[('fill', '/h/new-entry.dat', '10')],
                      threshold=lambda before, after: self.hashed(before, after, levels)))
        ops.append(Op('rm-hashed', ['rm', '/h/n0007.dat'], allowed={'/h/n0007.dat': [None, 'old']}))
        return ops

    def make(self, image, shape, files):
        tree = self.env.scratch()
        for path, data in files.items():
            if data == 'folder' and path != '/z':
                os.makedirs(tree + path, exist_ok=True)
        for path, data in files.items():
            if data != 'folder' and made_by_driver(path) is False and path not in ('/e/one.txt', '/e/two.txt'):
                with open(tree + path, 'wb') as f:
                    f.write(data)
        with open(tree + '/e/one.txt', 'wb') as f:
            f.write(b'one file, two names\n')
        os.link(tree + '/e/one.txt', tree + '/e/two.txt')
        with open(image, 'wb') as f:
            f.truncate(shape.get('size', 16) << 20)
        features = '^metadata_csum' if shape['type'] == 'ext4' else '^resize_inode'
        self.env.run(['mke2fs', '-q', '-F', '-t', shape['type'], '-b', str(shape['block']), '-O', features,
                      '-E', 'root_owner=0:0', '-d', tree, image])
        # The big folder gets its hashed index from the checker.
        self.env.run(['e2fsck', '-fyD', image], check=False)
        if shape.get('interleaved'):
            piece = 6144
            lines = fragment_lines('ext') + [('fill', '/frag.bin', '0'), ('fill', '/z/pad.bin', '0')]
            for at in range(0, FRAGMENTED, piece):
                lines += [('poke', '/frag.bin', str(at), str(piece)), ('poke', '/z/pad.bin', str(at), str(piece))]
            self.env.fsdrv_batch(image, lines)
            files['/z/pad.bin'] = pattern(FRAGMENTED)
            extents = self.env.run(['debugfs', '-R', 'ex /frag.bin', image]).stdout.decode(errors='replace')
            if not re.search(r'^\s*1/\s*1', extents, re.M):
                raise RuntimeError('/frag.bin has no extent tree of depth 1')
        else:
            self.env.fsdrv_batch(image, fragment_lines('ext') + [('fill', '/frag.bin', str(FRAGMENTED))])
        self.env.run([*self.env.tool, image, 'write', '/frag.bin', '0'], data=files['/frag.bin'])
        if shape.get('replay'):
            self.log_change(image, shape['block'])
            files['/replayed.bin'] = self.REPLAYED

    def log_change(self, image, block):
        """A file written by debugfs on a copy, its blocks logged into the
        image's journal as one committed transaction (debugfs jo/jw/jc)."""
        scratch = self.env.scratch()
        changed = os.path.join(scratch, 'changed.img')
        shutil.copy(image, changed)
        with open(os.path.join(scratch, 'replayed'), 'wb') as f:
            f.write(self.REPLAYED)
        self.env.run(['debugfs', '-w', '-R', f'write {scratch}/replayed replayed.bin', changed])
        with open(image, 'rb') as f:
            old = f.read()
        with open(changed, 'rb') as f:
            new = f.read()
        differ = [k for k in range(len(old) // block) if old[k * block:(k + 1) * block] != new[k * block:(k + 1) * block]]
        with open(os.path.join(scratch, 'blocks'), 'wb') as f:
            for k in differ:
                f.write(new[k * block:(k + 1) * block])
        self.env.run(['debugfs', '-w', '-f', '-', image],
                     data=f'jo\njw -b {",".join(map(str, differ))} {scratch}/blocks\njc\n'.encode())
        header = self.env.run(['dumpe2fs', '-h', image]).stdout.decode(errors='replace')
        if 'needs_recovery' not in header:
            raise RuntimeError('the journal holds no committed work')

    def replayed(self, image):
        """The image as the peer's tools see it after their own recovery:
        a copy with the journal replayed by debugfs when it holds work."""
        header = self.env.run(['dumpe2fs', '-h', image], check=False).stdout.decode(errors='replace')
        if 'needs_recovery' not in header:
            return image
        copy = os.path.join(self.env.scratch(), 'replayed.img')
        copy_sparse(image, copy)
        self.env.run(['debugfs', '-w', '-R', 'jr', copy], check=False)
        return copy

    def files(self, image):
        image = self.replayed(image)
        out = self.env.scratch()
        dump = self.env.run(['debugfs', '-R', f'rdump / {out}', image], check=False)
        if dump.returncode != 0:
            return None
        files = host_tree(out, skip=('/lost+found',))
        shutil.rmtree(out, ignore_errors=True)
        return files

    def check(self, image):
        result = self.env.run(['e2fsck', '-fn', self.replayed(image)], check=False)
        text = (result.stdout + result.stderr).decode(errors='replace')
        lines = [l for l in text.splitlines() if l.strip() and not re.match(r'(Pass \d|e2fsck \d|\S+: \d+/\d+ files)', l)]
        danger = [l.strip() for l in lines if re.search(r'bitmap differences:.*\+', l) or 'multiply-claimed' in l or
                  'deleted/unused inode' in l or 'claimed by' in l]
        if danger:
            return True, short('; '.join(danger))
        noted = [l.strip() for l in lines if not l.strip().startswith('Fix? no') and l.strip() not in ('', 'no')]
        return False, short('; '.join(noted)) if noted else 'clean'

    def hashed(self, before, _after, levels=0):
        """A problem when the folder the entry goes into had no hashed index
        (of `levels` levels of pointer blocks below its root)."""
        stat = self.env.run(['debugfs', '-R', 'stat /h', before], check=False).stdout.decode(errors='replace')
        flags = re.search(r'Flags:\s*0x([0-9a-f]+)', stat)
        tree = self.env.run(['debugfs', '-R', 'htree /h', before], check=False).stdout.decode(errors='replace')
        indirect = re.search(r'Indirect levels:\s*(\d+)', tree)
        if levels and not (indirect and int(indirect.group(1)) >= levels):
            return f'/h has no hashed index of {levels} levels below its root'
        big = self.env.run(['dumpe2fs', '-h', before], check=False).stdout.decode(errors='replace')
        if 'Block size:               65536' in big:
            return None   # one block holds the folder whole: no index
        return None if flags and int(flags.group(1), 16) & 0x1000 else '/h has no hashed index'

    def state_problems(self, image, failed_write, rewritten=False):
        """The superblock's state: "with errors" once a write failed and
        the disk took later ones, so that the boot-time check does not pass
        the volume over; "clean" when every write landed (either, when the
        failed one was written again later).  A journal that still holds
        its work is what the checker reads first: it replays it."""
        header = self.env.run(['dumpe2fs', '-h', image], check=False).stdout.decode(errors='replace')
        state = re.search(r'Filesystem state:\s*(.*)', header)
        state = state.group(1).strip() if state else '?'
        if 'needs_recovery' in header or rewritten and state in ('clean', 'clean with errors'):
            return []
        if failed_write and 'error' not in state:
            return [f'superblock still "{state}"']
        if not failed_write and state != 'clean':
            return [f'superblock "{state}"']
        return []

    def structures(self, image, writes):
        with open(image, 'rb') as f:
            f.seek(1024)
            sb = f.read(1024)
        block = 1024 << struct.unpack_from('<I', sb, 24)[0]
        per_group = struct.unpack_from('<I', sb, 32)[0]
        first = struct.unpack_from('<I', sb, 20)[0]
        groups = (struct.unpack_from('<I', sb, 4)[0] - first + per_group - 1) // per_group
        layout = {}
        stats = self.env.run(['dumpe2fs', image], check=False).stdout.decode(errors='replace')
        for g, bb, ib, it in re.findall(r'Group (\d+):.*?Block bitmap at (\d+).*?Inode bitmap at (\d+).*?Inode table at (\d+)',
                                        stats, re.S):
            layout[int(bb)] = f'block bitmap {g}'
            layout[int(ib)] = f'inode bitmap {g}'
            layout[('it', int(it))] = f'inode table {g}'
        tables = sorted(k[1] for k in layout if isinstance(k, tuple))
        itblocks = (struct.unpack_from('<I', sb, 40)[0] * (struct.unpack_from('<H', sb, 88)[0] or 128)) // block
        blocks = [(s * 512) // block for s, _ in writes]
        owners = {}
        plain = [b for b in set(blocks) if b not in layout]
        if plain:
            out = self.env.run(['debugfs', '-R', 'icheck ' + ' '.join(map(str, plain)), image], check=False)
            for line in out.stdout.decode(errors='replace').splitlines():
                m = re.match(r'(\d+)\s+(\d+)$', line.strip())
                if m:
                    owners[int(m.group(1))] = int(m.group(2))
        names = []
        for (s, count), b in zip(writes, blocks):
            if s * 512 < 1024 + 1024 and s * 512 + count * 512 > 1024 or b == first and s * 512 >= 1024:
                names.append('superblock')
            elif b in layout:
                names.append(layout[b])
            elif any(t <= b < t + itblocks for t in tables):
                t = max(t for t in tables if t <= b)
                names.append(f'inode table block {b - t} of {layout[("it", t)].split()[-1]}')
            elif b in owners:
                inode = owners[b]
                names.append('journal' if inode == 8 else f'inode {inode} block')
            elif b <= first + 1 + groups // (block // 32) + 1:
                names.append('group descriptors')
            else:
                names.append('free block')
        return names


class Fat:
    name = 'fat'
    # A folder whose last cluster is full: the next entry takes a new one.
    SHAPES = {
        'fat12-512': {'fat': 12, 'sectors': 1, 'size': 2},
        'fat16-2k': {'fat': 16, 'sectors': 4, 'size': 32},
        'fat16-32k': {'fat': 16, 'sectors': 64, 'size': 160},
        'fat32-512': {'fat': 32, 'sectors': 1, 'size': 40},
        'fat32-4k': {'fat': 32, 'sectors': 8, 'size': 300},
        # One copy of the table; a root of clusters whose last is full, and
        # a long name whose entries run across a folder's cluster boundary.
        'fat16-1fat': {'fat': 16, 'sectors': 4, 'size': 32, 'copies': 1},
        'fat32-extra': {'fat': 32, 'sectors': 1, 'size': 40, 'extra': True},
    }
    ACROSS = '/n/a long name across.txt'
    # A long-named file renamed stops under both names: the checker sees
    # them share clusters and keeps one (not damage).
    RENAMED_LONG = [{old, new} for old in ('A LONG NAME ACROSS.TXT', 'ALONGN~1.TXT')
                    for new in ('THE SAME FILE RENAMED.TXT', 'MOVED WITH ITS LONG NAME.TXT')]

    def __init__(self, env):
        self.env = env

    def shapes(self):
        out = {}
        for name, shape in self.SHAPES.items():
            entries = shape['sectors'] * 512 // 32
            # "." and ".." and the 8.3 names of the files fill it.
            out[name] = dict(shape, folders={'/g': entries - 2}, prefix='F')
        return out

    def operations(self, shape):
        ops = common_operations('fat')
        ops.append(Op('grow-folder', None, new={'/g/NEW.DAT'}, batch=[('fill', '/g/NEW.DAT', '10')],
                      threshold=self.folder_grew))
        if shape.get('extra'):
            across = self.ACROSS.lower()
            ops += [
                Op('grow-root', None, new={'/newroot.dat'}, batch=[('fill', '/NEWROOT.DAT', '10')],
                   threshold=lambda before, after: None if self.root_clusters(after) == self.root_clusters(before) + 1
                   else 'the root did not grow by a cluster'),
                Op('rename-long', ['mv', self.ACROSS, '/n/the same file renamed.txt'],
                   allowed=f'rename:{across}:/n/the same file renamed.txt'),
                Op('move-long', ['mv', self.ACROSS, '/e/moved with its long name.txt'],
                   allowed=f'rename:{across}:/e/moved with its long name.txt'),
            ]
        return ops

    def root_clusters(self, image):
        with open(image, 'rb') as f:
            boot = f.read(512)
        return sum(1 for folder in self.folder_clusters(image, boot).values() if folder == '/')

    def make(self, image, shape, files):
        with open(image, 'wb') as f:
            f.truncate(shape['size'] << 20)
        self.env.run(['mkfs.fat', '-F', str(shape['fat']), '-s', str(shape['sectors']), '-f', str(shape.get('copies', 2)),
                      '-i', '12345678', image])
        scratch = self.env.scratch()
        for folder in FOLDERS + list(shape['folders']):
            self.env.run(['mmd', '-i', image, '::' + folder])
        by_folder = {}
        for n, (path, data) in enumerate(sorted(files.items())):
            if data == 'folder' or made_by_driver(path):
                continue
            host = os.path.join(scratch, str(n), os.path.basename(path))
            os.makedirs(os.path.dirname(host))
            with open(host, 'wb') as f:
                f.write(data)
            by_folder.setdefault(os.path.dirname(path), []).append(host)
        for folder, hosts in by_folder.items():
            self.env.run(['mcopy', '-i', image] + hosts + ['::' + folder + '/'])
        self.env.fsdrv_batch(image, fragment_lines('fat') + [('fill', '/frag.bin', str(FRAGMENTED))])
        self.env.run([*self.env.tool, image, 'write', '/frag.bin', '0'], data=files['/frag.bin'])
        if shape.get('extra'):
            # /n: ".", ".." and short names up to the last slot of its first
            # cluster but one; the long name's three entries go across.
            entries = shape['sectors'] * 512 // 32
            lines = [('mkdir', '/n')] + [('fill', f'/n/S{k:03d}.DAT', '10') for k in range(entries - 3)]
            lines.append(('fill', self.ACROSS, '10'))
            self.env.fsdrv_batch(image, lines)
            # The root's last cluster filled with short names.
            filler = [('fill', f'/R{k:03d}.DAT', '10') for k in range(self.free_root_slots(image))]
            self.env.fsdrv_batch(image, filler)
            lines += filler
            if self.free_root_slots(image):
                raise RuntimeError('the root is not full')
            files['/n'] = 'folder'
            for _, path, _ in lines[1:]:
                files[path.lower()] = pattern(10)

    def free_root_slots(self, image):
        """The unused slots after the last entry of a FAT32 root's chain."""
        with open(image, 'rb') as f:
            raw = f.read()
        boot = raw[:512]
        sector = struct.unpack_from('<H', boot, 11)[0]
        reserved = struct.unpack_from('<H', boot, 14)[0]
        per_fat = struct.unpack_from('<I', boot, 36)[0]
        per_cluster = boot[13] * sector
        data = (reserved + boot[16] * per_fat) * sector
        cluster = struct.unpack_from('<I', boot, 44)[0]
        blob = b''
        while 2 <= cluster < 0x0FFFFFF8:
            blob += raw[data + (cluster - 2) * per_cluster:data + (cluster - 1) * per_cluster]
            cluster = struct.unpack_from('<I', raw, reserved * sector + 4 * cluster)[0] & 0x0FFFFFFF
        used = next((k for k in range(0, len(blob), 32) if blob[k] == 0), len(blob)) // 32
        return len(blob) // 32 - used

    def files(self, image):
        out = self.env.scratch()
        result = self.env.run(['mcopy', '-s', '-n', '-i', image, '::/', out], check=False)
        if result.returncode != 0 and not os.listdir(out):
            return None
        files = host_tree(out)
        shutil.rmtree(out, ignore_errors=True)
        return {name.lower(): data for name, data in files.items()}

    def check(self, image):
        result = self.env.run(['fsck.fat', '-n', image], check=False)
        text = result.stdout.decode(errors='replace') + result.stderr.decode(errors='replace')
        lines = [l for l in text.splitlines() if l.strip() and not l.startswith('fsck.fat ') and
                 not re.search(r': \d+ files?, \d+/\d+ clusters', l) and not l.startswith('Leaving filesystem')]
        # (The FSInfo free count is a hint the checker corrects.)
        danger = [l for l in lines if re.search(r'cross-linked|free cluster|beyond|bad cluster', l, re.I) and
                  'summary' not in l]
        # (The checker names a file by its long name where it has one.)
        for first, second in re.findall(r'(/\S[^\n]*?)\s+and\s+(/\S[^\n]*?)\s+share clusters', text):
            names = {os.path.basename(first).upper(), os.path.basename(second).upper()}
            if not (len(names) == 1 and names <= {'MOVED.BIN', 'UP.BIN'} or names in self.RENAMED_LONG):
                danger.append(f'{first} and {second} share clusters')
        if danger:
            return True, short('; '.join(danger))
        return False, short('; '.join(l.strip() for l in lines)) if lines else 'clean'

    def structures(self, image, writes):
        with open(image, 'rb') as f:
            boot = f.read(512)
        sector = struct.unpack_from('<H', boot, 11)[0]
        reserved = struct.unpack_from('<H', boot, 14)[0]
        fats = boot[16]
        roots = struct.unpack_from('<H', boot, 17)[0]
        per_fat = struct.unpack_from('<H', boot, 22)[0] or struct.unpack_from('<I', boot, 36)[0]
        root_sectors = (roots * 32 + sector - 1) // sector
        data = reserved + fats * per_fat + root_sectors
        per_cluster = boot[13]
        folders = self.folder_clusters(image, boot)
        names = []
        for first, count in writes:
            if first < reserved:
                names.append('boot sector' if first in (0, 6) else 'fsinfo')
            elif first < reserved + fats * per_fat:
                copy = (first - reserved) // per_fat
                names.append(f'FAT {copy + 1} sector {(first - reserved) % per_fat}')
            elif first < data:
                names.append('root folder')
            else:
                cluster = (first - data) // per_cluster + 2
                names.append(f'folder {folders[cluster]}' if cluster in folders else 'data')
        return names

    def folder_grew(self, before, after):
        def clusters(image):
            with open(image, 'rb') as f:
                boot = f.read(512)
            return sum(1 for folder in self.folder_clusters(image, boot).values() if folder == '/g')
        return None if clusters(after) == clusters(before) + 1 else '/g did not grow by a cluster'

    def folder_clusters(self, image, boot):
        """cluster -> folder path, walking the tree with a small reader of our own."""
        with open(image, 'rb') as f:
            raw = f.read()
        sector = struct.unpack_from('<H', boot, 11)[0]
        reserved = struct.unpack_from('<H', boot, 14)[0]
        fats = boot[16]
        roots = struct.unpack_from('<H', boot, 17)[0]
        per_fat = struct.unpack_from('<H', boot, 22)[0] or struct.unpack_from('<I', boot, 36)[0]
        per_cluster = boot[13] * sector
        data = (reserved + fats * per_fat + (roots * 32 + sector - 1) // sector) * sector
        fat = raw[reserved * sector:(reserved + per_fat) * sector]
        clusters = (len(raw) - data) // per_cluster + 2
        kind = 12 if clusters < 4085 else 16 if clusters < 65525 else 32

        def entry(n):
            if kind == 12:
                v = struct.unpack_from('<H', fat, n * 3 // 2)[0]
                return v >> 4 if n & 1 else v & 0xFFF
            if kind == 16:
                return struct.unpack_from('<H', fat, n * 2)[0]
            return struct.unpack_from('<I', fat, n * 4)[0] & 0x0FFFFFFF

        def chain(n):
            out = []
            while 2 <= n < clusters and n not in out and len(out) < clusters:
                out.append(n)
                n = entry(n)
            return out

        owners = {}
        pending = [('/', chain(struct.unpack_from('<I', boot, 44)[0]) if kind == 32 else None)]
        while pending:
            path, cl = pending.pop()
            if cl is None:
                start = (reserved + fats * per_fat) * sector
                blob = raw[start:start + roots * 32]
            else:
                for c in cl:
                    owners[c] = path
                blob = b''.join(raw[data + (c - 2) * per_cluster:data + (c - 1) * per_cluster] for c in cl)
            for k in range(0, len(blob), 32):
                e = blob[k:k + 32]
                if e[0] == 0:
                    break
                if e[0] == 0xE5 or e[11] == 0x0F or not (e[11] & 0x10) or e[:2] in (b'. ', b'..'):
                    continue
                start = struct.unpack_from('<H', e, 26)[0] | (struct.unpack_from('<H', e, 20)[0] << 16 if kind == 32 else 0)
                name = e[:8].decode('latin-1').rstrip() + ('.' + e[8:11].decode('latin-1').rstrip() if e[8] != 32 else '')
                pending.append(((path.rstrip('/') + '/' + name).lower(), chain(start)))
        return owners


# ---- running one position -------------------------------------------------------------------------------------------

def driver_files(env, image, expected):
    """path -> bytes as the driver reads them after a new mount; a folder
    it refuses loses its files."""
    out = env.scratch()
    result = env.run([*env.tool, image, 'extract', out], check=False)
    if result.returncode == 0:
        files = host_tree(out, skip=('/lost+found',))
        shutil.rmtree(out, ignore_errors=True)
        if env.fold:
            files = {path.lower(): data for path, data in files.items()}
        return files, ''
    shutil.rmtree(out, ignore_errors=True)
    # Folder by folder, to tell which one it refuses.
    files = {}
    refused = []
    for folder in sorted(p for p, d in expected.items() if d == 'folder') + ['/']:
        listing = env.run([*env.tool, image, 'ls', folder], check=False)
        if listing.returncode != 0:
            refused.append(folder)
            continue
        if folder != '/':
            files[folder] = 'folder'
        for path, data in expected.items():
            if data != 'folder' and os.path.dirname(path) == folder.rstrip('/') or \
                    (folder == '/' and data != 'folder' and path.count('/') == 1):
                got = env.run([*env.tool, image, 'cat', path], check=False)
                if got.returncode == 0:
                    files[path] = got.stdout
    if env.fold:
        files = {path.lower(): data for path, data in files.items()}
    return files, 'refuses ' + ','.join(refused) if refused else 'extract failed'


def judge(files, expected, op):
    """Problems: the files that existed before and are missing or changed."""
    if files is None:
        return ['tree unreadable']
    problems = []
    lost = 0
    changed = 0
    renamed = None
    if isinstance(op.allowed, str):
        _, old, new = op.allowed.split(':')
        renamed = (old, new)
    for path, data in expected.items():
        got = files.get(path)
        if renamed and path == renamed[0]:
            moved = files.get(renamed[1])
            if got is None and moved is None:
                problems.append(f'{path} LOST')
            for name, value in ((path, got), (renamed[1], moved)):
                if name in files and value != data:
                    problems.append(f'{name} changed')
            continue
        if not isinstance(op.allowed, str) and path in op.allowed:
            if got not in [data if value == 'old' else value for value in op.allowed[path]]:
                problems.append(f'{path} {"LOST" if got is None else "changed"}')
            continue
        if op.judge and path in op.judge:
            if got is None or not op.judge[path](data, got):
                problems.append(f'{path} {"LOST" if got is None else "neither old nor new"}')
            continue
        if got is None:
            lost += 1
            if lost <= 3:
                problems.append(f'{path} LOST')
        elif got != data:
            changed += 1
            if changed <= 3:
                problems.append(f'{path} changed')
    if lost > 3:
        problems.append(f'{lost} LOST in all')
    if changed > 3:
        problems.append(f'{changed} changed in all')
    for path in op.new:
        if path in files and files[path] is None:
            problems.append(f'{path} unreadable')
    return problems


def trace(env, image, op, fail=()):
    if op.batch is not None:
        command = [*env.tool, '--trace-writes', *fail, image, 'batch']
        data = ''.join('\t'.join(l) + '\n' for l in op.batch).encode()
    else:
        command = [*env.tool, '--trace-writes', *fail, image] + op.args
        data = None
    result = env.run(command, data=data, check=False)
    writes = []
    for line in result.stderr.decode(errors='replace').splitlines():
        match = re.match(r'write (\d+) (\d+)( failed)?$', line)
        if match:
            writes.append((int(match.group(1)), int(match.group(2)), bool(match.group(3))))
        elif line == 'flush failed':
            writes.append((None, 0, True))
    failed = result.returncode != 0 or b'error' in result.stdout
    return result, writes, failed


def occurrences(writes):
    numbered = []
    for k, (first, count, _) in enumerate(writes):
        n = sum(1 for f, c, _ in writes[:k + 1] if f < first + count and first < f + c)
        numbered.append(f'{first}:{count}:{n}+')
    return numbered


def run_position(env, system, base, expected, op, position, mode, numbered, structure):
    image = os.path.join(env.scratch(), 'work.img')
    copy_sparse(base, image)
    fail = {'once': ['--fail-write-number', str(position)], 'stop': ['--fail-writes-from', str(position)],
            'torn': ['--tear-write', str(position)], 'bad': ['--fail-write', numbered[position - 1]],
            'flush': ['--fail-flush']}[mode]
    result, seen, failed = trace(env, image, op, fail)
    hit = [k for k, w in enumerate(seen) if w[2]]
    answer = re.search(rb'error (0x[0-9A-F]+)', result.stdout)
    answer = answer.group(1).decode() if answer else ('ok' if not failed else '?')
    danger, note = system.check(image)
    peer = judge(system.files(image), expected, op)
    ours_files, refusal = driver_files(env, image, expected)
    ours = judge(ours_files, expected, op)
    problems = [f'peer: {p}' for p in peer] + [f'driver: {p}' for p in ours]
    if refusal:
        problems.append(f'driver {refusal}')
    if danger:
        problems.append('checker: in-use space marked free')
    # (A first write that fails changed nothing: the volume keeps its state;
    # sectors that went bad may be the superblock's own.)
    # (A failed write that the driver wrote again in full later, as a
    # journal's replay that starts over does, landed after all.)
    unrepaired = [k for k in hit if seen[k][0] is None or not any(
        not bad and first <= seen[k][0] and seen[k][0] + seen[k][1] <= first + count
        for first, count, bad in seen[k + 1:] if first is not None)]
    if hit and hit[0] > 0 and mode in ('once', 'flush') and hasattr(system, 'state_problems'):
        problems += system.state_problems(image, bool(unrepaired) or mode == 'flush', rewritten=not unrepaired)
    if not hit:
        problems.append('the failure was not met')
    elif not failed:
        problems.append('failure reported as success')
    bad = bool(problems)
    lost = bad and any('LOST' in p or 'unreadable' in p or 'refuses' in p or 'changed' in p or 'neither' in p
                       for p in problems)
    shutil.rmtree(os.path.dirname(image), ignore_errors=True)
    return bad, lost, f'{position:4} {short(structure, 26):26} {mode:5} {answer:8} {short(note, 34):34} ' \
                      f'{"; ".join(problems) or "kept"}'


def pick(structures, positions):
    count = len(structures)
    if positions == 'all':
        return list(range(1, count + 1))
    if positions == 'structures':
        picks = []
        seen = set()
        for k, name in enumerate(structures):
            # One of the sectors of a table, one block of an inode table.
            kind = re.sub(r'(sector|block) \d+', r'\1 #', name)
            if kind not in seen:
                seen.add(kind)
                picks.append(k + 1)
        if count and count not in picks:
            picks.append(count)
        return sorted(picks)
    return [int(p) for p in positions.split(',') if 0 < int(p) <= count]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('fsdrv')
    parser.add_argument('kind', choices=('ntfs', 'ext', 'fat'))
    parser.add_argument('--shapes')
    parser.add_argument('--operations')
    parser.add_argument('--modes', default='once,stop,torn')
    parser.add_argument('--positions', default='all')
    parser.add_argument('--jobs', type=int, default=1)
    parser.add_argument('--ntfs-fixture')
    parser.add_argument('--keep-volumes', help='a folder that keeps a copy of each volume made')
    args = parser.parse_args()
    if args.kind == 'ntfs' and not (args.ntfs_fixture and os.path.exists(args.ntfs_fixture)):
        print('ntfs_fixture missing')
        sys.exit(1)
    env = Env(args.fsdrv, args.kind, args.ntfs_fixture)
    system = {'ntfs': Ntfs, 'ext': Ext, 'fat': Fat}[args.kind](env)
    shapes = system.shapes()
    chosen = args.shapes.split(',') if args.shapes else list(shapes)
    modes = args.modes.split(',')
    failing = 0
    summary = {}
    try:
        for shape_name in chosen:
            shape = shapes[shape_name]
            env.sector = shape.get('sector', 512)
            env.tool = [env.fsdrv] + (['--sector-size', str(env.sector)] if env.sector != 512 else [])
            if hasattr(system, '_bitmaps'):
                del system._bitmaps
            expected = populate(args.kind, shape)
            operations = [op for op in system.operations(shape)
                          if not args.operations or op.name in args.operations.split(',')]
            base = os.path.join(env.work, f'{shape_name}.img')
            system.make(base, shape, expected)
            if args.keep_volumes:
                copy_sparse(base, os.path.join(args.keep_volumes, f'{shape_name}.img'))
            danger, note = system.check(base)
            problems = judge(system.files(base), expected, Op('none', None)) + \
                judge(driver_files(env, base, expected)[0], expected, Op('none', None))
            if danger or note != 'clean' or problems:
                print(f'{shape_name}: the volume made is not clean: {note} {problems[:4]}  <-- FAIL', flush=True)
                failing += 1
                continue
            if shape_name == chosen[0]:
                image = os.path.join(env.work, 'flush.img')
                copy_sparse(base, image)
                flush = env.run([*env.tool, '--fail-flush', image, 'mkdir', '/d/flushed'], check=False)
                if flush.returncode != 2 or b'error 0x40003' not in flush.stdout:
                    failing += 1
                    print(f'a failed device flush was not reported: {flush.returncode} {flush.stdout!r}  <-- FAIL')
                else:
                    print('a failed device flush is reported: error 0x40003')
            for op in operations:
                image = os.path.join(env.work, 'clean.img')
                copy_sparse(base, image)
                result, writes, failed = trace(env, image, op)
                # (Named in 512-byte units, whatever the device's sector.)
                scale = env.sector // 512
                structures = system.structures(image, [(f * scale, c * scale) for f, c, _ in writes])
                danger, note = system.check(image)
                problems = judge(system.files(image), expected, op) + judge(driver_files(env, image, expected)[0],
                                                                              expected, op)
                if hasattr(system, 'state_problems'):
                    problems += system.state_problems(image, False)
                if op.threshold and op.threshold(base, image):
                    problems.append(op.threshold(base, image))
                ok = not failed and not danger and not problems
                failing += not ok
                print(f'{shape_name} {op.name}: {len(writes)} writes, {len(set(structures))} structures, '
                      f'{"done" if not failed else "FAILED"}, checker {note}'
                      f'{"" if ok else "  " + "; ".join(problems) + "  <-- FAIL"}', flush=True)
                positions = pick(structures, args.positions)
                numbered = occurrences(writes)
                # (Every flush fails in the flush mode: one run, at the first.)
                jobs = [(p, m) for p in positions for m in modes if m != 'flush' or p == positions[0]]
                with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
                    rows = list(pool.map(lambda job: run_position(env, system, base, expected, op, job[0], job[1],
                                                                  numbered, structures[job[0] - 1]), jobs))
                for (position, mode), (bad, lost, row) in zip(jobs, rows):
                    limit = mode == 'torn'
                    key = (shape_name, mode)
                    entry = summary.setdefault(key, [0, 0, 0])
                    entry[0] += 1
                    entry[1] += bad and lost
                    entry[2] += bad and not lost
                    if bad and not limit:
                        failing += 1
                    mark = '' if not bad else '  <-- limit' if limit else '  <-- FAIL'
                    print(f'{shape_name:9} {op.name:11} {row}{mark}', flush=True)
        print()
        print(f'{"shape":9} {"mode":5} {"runs":>5} {"lost":>5} {"other":>5}')
        for (shape_name, mode), (runs, lost, other) in sorted(summary.items()):
            print(f'{shape_name:9} {mode:5} {runs:5} {lost:5} {other:5}')
        print(f'{failing} failing rows')
        sys.exit(1 if failing else 0)
    finally:
        shutil.rmtree(env.work, ignore_errors=True)


if __name__ == '__main__':
    main()
