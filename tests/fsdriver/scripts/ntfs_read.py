#!/usr/bin/env python3
"""Read matrix: NTFS volumes made by mkntfs and filled by ntfscp, ntfstruncate,
the fixture tool over libntfs-3g and (where FUSE is available) an ntfs-3g
mount, listed and read by the command-line driver, compared with ntfsls,
ntfscat, icat, ntfssecaudit, ntfslabel and ntfscluster.

    ntfs_read.py FSDRV tree|matrix NTFS_FIXTURE

"tree" reads the volume filled through a mount (directories, links, a
junction, descriptors) and the hidden partition's root; "matrix" the other
geometries.
"""
import os
import datetime
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

from ntfs_reparse import make_junction
from ntfs_backup import win_streams

TOOLS = ('mkntfs', 'ntfscp', 'ntfsls', 'ntfscat', 'ntfslabel', 'ntfscluster', 'ntfstruncate', 'ntfssecaudit', 'fls',
         'icat', 'istat', 'fsntfsinfo')
HIDDEN_DIR = '7E2F0537_E793_4461_B7B6_73A47574E9C1'

# (sector size, cluster size, in an MBR partition, volume compression, filled through a mount)
MATRIX = [
    (512, 4096, False, False, True),
    (512, 512, False, False, False),
    (512, 65536, True, False, False),
    (4096, 4096, False, False, False),
    (4096, 16384, True, False, False),
    (512, 4096, False, True, False),
    (512, 2048, True, True, False),
]


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, condition, detail=''):
        if condition:
            self.passed += 1
        else:
            self.failed += 1
            print(f'FAIL {name}: {detail}', flush=True)
        return condition

    def finish(self):
        print(f'{self.passed} passed, {self.failed} failed')
        sys.exit(1 if self.failed else 0)


class Env:
    def __init__(self, fsdrv, fixture):
        self.fsdrv = fsdrv
        self.fixture = fixture
        self.work = tempfile.mkdtemp(prefix='ntfs-oracle-')
        self.env = dict(os.environ, LC_ALL='C.UTF-8', TZ='UTC')
        self.env['PATH'] = self.env.get('PATH', '') + ':/usr/sbin:/sbin'
        ci = os.environ.get('CI') == 'true'
        for tool in TOOLS:
            if not shutil.which(tool, path=self.env['PATH']):
                print(f'missing oracle tool {tool}')
                sys.exit(1 if ci else 77)
        if not os.access(fixture, os.X_OK):
            print(f'fixture tool {fixture} missing (libntfs-3g from ntfs-3g-dev)')
            sys.exit(1 if ci else 77)
        self.can_mount = bool(shutil.which('ntfs-3g', path=self.env['PATH'])) and os.path.exists('/dev/fuse')
        if not self.can_mount and ci:
            print('ntfs-3g mount (FUSE) missing: the directory tree cannot be made')
            sys.exit(1)

    def run(self, args, data=None, check=True):
        result = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        if check and result.returncode != 0:
            raise RuntimeError(f'{args} failed ({result.returncode}): {result.stderr.decode(errors="replace")}'
                               f'{result.stdout.decode(errors="replace")}')
        return result

    def path(self, name):
        return os.path.join(self.work, name)

    def cleanup(self):
        shutil.rmtree(self.work, ignore_errors=True)


class Volume:
    """An NTFS volume file (`fs`) and the image the driver reads (`disk`):
    the same file, or an MBR disk holding it as partition 1."""

    def __init__(self, env, name, sector, cluster, partitioned, compression, size_mib=24, label='CORVANE KV'):
        self.env = env
        self.sector = sector
        self.partitioned = partitioned
        self.fs = env.path(name + '.fs')
        self.disk = env.path(name + '.disk') if partitioned else self.fs
        with open(self.fs, 'wb') as f:
            f.truncate(size_mib << 20)
        args = ['mkntfs', '-F', '-Q', '-q', '-s', str(sector), '-c', str(cluster), '-L', label]
        if compression:
            args.append('-C')
        env.run(args + [self.fs])

    def assemble(self):
        """Puts the volume into partition 1 of an MBR disk when asked."""
        if not self.partitioned:
            return
        start = 2048 if self.sector == 512 else 256
        size = os.path.getsize(self.fs)
        entry = struct.pack('<B3sB3sII', 0, b'\0\0\0', 7, b'\0\0\0', start, size // self.sector)
        with open(self.disk, 'wb') as dst:
            dst.truncate(start * self.sector + size)
            dst.seek(0x1BE)
            dst.write(entry)
            dst.seek(0x1FE)
            dst.write(b'\x55\xAA')
            dst.seek(start * self.sector)
            with open(self.fs, 'rb') as src:
                shutil.copyfileobj(src, dst)

    def fsdrv(self, *args, check=True, data=None):
        options = ['--sector-size', str(self.sector)]
        if self.partitioned:
            options += ['--partition', '1']
        return self.env.run([self.env.fsdrv] + options + [self.disk] + list(args), data=data, check=check)

    def copy_in(self, data, path):
        source = self.env.path('copy-in')
        with open(source, 'wb') as f:
            f.write(data)
        self.env.run(['ntfscp', '-f', self.fs, source, path])


def ntfsls_tree(env, image, system=False):
    """path -> (inode, size, is directory) of every non-system name, or with
    `system` of what ntfsls lists with its system files."""
    flags = ['-s'] if system else []
    out = env.run(['ntfsls', '-R', '-l'] + flags + ['-i', '-F', image]).stdout.decode('utf-8', errors='replace')
    entries = {}
    directory = '/'
    for line in out.splitlines():
        if line.endswith(':') and line.startswith('/'):
            directory = line[:-1]
            if not directory.endswith('/'):
                directory += '/'
            continue
        m = re.match(r'\s*(\d+)\s+(\d+)\s+\w{3} [ \d]\d \d\d:\d\d \d{4} (.*)$', line)
        if not m or m.group(3) in ('./', '../'):
            continue
        name = m.group(3)
        is_dir = name.endswith('/')
        if is_dir:
            name = name[:-1]
        elif name[-1:] in '*@|=':
            name = name[:-1]
        entries[directory + name] = (int(m.group(1)), int(m.group(2)), is_dir)
    return entries


def fsdrv_listing(volume):
    """path -> the fields of `ls -r -x`."""
    out = volume.fsdrv('ls', '-r', '-x', '/').stdout.decode('utf-8', errors='replace')
    return {line.split('\t')[0]: line.split('\t') for line in out.splitlines()}


def fsdrv_tree(listing):
    # Directories with a reparse point (junctions) are directories too.
    return {path: (int(f[9]) & 0xFFFFFFFF, int(f[2]), f[4] == 'd' or f[10] in ('150', '151'))
            for path, f in listing.items()}


def descriptor_parts(blob):
    """The revision, control word, owner, group, SACL and DACL of a
    self-relative security descriptor: two writers may lay the same
    descriptor out in another order."""
    revision, control, owner, group, sacl, dacl = struct.unpack_from('<BxHIIII', blob, 0)

    def sid(at):
        return blob[at:at + 8 + 4 * blob[at + 1]] if at else None

    def acl(at):
        return blob[at:at + struct.unpack_from('<H', blob, at + 2)[0]] if at else None
    return revision, control, sid(owner), sid(group), acl(sacl), acl(dacl)


def secaudit_descriptor(env, image, path):
    """The descriptor `ntfssecaudit -v` prints for a path of the volume."""
    out = env.run(['ntfssecaudit', '-v', image, path]).stdout.decode(errors='replace')
    words = []
    for line in out.splitlines():
        m = re.match(r'\s+[0-9a-f]{6}\s+((?:[0-9a-f]{8}\s*)+)$', line)
        if m:
            words += m.group(1).split()
        elif words:
            break
    return bytes.fromhex(''.join(words))


def fill_without_mount(env, volume, rng, many, compression):
    files = {}
    files['/hello.txt'] = b'hello\n'
    files['/random.bin'] = rng.randbytes(100000)
    files['/big.bin'] = rng.randbytes(3 << 19)
    files['/text.txt'] = ''.join(f'line {i} of a compressible text\n' for i in range(30000)).encode()
    for name in ('Ärger.txt', '日本語.dat', 'MiXeD.CaSe'):
        files['/' + name] = name.encode() * 50
    for path, data in files.items():
        volume.copy_in(data, path)
    # A file grown past its data by ntfstruncate ends in a hole.
    head = rng.randbytes(20000)
    volume.copy_in(head, '/sparse.bin')
    inode = str(ntfsls_tree(env, volume.fs)['/sparse.bin'][0])
    env.run(['ntfstruncate', volume.fs, inode, str(2 << 20)])
    # On a compressing volume the oracle's own tools leave the grown part
    # undefined: only its reading is compared there.
    files['/sparse.bin'] = None if compression else head + bytes((2 << 20) - len(head))
    # Rewriting a sparse file through ntfscp fills the hole from clusters
    # allocated after the other files: a fragmented stream.
    volume.copy_in(rng.randbytes(50000), '/frag.bin')
    inode = str(ntfsls_tree(env, volume.fs)['/frag.bin'][0])
    volume.copy_in(rng.randbytes(4096), '/between.bin')
    env.run(['ntfstruncate', volume.fs, inode, '600000'])
    frag = rng.randbytes(600000)
    volume.copy_in(frag, '/frag.bin')
    files['/frag.bin'] = frag
    files['/between.bin'] = None
    for k in range(many):
        name = f'/Name_{k:03d}_{"ab" if k % 2 else "AB"}.txt'
        data = str(k).encode()
        volume.copy_in(data, name)
        files[name] = data
    return files


def fill_with_fixture_tool(env, volume, rng, cluster, compression):
    """Below /M, written through libntfs-3g without a mount: compressed
    files and a compressed directory (clusters up to 4 KiB, the library's
    limit), a sparse file with holes inside and at the end, a file whose
    named streams spread it over records through an attribute list, a
    hard link, a DOS name, an object id, a junction, a symbolic link and a
    directory of 300 names.  Answers path -> bytes and path -> named
    streams."""
    files, streams = {}, {}
    script = []
    sources = {}

    def source(data):
        if data not in sources:
            sources[data] = env.path(f'source-{len(sources)}')
            with open(sources[data], 'wb') as f:
                f.write(data)
        return sources[data]

    def write(path, data, offset=0, stream=''):
        script.append(f'write\t{path}\t{stream}\t{offset}\t{source(data)}')

    script.append('mkdir\t/M')
    text = ''.join(f'line {i} of a compressible text\n' for i in range(12000)).encode()
    if cluster <= 4096:
        script.append('mkdir\t/M/Comp\tcompressed')
        for name, data in (('text.txt', text), ('random.bin', rng.randbytes(70000)), ('small.txt', b'small')):
            script.append(f'create\t/M/Comp/{name}')
            write(f'/M/Comp/{name}', data)
            files[f'/M/Comp/{name}'] = data
        script.append('create\t/M/comp.txt\tcompressed')
        # Written in two pieces with a hole between them.
        write('/M/comp.txt', text[:100000])
        write('/M/comp.txt', text[:50000], 300000)
        files['/M/comp.txt'] = text[:100000] + bytes(200000) + text[:50000]
    head, middle = rng.randbytes(20000), rng.randbytes(30000)
    script.append('create\t/M/sparse.bin')
    write('/M/sparse.bin', head)
    write('/M/sparse.bin', middle, 3 << 20)
    script.append(f'truncate\t/M/sparse.bin\t\t{5 << 20}')
    # On a compressing volume the file is compressed too, and the library
    # leaves its size after the truncation undefined: only its reading is
    # compared there.
    files['/M/sparse.bin'] = None if compression else \
        head + bytes((3 << 20) - len(head)) + middle + bytes((2 << 20) - len(middle))
    listed = rng.randbytes(30000)
    script.append('create\t/M/listed.bin')
    write('/M/listed.bin', listed)
    files['/M/listed.bin'] = listed
    streams['/M/listed.bin'] = {}
    for k in range(40):
        data = rng.randbytes(200)
        write('/M/listed.bin', data, stream=f'stream{k:02d}')
        streams['/M/listed.bin'][f'stream{k:02d}'] = data
    script += ['create\t/M/target.txt', 'link\t/M/target.txt\t/M/hard.txt', 'create\t/M/Long File Name.txt',
               'dosname\t/M/Long File Name.txt\tLONGFI~1.TXT', 'create\t/M/object.txt',
               'objid\t/M/object.txt\t' + rng.randbytes(16).hex(), 'mkdir\t/M/junction', 'create\t/M/symlink']
    write('/M/target.txt', b'target')
    files.update({'/M/target.txt': b'target', '/M/hard.txt': b'target', '/M/Long File Name.txt': b'',
                  '/M/object.txt': b''})
    substitute = '\\??\\C:\\data'.encode('utf-16-le')
    printed = 'C:\\data'.encode('utf-16-le')
    body = struct.pack('<HHHH', 0, len(substitute), len(substitute) + 2, len(printed)) + substitute + \
        b'\0\0' + printed + b'\0\0'
    script.append('reparse\t/M/junction\t' + (struct.pack('<IHH', 0xA0000003, len(body), 0) + body).hex())
    relative = '..\\target.txt'.encode('utf-16-le')
    body = struct.pack('<HHHHI', 0, len(relative), len(relative), len(relative), 1) + relative + relative
    script.append('reparse\t/M/symlink\t' + (struct.pack('<IHH', 0xA000000C, len(body), 0) + body).hex())
    script.append('mkdir\t/M/Big')
    for k in range(300):
        name = f'/M/Big/Entry {k:04d} {"Mixed" if k % 3 else "CASE"}.txt'
        script.append(f'create\t{name}')
        write(name, str(k).encode())
        files[name] = str(k).encode()
    env.run([env.fixture, volume.fs], data=('\n'.join(script) + '\n').encode())
    return files, streams


def fill_with_mount(env, volume, rng, descriptors):
    """Subdirectories, a large directory and a hidden-partition-like root
    entry, written through an ntfs-3g mount; `descriptors` receives the
    security descriptors of some entries as ntfs-3g reads them."""
    mount = env.path('mnt')
    os.makedirs(mount, exist_ok=True)
    env.run(['ntfs-3g', volume.fs, mount])
    files = {}
    try:
        for rel in ('a', 'a/b', 'a/b/c', HIDDEN_DIR, 'Large'):
            os.mkdir(os.path.join(mount, rel))
        for rel, data in (('a/one.txt', b'one'), ('a/b/two.bin', rng.randbytes(70000)),
                          ('a/b/c/three.bin', rng.randbytes(5000)), (HIDDEN_DIR + '/x.dat', b'x' * 10)):
            with open(os.path.join(mount, rel), 'wb') as f:
                f.write(data)
            files['/' + rel] = data
        # Holes inside the initialized data: a file written at two places.
        head, tail = rng.randbytes(10000), rng.randbytes(10000)
        with open(os.path.join(mount, 'a/holes.bin'), 'wb') as f:
            f.write(head)
            f.seek(1 << 20)
            f.write(tail)
        files['/a/holes.bin'] = head + bytes((1 << 20) - len(head)) + tail
        # A hard link, a long name with a DOS name and a junction.
        with open(os.path.join(mount, 'a/target.txt'), 'wb') as f:
            f.write(b'target')
        os.link(os.path.join(mount, 'a/target.txt'), os.path.join(mount, 'a/hard.txt'))
        with open(os.path.join(mount, 'a/Long File Name.txt'), 'wb') as f:
            f.write(b'long')
        os.setxattr(os.path.join(mount, 'a/Long File Name.txt'), 'system.ntfs_dos_name', b'LONGFI~1.TXT')
        make_junction(os.path.join(mount, 'a/junction'))
        files.update({'/a/target.txt': b'target', '/a/hard.txt': b'target', '/a/Long File Name.txt': b'long'})
        # A descriptor of its own for one file (a new entry of the store):
        # the first ACE grants reading only.
        custom = os.path.join(mount, 'a/b/two.bin')
        descriptor = bytearray(os.getxattr(custom, 'system.ntfs_acl'))
        dacl, = struct.unpack_from('<I', descriptor, 16)
        struct.pack_into('<I', descriptor, dacl + 12, 0x120089)
        os.setxattr(custom, 'system.ntfs_acl', bytes(descriptor))
        # Named streams enough to overflow the record: the file's attributes
        # are spread over extension records through an attribute list.
        listed = os.path.join(mount, 'a/listed.bin')
        data = rng.randbytes(30000)
        with open(listed, 'wb') as f:
            f.write(data)
        for k in range(40):
            os.setxattr(listed, f'user.stream{k:02d}', rng.randbytes(200))
        files['/a/listed.bin'] = data
        for rel in ('a', 'a/one.txt', 'a/b/two.bin', 'a/target.txt', 'a/listed.bin', HIDDEN_DIR):
            descriptors['/' + rel] = os.getxattr(os.path.join(mount, rel), 'system.ntfs_acl')
        for k in range(150):
            rel = f'Large/entry-{k:04d}-{"x" * (k % 40)}.txt'
            with open(os.path.join(mount, rel), 'wb') as f:
                f.write(str(k).encode())
            files['/' + rel] = str(k).encode()
    finally:
        env.run(['umount', mount])
    return files


def read_case(checks, env, case, rng):
    sector, cluster, partitioned, compression, mounted = case
    name = f's{sector}-c{cluster}{"-mbr" if partitioned else ""}{"-comp" if compression else ""}'
    volume = Volume(env, name, sector, cluster, partitioned, compression)
    files = fill_without_mount(env, volume, rng, 50 if mounted else 8, compression)
    descriptors = {}
    made, streams = fill_with_fixture_tool(env, volume, rng, cluster, compression)
    files.update(made)
    if mounted and env.can_mount:
        files.update(fill_with_mount(env, volume, rng, descriptors))
    volume.assemble()

    theirs = ntfsls_tree(env, volume.fs)
    listing = fsdrv_listing(volume)
    ours = fsdrv_tree(listing)
    checks.check(f'{name} names', set(ours) == set(theirs), f'{sorted(set(ours) ^ set(theirs))[:6]}')
    for path in sorted(set(ours) & set(theirs)):
        mine, other = ours[path], theirs[path]
        if listing[path][10] in ('150', '151'):
            # ntfsls shows a directory with a reparse point as a plain entry.
            mine, other = mine[:2], other[:2]
        if not checks.check(f'{name} entry {path[:40]}', mine == other, f'{mine} {other}'):
            break
    extracted = env.path(name + '.extract')
    os.mkdir(extracted)
    volume.fsdrv('extract', extracted)
    for path, data in files.items():
        with open(extracted + path, 'rb') as f:
            ours_bytes = f.read()
        if path.startswith(('/Large/', '/M/Big/')):
            # The many small files of the large directory are checked
            # against what was written; the oracle reads the others.
            checks.check(f'{name} bytes {path[:40]}', ours_bytes == data)
            continue
        theirs_bytes = env.run(['ntfscat', volume.fs, path]).stdout
        if data is not None:
            checks.check(f'{name} known bytes {path[:40]}', theirs_bytes == data, 'oracle disagrees with the source')
        if not checks.check(f'{name} bytes {path[:40]}', ours_bytes == theirs_bytes,
                            f'{len(ours_bytes)} against {len(theirs_bytes)}'):
            break
    # The second oracle: sleuthkit's names and inodes (system files, named
    # streams and the "$OrphanFiles" folder left out) and icat's bytes.
    fls = {}
    for line in env.run(['fls', '-r', '-p', volume.fs]).stdout.decode('utf-8', errors='replace').splitlines():
        m = re.match(r'(\S)/\S \*? ?(\d+)-\d+-\d+:\t(.*)$', line)
        if not m or ':' in m.group(3) or m.group(3).startswith('$') or '/$' in m.group(3) or '*' in line:
            continue
        fls['/' + m.group(3)] = int(m.group(2))
    checks.check(f'{name} fls names and inodes', fls == {p: v[0] for p, v in ours.items()},
                 f'{sorted(set(fls.items()) ^ set((p, v[0]) for p, v in ours.items()))[:6]}')
    for path in ('/random.bin', '/sparse.bin', '/frag.bin', '/text.txt', '/M/sparse.bin', '/M/listed.bin') + \
            (('/M/Comp/text.txt', '/M/Comp/random.bin', '/M/comp.txt') if cluster <= 4096 else ()):
        with open(extracted + path, 'rb') as f:
            mine = f.read()
        checks.check(f'{name} icat {path}', mine == env.run(['icat', volume.fs, str(ours[path][0])]).stdout)
    # Times to the millisecond against istat's $FILE_NAME times (written by
    # the same tool, so the record's copy and the index entry's agree).
    for path in ('/hello.txt', '/random.bin'):
        text = env.run(['istat', '-z', 'UTC', volume.fs, str(ours[path][0])]).stdout.decode()
        section = text.split('$FILE_NAME Attribute Values:')[1]
        times = {}
        for label in ('Created', 'File Modified', 'Accessed'):
            m = re.search(label + r':\t(\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+)\.(\d{3})', section)
            stamp = datetime.datetime(*map(int, m.groups()[:6]), tzinfo=datetime.timezone.utc)
            times[label] = int(stamp.timestamp()) * 1000 + int(m.group(7))
        fields = listing[path]
        mine = {'File Modified': int(fields[5]), 'Created': int(fields[6]), 'Accessed': int(fields[7])}
        checks.check(f'{name} times of {path}', mine == times, f'{mine} {times}')
    # And against libfsntfs (fsntfsinfo -F), for entries of both writers (it
    # fails to look names up in the big directory of 64 KiB clusters).
    for path in ('/hello.txt', '/M/sparse.bin', '/M/listed.bin', '/M/hard.txt', '/M/object.txt'):
        text = env.run(['fsntfsinfo', '-F', path.replace('/', '\\'), volume.fs]).stdout.decode()
        times = {}
        for label in ('Creation', 'Modification', 'Access'):
            m = re.search(label + r' time\s*: (\w{3}) (\d+), (\d+) (\d+):(\d+):(\d+)\.(\d{3})', text)
            month = datetime.datetime.strptime(m.group(1), '%b').month
            stamp = datetime.datetime(int(m.group(3)), month, int(m.group(2)), *map(int, m.groups()[3:6]),
                                      tzinfo=datetime.timezone.utc)
            times[label] = int(stamp.timestamp()) * 1000 + int(m.group(7))
        fields = listing[path]
        mine = {'Modification': int(fields[5]), 'Creation': int(fields[6]), 'Access': int(fields[7])}
        checks.check(f'{name} fsntfsinfo times of {path}', mine == times, f'{mine} {times}')
    # Allocated ranges: the data ntfscp wrote, not the hole ntfstruncate added.
    if not compression:
        ranges = volume.fsdrv('ranges', '/sparse.bin').stdout.decode().split()
        written = -(-20000 // cluster) * cluster
        checks.check(f'{name} ranges of a file ending in a hole', ranges == ['0', str(written)], str(ranges))
    if mounted and env.can_mount and cluster == 4096:
        ranges = volume.fsdrv('ranges', '/a/holes.bin').stdout.decode().split()
        checks.check(f'{name} ranges around a hole', ranges == ['0', '12288', str(1 << 20), '10000'], str(ranges))
    # Named streams through the backup's records against ntfscat.
    for path, named in streams.items():
        out = volume.fsdrv('backup', path, '0').stdout.decode()
        data = b''.join(bytes.fromhex(h) for h in re.findall(r'^record 2 \d+ ([0-9a-f]*)$', out, re.M))
        ours_streams = {name.split(':')[1]: body for ident, _, name, body in win_streams(data) if ident == 4}
        theirs_streams = {name: env.run(['ntfscat', '-a', '0x80', '-n', name, volume.fs, path]).stdout for name in named}
        checks.check(f'{name} named streams of {path}', ours_streams == theirs_streams == named,
                     f'{sorted(ours_streams)[:4]} {sorted(theirs_streams)[:4]}')
    # The compressed and sparse layouts are what the fixture asked for.
    if cluster <= 4096:
        attributes = int(listing['/M/comp.txt'][3], 16)
        checks.check(f'{name} compressed file', attributes & 0x800, listing['/M/comp.txt'])
    if not compression:
        checks.check(f'{name} sparse file', int(listing['/M/sparse.bin'][3], 16) & 0x200, listing['/M/sparse.bin'])
        ranges = volume.fsdrv('ranges', '/M/sparse.bin').stdout.decode().split()
        checks.check(f'{name} ranges of the sparse file', len(ranges) == 4 and ranges[0] == '0' and
                     int(ranges[2]) <= 3 << 20 < int(ranges[2]) + int(ranges[3]) < 4 << 20, str(ranges))
    # Kind, link count, target and short name of the fixture tool's entries.
    expected = {'/M/hard.txt': ('0', '2', '-'), '/M/target.txt': ('0', '2', '-'),
                '/M/junction': ('150', '1', 'C:\\data'), '/M/symlink': ('5', '1', '..\\target.txt')}
    for path, fields in expected.items():
        got = tuple(listing.get(path, [''] * 13)[10:13])
        checks.check(f'{name} kind, links and target of {path}', got == fields, str(got))
    short = listing.get('/M/Long File Name.txt', [''] * 2)[1]
    checks.check(f'{name} short name of the fixture tool', short == 'LONGFI~1.TXT', short)
    # Every entry's descriptor, the root's included, against ntfssecaudit's
    # (the driver's read in one mount).  It lays them out again (the DACL
    # first), so their parts are compared.
    audited = ['/'] + sorted(ours)
    batch = ''.join(f'sd\t{path}\n' for path in audited).encode()
    answers = volume.fsdrv('batch', data=batch).stdout.decode().splitlines()
    checks.check(f'{name} descriptors read', len(answers) == len(audited), f'{len(answers)} {len(audited)}')
    for path, answer in zip(audited, answers):
        theirs_sd = secaudit_descriptor(env, volume.fs, path)
        ours_sd = bytes.fromhex(answer) if not answer.startswith('error') else b''
        if not checks.check(f'{name} ntfssecaudit descriptor of {path[:40]}', len(ours_sd) >= 20 and
                            len(theirs_sd) >= 20 and descriptor_parts(ours_sd) == descriptor_parts(theirs_sd),
                            f'{answer} {theirs_sd.hex()}'):
            break
    # What ntfsls lists with -s are the system files: records below 16 and
    # the entries of $Extend, exactly what the driver hides (the other names
    # were compared above).
    system = ntfsls_tree(env, volume.fs, system=True)
    checks.check(f'{name} system files listed', {'/$MFT', '/$Secure', '/$Extend/$Reparse'} <= set(system) and
                 system['/$MFT'][0] == 0 and all(v[0] < 16 or p.startswith('/$Extend/') for p, v in system.items()),
                 sorted(system.items())[:6])
    checks.check(f'{name} system files hidden', not set(system) & set(ours) and
                 all(v[0] >= 16 for v in ours.values()), sorted(set(system) & set(ours)))
    label = env.run(['ntfslabel', volume.fs]).stdout.decode().strip()
    checks.check(f'{name} label', volume.fsdrv('label').stdout.decode().strip('\n') == label, label)
    info = env.run(['ntfscluster', '-i', volume.fs]).stdout.decode()
    free = int(re.search(r'bytes of free space\s*:\s*(\d+)', info).group(1))
    df = volume.fsdrv('df').stdout.decode().split()
    checks.check(f'{name} free space', int(df[1]) == free, f'{df} against {free}')
    # Compressed data is read, never written: a write into it (a whole unit
    # or a few bytes) refuses and leaves the volume as it was.
    if cluster <= 4096 and not partitioned:
        with open(volume.fs, 'rb') as f:
            before = f.read()
        for offset, data in ((0, files['/M/comp.txt'][:65536]), (100, b'abc')):
            result = volume.fsdrv('write', '/M/comp.txt', str(offset), data=data, check=False)
            with open(volume.fs, 'rb') as f:
                unchanged = f.read() == before
            checks.check(f'{name} write of {len(data)} bytes into compressed data refused', result.returncode == 2 and
                         result.stdout.decode().split() == ['error', '0x40003'] and unchanged, result.stdout.decode())
    if mounted and env.can_mount:
        root = sorted(p for p in ours if p.count('/') == 1)
        checks.check(f'{name} hidden directory listed', '/' + HIDDEN_DIR in root, str(root[:5]))
        # Kind, link count, target and short name of the special entries.
        expected = {'/a/hard.txt': ('0', '2', '-'), '/a/target.txt': ('0', '2', '-'),
                    '/a/junction': ('150', '1', 'C:\\data'), '/a/one.txt': ('0', '1', '-')}
        for path, fields in expected.items():
            got = tuple(listing.get(path, [''] * 13)[10:13])
            checks.check(f'{name} kind, links and target of {path}', got == fields, str(got))
        for path, descriptor in descriptors.items():
            ours_sd = volume.fsdrv('sd', path, check=False).stdout.decode().strip()
            checks.check(f'{name} descriptor of {path}', ours_sd == descriptor.hex(), f'{ours_sd} {descriptor.hex()}')
        checks.check(f'{name} descriptors differ', len(set(descriptors.values())) > 1)
        short = listing.get('/a/Long File Name.txt', [''] * 2)[1]
        theirs_short = env.run(['ntfsls', '-x', '-p', '/a', volume.fs]).stdout.decode().split()
        checks.check(f'{name} short name', short == 'LONGFI~1.TXT' and short in theirs_short, f'{short} {theirs_short}')


def hidden_partition_case(checks, env):
    if not env.can_mount:
        return
    volume = Volume(env, 'kvt', 512, 4096, True, False, size_mib=8)
    mount = env.path('mnt')
    os.makedirs(mount, exist_ok=True)
    env.run(['ntfs-3g', volume.fs, mount])
    try:
        os.mkdir(os.path.join(mount, HIDDEN_DIR))
        with open(os.path.join(mount, '.meta'), 'wb') as f:
            f.write(b'meta')
    finally:
        env.run(['umount', mount])
    volume.assemble()
    out = volume.fsdrv('ls', '/').stdout.decode().splitlines()
    names = sorted(line.split('\t')[0] for line in out)
    checks.check('hidden partition root', names == ['/.meta', '/' + HIDDEN_DIR], str(names))


def declined_cases(checks, env):
    # 128 KiB clusters are beyond what the driver accepts.
    volume = Volume(env, 'c128k', 512, 131072, False, False, size_mib=64)
    result = volume.fsdrv('fsname', check=False)
    checks.check('128 KiB clusters declined', result.returncode == 3, result.stdout.decode())


def main():
    env = Env(sys.argv[1], sys.argv[3] if len(sys.argv) > 3 else '')
    checks = Checks()
    rng = random.Random(35)
    try:
        part = sys.argv[2] if len(sys.argv) > 2 else 'matrix'
        for case in MATRIX:
            if case[4] == (part == 'tree'):
                read_case(checks, env, case, rng)
        if part == 'tree':
            hidden_partition_case(checks, env)
        else:
            declined_cases(checks, env)
    finally:
        env.cleanup()
    checks.finish()


if __name__ == '__main__':
    main()
