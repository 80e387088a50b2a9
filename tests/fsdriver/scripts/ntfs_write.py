#!/usr/bin/env python3
"""Changes through the command-line driver checked with the ntfs-3g tools.

delete: files and empty directories removed from a resident root, from a
directory whose index spans several levels of index blocks, from a root
whose keyed entries lead to index blocks, a file with extension records,
a file with a DOS name, a hard link (one name, then the last), a file with
an object id (its entry leaves $ObjId) and a fragmented file; after the
deletions ntfsls shows exactly the rest, ntfscat the rest's bytes,
ntfscluster the clusters given back, ntfsundelete the deleted records, and
ntfsfix -n, ntfsresize --info and ntfs-3g.probe --readwrite accept the
volume.

create: files and directories made, sized, moved and linked; compressed
and sparse streams written by libntfs-3g refuse every size but 0 (the
volume unchanged) and, emptied, become ordinary streams (flags, unit and
the file's compressed and sparse attributes cleared, clusters given back)
that take plain data ntfscat reads.

security: descriptors given to files and directories through the driver
land in $Secure as ntfs-3g reads them: an equal descriptor takes the id it
already has, one with the same hash but other bytes a new id, and enough
distinct descriptors fill the first 256 KiB block of $SDS (each block equal
to its mirror copy, the skipped tail zeros) and move both indexes into
index blocks until $Secure's record moves their blocks' attributes into an
extension record named by a new attribute list (the index roots stay); the
ids ntfsinfo reads name the descriptors, and ntfssecaudit -a, ntfsfix -n
and ntfsresize --info accept the volume.

mft: on a volume whose free clusters are single holes, the MFT grows one
record at a time past what record 0 can map: its later runs move into an
extent in record 15 named by record 0's new attribute list, then into
further extents in records kept spare for them, and a large directory
moves its index allocation into an extension record (and later takes a
short name, listed too); every file is listed and read back, and the
ntfs-3g checkers accept the volume.

list: a file whose names outgrow its record takes them in extension
records named by an attribute list, which moves to clusters when the base
record no longer holds it; the names removed again free the emptied
records.  With the MFT full a name is refused and nothing changes; with
no free cluster for the list, the attributes moved for it go back.  A stream on single free clusters continues in new extents,
shrinks (extents beyond the end deleted) and grows again; ntfsls, ntfscat,
fls, istat and icat see every name and byte, and the checkers accept the
volume after every step.  Names libntfs-3g put into extension records,
removed through the driver, take the list with them (resident or in
clusters).  A file with the 48-byte standard information of an older
volume, in a full record, takes a security id.  A record packed
with named streams whose list entries outgrow them splits with its list in
clusters, a directory's index root staying in its base record (refused
with 0x40004 when no cluster is free).

sparse: writes into the holes of sparse streams whose runs span several
records (made by the fixture tool, or spread by our own writes), at the
start, in the middle, across two extents and past the end, and growth;
ntfscat, icat and the driver read the bytes, the allocated ranges equal
the clusters written as ntfsinfo decodes the runs, and the checkers accept
the volume; with no free cluster a write into a hole changes nothing.

    ntfs_write.py FSDRV delete|create|security|mft|list|sparse [NTFS_FIXTURE]
"""
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

from ntfs_bad import Volume

TOOLS = ('mkntfs', 'ntfs-3g', 'ntfscp', 'ntfscat', 'ntfsls', 'ntfsfix', 'ntfs-3g.probe', 'ntfsresize',
         'ntfscluster', 'ntfsundelete', 'ntfsinfo', 'ntfssecaudit')
CLUSTER = 4096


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


def run(args, data=None, check=True):
    env = dict(os.environ, PATH=os.environ.get('PATH', '') + ':/usr/sbin:/sbin')
    result = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if check and result.returncode != 0:
        raise RuntimeError(f'{args} failed ({result.returncode}): {result.stderr.decode(errors="replace")}')
    return result


def tree(image):
    """path -> inode of every entry ntfsls lists (DOS names included)."""
    out = run(['ntfsls', '-R', '-a', '-s', '-i', '-p', '/', image]).stdout.decode(errors='replace')
    entries = {}
    directory = ''
    for line in out.splitlines():
        if not line.strip():
            continue
        if line.startswith('/') and line.endswith(':'):
            directory = line[:-1].rstrip('/')
            continue
        match = re.match(r'\s*(\d+)\s+(.*)$', line)
        if match and not match.group(2).startswith('$') and match.group(2) not in ('.', '..'):
            entries[directory + '/' + match.group(2)] = int(match.group(1))
    return entries


def free_clusters(image):
    out = run(['ntfscluster', '-i', image]).stdout.decode()
    return int(re.search(r'clusters of free space\s*:\s*(\d+)', out).group(1))


def volume_checks(checks, name, image):
    result = run(['ntfsfix', '-n', image], check=False)
    checks.check(f'{name}: ntfsfix -n', result.returncode == 0, result.stdout.decode(errors='replace'))
    result = run(['ntfsresize', '--info', '--force', '--no-progress-bar', image], check=False)
    text = (result.stdout + result.stderr).decode(errors='replace')
    checks.check(f'{name}: ntfsresize --info', result.returncode == 0 and 'mismatch' not in text, text[-800:])
    result = run(['ntfs-3g.probe', '--readwrite', image], check=False)
    checks.check(f'{name}: ntfs-3g.probe --readwrite', result.returncode == 0, result.stderr.decode(errors='replace'))
    result = run(['ntfssecaudit', '-a', image], check=False)
    text = (result.stdout + result.stderr).decode(errors='replace')
    checks.check(f'{name}: ntfssecaudit -a', result.returncode == 0 and 'No errors were found' in text, text[-600:])


def build_volume(work, rng):
    """A 24 MiB volume filled through an ntfs-3g mount; answers the files
    written (path -> bytes) and the directories."""
    image = os.path.join(work, 'v.img')
    with open(image, 'wb') as f:
        f.truncate(24 << 20)
    run(['mkntfs', '-F', '-Q', '-q', '-c', str(CLUSTER), image])
    mount = os.path.join(work, 'mnt')
    os.mkdir(mount)
    run(['ntfs-3g', image, mount])
    files = {}
    directories = ['/a', '/a/empty', '/a/full', '/Large', '/Mid', '/Small']
    try:
        for rel in directories:
            os.mkdir(mount + rel)

        def put(rel, data):
            with open(mount + rel, 'wb') as f:
                f.write(data)
            files[rel] = data

        put('/root.txt', b'root')
        # A resident root alone, and a root whose keyed entries lead to
        # two or three leaf blocks.
        for name in ('one.txt', 'two.txt', 'three.txt'):
            put('/Small/' + name, name.encode())
        for k in range(120):
            put(f'/Mid/m{k:03d}.txt', b'%d' % k)
        put('/a/full/inside.txt', b'inside')
        put('/a/big.bin', rng.randbytes(200000))
        put('/a/Long File Name.txt', b'long')
        os.setxattr(mount + '/a/Long File Name.txt', 'system.ntfs_dos_name', b'LONGFI~1.TXT')
        # A hard link: its name goes first, the file with its last name.
        put('/a/target.txt', rng.randbytes(9000))
        os.link(mount + '/a/target.txt', mount + '/a/hard.txt')
        files['/a/hard.txt'] = files['/a/target.txt']
        # Object ids: the deleted file's id leaves $ObjId, the other stays.
        for rel, first in (('/a/oid.txt', 1), ('/a/oid-kept.txt', 2)):
            put(rel, rel.encode())
            os.setxattr(mount + rel, 'system.ntfs_object_id', bytes(range(first, first + 16)))
        # Named streams enough to spread the file over extension records.
        put('/a/listed.bin', rng.randbytes(30000))
        for k in range(40):
            os.setxattr(mount + '/a/listed.bin', f'user.stream{k:02d}', rng.randbytes(200))
        # A fragmented file: written in pieces between other files.
        pieces = []
        for k in range(6):
            piece = rng.randbytes(3 * CLUSTER)
            with open(mount + '/a/frag.bin', 'ab') as f:
                f.write(piece)
            pieces.append(piece)
            put(f'/a/spacer{k}.bin', rng.randbytes(CLUSTER))
        files['/a/frag.bin'] = b''.join(pieces)
        # Enough long names for a root over internal and leaf index blocks.
        names = [f'Entry-{k:04d}-{"yZ" * (k % 50)}.txt' for k in range(1500)]
        rng.shuffle(names)
        for name in names:
            put('/Large/' + name, name.encode())
    finally:
        run(['umount', mount])
    return image, files, directories


def delete_case(checks, fsdrv, work, rng):
    image, files, directories = build_volume(work, rng)
    before = tree(image)
    large = sorted(p for p in files if p.startswith('/Large/'))
    doomed = rng.sample(large, len(large) // 2)
    mid = sorted(p for p in files if p.startswith('/Mid/'))
    doomed += rng.sample(mid, len(mid))
    doomed += ['/Small/two.txt', '/a/oid.txt', '/a/hard.txt', '/root.txt', '/a/big.bin', '/a/Long File Name.txt', '/a/listed.bin', '/a/frag.bin']
    inodes = {path: before[path] for path in doomed}
    free_before = free_clusters(image)
    script = ''.join(f'rm\t{path}\n' for path in doomed) + 'rmdir\t/a/empty\n'
    # Refused: a directory that is not empty, a directory through rm, a
    # file through rmdir and a missing name.
    script += 'rmdir\t/a/full\nrm\t/a/full\nrmdir\t/a/spacer0.bin\nrm\t/a/missing.txt\n'
    result = run([fsdrv, image, 'batch'], data=script.encode(), check=False)
    errors = result.stdout.decode().splitlines()
    checks.check('delete: batch runs', result.returncode == 0, result.stderr.decode(errors='replace'))
    checks.check('delete: only the refusals fail',
                 errors == ['error 0x40008', 'error 0x40008', 'error 0x40007', 'error 0x40011'], errors[:10])

    after = tree(image)
    expected = {p: i for p, i in before.items() if p not in doomed and p != '/a/empty'}
    # The DOS name goes with its long name.
    expected.pop('/a/LONGFI~1.TXT', None)
    missing = sorted(set(expected) - set(after))
    extra = sorted(set(after) - set(expected))
    checks.check('delete: ntfsls shows the rest', not missing and not extra, f'missing {missing[:5]} extra {extra[:5]}')
    kept = [p for p in files if p not in doomed]
    for path in kept[:40] + rng.sample(kept, 40):
        data = run(['ntfscat', image, path], check=False).stdout
        if not checks.check(f'delete: bytes of {path}', data == files[path], f'{len(data)} bytes'):
            break
    given = sum(-(-len(files[p]) // CLUSTER) for p in ('/a/big.bin', '/a/listed.bin', '/a/frag.bin'))
    free_after = free_clusters(image)
    # Index blocks of the large directory left empty may come back too.
    checks.check('delete: clusters given back', free_after - free_before >= given,
                 f'{free_before} -> {free_after}, expected at least {given} more')
    out = run(['ntfsundelete', '-s', '-p', '0', image], check=False).stdout.decode(errors='replace')
    listed = {int(line.split()[0]) for line in out.splitlines() if line[:1].isdigit()}
    checks.check('delete: ntfsundelete lists the deleted records',
                 {inodes['/a/big.bin'], inodes['/a/frag.bin'], inodes['/root.txt']} <= listed, sorted(listed)[:20])
    for path in ('/a/big.bin', '/root.txt'):
        result = run(['ntfsinfo', '-F', path, image], check=False)
        checks.check(f'delete: {path} not found by ntfsinfo', b'Error loading node' in result.stderr,
                     result.stdout.decode(errors='replace')[:300])
    out = run(['ntfsinfo', '-v', '-F', '/$Extend/$ObjId', image]).stdout.decode(errors='replace')
    keys = re.findall(r'Key GUID:\s*(\S+)', out)
    checks.check('delete: $ObjId keeps only the other id', keys == ['05040302-0706-0908-0a0b-0c0d0e0f1011'], keys)
    volume_checks(checks, 'delete', image)

    checks.check('delete: the hard link\'s file keeps its bytes',
                 run(['ntfscat', image, '/a/target.txt'], check=False).stdout == files['/a/target.txt'])
    out = run(['ntfsinfo', '-F', '/a/target.txt', image]).stdout.decode(errors='replace')
    checks.check('delete: one name left', out.count('Dumping attribute $FILE_NAME') == 1, out[:400])
    free_before = free_clusters(image)

    # The rest of the large directory, the hard link's last name, then the
    # directory itself.
    script = ''.join(f'rm\t{path}\n' for path in large if path not in doomed) + 'rm\t/a/target.txt\nrmdir\t/Large\n'
    result = run([fsdrv, image, 'batch'], data=script.encode(), check=False)
    checks.check('delete all: no errors', result.returncode == 0 and not result.stdout.strip(),
                 result.stdout.decode()[:300])
    after = tree(image)
    checks.check('delete all: Large gone', not any(p.startswith('/Large') for p in after), sorted(after)[:5])
    checks.check('delete all: the linked file gone', '/a/target.txt' not in after)
    checks.check('delete all: the linked file\'s clusters given back',
                 free_clusters(image) - free_before >= -(-len(files['/a/target.txt']) // CLUSTER))
    volume_checks(checks, 'delete all', image)


def root_case(checks, fsdrv, work, rng):
    image = os.path.join(work, 'root.img')
    with open(image, 'wb') as f:
        f.truncate(8 << 20)
    run(['mkntfs', '-F', '-Q', '-q', '-c', str(CLUSTER), image])
    mount = os.path.join(work, 'mnt-root')
    os.mkdir(mount)
    run(['ntfs-3g', image, mount])
    names = [f'/Dir/n{k:03d}.txt' for k in range(90)]
    try:
        os.mkdir(mount + '/Dir')
        for name in names:
            with open(mount + name, 'wb') as f:
                f.write(name.encode())
    finally:
        run(['umount', mount])
    # Ninety names leave keyed entries in the root above the leaf blocks.
    info = run(['ntfsinfo', '-F', '/Dir', image]).stdout.decode(errors='replace')
    root = info[info.index('$INDEX_ROOT'):info.index('$INDEX_ALLOCATION')]
    keyed = int(re.search(r'Index entries total:\s*(\d+)', root).group(1)) - 1
    if not checks.check('root: the fixture has keyed entries in its root', keyed > 0, root):
        return
    doomed = rng.sample(names, 60)
    result = run([fsdrv, image, 'batch'], data=''.join(f'rm\t{n}\n' for n in doomed).encode(), check=False)
    checks.check('root: deletions', result.returncode == 0 and not result.stdout.strip(), result.stdout[:300])
    listed = tree(image)
    rest = sorted(n for n in names if n not in doomed)
    checks.check('root: ntfsls shows the rest', sorted(p for p in listed if p.startswith('/Dir/')) == rest,
                 sorted(listed)[:5])
    for name in rest[:10]:
        checks.check(f'root: bytes of {name}', run(['ntfscat', image, name]).stdout == name.encode())
    volume_checks(checks, 'root', image)
    script = ''.join(f'rm\t{n}\n' for n in rest) + 'rmdir\t/Dir\n'
    result = run([fsdrv, image, 'batch'], data=script.encode(), check=False)
    checks.check('root: all deleted', result.returncode == 0 and not result.stdout.strip(), result.stdout[:300])
    checks.check('root: directory gone', '/Dir' not in tree(image))
    volume_checks(checks, 'root emptied', image)


def pattern(length):
    """The bytes fsdrv poke writes at offset 0."""
    return bytes(k % 251 for k in range(length))


def create_case(checks, fsdrv, work, rng):
    """Files and directories made through the driver on a fresh volume."""
    image = os.path.join(work, 'create.img')
    with open(image, 'wb') as f:
        f.truncate(16 << 20)
    run(['mkntfs', '-F', '-Q', '-q', '-c', str(CLUSTER), image])
    files = {'/top.txt': 3, '/Dir/Sub/deep.txt': 80, '/Dir/mid.txt': 0}
    # Mixed-case names enough for several levels of index blocks under a
    # directory that starts with a resident root.
    names = [f'/Many/{"File" if k % 2 else "file"}-{k:04d}-{"Ab" * (k % 7)}.txt' for k in range(3000)]
    rng.shuffle(names)
    for k, name in enumerate(names):
        files[name] = 1 + k % 40
    lines = ['mkdir\t/Dir', 'mkdir\t/Dir/Sub', 'mkdir\t/Many']
    for name, length in files.items():
        lines.append(f'put\t{name}')
        if length:
            lines.append(f'poke\t{name}\t0\t{length}')
    result = run([fsdrv, image, 'batch'], data=('\n'.join(lines) + '\n').encode(), check=False)
    out = result.stdout.decode(errors='replace')
    checks.check('create: files made', result.returncode == 0 and 'error' not in out, out[:300])
    listed = tree(image)
    expected = sorted(list(files) + ['/Dir', '/Dir/Sub', '/Many'])
    checks.check('create: ntfsls shows the tree', sorted(listed) == expected,
                 sorted(set(listed) ^ set(expected))[:5])
    for name in ['/top.txt', '/Dir/Sub/deep.txt', '/Dir/mid.txt'] + names[:20]:
        checks.check(f'create: bytes of {name}', run(['ntfscat', image, name]).stdout == pattern(files[name]))
    fls = run(['fls', '-r', '-p', image]).stdout.decode(errors='replace')
    checks.check('create: fls lists the names', all(n[1:] in fls for n in names[:50]))
    volume_checks(checks, 'create', image)
    # A name that differs only in case is taken; one that a FILE_NAME
    # cannot hold is refused.
    result = run([fsdrv, image, 'batch'], data=(f'mkdir\t{names[0].upper()}\nmkdir\t/{"x" * 256}\n').encode(),
                 check=False)
    checks.check('create: case collision and long name refused',
                 result.stdout.decode().split() == ['error', '0x40013', 'error', '0x4000A'], result.stdout)
    # Half the names deleted again.
    doomed = set(names[::2])
    result = run([fsdrv, image, 'batch'], data=''.join(f'rm\t{n}\n' for n in doomed).encode(), check=False)
    checks.check('create: half deleted', result.returncode == 0 and not result.stdout.strip(), result.stdout[:300])
    listed = tree(image)
    rest = sorted(n for n in names if n not in doomed)
    checks.check('create: ntfsls shows the other half', sorted(p for p in listed if p.startswith('/Many/')) == rest)
    volume_checks(checks, 'create, half deleted', image)


def size_case(checks, fsdrv, work, rng):
    """Streams lengthened by writes and set to sizes through the driver."""
    image = os.path.join(work, 'size.img')
    with open(image, 'wb') as f:
        f.truncate(8 << 20)
    run(['mkntfs', '-F', '-Q', '-q', '-c', str(CLUSTER), image])
    data = {'/small': rng.randbytes(300), '/moved': rng.randbytes(5000), '/big': rng.randbytes(200000)}
    for name, content in data.items():
        run([fsdrv, image, 'put', name], data=content)
    for name, content in data.items():
        checks.check(f'size: bytes of {name}', run(['ntfscat', image, name]).stdout == content)
    volume_checks(checks, 'size, written', image)
    before = free_clusters(image)
    run([fsdrv, image, 'truncate', '/big', '1000'])
    checks.check('size: shrinking gives clusters back', free_clusters(image) == before + 200000 // CLUSTER + 1 - 1,
                 (before, free_clusters(image)))
    # Growing takes the clusters just given back: their old bytes must not
    # show through.
    run([fsdrv, image, 'truncate', '/big', '150000'])
    expected = data['/big'][:1000] + bytes(149000)
    checks.check('size: grown stream reads zeros', run(['ntfscat', image, '/big']).stdout == expected)
    # A write past the end of a stream that moved out of its record, with
    # a gap before it.
    run([fsdrv, image, 'poke', '/moved', '20000', '3000'])
    expected = data['/moved'] + bytes(15000) + bytes((20000 + k) % 251 for k in range(3000))
    checks.check('size: write past the end', run(['ntfscat', image, '/moved']).stdout == expected)
    # Creating an existing file empties it.
    run([fsdrv, image, 'put', '/small'], data=b'new')
    checks.check('size: existing file emptied', run(['ntfscat', image, '/small']).stdout == b'new')
    listing = run(['ntfsls', '-l', image]).stdout.decode()
    checks.check('size: sizes in the directory', re.search(r'\b150000 .*big', listing) is not None, listing)
    # Times set after a write stay when the file is closed.
    run([fsdrv, image, 'poke', '/small', '0', '7'])
    run([fsdrv, image, 'settimes', '/small', '1000000000000', '1000000000000', '1000000000000'])
    listing = run([fsdrv, image, 'ls', '/']).stdout.decode()
    checks.check('size: set times kept', re.search(r'^/small\t.*\t1000000000000\t', listing, re.M) is not None, listing)
    volume_checks(checks, 'size, resized', image)


def data_layout(image, path):
    """The unnamed $DATA's attribute flags, compression unit and mapping
    pairs offset, and the file attributes of the standard information, as
    ntfsinfo dumps them."""
    info = run(['ntfsinfo', '-v', '-F', path, image]).stdout.decode(errors='replace')
    data = info[info.index('Dumping attribute $DATA'):]
    information = info[info.index('Dumping attribute $STANDARD_INFORMATION'):info.index('Dumping attribute $FILE_NAME')]
    return (int(re.search(r'Attribute flags:\s*0x([0-9a-f]+)', data).group(1), 16),
            int(re.search(r'Compression unit:\s*(\d+)', data).group(1)),
            int(re.search(r'Mapping pairs offset:\s*(\d+)', data).group(1)),
            int(re.search(r'File attributes:.*\(0x([0-9a-f]+)\)', information).group(1), 16))


def layout_truncate_case(checks, fsdrv, fixture, work):
    """Compressed and sparse streams written by libntfs-3g: any size but 0
    is refused with the volume unchanged; size 0 (truncation, or a file
    made again over them) leaves an ordinary empty stream that takes
    plain data."""
    image = fresh_volume(work, 'layout.img', 8 << 20)
    text = ''.join(f'line {i} of a compressible text\n' for i in range(12000)).encode()
    head = text[:5000]
    sources = {}
    for label, data in (('text', text), ('head', head)):
        sources[data] = os.path.join(work, f'layout-{label}')
        with open(sources[data], 'wb') as f:
            f.write(data)
    # path, how it is made, the pieces written (offset, bytes; a hole
    # between them), how the driver empties it
    cases = [('/comp.txt', 'compressed', [(0, text), (len(text) + 100000, text)], 'truncate'),
             ('/again.txt', 'compressed', [(0, text)], 'put'),
             ('/sparse.bin', '', [(0, head), (300000, text)], 'truncate')]
    run([fixture, image], data=''.join(f'create\t{p}\t{how}\n' for p, how, _, _ in cases).encode())
    empty_free = free_clusters(image)
    run([fixture, image], data=''.join(f'write\t{p}\t\t{offset}\t{sources[data]}\n'
                                       for p, _, pieces, _ in cases for offset, data in pieces).encode())
    contents = {}
    for path, _, pieces, _ in cases:
        content = b''
        for offset, data in pieces:
            content += bytes(offset - len(content)) + data
        contents[path] = content
    cases = [(path, how, contents[path], way) for path, how, _, way in cases]
    for path, how, data, _ in cases:
        flags, unit, _, attributes = data_layout(image, path)
        checks.check(f'layout: {path} as made', run(['ntfscat', image, path]).stdout == data and
                     flags & (0x8001 if how else 0x8000) and unit and attributes & 0xA00,
                     (flags, unit, hex(attributes)))
    # Other sizes: nothing changes.
    with open(image, 'rb') as f:
        before = f.read()
    for path, _, data, _ in cases:
        for size in (1, len(data) - 1):
            result = run([fsdrv, image, 'truncate', path, str(size)], check=False)
            with open(image, 'rb') as f:
                unchanged = f.read() == before
            checks.check(f'layout: {path} to {size} bytes refused', result.returncode == 2 and
                         result.stdout.decode().split() == ['error', '0x4000C'] and unchanged, result.stdout)
    # A write failure on the record refuses the truncation with the
    # device's error as its cause; the stream stays as it was.
    with open(image, 'rb') as f:
        boot = f.read(512)
    mft = int.from_bytes(boot[0x30:0x38], 'little') * boot[0x0D]
    record = tree(image)['/comp.txt']
    result = run([fsdrv, '--fail-write', f'{mft + record * 2}:2', image, 'truncate', '/comp.txt', '0'], check=False)
    checks.check('layout: a failed record write refuses the truncation', result.returncode == 2 and
                 b'cause' in result.stdout, result.stdout)
    checks.check('layout: the stream kept', run(['ntfscat', image, '/comp.txt']).stdout == cases[0][2] and
                 data_layout(image, '/comp.txt')[0] & 1)
    volume_checks(checks, 'layout, failed truncation', image)
    new = b'plain bytes over the old layout\n' * 500
    for path, _, _, way in cases:
        if way == 'truncate':
            result = run([fsdrv, image, 'truncate', path, '0'], check=False)
            checks.check(f'layout: {path} truncated to 0', result.returncode == 0, result.stdout)
            checks.check(f'layout: {path} empty', run(['ntfscat', image, path], check=False).stdout == b'' and
                         run([fsdrv, image, 'cat', path]).stdout == b'')
        result = run([fsdrv, image, 'put', path], data=new, check=False)
        checks.check(f'layout: {path} written after emptying', result.returncode == 0, result.stdout)
        flags, unit, pairs, attributes = data_layout(image, path)
        # The header of an ordinary stream: mapping pairs at 0x40.
        checks.check(f'layout: {path} is an ordinary stream', flags == 0 and unit == 0 and pairs == 0x40 and
                     not attributes & 0xA00, (flags, unit, pairs, hex(attributes)))
        checks.check(f'layout: {path} read back', run(['ntfscat', image, path]).stdout == new and
                     run(['icat', image, str(tree(image)[path])]).stdout == new and
                     run([fsdrv, image, 'cat', path]).stdout == new)
    checks.check('layout: the old clusters given back', free_clusters(image) == empty_free - len(cases) *
                 -(-len(new) // CLUSTER), (empty_free, free_clusters(image)))
    volume_checks(checks, 'layout, emptied and written', image)
    # ntfs-3g writes into the former compressed stream of a copy.
    copy = os.path.join(work, 'layout-copy.img')
    shutil.copy(image, copy)
    result = run(['ntfscp', '-f', copy, sources[text], '/comp.txt'], check=False)
    checks.check('layout: ntfscp writes the former compressed stream in a copy', result.returncode == 0 and
                 run(['ntfscat', copy, '/comp.txt']).stdout == text and
                 run([fsdrv, copy, 'cat', '/comp.txt']).stdout == text, result.stderr[-300:])
    volume_checks(checks, 'layout, written by ntfscp', copy)
    os.remove(copy)


def move_link_case(checks, fsdrv, work):
    """Moves and hard links through the driver."""
    image = os.path.join(work, 'move.img')
    with open(image, 'wb') as f:
        f.truncate(8 << 20)
    run(['mkntfs', '-F', '-Q', '-q', '-c', str(CLUSTER), image])
    lines = ['mkdir\t/A', 'mkdir\t/A/Sub', 'put\t/A/Sub/f.txt', 'poke\t/A/Sub/f.txt\t0\t5000', 'put\t/x.txt',
             'poke\t/x.txt\t0\t10', 'mv\t/x.txt\t/A/y.txt', 'mv\t/A\t/B', 'mv\t/B/y.txt\t/B/z.txt',
             'mv\t/B/z.txt\t/B/Z.TXT', f'mv\t/B/z.txt\t/B/{"q" * 256}', 'ln\t/B/Sub/f.txt\t/link.txt']
    result = run([fsdrv, image, 'batch'], data=('\n'.join(lines) + '\n').encode(), check=False)
    errors = [line for line in result.stdout.decode().splitlines() if line.startswith('error')]
    checks.check('move: case collision and long name refused', errors == ['error 0x40013', 'error 0x40009'], errors)
    listed = sorted(tree(image))
    expected = ['/B', '/B/Sub', '/B/Sub/f.txt', '/B/z.txt', '/link.txt']
    checks.check('move: ntfsls shows the moved tree', listed == expected, listed)
    checks.check('move: bytes follow the names', run(['ntfscat', image, '/B/z.txt']).stdout == pattern(10) and
                 run(['ntfscat', image, '/link.txt']).stdout == pattern(5000))
    istat = run(['istat', image, str(tree(image)['/link.txt'])]).stdout.decode(errors='replace')
    checks.check('link: two names in the record', 'Links: 2' in istat, istat[:400])
    volume_checks(checks, 'move and link', image)
    # Links beyond what the record holds: the names go on into extension
    # records named by an attribute list.
    lines = [f'ln\t/B/Sub/f.txt\t/B/{k:03d}-{"l" * 200}' for k in range(8)]
    result = run([fsdrv, image, 'batch'], data=('\n'.join(lines) + '\n').encode(), check=False)
    out = result.stdout.decode().split()
    checks.check('link: names beyond the full record are taken', 'error' not in out, out)
    names = [p for p in tree(image) if p.startswith('/B/0')]
    checks.check('link: every name is listed', len(names) == len(lines), names)
    homes = attribute_homes(image, tree(image)['/link.txt'])
    checks.check('link: the names spread over several records', len(set(homes.get('$FILE_NAME', []))) > 1, homes)
    result = run([fsdrv, image, 'rm', '/B/Sub/f.txt'], check=False)
    checks.check('link: bytes stay with the other names', run(['ntfscat', image, '/link.txt']).stdout == pattern(5000))
    volume_checks(checks, 'links', image)
    # Short names: a second one replaces the first; one equal to the long
    # name up to case, or a short name for a POSIX name of a record that
    # has a Win32 name, is refused.
    lines = ['put\t/Long File Name.txt', 'ssfn\t/Long File Name.txt\tLONGFI~1.TXT',
             'ssfn\t/Long File Name.txt\tLONGFI~2.TXT', 'ssfn\t/Long File Name.txt\tlong file NAME.txt',
             'put\t/t', f'ssfn\t/t\t{"s" * 257}']
    result = run([fsdrv, image, 'batch'], data=('\n'.join(lines) + '\n').encode(), check=False)
    errors = [line for line in result.stdout.decode().splitlines() if line.startswith('error')]
    checks.check('short name: refusals', errors == ['error 0x40009', 'error 0x40009'], errors)
    inode = tree(image)['/Long File Name.txt']
    istat = run(['istat', image, str(inode)]).stdout.decode(errors='replace')
    names = re.findall(r'^Name: (.*)$', istat, re.M)
    checks.check('short name: the record holds the long name and the new short name',
                 sorted(names) == ['LONGFI~2.TXT', 'Long File Name.txt'], names)
    mount = os.path.join(work, 'mnt-short')
    os.mkdir(mount)
    run(['ntfs-3g', '-o', 'ro', image, mount])
    try:
        dos = os.getxattr(mount + '/Long File Name.txt', 'system.ntfs_dos_name')
    finally:
        run(['umount', mount])
    checks.check('short name: ntfs-3g reads it', dos == b'LONGFI~2.TXT', dos)
    volume_checks(checks, 'short names', image)
    # A junction: its reparse data as ntfs-3g reads it, and its entry in
    # $Extend\$Reparse.
    run([fsdrv, image, 'ln', '-s', 'C:\\data', '/J'])
    target = 'C:\\data'
    substitute = '\\??\\' + target
    names = substitute.encode('utf-16-le') + bytes(2) + target.encode('utf-16-le') + bytes(2)
    expected = (bytes.fromhex('030000a0') + (8 + len(names)).to_bytes(2, 'little') + bytes(2) +
                bytes(2) + (2 * len(substitute)).to_bytes(2, 'little') +
                (2 * len(substitute) + 2).to_bytes(2, 'little') + (2 * len(target)).to_bytes(2, 'little') + names)
    run(['ntfs-3g', '-o', 'ro', image, mount])
    try:
        link = os.readlink(mount + '/J')
        data = os.getxattr(mount + '/J', 'system.ntfs_reparse_data', follow_symlinks=False)
    finally:
        run(['umount', mount])
    checks.check('junction: ntfs-3g reads the target', link.endswith('/C:/data'), link)
    checks.check('junction: reparse data', data == expected, data.hex())
    inode = tree(image)['/J']
    listing = run(['ntfsls', '-i', '-s', '-p', '/$Extend', image]).stdout.decode(errors='replace')
    store = int(re.search(r'(\d+)\s+\$Reparse', listing).group(1))
    istat = run(['istat', image, str(store)]).stdout.decode(errors='replace')
    attribute = re.search(r'\$INDEX_ROOT \((144-\d+)\)\s+Name: \$R', istat).group(1)
    root = run(['icat', image, f'{store}-{attribute}']).stdout
    key = bytes.fromhex('030000a0') + inode.to_bytes(6, 'little')
    checks.check('junction: $Reparse holds it', key in root, root.hex())
    volume_checks(checks, 'junction', image)


def failed_create_case(checks, fsdrv, work):
    """A create whose record cannot be written leaves no name behind, and
    a second try succeeds."""
    image = os.path.join(work, 'failed.img')
    with open(image, 'wb') as f:
        f.truncate(8 << 20)
    run(['mkntfs', '-F', '-Q', '-q', '-c', str(CLUSTER), image])
    with open(image, 'rb') as f:
        boot = f.read(512)
    # The first record handed out is 27, inside the MFT's first run on a
    # fresh volume.
    mft = int.from_bytes(boot[0x30:0x38], 'little') * boot[0x0D]
    info = run(['ntfsinfo', '-i', '0', image]).stdout.decode(errors='replace')
    allocated = int(re.search(r'Allocated Size:\s*(\d+)', info).group(1))
    if not checks.check('failed create: record 27 in the first run', allocated >= 28 * 1024, allocated):
        return
    result = run([fsdrv, '--fail-write', f'{mft + 27 * 2}:2', image, 'put', '/x'], data=b'abc', check=False)
    checks.check('failed create: refused', result.returncode != 0 and b'error 0x40003' in result.stdout,
                 result.stdout)
    checks.check('failed create: no name left', '/x' not in tree(image))
    volume_checks(checks, 'failed create', image)
    run([fsdrv, image, 'put', '/x'], data=b'abc')
    checks.check('failed create: second try', run(['ntfscat', image, '/x']).stdout == b'abc')
    volume_checks(checks, 'failed create retried', image)


def failed_link_case(checks, fsdrv, work):
    """A hard link whose file record cannot be written leaves neither an
    entry nor a name in the record, and a second try succeeds."""
    image = fresh_volume(work, 'failed-link.img', 8 << 20)
    run([fsdrv, image, 'put', '/t'], data=b'target')
    with open(image, 'rb') as f:
        boot = f.read(512)
    mft = int.from_bytes(boot[0x30:0x38], 'little') * boot[0x0D]
    record = tree(image)['/t']
    result = run([fsdrv, '--fail-write', f'{mft + record * 2}:2', image, 'ln', '/t', '/l'], check=False)
    checks.check('failed link: refused', result.returncode != 0 and b'error 0x4000A' in result.stdout, result.stdout)
    checks.check('failed link: no entry left', '/l' not in tree(image), sorted(tree(image)))
    info = run(['ntfsinfo', '-i', str(record), image]).stdout.decode(errors='replace')
    checks.check('failed link: one name in the record', info.count('Dumping attribute $FILE_NAME') == 1, info[-600:])
    volume_checks(checks, 'failed link', image)
    result = run([fsdrv, image, 'ln', '/t', '/l'], check=False)
    checks.check('failed link: second try', result.returncode == 0 and run(['ntfscat', image, '/l']).stdout == b'target',
                 result.stdout)
    volume_checks(checks, 'failed link retried', image)


def full_root_case(checks, fsdrv, work):
    """A new directory's root moving into its first block on a full volume:
    the failure leaves the directory with the names it had."""
    image = os.path.join(work, 'full.img')
    with open(image, 'wb') as f:
        f.truncate(8 << 20)
    run(['mkntfs', '-F', '-Q', '-q', '-c', str(CLUSTER), image])
    # Records first (the MFT grows now, while clusters are left) ...
    spare = ['mkdir\t/Spare'] + [f'put\t/Spare/{k}' for k in range(12)] + [f'rm\t/Spare/{k}' for k in range(12)]
    spare.append('rmdir\t/Spare')
    run([fsdrv, image, 'batch'], data=('\n'.join(spare) + '\n').encode())
    # ... then every free cluster taken by files.
    # (ntfscp needs a few clusters beside the file's own.)
    filler = os.path.join(work, 'filler')
    count = 0
    while (free := free_clusters(image)) > 0 and count < 60:
        with open(filler, 'wb') as f:
            f.truncate(max(1, free - 32 if free > 64 else 1) * CLUSTER)
        run(['ntfscp', '-f', image, filler, f'/filler{count}'], check=False)
        count += 1
    if not checks.check('full: the volume is full', free_clusters(image) == 0):
        return
    long_names = [f'/D/{k}-{"n" * 90}' for k in range(4)]
    lines = ['mkdir\t/D'] + [f'put\t{n}' for n in long_names]
    result = run([fsdrv, image, 'batch'], data=('\n'.join(lines) + '\n').encode(), check=False)
    out = result.stdout.decode()
    checks.check('full: the root could not move', 'error 0x40004' in out, out)
    made = [n for n, line in zip(long_names, out.splitlines()) if line.startswith('written')]
    listed = sorted(p for p in tree(image) if p.startswith('/D/'))
    checks.check('full: the directory keeps its names', made and listed == sorted(made), (listed, made))
    # ntfsresize refuses a full volume outright; its accounting still runs.
    result = run(['ntfsfix', '-n', image], check=False)
    checks.check('full: ntfsfix -n', result.returncode == 0, result.stdout.decode(errors='replace'))
    result = run(['ntfsresize', '--info', '--force', '--no-progress-bar', image], check=False)
    text = (result.stdout + result.stderr).decode(errors='replace')
    checks.check('full: ntfsresize --info', 'Accounting clusters' in text and 'mismatch' not in text, text[-800:])
    result = run(['ntfs-3g.probe', '--readwrite', image], check=False)
    checks.check('full: ntfs-3g.probe --readwrite', result.returncode == 0, result.stderr.decode(errors='replace'))


def fresh_volume(work, name, size, cluster=CLUSTER):
    """A new volume of `size` bytes made by mkntfs."""
    image = os.path.join(work, name)
    with open(image, 'wb') as f:
        f.truncate(size)
    run(['mkntfs', '-F', '-Q', '-q', '-c', str(cluster), image])
    return image


def sid(*subauthorities):
    """An NT-authority SID."""
    return (bytes([1, len(subauthorities)]) + (5).to_bytes(6, 'big') +
            b''.join(v.to_bytes(4, 'little') for v in subauthorities))


def descriptor(owner, aces):
    """A self-relative descriptor: owner, Local System as group, and a DACL
    allowing each SID of `aces` full access."""
    group = sid(18)
    body = b''
    for ace_sid in aces:
        ace = (0x1F01FF).to_bytes(4, 'little') + ace_sid
        body += bytes([0, 0]) + (4 + len(ace)).to_bytes(2, 'little') + ace
    acl = bytes([2, 0]) + (8 + len(body)).to_bytes(2, 'little') + len(aces).to_bytes(2, 'little') + bytes(2) + body
    header = (bytes([1, 0]) + (0x8004).to_bytes(2, 'little') + (20).to_bytes(4, 'little') +
              (20 + len(owner)).to_bytes(4, 'little') + bytes(4) + (20 + len(owner) + len(group)).to_bytes(4, 'little'))
    return header + owner + group + acl


def descriptor_hash(data):
    value = 0
    for k in range(0, len(data) - 3, 4):
        value = (((value << 3) | (value >> 29)) + int.from_bytes(data[k:k + 4], 'little')) & 0xFFFFFFFF
    return value


def same_hash_twin(data, word):
    """`data` with its 32-bit word `word` raised by one and the next word
    changed so that the hash stays."""
    rotl = lambda v: ((v << 3) | (v >> 29)) & 0xFFFFFFFF
    before = descriptor_hash(data[:4 * word])
    after = descriptor_hash(data[:4 * word + 8])
    twin = bytearray(data)
    raised = (int.from_bytes(data[4 * word:4 * word + 4], 'little') + 1) & 0xFFFFFFFF
    twin[4 * word:4 * word + 4] = raised.to_bytes(4, 'little')
    partial = (rotl(before) + raised) & 0xFFFFFFFF
    twin[4 * word + 4:4 * word + 8] = ((after - rotl(partial)) & 0xFFFFFFFF).to_bytes(4, 'little')
    return bytes(twin)


def security_ids(image, paths):
    ids = {}
    for path in paths:
        out = run(['ntfsinfo', '-F', path, image]).stdout.decode(errors='replace')
        ids[path] = int(re.search(r'Security ID:\s*(\d+)', out).group(1))
    return ids


def security_case(checks, fsdrv, work):
    """Descriptors set through the driver, read back by ntfs-3g."""
    image = fresh_volume(work, 'secure.img', 16 << 20)
    count = 200
    files = [f'/D/f{k:03d}' for k in range(count)]
    lines = ['mkdir\t/D', 'mkdir\t/E', 'put\t/same1', 'put\t/same2', 'put\t/twin1', 'put\t/twin2']
    run([fsdrv, image, 'batch'], data=('\n'.join(lines + [f'put\t{p}' for p in files]) + '\n').encode())
    sds_before = len(run(['ntfscat', '-i', '9', '-a', '0x80', '-n', '$SDS', image]).stdout)
    plain = descriptor(sid(32, 545), [sid(18), sid(32, 544)])
    twin_source = descriptor(sid(21, 1000, 2000, 3000, 4000), [sid(18)])
    twin = same_hash_twin(twin_source, 9)
    expected = {'/same1': plain, '/same2': plain, '/twin1': twin_source, '/twin2': twin, '/E': plain}
    checks.check('security: the twins share their hash but not their bytes',
                 descriptor_hash(twin) == descriptor_hash(twin_source) and twin != twin_source)
    # The first two go in alone, so that the store's growth by one
    # descriptor is seen.
    for path in ('/same1', '/same2'):
        result = run([fsdrv, image, 'setsd', path, expected[path].hex()], check=False)
        checks.check(f'security: {path} set', result.returncode == 0, result.stdout + result.stderr)
    sds_one = len(run(['ntfscat', '-i', '9', '-a', '0x80', '-n', '$SDS', image]).stdout)
    # The stream ends after the mirror copy, its padding to 16 bytes and a
    # zero header.
    checks.check('security: an equal descriptor is stored once',
                 sds_one == ((sds_before - 0x40000 + 15) // 16 * 16 + (20 + len(plain) + 15) // 16 * 16 + 20 + 0x40000),
                 (sds_before, sds_one))
    ids = security_ids(image, ['/same1', '/same2'])
    checks.check('security: equal descriptors share an id', ids['/same1'] == ids['/same2'] >= 256, ids)
    volume_checks(checks, 'security, one descriptor', image)
    script = ''.join(f'setsd\t{p}\t{expected[p].hex()}\n' for p in ('/twin1', '/twin2', '/E'))
    result = run([fsdrv, image, 'batch'], data=script.encode(), check=False)
    checks.check('security: twins set', result.returncode == 0 and not result.stdout.strip(), result.stdout)

    # Descriptors of about 2 KiB, each its own: they fill the first block
    # of $SDS, and their index entries fill $Secure's record until it
    # moves its indexes into an extension record named by an attribute
    # list.
    wanted = {p: descriptor(sid(21, 1, 2, 3, 1000 + k), [sid(21, 7, 8, k, n) for n in range(60)])
              for k, p in enumerate(files)}
    script = ''.join(f'setsd\t{p}\t{wanted[p].hex()}\n' for p in files)
    result = run([fsdrv, image, 'batch'], data=script.encode(), check=False)
    out = result.stdout.decode().splitlines()
    made = count - len(out)
    checks.check('security: every descriptor set', result.returncode == 0 and not out, out[:3])
    for path in files[:made]:
        expected[path] = wanted[path]
    ids = security_ids(image, expected)
    checks.check('security: the directory takes the id of its equal descriptor', ids['/E'] == ids['/same1'], ids)
    checks.check('security: the same hash with other bytes takes a new id', ids['/twin1'] != ids['/twin2'], ids)
    checks.check('security: ids are handed out in order', ids[files[made - 1]] == ids[files[0]] + made - 1, ids)
    # $SDS: each 256 KiB block equals its mirror, the new descriptors went
    # past the first block, and the tail of the first block is zeros.
    sds = run(['ntfscat', '-i', '9', '-a', '0x80', '-n', '$SDS', image]).stdout
    checks.check('security: $SDS past its first block', len(sds) > 0xC0000, len(sds))
    for block in range(0, len(sds) - 0x40000, 0x80000):
        end = min(block + 0x40000, len(sds) - 0x40000)
        checks.check(f'security: $SDS block at {block:#x} equals its mirror',
                     sds[block:end] == sds[block + 0x40000:end + 0x40000])
    entries = {}
    offset = 0
    while offset < len(sds):
        length = int.from_bytes(sds[offset + 16:offset + 20], 'little')
        if length == 0 or offset % 0x80000 >= 0x40000:
            end = offset
            offset = offset // 0x80000 * 0x80000 + 0x80000
            checks.check(f'security: zeros after the last entry before {offset - 0x40000:#x}',
                         not any(sds[end:min(offset - 0x40000, len(sds))]))
            continue
        entries[int.from_bytes(sds[offset + 4:offset + 8], 'little')] = sds[offset + 20:offset + length]
        checks.check(f'security: entry at {offset:#x} records its offset',
                     int.from_bytes(sds[offset + 8:offset + 16], 'little') == offset)
        offset = (offset + length + 15) // 16 * 16
    wrong = [path for path, key in ids.items() if entries.get(key) != expected[path]]
    checks.check('security: the id ntfsinfo reads names the descriptor set in $SDS', not wrong, wrong[:5])
    info = run(['ntfsinfo', '-i', '9', image]).stdout.decode(errors='replace')
    checks.check('security: both indexes moved into blocks', info.count('$INDEX_ALLOCATION') == 2, info[-600:])
    homes = attribute_homes(image, 9)
    # The index roots stay in the base record; the blocks' attributes move.
    checks.check('security: $Secure lists its attributes, the index blocks in an extension record',
                 homes.get('$ATTRIBUTE_LIST') == [9] and homes.get('$STANDARD_INFORMATION') == [9] and
                 homes.get('$INDEX_ROOT') == [9, 9] and 9 not in homes.get('$INDEX_ALLOCATION', [9]), homes)
    result = run(['ntfssecaudit', '-a', image], check=False)
    text = (result.stdout + result.stderr).decode(errors='replace')
    checks.check('security: ntfssecaudit -a', result.returncode == 0 and 'No errors were found' in text and
                 'All keys are present in all lists' in text, text[-800:])
    volume_checks(checks, 'security', image)
    # What the driver reads back.
    for path in ('/twin1', '/twin2', files[0], files[made - 1]):
        ours = run([fsdrv, image, 'sd', path]).stdout.decode().strip()
        checks.check(f'security: the driver reads {path} back', ours == expected[path].hex())
    # Setting the stored descriptors again adds nothing.
    script = ''.join(f'setsd\t{p}\t{expected[p].hex()}\n' for p in list(expected))
    result = run([fsdrv, image, 'batch'], data=script.encode(), check=False)
    checks.check('security: equal descriptors again', result.returncode == 0 and not result.stdout.strip(),
                 result.stdout[:200])
    checks.check('security: nothing added the second time',
                 run(['ntfscat', '-i', '9', '-a', '0x80', '-n', '$SDS', image]).stdout == sds)
    # With 64 KiB clusters the mirror holds 64 records, $Secure's among
    # them.
    image = os.path.join(work, 'secure-64k.img')
    with open(image, 'wb') as f:
        f.truncate(64 << 20)
    run(['mkntfs', '-F', '-Q', '-q', '-c', '65536', image])
    run([fsdrv, image, 'put', '/f'], data=b'f')
    result = run([fsdrv, image, 'setsd', '/f', plain.hex()], check=False)
    checks.check('security, 64 KiB clusters: set', result.returncode == 0, result.stdout)
    checks.check('security, 64 KiB clusters: read back', run([fsdrv, image, 'sd', '/f']).stdout.decode().strip() == plain.hex())
    volume_checks(checks, 'security, 64 KiB clusters', image)


def mirror_end_case(checks, fsdrv, work):
    """Descriptors whose mirror copy ends the stream at each distance from
    a 16-byte boundary: ntfssecaudit walks both copies of "$SDS" to their
    end, and the driver appends after its own closing header."""
    image = fresh_volume(work, 'mirror-end.img', 16 << 20)
    # Owner subauthorities and ACEs giving descriptors of 76 to 100 bytes.
    cases = [(2, [sid(18)]), (2, [sid(32, 544)]), (3, [sid(32, 544)]), (4, [sid(32, 544)]), (3, [sid(18), sid(19)]),
             (2, [sid(32, 544), sid(19)])]
    wanted = {}
    for k, (count, aces) in enumerate(cases):
        path = f'/m{k}'
        wanted[path] = descriptor(sid(*range(1000, 1000 + count)), aces)
        run([fsdrv, image, 'put', path], data=b'm')
        result = run([fsdrv, image, 'setsd', path, wanted[path].hex()], check=False)
        checks.check(f'mirror end: {len(wanted[path])}-byte descriptor set', result.returncode == 0, result.stdout)
        result = run(['ntfssecaudit', '-a', image], check=False)
        text = (result.stdout + result.stderr).decode(errors='replace')
        checks.check(f'mirror end: ntfssecaudit -a after a {len(wanted[path])}-byte descriptor',
                     result.returncode == 0 and 'No errors were found' in text and 'too long' not in text, text[-600:])
    for path, data in wanted.items():
        checks.check(f'mirror end: {path} read back', run([fsdrv, image, 'sd', path]).stdout.decode().strip() == data.hex())
    volume_checks(checks, 'mirror end', image)


def attribute_homes(image, inode):
    """Attribute name -> the records that hold it, as ntfsinfo dumps them."""
    info = run(['ntfsinfo', '-i', str(inode), image], check=False).stdout.decode(errors='replace')
    homes = {}
    for name, record in re.findall(r'Dumping attribute (\$\w+) \(0x[0-9a-f]+\) from mft record (\d+)', info):
        homes.setdefault(name, []).append(int(record))
    return homes


def mft_case(checks, fsdrv, work):
    """The MFT and a directory growing on fragmented free space."""
    image = fresh_volume(work, 'mft.img', 32 << 20)
    # Files of one cluster each, every other one deleted again: the free
    # space is single clusters between the files kept.
    count = 4000
    fills = [f'/F/x{k:04d}' for k in range(count)]
    script = 'mkdir\t/F\n' + ''.join(f'fill\t{p}\t{CLUSTER}\n' for p in fills)
    script += ''.join(f'rm\t{p}\n' for p in fills[::2])
    result = run([fsdrv, image, 'batch'], data=script.encode(), check=False)
    checks.check('mft: files written and half deleted', result.returncode == 0 and 'error' not in result.stdout.decode(),
                 result.stdout.decode()[:200])
    names = [f'/G/y{k:05d}' for k in range(5000)]
    script = 'mkdir\t/G\n' + ''.join(f'put\t{p}\n' for p in names)
    result = run([fsdrv, image, 'batch'], data=script.encode(), check=False)
    checks.check('mft: empty files made', result.returncode == 0 and 'error' not in result.stdout.decode(),
                 result.stdout.decode()[:200])
    homes = attribute_homes(image, 0)
    # Record 15 first, then the records kept spare for further extents.
    checks.check('mft: record 0 lists its attributes, its data continues in record 15 and later records',
                 homes.get('$ATTRIBUTE_LIST') == [0] and homes.get('$DATA', [])[:2] == [0, 15] and
                 len(homes.get('$DATA', [])) > 2, homes)
    out = run(['ntfscluster', '-i', image]).stdout.decode()
    records = int(re.search(r'initialized mft records\s*:\s*(\d+)', out).group(1))
    checks.check('mft: the MFT holds every file', records >= len(names) + count // 2 + 16, records)
    inode = tree(image)['/G']
    homes = attribute_homes(image, inode)
    checks.check('mft: the directory moved its index allocation out',
                 homes.get('$ATTRIBUTE_LIST') == [inode] and homes.get('$INDEX_ALLOCATION', [inode]) != [inode], homes)
    listed = tree(image)
    expected = sorted(['/F', '/G'] + fills[1::2] + names)
    checks.check('mft: ntfsls shows the tree', sorted(listed) == expected, sorted(set(listed) ^ set(expected))[:5])
    fls = run(['fls', '-r', '-p', image]).stdout.decode(errors='replace')
    checks.check('mft: fls lists the names', all(n[1:] in fls for n in names[-50:] + fills[-49::2]))
    for path in fills[1:40:2] + fills[-39::2]:
        checks.check(f'mft: bytes of {path}', run(['ntfscat', image, path]).stdout == pattern(CLUSTER))
    volume_checks(checks, 'mft', image)
    # A listed record takes a new attribute: the directory a short name.
    result = run([fsdrv, image, 'ssfn', '/G', 'GDIR~1'], check=False)
    checks.check('mft: the listed directory takes a short name', result.returncode == 0, result.stdout[:100])
    istat = run(['istat', image, str(inode)]).stdout.decode(errors='replace')
    checks.check('mft: the record holds both names', sorted(re.findall(r'^Name: (.*)$', istat, re.M)) == ['G', 'GDIR~1'],
                 istat[:300])
    checks.check('mft: ntfsls lists the short name', 'GDIR~1' in run(['ntfsls', '-x', image]).stdout.decode())
    volume_checks(checks, 'mft, short name', image)
    # The driver mounts the volume again through record 0's list.
    result = run([fsdrv, image, 'cat', names[-1]], check=False)
    checks.check('mft: the driver reads the last record again', result.returncode == 0, result.stdout[:100])
    # ntfs-3g writes into a copy: a new record past the extents made here.
    copy = os.path.join(work, 'mft-copy.img')
    shutil.copy(image, copy)
    blob = os.path.join(work, 'blob')
    with open(blob, 'wb') as f:
        f.write(pattern(100000))
    result = run(['ntfscp', '-f', copy, blob, '/G/blob'], check=False)
    checks.check('mft: ntfscp writes into a copy', result.returncode == 0 and
                 run(['ntfscat', copy, '/G/blob']).stdout == pattern(100000) and
                 run([fsdrv, copy, 'cat', '/G/blob']).stdout == pattern(100000), result.stderr[-300:])
    volume_checks(checks, 'mft, written by ntfscp', copy)


def list_homes(image, inode):
    """Whether the file's attribute list is resident, as ntfsinfo dumps it."""
    info = run(['ntfsinfo', '-v', '-i', str(inode), image], check=False).stdout.decode(errors='replace')
    match = re.search(r'Dumping attribute \$ATTRIBUTE_LIST.*?Resident:\s*(\w+)', info, re.S)
    return match.group(1) if match else None


def record_in_use(image, record):
    result = run(['ntfsinfo', '-i', str(record), image], check=False)
    return result.returncode == 0 and b'Error loading node' not in result.stdout + result.stderr


def listed_links_case(checks, fsdrv, work):
    """A file taking names until its attribute list no longer fits its
    record, then losing them again."""
    image = fresh_volume(work, 'links.img', 8 << 20)
    links = [f'/D/link-{k:03d}-{"n" * 40}' for k in range(90)]
    lines = ['mkdir\t/D', 'put\t/D/f', 'poke\t/D/f\t0\t6000'] + [f'ln\t/D/f\t{p}' for p in links]
    result = run([fsdrv, image, 'batch'], data=('\n'.join(lines) + '\n').encode(), check=False)
    checks.check('links: every name taken', 'error' not in result.stdout.decode(), result.stdout.decode()[-300:])
    inode = tree(image)['/D/f']
    homes = attribute_homes(image, inode)
    first_homes = set(homes.get('$FILE_NAME', []))
    checks.check('links: the list moved to clusters', list_homes(image, inode) == 'No', homes)
    checks.check('links: names in several extension records', len(first_homes - {inode}) > 3, homes)
    listed = tree(image)
    checks.check('links: ntfsls lists every name', sorted(p for p in listed if p.startswith('/D/')) ==
                 sorted(['/D/f'] + links))
    istat = run(['istat', image, str(inode)]).stdout.decode(errors='replace')
    checks.check('links: istat counts the links', f'Links: {len(links) + 1}' in istat, istat[:300])
    fls = run(['fls', '-r', '-p', image]).stdout.decode(errors='replace')
    checks.check('links: fls lists the names', all(p[1:] in fls for p in links))
    for path in ('/D/f', links[0], links[-1]):
        checks.check(f'links: bytes of {path}', run(['ntfscat', image, path]).stdout == pattern(6000))
    checks.check('links: icat reads the data', run(['icat', image, str(inode)]).stdout == pattern(6000))
    volume_checks(checks, 'links', image)
    # ntfs-3g writes into the listed file of a copy, its list in clusters.
    copy = os.path.join(work, 'links-copy.img')
    shutil.copy(image, copy)
    blob = os.path.join(work, 'links-blob')
    with open(blob, 'wb') as f:
        f.write(pattern(70000))
    result = run(['ntfscp', '-f', copy, blob, links[5]], check=False)
    checks.check('links: ntfscp writes the listed file in a copy', result.returncode == 0 and
                 run(['ntfscat', copy, '/D/f']).stdout == pattern(70000) and
                 run([fsdrv, copy, 'cat', links[7]]).stdout == pattern(70000), result.stderr[-300:])
    volume_checks(checks, 'links, written by ntfscp', copy)
    os.remove(copy)
    # Every other name goes, then all but one: records left empty are freed.
    result = run([fsdrv, image, 'batch'], data=''.join(f'rm\t{p}\n' for p in links[::2]).encode(), check=False)
    checks.check('links: half the names removed', 'error' not in result.stdout.decode(), result.stdout.decode()[-300:])
    checks.check('links: ntfsls lists the rest', sorted(p for p in tree(image) if p.startswith('/D/')) ==
                 sorted(['/D/f'] + links[1::2]))
    volume_checks(checks, 'links, half removed', image)
    result = run([fsdrv, image, 'batch'], data=''.join(f'rm\t{p}\n' for p in links[1::2]).encode(), check=False)
    checks.check('links: the other names removed', 'error' not in result.stdout.decode(), result.stdout.decode()[-300:])
    homes = attribute_homes(image, inode)
    freed = [r for r in first_homes - set(sum(homes.values(), [])) if not record_in_use(image, r)]
    checks.check('links: emptied extension records freed', len(freed) >= len(first_homes) - 2, (homes, first_homes))
    checks.check('links: one name left', tree(image).get('/D/f') == inode and 'Links: 1' in
                 run(['istat', image, str(inode)]).stdout.decode(errors='replace'))
    checks.check('links: bytes kept', run(['ntfscat', image, '/D/f']).stdout == pattern(6000))
    volume_checks(checks, 'links, all removed', image)


def emptied_list_case(checks, fsdrv, fixture, work):
    """Files whose names libntfs-3g put into extension records, named by a
    resident list or one in clusters: once the driver removed those names,
    every attribute is back in the base record and the list goes with the
    emptied records (its clusters given back)."""
    body = b'bytes kept in the base record\n' * 8
    source = os.path.join(work, 'emptied-body')
    with open(source, 'wb') as f:
        f.write(body)
    for count, resident in ((3, 'Yes'), (90, 'No')):
        name = f'emptied list, {count} names'
        image = fresh_volume(work, 'emptied.img', 8 << 20)
        links = [f'/l{k:02d}-{"n" * 150}' for k in range(count)]
        run([fixture, image], data=(f'create\t/f\nwrite\t/f\t\t0\t{source}\n' +
                                    ''.join(f'link\t/f\t{p}\n' for p in links)).encode())
        inode = tree(image)['/f']
        homes = attribute_homes(image, inode)
        extensions = sorted(set(homes.get('$FILE_NAME', [])) - {inode})
        checks.check(f'{name}: made with a list', list_homes(image, inode) == resident and extensions and
                     homes.get('$DATA') == [inode], homes)
        result = run([fsdrv, image, 'batch'], data=''.join(f'rm\t{p}\n' for p in links).encode(), check=False)
        checks.check(f'{name}: names removed', result.returncode == 0 and not result.stdout.strip(), result.stdout[-200:])
        homes = attribute_homes(image, inode)
        checks.check(f'{name}: no list, every attribute in the base record', '$ATTRIBUTE_LIST' not in homes and
                     set(sum(homes.values(), [])) == {inode}, homes)
        for record in extensions:
            istat = run(['istat', image, str(record)]).stdout.decode(errors='replace')
            checks.check(f'{name}: extension record {record} freed', 'Not Allocated' in istat, istat[:200])
        checks.check(f'{name}: one name left', sorted(tree(image)) == ['/f'] and
                     'Links: 1' in run(['istat', image, str(inode)]).stdout.decode(errors='replace'))
        checks.check(f'{name}: bytes kept', run(['ntfscat', image, '/f']).stdout == body and
                     run([fsdrv, image, 'cat', '/f']).stdout == body)
        volume_checks(checks, name, image)
        # Names again: the driver builds a new list.
        result = run([fsdrv, image, 'batch'], data=''.join(f'ln\t/f\t{p}\n' for p in links[:3]).encode(), check=False)
        checks.check(f'{name}: names taken again', result.returncode == 0 and 'error' not in result.stdout.decode() and
                     sorted(tree(image)) == sorted(['/f'] + links[:3]), result.stdout[-200:])
        volume_checks(checks, f'{name}, linked again', image)
        os.remove(image)


def full_links_case(checks, fsdrv, work):
    """A listed file whose records are full takes no name when the MFT
    can give no record: the name is refused and nothing changes; with
    room again it is taken."""
    image = fresh_volume(work, 'full-links.img', 8 << 20)
    links = [f'/D/{k:03d}-{"n" * 150}' for k in range(20)]
    run([fsdrv, image, 'batch'], data=('\n'.join(['mkdir\t/D', 'put\t/D/f'] + [f'ln\t/D/f\t{p}' for p in links]) +
                                         '\n').encode())
    run([fsdrv, image, 'fill', '/big', str(free_clusters(image) * CLUSTER)])
    # Directories until the MFT has no record left to give.
    result = run([fsdrv, image, 'batch'], data=''.join(f'mkdir\t/e{k:03d}\n' for k in range(300)).encode())
    checks.check('full links: the MFT filled up', 'error 0x40004' in result.stdout.decode(), result.stdout[-200:])
    before = run(['ntfsls', '-R', '-a', '-i', image]).stdout
    inode = tree(image)['/D/f']
    name = '/D/' + 'm' * 150
    result = run([fsdrv, image, 'ln', '/D/f', name], check=False)
    checks.check('full links: the name is refused', b'error 0x4000A' in result.stdout and b'cause 0x40004' in result.stdout,
                 result.stdout)
    checks.check('full links: the tree is unchanged', run(['ntfsls', '-R', '-a', '-i', image]).stdout == before)
    checks.check('full links: the link count is unchanged',
                 f'Links: {len(links) + 1}' in run(['istat', image, str(inode)]).stdout.decode(errors='replace'))
    result = run(['ntfsfix', '-n', image], check=False)
    checks.check('full links: ntfsfix -n', result.returncode == 0, result.stdout.decode(errors='replace'))
    text = run(['ntfsresize', '--info', '--force', '--no-progress-bar', image], check=False).stdout.decode(errors='replace')
    checks.check('full links: ntfsresize finds no mismatch', 'mismatch' not in text, text[-400:])
    run([fsdrv, image, 'rm', '/big'])
    result = run([fsdrv, image, 'ln', '/D/f', name], check=False)
    checks.check('full links: taken with room again', result.returncode == 0 and name in tree(image), result.stdout)
    checks.check('full links: counted', f'Links: {len(links) + 2}' in
                 run(['istat', image, str(inode)]).stdout.decode(errors='replace'))
    volume_checks(checks, 'full links, retried', image)


def full_list_case(checks, fsdrv, work):
    """Names whose list must move to clusters on a volume without free
    clusters: the attributes moved out for it go back, the name is
    refused, and every earlier name stays; with room again all are taken."""
    image = fresh_volume(work, 'full-list.img', 8 << 20)
    # Free MFT records for extension records, then no free cluster.
    lines = ['put\t/f', 'poke\t/f\t0\t3000'] + [f'mkdir\t/e{k:03d}' for k in range(40)] + \
        [f'rmdir\t/e{k:03d}' for k in range(40)]
    run([fsdrv, image, 'batch'], data=('\n'.join(lines) + '\n').encode())
    run([fsdrv, image, 'fill', '/big', str(free_clusters(image) * CLUSTER)])
    links = [f'/l{k:07d}' for k in range(40)]
    result = run([fsdrv, image, 'batch'], data=''.join(f'ln\t/f\t{p}\n' for p in links).encode(), check=False)
    out = result.stdout.decode().split('\n')
    listed = tree(image)
    made = [p for p in links if p in listed]
    refused = [p for p in links if p not in listed]
    checks.check('full list: later names refused for want of clusters', made and refused and
                 out.count('error 0x4000A') == len(refused) and made == links[:len(made)], out[-3:])
    inode = listed['/f']
    checks.check('full list: counted', f'Links: {len(made) + 1}' in run(['istat', image, str(inode)]).stdout.decode())
    checks.check('full list: bytes kept', run(['ntfscat', image, made[-1]]).stdout == pattern(3000))
    result = run(['ntfsfix', '-n', image], check=False)
    checks.check('full list: ntfsfix -n', result.returncode == 0, result.stdout.decode(errors='replace'))
    text = run(['ntfsresize', '--info', '--force', '--no-progress-bar', image], check=False).stdout.decode(errors='replace')
    checks.check('full list: ntfsresize finds no mismatch', 'mismatch' not in text, text[-400:])
    # In one mount: refused again, then room, then taken; what a refused
    # name had put in the records in memory must be gone by then.
    script = [f'ln\t/f\t{refused[0]}', 'rm\t/big'] + [f'ln\t/f\t{p}' for p in refused]
    result = run([fsdrv, image, 'batch'], data=('\n'.join(script) + '\n').encode(), check=False)
    checks.check('full list: refused, then taken with room again',
                 result.stdout.decode().split('\n')[0] == 'error 0x4000A' and result.stdout.decode().count('error') == 1,
                 result.stdout[-200:])
    checks.check('full list: every name', sorted(p for p in tree(image) if p.startswith('/l')) == links)
    istat = run(['istat', image, str(inode)]).stdout.decode(errors='replace')
    checks.check('full list: one name attribute per link', len(re.findall(r'^Name: ', istat, re.M)) == len(links) + 1 and
                 f'Links: {len(links) + 1}' in istat, istat[:300])
    checks.check('full list: the list moved to clusters', list_homes(image, inode) == 'No')
    volume_checks(checks, 'full list, retried', image)


def extents_case(checks, fsdrv, work):
    """A stream on single free clusters outgrowing its record, shrunk and
    grown again, then deleted."""
    image = fresh_volume(work, 'extents.img', 16 << 20)
    fills = [f'/F/x{k:04d}' for k in range(1300)]
    script = 'mkdir\t/F\n' + ''.join(f'fill\t{p}\t{CLUSTER}\n' for p in fills)
    script += ''.join(f'rm\t{p}\n' for p in fills[::2])
    run([fsdrv, image, 'batch'], data=script.encode())
    free = free_clusters(image)
    size = 700 * CLUSTER
    expected = bytes(k % 251 for k in range(size))
    result = run([fsdrv, image, 'fill', '/big', str(size)], check=False)
    checks.check('extents: the stream is written', result.stdout.decode().strip() == f'written {size}', result.stdout)
    inode = tree(image)['/big']
    homes = attribute_homes(image, inode)
    checks.check('extents: the data spans three records or more', len(homes.get('$DATA', [])) >= 3, homes)
    checks.check('extents: ntfscat reads it', run(['ntfscat', image, '/big']).stdout == expected)
    checks.check('extents: icat reads it', run(['icat', image, str(inode)]).stdout == expected)
    volume_checks(checks, 'extents, grown', image)
    # ntfs-3g rewrites the stream in a copy through its extents.
    copy = os.path.join(work, 'extents-copy.img')
    shutil.copy(image, copy)
    blob = os.path.join(work, 'extents-blob')
    with open(blob, 'wb') as f:
        f.write(pattern(size))
    result = run(['ntfscp', '-f', copy, blob, '/big'], check=False)
    checks.check('extents: ntfscp rewrites the stream in a copy', result.returncode == 0 and
                 run([fsdrv, copy, 'cat', '/big']).stdout == pattern(size), result.stderr[-300:])
    volume_checks(checks, 'extents, written by ntfscp', copy)
    os.remove(copy)
    content = expected
    for length in (size - 3 * CLUSTER - 5, 200 * CLUSTER, 7000, 0, 650 * CLUSTER):
        result = run([fsdrv, image, 'truncate', '/big', str(length)], check=False)
        checks.check(f'extents: size {length} set', result.returncode == 0, result.stdout)
        # Growth reads as zeros.
        content = content[:length] + bytes(max(0, length - len(content)))
        checks.check(f'extents: {length} bytes read back', run(['ntfscat', image, '/big']).stdout == content)
        extents = len(attribute_homes(image, inode).get('$DATA', []))
        volume_checks(checks, f'extents, size {length}', image)
    checks.check('extents: the stream grew into several extents again', extents >= 3, extents)
    run([fsdrv, image, 'rm', '/big'])
    checks.check('extents: every cluster given back', free_clusters(image) == free, (free_clusters(image), free))
    volume_checks(checks, 'extents, deleted', image)


def edit_record(image, number, change):
    """Applies `change` to MFT record `number` (in the MFT's first run) in
    memory form, update sequence undone and redone around it."""
    with open(image, 'rb') as f:
        volume = Volume(f.read())
    volume.edit(volume.record_offset(number), 1024, change)
    with open(image, 'wb') as f:
        f.write(volume.data)


def short_information(record):
    """The standard information cut to the 48 bytes of NTFS 1.2 files."""
    first = int.from_bytes(record[0x14:0x16], 'little')
    assert int.from_bytes(record[first:first + 4], 'little') == 0x10
    length = int.from_bytes(record[first + 4:first + 8], 'little')
    value = int.from_bytes(record[first + 0x14:first + 0x16], 'little')
    in_use = int.from_bytes(record[0x18:0x1C], 'little')
    cut = length - (value + 48)
    end = first + length
    record[end - cut:in_use - cut] = record[end:in_use]
    record[in_use - cut:in_use] = bytes(cut)
    record[first + 4:first + 8] = (length - cut).to_bytes(4, 'little')
    record[first + 0x10:first + 0x14] = (48).to_bytes(4, 'little')
    record[0x18:0x1C] = (in_use - cut).to_bytes(4, 'little')


def short_information_case(checks, fsdrv, work):
    """A file with the 48-byte standard information of an older volume, in
    a full record, takes a security id: the information grows to 72 bytes
    and the record moves other attributes out for it."""
    image = fresh_volume(work, 'short.img', 8 << 20)
    # Three names of 99 units fill the record to its last byte once the
    # standard information is 48 bytes long.
    names = [f'/{c * 99}' for c in 'abc']
    run([fsdrv, image, 'put', names[0]], data=b'')
    inode = tree(image)[names[0]]
    edit_record(image, inode, short_information)
    info = run(['ntfsinfo', '-i', str(inode), image]).stdout.decode(errors='replace')
    checks.check('short information: 48 bytes, no security id', 'Security ID' not in info, info[:400])
    result = run([fsdrv, image, 'batch'], data=''.join(f'ln\t{names[0]}\t{p}\n' for p in names[1:]).encode())
    checks.check('short information: names fill the record', 'error' not in result.stdout.decode() and
                 attribute_homes(image, inode).get('$FILE_NAME') == [inode] * 3, attribute_homes(image, inode))
    volume_checks(checks, 'short information', image)
    plain = descriptor(sid(32, 545), [sid(18), sid(32, 544)])
    result = run([fsdrv, image, 'setsd', names[1], plain.hex()], check=False)
    checks.check('short information: the descriptor is set', result.returncode == 0, result.stdout)
    info = run(['ntfsinfo', '-i', str(inode), image]).stdout.decode(errors='replace')
    checks.check('short information: a security id now', re.search(r'Security ID:\s*[1-9]', info) is not None, info[:600])
    checks.check('short information: the descriptor reads back',
                 run([fsdrv, image, 'sd', names[2]]).stdout.decode().strip() == plain.hex())
    checks.check('short information: every name listed', sorted(tree(image)) == sorted(names))
    checks.check('short information: attributes moved out', len(set(sum(attribute_homes(image, inode).values(), []))) > 1,
                 attribute_homes(image, inode))
    volume_checks(checks, 'short information, grown', image)


def tiny_streams_records(names, value, directory=False):
    """fsdrv restore records of a file with the bytes b'plain' (or of a
    directory) and a named stream of `value(k)` bytes per name."""
    def stream(ident, name, data):
        encoded = name.encode('utf-16-le')
        return struct.pack('<IIQI', ident, 0, len(data), len(encoded)) + encoded + data
    body = b'' if directory else stream(1, '', b'plain')
    body += b''.join(stream(4, f':{name}:$DATA', value(k)) for k, name in enumerate(names))
    records = [(1, struct.pack('<I', 0x10 if directory else 0x20)), (2, body)]
    return ''.join(f'record {kind} {len(data)} {data.hex()}\n' for kind, data in records).encode()


def tiny_streams_case(checks, fsdrv, work):
    """A base record packed with named streams whose list entries are
    longer than the streams themselves: the split moves them out with the
    list in clusters; without a free cluster for it the stream is refused
    (0x40004) and the volume stays sound."""
    image = fresh_volume(work, 'tiny.img', 8 << 20)
    names = [f's{k:03d}' for k in range(150)]
    value = lambda k: bytes([k % 256]) if k % 3 == 0 else b''
    result = run([fsdrv, image, 'restore', '/tiny'], data=tiny_streams_records(names, value), check=False)
    checks.check('tiny streams: every stream taken', result.returncode == 0, result.stdout)
    inode = tree(image).get('/tiny')
    homes = attribute_homes(image, inode)
    checks.check('tiny streams: the list in clusters, the streams over several records',
                 list_homes(image, inode) == 'No' and len(homes.get('$DATA', [])) == len(names) + 1 and
                 len(set(homes['$DATA'])) > 3 and homes.get('$STANDARD_INFORMATION') == [inode], homes)
    checks.check('tiny streams: ntfscat reads every stream', all(
        run(['ntfscat', '-a', '0x80', '-n', name, image, '/tiny'], check=False).stdout == value(k)
        for k, name in enumerate(names)) and
        run(['ntfscat', image, '/tiny']).stdout == b'plain')
    checks.check('tiny streams: the driver reads the file again', run([fsdrv, image, 'cat', '/tiny']).stdout == b'plain')
    volume_checks(checks, 'tiny streams', image)
    # A directory's index root stays in its base record.
    result = run([fsdrv, image, 'restore', '/tinydir'], data=tiny_streams_records(names, value, True), check=False)
    checks.check('tiny streams, directory: every stream taken', result.returncode == 0, result.stdout)
    result = run([fsdrv, image, 'batch'], data=b'put\t/tinydir/x\nmkdir\t/tinydir/y\n', check=False)
    checks.check('tiny streams, directory: entries made in it', b'error' not in result.stdout, result.stdout)
    inode = tree(image).get('/tinydir')
    homes = attribute_homes(image, inode)
    checks.check('tiny streams, directory: the index root and the standard information stay, the list in clusters',
                 homes.get('$INDEX_ROOT') == [inode] and homes.get('$STANDARD_INFORMATION') == [inode] and
                 list_homes(image, inode) == 'No' and len(homes.get('$DATA', [])) == len(names), homes)
    checks.check('tiny streams, directory: ntfsls lists its entries',
                 sorted(p for p in tree(image) if p.startswith('/tinydir/')) == ['/tinydir/x', '/tinydir/y'])
    checks.check('tiny streams, directory: ntfscat reads every stream', all(
        run(['ntfscat', '-a', '0x80', '-n', name, image, '/tinydir'], check=False).stdout == value(k)
        for k, name in enumerate(names)))
    volume_checks(checks, 'tiny streams, directory', image)
    # No cluster for the list: refused, nothing half made.
    image = fresh_volume(work, 'tiny-full.img', 8 << 20)
    run([fsdrv, image, 'fill', '/big', str(free_clusters(image) * CLUSTER)])
    result = run([fsdrv, image, 'restore', '/tiny'], data=tiny_streams_records(names, value), check=False)
    checks.check('tiny streams, full: refused for want of a cluster', b'error 0x40004' in result.stdout, result.stdout)
    checks.check('tiny streams, full: the entry is taken back', '/tiny' not in tree(image))
    result = run(['ntfsfix', '-n', image], check=False)
    checks.check('tiny streams, full: ntfsfix -n', result.returncode == 0, result.stdout.decode(errors='replace'))
    text = run(['ntfsresize', '--info', '--force', '--no-progress-bar', image], check=False).stdout.decode(errors='replace')
    checks.check('tiny streams, full: ntfsresize finds no mismatch', 'mismatch' not in text, text[-400:])


def data_runs(image, inode):
    """The unnamed stream's runs over all its extents as ntfsinfo decodes
    them: (vcn, lcn or None for a hole, length)."""
    info = run(['ntfsinfo', '-v', '-i', str(inode), image]).stdout.decode(errors='replace')
    runs = []
    for section in info.split('Dumping attribute ')[1:]:
        if not section.startswith('$DATA') or 'Name length:\t\t 0 ' not in section:
            continue
        for vcn, lcn, length in re.findall(r'^\t\t\t0x([0-9a-f]+)\t\t(\S+)\t+0x([0-9a-f]+)$', section, re.M):
            if lcn != '<RL_NOT_MAPPED>':
                runs.append((int(vcn, 16), None if lcn == '<HOLE>' else int(lcn, 16), int(length, 16)))
    return sorted(runs)


def cluster_ranges(clusters, size, cluster=CLUSTER):
    """Byte ranges of a set of cluster numbers, clipped to `size`."""
    ranges = []
    for c in sorted(clusters):
        if ranges and ranges[-1][1] == c:
            ranges[-1][1] = c + 1
        else:
            ranges.append([c, c + 1])
    return [(a * cluster, min(b * cluster, size) - a * cluster) for a, b in ranges if a * cluster < size]


def sparse_checks(checks, fsdrv, name, image, path, content, clusters, cluster=CLUSTER):
    """Bytes through ntfscat, icat and the driver; the allocated ranges the
    driver reports, ntfsinfo's runs and the count at 0x40 all equal the
    clusters written; the checkers accept the volume."""
    inode = tree(image)[path]
    checks.check(f'{name}: ntfscat', run(['ntfscat', image, path]).stdout == content)
    checks.check(f'{name}: icat', run(['icat', image, str(inode)]).stdout == content)
    checks.check(f'{name}: the driver reads it', run([fsdrv, image, 'cat', path]).stdout == content)
    expected = cluster_ranges(clusters, len(content), cluster)
    ours = [tuple(int(v) for v in line.split()) for line in run([fsdrv, image, 'ranges', path]).stdout.decode().splitlines()]
    checks.check(f'{name}: the driver\'s allocated ranges', ours == expected, (ours[:4], expected[:4], len(ours), len(expected)))
    runs = data_runs(image, inode)
    mapped = {vcn + k for vcn, lcn, length in runs if lcn is not None for k in range(length)}
    checks.check(f'{name}: ntfsinfo maps the clusters written', mapped == set(clusters), sorted(mapped ^ set(clusters))[:8])
    lcns = [lcn + k for vcn, lcn, length in runs if lcn is not None for k in range(length)]
    checks.check(f'{name}: no cluster mapped twice', len(lcns) == len(set(lcns)))
    info = run(['ntfsinfo', '-i', str(inode), image]).stdout.decode(errors='replace')
    counted = re.search(r'Compressed size:\s*(\d+)', info)
    checks.check(f'{name}: the allocated clusters counted', counted and int(counted.group(1)) == len(clusters) * cluster,
                 counted and counted.group(1))
    volume_checks(checks, name, image)


def alternating_sparse(work, fixture, name, cluster=CLUSTER, size=16 << 20):
    """A volume whose /s.bin the fixture tool wrote a cluster every other
    cluster from cluster 8 on, 600 times: ntfs-3g spreads its runs over
    several records.  Answers the image, the bytes and the clusters that
    hold data."""
    image = fresh_volume(work, name, size, cluster)
    chunk = os.path.join(work, 'chunk')
    content = bytearray()
    clusters = set()
    script = ['create\t/s.bin']
    for k in range(600):
        at = (8 + 2 * k) * cluster
        with open(f'{chunk}{k % 7}', 'wb') as f:
            f.write(bytes([k % 7 + 1]) * cluster)
        script.append(f'write\t/s.bin\t\t{at}\t{chunk}{k % 7}')
        content[len(content):] = bytes(at + cluster - len(content))
        content[at:at + cluster] = bytes([k % 7 + 1]) * cluster
        clusters.add(at // cluster)
    run([fixture, image], data=('\n'.join(script) + '\n').encode())
    return image, content, clusters


def extents_of(image, inode):
    """(lowest VCN, record) of each extent of the unnamed stream."""
    info = run(['ntfsinfo', '-v', '-i', str(inode), image]).stdout.decode(errors='replace')
    return sorted((int(lowest), int(record)) for record, lowest in
                  re.findall(r'Dumping attribute \$DATA \(0x80\) from mft record (\d+).*?Lowest VCN\s*(\d+)', info, re.S))


def record_sector(image, record):
    """The first sector of an MFT record, through the MFT's runs."""
    offset = record * 1024
    for vcn, lcn, length in data_runs(image, 0):
        if vcn * CLUSTER <= offset < (vcn + length) * CLUSTER:
            return (lcn * CLUSTER + offset - vcn * CLUSTER) // 512
    raise RuntimeError(f'record {record} not mapped')


def failed_sparse_case(checks, fsdrv, work, fixture):
    """A write into a hole whose extent's record cannot be written (records
    reach the disk when the volume is put away) reports the error and
    leaves the stream as it was on the disk (the cluster it took is lost,
    nothing maps it); the checkers accept the volume and a second try
    succeeds."""
    image, content, clusters = alternating_sparse(work, fixture, 'failed-sparse.img')
    inode = tree(image)['/s.bin']
    extents = extents_of(image, inode)
    if not checks.check('failed sparse: three extents or more', len(extents) >= 3, extents):
        return
    # The last extent's record has room: its runs change in place.
    lowest, record = extents[-1]
    # Odd clusters past 8 are holes.
    offset = (lowest + 1 + lowest % 2) * CLUSTER + 100 if lowest % 2 == 0 else (lowest + 2) * CLUSTER + 100
    result = run([fsdrv, '--fail-write', f'{record_sector(image, record)}:2', image, 'poke', '/s.bin', str(offset), '10'],
                 check=False)
    checks.check('failed sparse: the error reported', result.returncode != 0 and b'error 0x40003' in result.stdout,
                 result.stdout)
    checks.check('failed sparse: the stream as it was', run(['ntfscat', image, '/s.bin']).stdout == content)
    runs = data_runs(image, inode)
    lcns = [lcn + k for vcn, lcn, length in runs if lcn is not None for k in range(length)]
    checks.check('failed sparse: no cluster mapped twice', len(lcns) == len(set(lcns)))

    def lost_at_most_one(name):
        # The bitmap reached the disk before the record that was to map
        # the cluster: one cluster lost, never one in use and free.
        result = run(['ntfsfix', '-n', image], check=False)
        checks.check(f'{name}: ntfsfix -n', result.returncode == 0, result.stdout.decode(errors='replace'))
        text = run(['ntfsresize', '--info', '--force', '--no-progress-bar', image], check=False).stdout.decode(errors='replace')
        complaints = re.findall(r'Cluster accounting failed at \S+ \(\S+\): (.*)', text)
        checks.check(f'{name}: ntfsresize finds one lost cluster at most', complaints in ([], ['extra cluster in $Bitmap']),
                     text[-600:])
    lost_at_most_one('failed sparse')
    result = run([fsdrv, image, 'poke', '/s.bin', str(offset), '10'], check=False)
    expected = bytearray(content)
    expected[offset:offset + 10] = bytes((offset + k) % 251 for k in range(10))
    checks.check('failed sparse: second try', result.stdout == b'written 10\n' and
                 run(['ntfscat', image, '/s.bin']).stdout == expected, result.stdout)
    checks.check('failed sparse: icat after the second try', run(['icat', image, str(inode)]).stdout == expected)
    lost_at_most_one('failed sparse, retried')


def sparse_extents_case(checks, fsdrv, work, fixture):
    """Writes into the holes of sparse streams whose runs span several
    records, and growth: a stream ntfs-3g made with a cluster every other
    cluster (clusters of 4 KiB, 512 bytes and 64 KiB), written at its
    start, in its middle, across the boundary of two extents and past its
    end, then grown; the same stream backed up and restored; a stream made
    only of a hole that our writes spread over new extents; a write into a
    hole with no free cluster is refused before anything changes."""
    for cluster, size in ((CLUSTER, 16 << 20), (512, 8 << 20), (65536, 128 << 20)):
        label = f'sparse extents, {cluster}-byte clusters'
        image, content, clusters = alternating_sparse(work, fixture, f'sparse-{cluster}.img', cluster, size)
        inode = tree(image)['/s.bin']
        lowest = [vcn for vcn, record in extents_of(image, inode)]
        checks.check(f'{label}: ntfs-3g spread the stream over three extents or more', len(lowest) >= 3, lowest)
        sparse_checks(checks, fsdrv, f'{label}, as made', image, '/s.bin', bytes(content), clusters, cluster)
        if cluster == CLUSTER:
            # Backed up and restored onto a fresh volume: the same blocks,
            # written into a stream that spreads over new extents.
            target = fresh_volume(work, 'sparse-restored.img', 16 << 20)
            result = run([fsdrv, target, 'restore', '/s.bin'], data=run([fsdrv, image, 'backup', '/s.bin']).stdout,
                         check=False)
            checks.check(f'{label}: restored', result.returncode == 0, result.stdout)
            sparse_checks(checks, fsdrv, f'{label}, restored', target, '/s.bin', bytes(content), clusters)
            os.remove(target)
        boundary = lowest[2] if len(lowest) >= 3 else 600

        def poke(offset, length):
            content[len(content):] = bytes(max(0, offset + length - len(content)))
            content[offset:offset + length] = bytes((offset + k) % 251 for k in range(length))
            clusters.update(range(offset // cluster, (offset + length + cluster - 1) // cluster))
            return f'poke\t/s.bin\t{offset}\t{length}'
        writes = [poke(100, 10),                                          # the hole at the start
                  poke(300 * cluster + 5, 3 * cluster),                   # holes in the middle
                  poke((boundary - 3) * cluster + 1, 6 * cluster),        # across two extents
                  poke(500 * cluster, 200 * cluster),                     # many holes filled at once
                  poke(len(content) - 100, 9000)]                         # past the end
        result = run([fsdrv, image, 'batch'], data=('\n'.join(writes) + '\n').encode(), check=False)
        checks.check(f'{label}: the writes', result.stdout.decode().count('written') == len(writes) and
                     'error' not in result.stdout.decode(), result.stdout)
        sparse_checks(checks, fsdrv, f'{label}, written', image, '/s.bin', bytes(content), clusters, cluster)
        grown = len(content) + 40 * cluster + 123
        result = run([fsdrv, image, 'truncate', '/s.bin', str(grown)], check=False)
        checks.check(f'{label}: grown', result.returncode == 0, result.stdout)
        content[len(content):] = bytes(grown - len(content))
        sparse_checks(checks, fsdrv, f'{label}, grown', image, '/s.bin', bytes(content), clusters, cluster)
        if cluster != CLUSTER:
            os.remove(image)
            continue
        # No free cluster: a write into a hole is refused (a full disk
        # shows as a short count), the stream unchanged.
        run([fsdrv, image, 'fill', '/big', str(free_clusters(image) * CLUSTER)])
        result = run([fsdrv, image, 'poke', '/s.bin', str(7 * CLUSTER), '10'], check=False)
        checks.check('sparse extents, full: refused', result.stdout == b'written 0\n', result.stdout)
        checks.check('sparse extents, full: the bytes unchanged', run(['ntfscat', image, '/s.bin']).stdout == content)
        result = run(['ntfsfix', '-n', image], check=False)
        checks.check('sparse extents, full: ntfsfix -n', result.returncode == 0, result.stdout.decode(errors='replace'))
        text = run(['ntfsresize', '--info', '--force', '--no-progress-bar', image], check=False).stdout.decode(errors='replace')
        checks.check('sparse extents, full: ntfsresize finds no mismatch', 'mismatch' not in text, text[-400:])
        os.remove(image)

    # A stream that is one hole, written by us at every other cluster.
    image = fresh_volume(work, 'sparse-own.img', 16 << 20)
    run([fixture, image], data=f'create\t/own.bin\ntruncate\t/own.bin\t\t{8 << 20}\n'.encode())
    content = bytearray(8 << 20)
    clusters = set()
    writes = []
    for k in range(700):
        offset = (2 * k + 1) * CLUSTER + 7
        content[offset:offset + 100] = bytes((offset + j) % 251 for j in range(100))
        clusters.add(offset // CLUSTER)
        writes.append(f'poke\t/own.bin\t{offset}\t100')
    result = run([fsdrv, image, 'batch'], data=('\n'.join(writes) + '\n').encode(), check=False)
    checks.check('sparse, own writes: every write', result.stdout.decode().count('written 100') == len(writes),
                 result.stdout[-200:])
    inode = tree(image)['/own.bin']
    checks.check('sparse, own writes: the runs spread over three records or more',
                 len(attribute_homes(image, inode).get('$DATA', [])) >= 3, attribute_homes(image, inode))
    sparse_checks(checks, fsdrv, 'sparse, own writes', image, '/own.bin', bytes(content), clusters)


def main():
    ci = os.environ.get('CI') == 'true'
    path = os.environ.get('PATH', '') + ':/usr/sbin:/sbin'
    for tool in TOOLS:
        if not shutil.which(tool, path=path):
            print(f'{tool} missing')
            sys.exit(1 if ci else 77)
    fsdrv = sys.argv[1]
    part = sys.argv[2] if len(sys.argv) > 2 else 'delete'
    fixture = sys.argv[3] if len(sys.argv) > 3 else 'ntfs_fixture'
    checks = Checks()
    rng = random.Random(35)
    work = tempfile.mkdtemp(prefix='ntfs-write-')
    try:
        if part == 'delete':
            delete_case(checks, fsdrv, work, rng)
            root_case(checks, fsdrv, work, rng)
        elif part == 'create':
            create_case(checks, fsdrv, work, rng)
            size_case(checks, fsdrv, work, rng)
            layout_truncate_case(checks, fsdrv, fixture, work)
            move_link_case(checks, fsdrv, work)
            failed_create_case(checks, fsdrv, work)
            failed_link_case(checks, fsdrv, work)
            full_root_case(checks, fsdrv, work)
        elif part == 'security':
            security_case(checks, fsdrv, work)
            mirror_end_case(checks, fsdrv, work)
        elif part == 'mft':
            mft_case(checks, fsdrv, work)
        elif part == 'list':
            listed_links_case(checks, fsdrv, work)
            emptied_list_case(checks, fsdrv, fixture, work)
            full_links_case(checks, fsdrv, work)
            full_list_case(checks, fsdrv, work)
            extents_case(checks, fsdrv, work)
            short_information_case(checks, fsdrv, work)
            tiny_streams_case(checks, fsdrv, work)
        elif part == 'sparse':
            fixture = sys.argv[3] if len(sys.argv) > 3 else 'ntfs_fixture-missing'
            sparse_extents_case(checks, fsdrv, work, fixture)
            failed_sparse_case(checks, fsdrv, work, fixture)
        else:
            raise SystemExit(f'unknown part {part}')
    finally:
        shutil.rmtree(work, ignore_errors=True)
    checks.finish()


if __name__ == '__main__':
    main()
