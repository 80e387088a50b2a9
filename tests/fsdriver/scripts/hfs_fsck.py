#!/usr/bin/env python3
"""Catalog and file content changes by the HFS+ driver on volumes made by mkfs.hfsplus (plain, journaled, case-
sensitive, 512-byte and 64 KiB blocks), judged by fsck.hfsplus -fnd after every batch ("appears to
be OK", no "Non-empty journal", which -d prints; it counts the blocks a shrink frees) and by sleuthkit's listing;
file bytes written, appended, shrunk and grown are compared with icat.  Names that fold alike
(refused but on the case-sensitive volume); on volumes of their own: thousands of long names in
random order until the catalog is three levels deep (its header node read straight from the image)
and removed again down to an empty tree, catalog changes on a full disk, and a file and the catalog
growing in one-block holes (extents overflow records written and removed).
Usage: hfs_fsck.py FSDRV"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

from hfs_common import Checks, driver_listing, missing

VARIANTS = [
    ('plain', [], 16),
    ('journaled', ['-J'], 256),   # the journal of a smaller volume is below 8 MiB
    ('case-sensitive', ['-s'], 16),
    ('512-byte blocks', ['-b', '512'], 16),
    ('64 KiB blocks', ['-b', '65536'], 64),
]

BATCHES = [
    [['mkdir', 'd1'], ['mkdir', 'd1/d2'], ['create', 'd1/f'], ['create', 'pw'], ['symlink', 'sl'],
     ['create', 'd1/d2/deep'], ['create', 'Σίσυφος'], ['create', 'ＡＢＣ']],
    [['link', 'd1/hl', 'pw'], ['link', 'hl2', 'd1/hl']],
    [['rename', 'd1/f', 'moved'], ['rename', 'd1/d2', 'd3'], ['rename', 'moved', 'd3/moved']],
    [['delete', 'd1/hl'], ['delete', 'hl2'], ['delete', 'pw'], ['delete', 'd3/deep'], ['delete', 'd3/moved'],
     ['rmdir', 'd3'], ['rmdir', 'd1'], ['delete', 'sl']],
    # File content: a write that makes the file, an append, a shrink, a growth with zeros.
    [['create', 'big'], ['fill', 'big', '0', '300000', '1'], ['fill', 'big', '300000', '5000', '2'],
     ['fill', 'big', '10', '3', '9']],
    [['truncate', 'big', '100000']],
    [['truncate', 'big', '250000'], ['create', 'empty'], ['fill', 'empty', '8', '4', '0']],
]

# Names that fold alike after TN1150's table (Greek, Cyrillic, fullwidth capitals, a joiner that is
# ignored, ASCII case): the second of each pair is the first one again, but not on an HFSX volume.
NAME_PAIRS = [('σ', 'Σ'), ('дом', 'ДОМ'), ('ｘｙｚ', 'ＸＹＺ'), ('ab', 'a\u200cb'), ('a', 'A')]
NAME_EXISTS = 'error 0x40013'
DISK_FULL = 'error 0x40004'


def catalog_header(image):
    """(treeDepth, leafRecords) of the catalog's header node, which starts the first extent of the
    catalog fork (TN1150), read from the image without the driver."""
    with open(image, 'rb') as f:
        f.seek(1024)
        header = f.read(512)
        block_size, first_block = struct.unpack_from('>I', header, 40)[0], struct.unpack_from('>I', header, 288)[0]
        f.seek(first_block * block_size + 14)
        depth, _root, leaf_records = struct.unpack('>HII', f.read(10))
    return depth, leaf_records


def free_blocks(image):
    with open(image, 'rb') as f:
        f.seek(1024 + 48)
        return struct.unpack('>I', f.read(4))[0]


def fill(data, offset, count, seed):
    if len(data) < offset + count:
        data.extend(bytes(offset + count - len(data)))
    data[offset:offset + count] = bytes(((offset + i) * 7 + seed) & 0xFF for i in range(count))


def expected_content(batch, files):
    for line in batch:
        if line[0] == 'create':
            files.setdefault(line[1], bytearray())
        elif line[0] == 'fill':
            fill(files[line[1]], int(line[2]), int(line[3]), int(line[4]))
        elif line[0] == 'truncate':
            size = int(line[2])
            files[line[1]] = files[line[1]][:size] + bytes(max(0, size - len(files[line[1]])))


def main():
    fsdrv = sys.argv[1]
    path = os.environ.get('PATH', '') + ':/usr/sbin:/sbin'
    for tool in ('mkfs.hfsplus', 'fsck.hfsplus', 'fls', 'icat'):
        if not shutil.which(tool, path=path):
            missing(f'oracle tool {tool}')
    env = dict(os.environ, LC_ALL='C.UTF-8', TZ='UTC', PATH=path)
    work = tempfile.mkdtemp(prefix='hfs-fsck-')
    checks = Checks()
    lock = threading.Lock()
    plain_check = checks.check

    def check(*args):
        with lock:
            return plain_check(*args)

    checks.check = check

    def run(args, data=None):
        result = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        return result.returncode, result.stdout.decode(errors='replace')

    def clean(image, what):
        # -d: a journal that still holds transactions is named ("Non-empty journal").
        rc, out = run(['fsck.hfsplus', '-fnd', image])
        checks.check(f'{what}: fsck clean', 'appears to be OK' in out and 'Non-empty journal' not in out, out)

    def contents(image, what, files):
        rc, out = run(['fls', '-p', '-f', 'hfs', image])
        ids = {}
        for line in out.splitlines():
            meta, _, path = line.partition('\t')
            ids[path] = meta.split(' ', 1)[1].rstrip(':').split('-')[0]
        for path, data in files.items():
            result = subprocess.run(['icat', '-f', 'hfs', image, ids.get(path, '0')], stdout=subprocess.PIPE, env=env)
            checks.check(f'{what}: icat {path}', result.stdout == bytes(data),
                         f'{len(result.stdout)} bytes, expected {len(data)}')

    def listed(image, what):
        rc, out = run([fsdrv, '--hfsplus', image, 'hfs', 'catalog'])
        ours = {p for p, kind in driver_listing(out)} if rc == 0 else set()
        rc, out = run(['fls', '-r', '-p', '-f', 'hfs', image])
        theirs = {line.partition('\t')[2] for line in out.splitlines()}
        theirs = {p for p in theirs if p and not p.startswith('$')}
        # The private data folder's own entries are not part of the tree sleuthkit shows.
        ours = {p for p in ours if not p.startswith('\u0000') and 'HFS+ Private Data' not in p}
        theirs = {p for p in theirs if 'HFS+ Private Data' not in p}
        checks.check(f'{what}: fls lists what the driver lists', ours == theirs,
                     f'only ours {sorted(ours - theirs)[:5]} only fls {sorted(theirs - ours)[:5]}')

    def batch(image, lines):
        return run([fsdrv, '--hfsplus', image, 'hfs', 'batch'], ''.join('\t'.join(line) + '\n' for line in lines).encode())

    def mkfs(name, options, megabytes):
        image = os.path.join(work, name.replace(' ', '-') + '.hfs')
        with open(image, 'wb') as f:
            f.truncate(megabytes << 20)
        rc, out = run(['mkfs.hfsplus'] + options + ['-v', 'check', image])
        if not checks.check(f'{name}: mkfs', rc == 0, out):
            return None
        if '-s' in options:
            # An HFSX volume keeps a count of folders in every folder; mkfs.hfsplus leaves the root
            # folder without the flag that says so, which fsck.hfsplus sets.
            rc, out = run(['fsck.hfsplus', '-fy', image])
            checks.check(f'{name}: folder count flag set', 'repaired successfully' in out, out)
        clean(image, f'{name} new')
        return image

    def variant(name, options, megabytes):
        image = mkfs(name, options, megabytes)
        if not image:
            return
        hfsx = '-s' in options
        files = {}
        for number, lines in enumerate(BATCHES, 1):
            rc, out = batch(image, lines)
            checks.check(f'{name} batch {number}: no error', rc == 0 and 'error' not in out, out)
            clean(image, f'{name} batch {number}')
            if any(line[0] not in ('fill', 'truncate') for line in lines):
                listed(image, f'{name} batch {number}')
            expected_content(lines, files)
            if files:
                contents(image, f'{name} batch {number}', files)
        # The first name of each pair, then the second: refused as the same name unless the
        # catalog compares binary.
        for number, names in enumerate(zip(*NAME_PAIRS)):
            rc, out = batch(image, [['create', n] for n in names])
            refused = len(names) if number and not hfsx else 0
            checks.check(f'{name} folded names {number}: {refused} refused', rc == 0 and out.count(NAME_EXISTS) == refused
                         and out.count('error') == refused, out)
            clean(image, f'{name} folded names {number}')
            listed(image, f'{name} folded names {number}')
        os.remove(image)

    def long_names():
        # Thousands of long names in random order, in two mounts: the catalog splits its leaves
        # and index nodes until it is three levels deep; then removed in two mounts down to the
        # root folder and its thread.
        image = mkfs('long names', [], 16)
        if not image:
            return
        rng = random.Random(37)
        names = ['%04d-%s' % (n, ''.join(rng.choice('abcdefghij') for _ in range(100))) for n in range(2000)]
        rng.shuffle(names)

        def in_two_mounts(step, folder_verb, file_verb):
            for part, half in enumerate((names[:1000], names[1000:])):
                rc, out = batch(image, [[folder_verb if n[3] in '13579' else file_verb, n] for n in half])
                checks.check(f'long names {step} {part}', rc == 0 and 'error' not in out, out[:300])
                clean(image, f'long names {step} {part}')
                listed(image, f'long names {step} {part}')

        in_two_mounts('created', 'mkdir', 'create')
        depth, records = catalog_header(image)
        checks.check('long names: catalog three levels deep', depth >= 3 and records == 2 + 2 * len(names),
                     f'depth {depth}, {records} leaf records')
        rng.shuffle(names)
        in_two_mounts('removed', 'rmdir', 'delete')
        depth, records = catalog_header(image)
        checks.check('long names: empty tree again', records == 2, f'depth {depth}, {records} leaf records')
        os.remove(image)

    def disk_full():
        # A file takes every free block; names are then created until the catalog, out of free
        # nodes, cannot grow (refused, nothing half made); once the file is gone they all fit.
        image = mkfs('disk full', [], 1)
        if not image:
            return
        rc, out = batch(image, [['create', 'big']])
        size = free_blocks(image) * 4096
        rc, out = batch(image, [['fill', 'big', '0', str(size), '3']])
        checks.check('disk full: file takes every free block', rc == 0 and 'error' not in out and free_blocks(image) == 0,
                     f'{out} {free_blocks(image)} free')
        clean(image, 'disk full: file')
        contents(image, 'disk full: file', {'big': bytearray(((i * 7 + 3) & 0xFF) for i in range(size))})
        names = ['%03d-%s' % (n, 'x' * 120) for n in range(200)]
        rc, out = batch(image, [['create', n] for n in names])
        refused = out.count(DISK_FULL)
        checks.check('disk full: catalog growth refused', rc == 0 and 0 < refused < len(names)
                     and out.count('error') == refused, out[:300])
        clean(image, 'disk full: names')
        listed(image, 'disk full: names')
        rc, out = batch(image, [['delete', 'big']] + [['create', n] for n in names])
        checks.check('disk full: room again', rc == 0 and out.count(NAME_EXISTS) == len(names) - refused
                     and out.count('error') == len(names) - refused, out[:300])
        clean(image, 'disk full: room again')
        listed(image, 'disk full: room again')
        os.remove(image)

    def fragments():
        # Free space only in one-block holes: a file written there takes dozens of extents (several
        # extents overflow records, all removed when it is deleted), and so does the catalog when
        # new names make it grow.
        image = mkfs('fragments', [], 4)
        if not image:
            return
        small = [f'f{n:03d}' for n in range(600)]
        rc, out = batch(image, [line for n in small for line in (['create', n], ['fill', n, '0', '4096', '1'])])
        checks.check('fragments: small files', rc == 0 and 'error' not in out, out[:300])
        rc, out = batch(image, [['create', 'rest']])
        rest = free_blocks(image) * 4096
        rc, out = batch(image, [['fill', 'rest', '0', str(rest), '2']] + [['delete', n] for n in small[::2]])
        checks.check('fragments: holes', rc == 0 and 'error' not in out and free_blocks(image) == len(small) // 2,
                     f'{out[:300]} {free_blocks(image)} free')
        clean(image, 'fragments: holes')
        rc, out = batch(image, [['create', 'scattered'], ['fill', 'scattered', '0', str(40 * 4096), '3']])
        checks.check('fragments: scattered file', rc == 0 and 'error' not in out, out[:300])
        clean(image, 'fragments: scattered file')
        contents(image, 'fragments: scattered file',
                 {'scattered': bytearray(((i * 7 + 3) & 0xFF) for i in range(40 * 4096))})
        rc, out = batch(image, [['delete', 'scattered']])
        checks.check('fragments: scattered file deleted', rc == 0 and 'error' not in out, out[:300])
        clean(image, 'fragments: scattered file deleted')
        rc, out = batch(image, [['create', '%03d-%s' % (n, 'y' * 120)] for n in range(200)])
        checks.check('fragments: catalog grows in the holes', rc == 0 and 'error' not in out, out[:300])
        clean(image, 'fragments: catalog grows in the holes')
        listed(image, 'fragments: catalog grows in the holes')
        os.remove(image)

    try:
        # The variants side by side (each on its own image).
        with ThreadPoolExecutor(max_workers=3) as pool:
            for future in [pool.submit(variant, *v) for v in VARIANTS] + [pool.submit(long_names),
                                                                            pool.submit(disk_full), pool.submit(fragments)]:
                future.result()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    checks.finish()


if __name__ == '__main__':
    main()
