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

    ntfs_write.py FSDRV delete
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

TOOLS = ('mkntfs', 'ntfs-3g', 'ntfscp', 'ntfscat', 'ntfsls', 'ntfsfix', 'ntfs-3g.probe', 'ntfsresize',
         'ntfscluster', 'ntfsundelete', 'ntfsinfo')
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


def main():
    ci = os.environ.get('CI') == 'true'
    path = os.environ.get('PATH', '') + ':/usr/sbin:/sbin'
    for tool in TOOLS:
        if not shutil.which(tool, path=path):
            print(f'{tool} missing')
            sys.exit(1 if ci else 77)
    fsdrv = sys.argv[1]
    part = sys.argv[2] if len(sys.argv) > 2 else 'delete'
    checks = Checks()
    rng = random.Random(35)
    work = tempfile.mkdtemp(prefix='ntfs-write-')
    try:
        if part == 'delete':
            delete_case(checks, fsdrv, work, rng)
            root_case(checks, fsdrv, work, rng)
        else:
            raise SystemExit(f'unknown part {part}')
    finally:
        shutil.rmtree(work, ignore_errors=True)
    checks.finish()


if __name__ == '__main__':
    main()
