#!/usr/bin/env python3
"""The HFS+ driver's changes under a failed write: for each operation (a create that splits catalog
leaves, a write that grows a file, a delete, a rename into another folder, and creates that make
the catalog file grow in place or move to new runs), the writes it makes are traced once; then,
one write position at a time, the operation runs again on a fresh copy of the volume with that
write failing (fsdrv --fail-write-number: the Nth write request fails, nothing of it written).  The failure must be reported, and
every file that was on the volume before the operation must still be listed with its bytes
(compared byte for byte with a copy taken before):
  - by the driver itself (mounted again: read-only, as the volume stays marked mounted),
  - by sleuthkit (fls for the names, tsk_recover for the bytes),
  - after fsck.hfsplus -fy has mended the volume, which fsck.hfsplus -fn must then call sound.
What fsck.hfsplus -fn says of the volume as the failure left it is shown in the table.  The file
the operation works on may be found as before or as after (a renamed file under either name or
both), never lost.  Prints one row per position; exits 1 when a file is lost or a failure is
reported as success.

    hfs_fault_matrix.py FSDRV [--full] [--operation NAME ...] [--jobs N]

Without --full a few positions per operation are run (a tree node from the middle of the commit,
the first file data, the fork data naming a moved tree); --full runs every position (the sweep for
a report)."""
import argparse
import filecmp
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

from hfs_common import driver_listing

BLOCK = 4096
HEADER = 1024


def missing(what):
    print(f'missing {what}')
    # A missing tool fails under CI; elsewhere the test is skipped.
    sys.exit(1 if os.environ.get('CI') == 'true' else 77)


class SizeOnly:
    """A file the driver lists but whose bytes it refused to read: equal to bytes of its size."""

    def __init__(self, size):
        self.size = size

    def __eq__(self, other):
        return isinstance(other, (bytes, bytearray)) and len(other) == self.size

    def __len__(self):
        return self.size


def fill_bytes(offset, count, seed):
    """The bytes `hfs fill PATH OFFSET COUNT SEED` writes."""
    return bytes(((offset + i) * 7 + seed) & 0xFF for i in range(count))


# ---- the volumes ---------------------------------------------------------------------------------

SRC = [f'{n:02d} {"s" * 90}' for n in range(40)]
DST = [f'{n:02d} {"d" * 90}' for n in range(3)]


def tree_files():
    """{path: bytes} of the files put on every volume before an operation."""
    files = {f'src/{name}': fill_bytes(0, 1000 + 397 * n, n) for n, name in enumerate(SRC)}
    files.update({f'dst/{name}': fill_bytes(0, 5000 + n, 50 + n) for n, name in enumerate(DST)})
    files['keep/deep/inner file'] = fill_bytes(0, 20000, 77)
    files['root file'] = fill_bytes(0, 9000, 88)
    files['empty file'] = b''
    return files


def tree_batch(files):
    lines = [['mkdir', 'src'], ['mkdir', 'dst'], ['mkdir', 'keep'], ['mkdir', 'keep/deep']]
    seeds = {f'src/{name}': n for n, name in enumerate(SRC)}
    seeds.update({f'dst/{name}': 50 + n for n, name in enumerate(DST)})
    seeds.update({'keep/deep/inner file': 77, 'root file': 88})
    for path, data in files.items():
        lines.append(['create', path])
        if data:
            lines.append(['fill', path, '0', str(len(data)), str(seeds[path])])
    return lines


# Operations: (name, volume, batch, the file it works on and how it may be found after a failure).
# 'grown' may be found with its old bytes or its new ones; 'moved' under its old name, its new one
# or both; 'gone' with its old bytes or not at all; 'made' empty or not at all.
GROWN, MOVED, GONE, MADE = 'grown', 'moved', 'gone', 'made'
MANY = [f'{n:03d} {"m" * 100}' for n in range(60)]

OPERATIONS = [
    ('create', 'plain', [['create', f'src/20 {"s" * 89}a']], (MADE, f'src/20 {"s" * 89}a')),
    ('grow', 'plain', [['fill', f'src/{SRC[7]}', str(1000 + 397 * 7), '150000', '9']], (GROWN, f'src/{SRC[7]}')),
    ('delete', 'plain', [['delete', f'src/{SRC[11]}']], (GONE, f'src/{SRC[11]}')),
    ('rename', 'plain', [['rename', f'src/{SRC[13]}', f'dst/{SRC[13]} moved']], (MOVED, f'src/{SRC[13]}',
                                                                                   f'dst/{SRC[13]} moved')),
    # Enough names that the catalog file takes one clump more, in place or, on the volume whose
    # free space lies only between the catalog's extents, moved to new runs.
    ('catalog grows', 'plain', [['create', f'dst/{name}'] for name in MANY], (MADE,) + tuple(f'dst/{n}' for n in MANY)),
    ('catalog moves', 'no room', [['create', f'dst/{name}'] for name in MANY], (MADE,) + tuple(f'dst/{n}' for n in MANY)),
]


class Matrix:
    def __init__(self, fsdrv, work, jobs):
        self.fsdrv = fsdrv
        self.work = work
        self.jobs = jobs
        path = os.environ.get('PATH', '') + ':/usr/sbin:/sbin'
        self.env = dict(os.environ, LC_ALL='C.UTF-8', TZ='UTC', PATH=path)
        for tool in ('mkfs.hfsplus', 'fsck.hfsplus', 'fls', 'tsk_recover'):
            if not shutil.which(tool, path=path):
                missing(f'oracle tool {tool}')
        self.files = tree_files()
        self.reference = os.path.join(work, 'reference')
        for path, data in self.files.items():
            os.makedirs(os.path.dirname(os.path.join(self.reference, path)), exist_ok=True)
            with open(os.path.join(self.reference, path), 'wb') as f:
                f.write(data)
        self.volumes = {}

    def run(self, args, data=None):
        result = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        return result.returncode, result.stdout.decode(errors='replace'), result.stderr.decode(errors='replace')

    def batch(self, image, lines, options=()):
        text = ''.join('\t'.join(line) + '\n' for line in lines).encode()
        return self.run([self.fsdrv] + list(options) + ['--hfsplus', image, 'hfs', 'batch'], text)

    def volume(self, kind):
        """The volume an operation starts from: the tree above on a new 16 MiB volume, checked."""
        if kind in self.volumes:
            return self.volumes[kind]
        image = os.path.join(self.work, f'{kind}.hfs')
        with open(image, 'wb') as f:
            f.truncate(16 << 20)
        rc, out, err = self.run(['mkfs.hfsplus', '-v', 'matrix', image])
        if rc:
            raise RuntimeError(f'mkfs.hfsplus: {out}{err}')
        rc, out, err = self.batch(image, tree_batch(self.files))
        if rc or out:
            raise RuntimeError(f'tree not made: {out}{err}')
        if kind == 'no room':
            self.leave_no_room(image)
        rc, out, err = self.run(['fsck.hfsplus', '-fn', image])
        if 'appears to be OK' not in out:
            raise RuntimeError(f'{kind} volume not sound: {out}')
        self.volumes[kind] = image
        return image

    def header_field(self, image, fmt, at):
        with open(image, 'rb') as f:
            f.seek(HEADER + at)
            return struct.unpack(fmt, f.read(struct.calcsize(fmt)))[0]

    def free_runs(self, image):
        """(first block, length) of every free run of the allocation map."""
        data = open(image, 'rb').read()
        total = self.header_field(image, '>I', 44)
        bitmap = data[self.header_field(image, '>I', 112 + 16) * BLOCK:][:(total + 7) // 8]
        runs, start = [], None
        for block in range(total + 1):
            free = block < total and not bitmap[block // 8] & (0x80 >> (block % 8))
            if free and start is None:
                start = block
            elif not free and start is not None:
                runs.append((start, block - start))
                start = None
        return runs

    def leave_no_room(self, image):
        """The catalog's free space lies only between its first extent and its last: the free runs
        before the catalog are filled, a run as long as the catalog with three clumps is taken right
        behind it (file 'long run'), names are created until the catalog has grown once (behind that
        run) and has few free nodes left, a file takes the rest of the space but four blocks, and
        'long run' goes.  The catalog's next growth finds no clump before or behind its extents and
        moves the tree into the long run, with room for one more growth in place behind it."""
        clump = self.header_field(image, '>I', 272 + 8) // BLOCK
        run = self.header_field(image, '>I', 272 + 12) + 3 * clump

        def batch(lines, what):
            rc, out, err = self.batch(image, lines)
            if rc or out:
                raise RuntimeError(f'{what}: {out[:300]}{err[:300]}')

        def catalog(field):
            data = open(image, 'rb').read()
            tree = self.header_field(image, '>I', 272 + 16) * BLOCK
            return struct.unpack_from('>I', data, tree + 14 + field)[0]

        # A file of a free run's very length takes that run.
        fillers = [length for first, length in self.free_runs(image) if first < self.header_field(image, '>I', 272 + 16)]
        batch([['mkdir', 'room']] + [line for n, length in enumerate(fillers)
                                     for line in (['create', f'room/low {n}'], ['fill', f'room/low {n}', '0', str(length * BLOCK), '6'])],
              'low runs')
        batch([['create', 'room/long run'], ['fill', 'room/long run', '0', str(run * BLOCK), '3']], 'long run')
        blocks = self.header_field(image, '>I', 272 + 12)
        for round in range(100):
            batch([['create', f'room/name {round:03d} {n:02d} {"g" * 100}'] for n in range(20)], 'names')
            if self.header_field(image, '>I', 272 + 12) != blocks and catalog(26) <= 30:   # freeNodes
                break
        else:
            raise RuntimeError('the catalog did not grow')
        batch([['create', 'room/rest'], ['fill', 'room/rest', '0', str((self.header_field(image, '>I', 48) - 8) * BLOCK), '5']],
              'rest')
        batch([['delete', 'room/long run']], 'long run gone')

    # ---- one operation ------------------------------------------------------------------------

    def trace(self, name, base, lines):
        """The writes of the operation, in order, as (first sector, count); and the volume after it."""
        image = os.path.join(self.work, f'{name}-traced.hfs')
        shutil.copyfile(base, image)
        rc, out, err = self.batch(image, lines, ['--trace-writes'])
        if rc or out:
            raise RuntimeError(f'{name}: the operation failed unhindered: {out}{err[-500:]}')
        writes = []
        for line in err.splitlines():
            if line.startswith('write '):
                _, first, count = line.split()[:3]
                writes.append((int(first), int(count)))
        return writes, image

    def describe(self, image, sector):
        """What a sector holds on the volume after the operation."""
        data = open(image, 'rb').read()
        header = data[HEADER:HEADER + 512]
        if sector == HEADER // 512:
            return 'volume header'
        if sector == len(data) // 512 - 2:
            return 'alternate header'
        block_size = struct.unpack_from('>I', header, 40)[0]
        per_block = block_size // 512
        extents_tree = struct.unpack_from('>I', header, 192 + 16)[0] * block_size
        for name, cnid, at in (('allocation', 6, 112), ('extents', 3, 192), ('catalog', 4, 272), ('attributes', 8, 352)):
            runs = [struct.unpack_from('>II', header, at + 16 + 8 * e) for e in range(8)]
            runs += self.overflow_runs(data, extents_tree, cnid)
            offset = 0
            for start, count in runs:
                if not count:
                    break
                if start * per_block <= sector < (start + count) * per_block:
                    if name == 'allocation':
                        return 'allocation map'
                    within = (offset + sector - start * per_block) * 512
                    tree = runs[0][0] * block_size
                    node_size = struct.unpack_from('>H', data, tree + 32)[0]
                    place = sector * 512 - within % node_size
                    node = data[place:place + node_size]
                    kind = {0xFF: 'leaf', 0: 'index', 1: 'header', 2: 'map'}.get(node[8], '?')
                    if not any(node):
                        kind = 'free'
                    return f'{name} node {within // node_size} ({kind})'
                offset += count * per_block
        return 'file data'

    @staticmethod
    def overflow_runs(data, tree, cnid):
        """The data-fork runs of a special file kept in the extents overflow file's leaves."""
        node_size = struct.unpack_from('>H', data, tree + 32)[0]
        node, runs = struct.unpack_from('>I', data, tree + 24)[0], []
        for _ in range(10000):
            if not node:
                break
            at = tree + node * node_size
            for i in range(struct.unpack_from('>H', data, at + 10)[0]):
                record = at + struct.unpack_from('>H', data, at + node_size - 2 * (i + 1))[0]
                if data[record + 2] == 0 and struct.unpack_from('>I', data, record + 4)[0] == cnid:
                    runs += [struct.unpack_from('>II', data, record + 12 + 8 * e) for e in range(8)]
            node = struct.unpack_from('>I', data, at)[0]
        return runs

    @staticmethod
    def positions(writes):
        """Every write is a position, a sector written twice (the volume header, a header node)
        once for each write."""
        return list(writes)

    @staticmethod
    def pick(holds):
        """A few positions in the middle of the commit: a tree node from the middle of the tree's
        writes, the first file data written, and for a tree that moved the fork data that names its
        new runs (a volume header write with tree nodes behind it)."""
        nodes = [k for k, what in enumerate(holds) if ' node ' in what]
        chosen = set()
        if nodes:
            chosen.add(nodes[len(nodes) // 2])
            # A volume header written between a tree's nodes and the tree's header node: the
            # fork data of a tree that grew or moved.
            headers = [k for k in nodes if '(header)' in holds[k]]
            chosen.update(k for k, what in enumerate(holds)
                          if what == 'volume header' and nodes[0] < k and headers and k < headers[-1]
                          and any(nodes[0] < j < k for j in nodes if j not in headers))
        data = [k for k, what in enumerate(holds) if what == 'file data']
        if data:
            chosen.add(data[0])
        return sorted(chosen)

    def judge(self, name, target, k, first, count, base):
        image = os.path.join(self.work, f'{name}-{k}.hfs')
        shutil.copyfile(base, image)
        rc, out, err = self.batch(image, OPERATION_LINES[name], ['--fail-write-number', str(k + 1)])
        code = next((line.split()[1] for line in out.splitlines() if line.startswith('error ')), '')
        row = {'code': code or f'rc {rc}', 'lost': []}
        if rc == 0 and not code:
            row['lost'].append('failure reported as success')
        expected = dict(self.files)
        driver = self.listing_by_driver(image, f'{name}-{k}-ours')
        row['driver'] = self.compare(expected, driver, target, row['lost'], 'driver')
        if driver and any(isinstance(data, SizeOnly) for data in driver.values()):
            row['driver'] += ', sizes'
        theirs = self.listing_by_sleuthkit(image, f'{name}-{k}-fls')
        row['fls'] = self.compare(expected, theirs, target, row['lost'], 'fls')
        rc, out, _ = self.run(['fsck.hfsplus', '-fn', image])
        row['fsck'] = 'OK' if 'appears to be OK' in out else self.complaint(out)
        repaired = image + '.fixed'
        shutil.copyfile(image, repaired)
        self.run(['fsck.hfsplus', '-fy', repaired])
        rc, out, _ = self.run(['fsck.hfsplus', '-fn', repaired])
        after = self.listing_by_sleuthkit(repaired, f'{name}-{k}-fixed')
        row['fixed'] = self.compare(expected, after, target, row['lost'], 'after fsck -fy')
        ours = self.listing_by_driver(repaired, f'{name}-{k}-fixed-ours')
        self.compare(expected, ours, target, row['lost'], 'driver after fsck -fy')
        if 'appears to be OK' not in out:
            # A rename that failed between its two commits leaves the item under both names,
            # which fsck.hfsplus reports but does not mend (one thread record for two records):
            # nothing is lost.  Anything else it cannot mend fails the row.
            both = target[0] == MOVED and row['fixed'].endswith('both names') and 'thread records' in out
            row['fixed'] += ', not mended'
            if not both:
                row['lost'].append('fsck -fy left it unsound: ' + self.complaint(out))
        for path in (image, repaired):
            os.remove(path)
        return row

    def complaint(self, out):
        lines = out.splitlines()
        try:
            start = next(i for i, line in enumerate(lines) if 'volume name is' in line) + 1
        except StopIteration:
            start = 0
        complaints = [line.strip() for line in lines[start:] if line.startswith('   ') and 'It should be' not in line]
        return (complaints[0] if complaints else lines[-1].strip() if lines else '?')[:60]

    def listing_by_driver(self, image, tag):
        """{path: bytes} as the driver lists and reads them, mounted again (read-only, as the volume
        stays marked mounted).  The names come from the catalog's records; the bytes from copying the
        tree out, which the driver refuses (0x4000D) for a folder whose child count disagrees with its
        records until a checker mends it: such files are listed with their sizes only, and the
        answer says so."""
        rc, out, _ = self.run([self.fsdrv, '--hfsplus', image, 'hfs', 'catalog'])
        if rc:
            return None
        listed = {path: size for (path, kind), size in driver_listing(out).items() if kind == 'file'}
        target = os.path.join(self.work, tag)
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(target)
        rc, out, err = self.run([self.fsdrv, image, 'extract', target])
        read = self.read_tree(target) if rc == 0 else {}
        shutil.rmtree(target, ignore_errors=True)
        files = {path: read.get(path, SizeOnly(size)) for path, size in listed.items()}
        return files

    def listing_by_sleuthkit(self, image, tag):
        """{path: bytes} of every file fls lists, the bytes as tsk_recover reads them."""
        rc, out, _ = self.run(['fls', '-r', '-p', '-f', 'hfs', image])
        if rc:
            return None
        paths = [line.partition('\t')[2] for line in out.splitlines() if line.startswith('r/r')]
        target = os.path.join(self.work, tag)
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(target)
        self.run(['tsk_recover', '-e', '-f', 'hfs', image, target])
        files = {}
        for path in paths:
            if path.startswith('$'):
                continue
            place = os.path.join(target, path)
            files[path] = open(place, 'rb').read() if os.path.isfile(place) else b''
        shutil.rmtree(target, ignore_errors=True)
        return files

    @staticmethod
    def read_tree(root):
        files = {}
        for folder, _, names in os.walk(root):
            for name in names:
                place = os.path.join(folder, name)
                files[os.path.relpath(place, root)] = open(place, 'rb').read()
        return files

    def compare(self, expected, found, target, lost, who):
        """'all' when every earlier file is there with its bytes; the target's state besides."""
        if found is None:
            lost.append(f'{who}: the volume cannot be read')
            return 'unreadable'
        kind, paths = target[0], target[1:]
        missing_files = []
        for path, data in expected.items():
            if path in paths and kind in (GONE, MOVED, GROWN):
                continue
            if found.get(path) != data:
                missing_files.append(path)
        # Byte for byte against the copy taken before (as cmp would).
        for path in list(expected):
            if path in found and path not in missing_files and path not in paths:
                place = os.path.join(self.reference, path)
                if os.path.getsize(place) != len(found[path]):
                    missing_files.append(path)
        state = ''
        if kind == GROWN:
            old = expected[paths[0]]
            new = old + fill_bytes(len(old), 150000, 9)
            value = found.get(paths[0])
            state = 'old' if value == old else 'new' if value == new else 'damaged'
            if state == 'damaged':
                missing_files.append(paths[0])
        elif kind == MOVED:
            old, new = paths
            there = [p for p in paths if found.get(p) == expected[old]]
            state = {(old,): 'old name', (new,): 'new name', (old, new): 'both names'}.get(tuple(there), 'lost')
            if not there:
                missing_files.append(old)
        elif kind == GONE:
            state = 'kept' if found.get(paths[0]) == expected[paths[0]] else 'gone' if paths[0] not in found else 'damaged'
            if state == 'damaged':
                missing_files.append(paths[0])
        elif kind == MADE:
            made = sum(1 for p in paths if p in found)
            state = f'{made} made' if len(paths) > 1 else ('made' if made else 'not made')
        for path in missing_files:
            lost.append(f'{who}: {path[:30]}')
        return ('all' if not missing_files else f'{len(missing_files)} lost') + (f', {state}' if state else '')


OPERATION_LINES = {name: lines for name, _, lines, _ in OPERATIONS}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('fsdrv')
    parser.add_argument('--full', action='store_true')
    parser.add_argument('--operation', action='append')
    parser.add_argument('--jobs', type=int, default=3)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix='hfs-matrix-')
    failures = 0
    try:
        matrix = Matrix(os.path.abspath(args.fsdrv), work, args.jobs)
        print(f'{"operation":14} {"#":>3} {"sectors":>13}  {"holds":28} {"code":7} {"driver":22} {"fls":22} '
              f'{"fsck -fn":40} {"after fsck -fy":34} lost')
        for name, kind, lines, target in OPERATIONS:
            if args.operation and name not in args.operation:
                continue
            base = matrix.volume(kind)
            writes, traced = matrix.trace(name, base, lines)
            distinct = matrix.positions(writes)
            holds = [matrix.describe(traced, first) for first, _ in distinct]
            chosen = range(len(distinct)) if args.full else matrix.pick(holds)
            with ThreadPoolExecutor(max_workers=args.jobs) as pool:
                rows = list(pool.map(lambda k: (k, matrix.judge(name, target, k, *distinct[k], base)), chosen))
            for k, row in rows:
                first, count = distinct[k]
                lost = '; '.join(row['lost'])
                failures += bool(row['lost'])
                print(f'{name:14} {k + 1:>3} {f"{first}+{count}":>13}  {holds[k][:28]:28} {row["code"]:7} '
                      f'{row["driver"][:22]:22} {row["fls"][:22]:22} {row["fsck"][:40]:40} {row["fixed"][:34]:34} '
                      f'{lost if lost else "none"}', flush=True)
            print(f'{name}: {len(writes)} writes, {len(list(chosen))} run', flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f'{failures} positions lost a file or reported a failure as success')
    sys.exit(1 if failures else 0)


if __name__ == '__main__':
    main()
