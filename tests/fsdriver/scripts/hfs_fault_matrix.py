#!/usr/bin/env python3
"""The HFS+ driver's changes when the disk fails in the middle of them.  Each operation runs once
with its writes traced; then, one write request (or flush) at a time, it runs again on a fresh copy
of the volume with the disk failing there, in four modes:
  once  the request fails and later ones go on (fsdrv --fail-write-number N);
  stop  the request and every later one fail, as a pulled cable or a power cut: the run ends and
        the volume is mounted again (a range over the whole volume failing from its Nth write on);
  torn  the first half of the request lands, the rest and everything after it do not (a power cut
        inside one transfer).  HFS+ writes its nodes in place and this driver writes no journal,
        so a torn node is a known limit: torn rows are shown and counted apart;
  flush one flush of the device fails, later ones go on (fsdrv --fail-flush-number N): what was
        written before it may be lost, so nothing may be written after it (its rows are numbered
        by flush, not by write).
The shapes: a catalog leaf split at depth 2, a split that reaches an index node at depth 3, a delete
that empties and frees a catalog leaf (nodes are never merged), hard links made and removed, renames
within and between folders, a large fragmented file (its extents in the extents overflow file)
written in its middle and truncated, a file that grows, a new folder, and catalogs that grow in
place or move to new runs; on volumes journaled and not, HFS+ and HFSX (case-sensitive).  The
judges, for every file that was on the volume before the operation, against its digest:
  - the answer: the failure is reported, the injected failure hit, and nothing is written after it;
  - our own driver, mounted again: every folder listed through the directory objects (a folder it
    refuses loses all its files for the product's user) and every file read (fsdrv hfs walk);
  - the catalog as the disk has it: no inode with more hard links than its count, no node that the
    root, an index record or a sibling link names free in the node map;
  - sleuthkit: fls for the names, tsk_recover for the bytes;
  - fsck.hfsplus -fn, read by its output: rows where nothing is lost but the checker complains are
    counted apart ("checker only"), and so are those it cannot mend wholly after fsck.hfsplus -fy
    ("not mended": an item under two names for a moment of a move, which has one thread record);
    sleuthkit and our driver judge the volume again after fsck.hfsplus -fy.
The file an operation works on may be found as before or as after (a renamed file under either
name or both, a written range partly written, a new item listed but not yet openable), never lost.
Prints one row per position and mode and a table per variant and mode; exits 1 when, in the once,
stop or flush mode, a file is lost, a failure is reported as success, an injected failure never hit
or a write followed the failed one.

    hfs_fault_matrix.py FSDRV [--full] [--operation NAME ...] [--variant NAME ...] [--mode NAME ...]
                              [--jobs N]

Without --full a fixed sample runs, in the stop mode: for each operation the first write of every
distinct structure it writes (each tree node the tree had before, its new nodes, the nodes it
freed, the allocation map, each volume header, the journal's info block, the file data), on the
plain volume and, for the operations that differ there, on the journaled and the HFSX ones; and
for two operations (one whose flush fails in the commit, one in the file contents' write-back)
every flush in the flush mode.  --full runs every position in every mode on every variant (the
sweep for a report)."""
import argparse
import functools
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

BLOCK = 4096
HEADER = 1024
MODES = ('once', 'stop', 'torn', 'flush')
COLUMNS = ('rows', 'lost', 'false success', 'not hit', 'wrote after', 'checker only', 'not mended')
PRIVATE = '\0\0\0\0HFS+ Private Data'


def missing(what):
    print(f'missing {what}')
    # A missing tool fails under CI; elsewhere the test is skipped.
    sys.exit(1 if os.environ.get('CI') == 'true' else 77)


def fill_bytes(offset, count, seed):
    """The bytes `hfs fill PATH OFFSET COUNT SEED` writes."""
    return bytes(((offset + i) * 7 + seed) & 0xFF for i in range(count))


@functools.lru_cache(maxsize=None)
def digest(data):
    """The 64-bit FNV-1a that `hfs walk` prints (each file's once: the judges ask for it again and
    again)."""
    value = 0xCBF29CE484222325
    for b in data:
        value = ((value ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f'{value:016x}'


# ---- the catalog as the disk has it ------------------------------------------------------------

class Catalog:
    """The catalog B-tree of an image (its first eight extents): depth, root and per node its kind,
    links, free space and records (key parent id, key name, data)."""

    def __init__(self, image):
        data = open(image, 'rb').read()
        header = data[HEADER:HEADER + 512]
        block = struct.unpack_from('>I', header, 40)[0]
        runs = [struct.unpack_from('>II', header, 272 + 16 + 8 * e) for e in range(8)]
        self.bytes = b''.join(data[s * block:(s + c) * block] for s, c in runs if c)
        self.node_size = struct.unpack_from('>H', self.bytes, 32)[0]
        self.depth, self.root = struct.unpack_from('>HI', self.bytes, 14)

    def node(self, n):
        raw = self.bytes[n * self.node_size:(n + 1) * self.node_size]
        forward, _backward, kind, height, count = struct.unpack_from('>IIbBH', raw, 0)
        offsets = [struct.unpack_from('>H', raw, self.node_size - 2 * (i + 1))[0] for i in range(count + 1)]
        records = []
        for i in range(count):
            at = offsets[i]
            key_length, parent, name_length = struct.unpack_from('>HIH', raw, at)
            name = raw[at + 8:at + 8 + 2 * name_length].decode('utf-16-be', errors='replace')
            records.append((parent, name, raw[at + 2 + key_length:offsets[i + 1]]))
        return {'forward': forward, 'kind': kind, 'height': height, 'records': records,
                'free': self.node_size - offsets[count] - 2 * (count + 1)}

    def level(self, height):
        """The nodes of one level, from the left."""
        node = self.root
        for _ in range(self.depth - height):
            node = struct.unpack_from('>I', self.node(node)['records'][0][2], 0)[0]
        nodes = []
        while node and len(nodes) < 100000:
            nodes.append(node)
            node = self.node(node)['forward']
        return nodes

    def parents(self):
        """{node: the index node that names it}."""
        named = {}
        for height in range(2, self.depth + 1):
            for node in self.level(height):
                for _p, _n, data in self.node(node)['records']:
                    named[struct.unpack_from('>I', data, 0)[0]] = node
        return named

    def folder_id(self, path):
        parent = 2
        for part in path.split('/'):
            parent = next(struct.unpack_from('>I', data, 8)[0] for node in self.level(1)
                          for p, name, data in self.node(node)['records']
                          if p == parent and name == part and struct.unpack_from('>h', data, 0)[0] == 1)
        return parent

    def map_nodes(self):
        node, nodes = struct.unpack_from('>I', self.bytes, 0)[0], []
        while node and len(nodes) < 10000:
            nodes.append(node)
            node = struct.unpack_from('>I', self.bytes, node * self.node_size)[0]
        return nodes

    def files(self):
        """(parent, name, file record) of every file record of the leaves."""
        return [(parent, name, data) for node in self.level(1) for parent, name, data in self.node(node)['records']
                if len(data) >= 248 and struct.unpack_from('>h', data, 0)[0] == 2]

    def links_above_counts(self):
        """The inodes of the private data folder that more hard links name than their link count says
        (deleting all but one of them would free the file under the last)."""
        private = next((struct.unpack_from('>I', data, 8)[0] for node in self.level(1)
                        for parent, name, data in self.node(node)['records'] if parent == 2 and name == PRIVATE), None)
        links, counts = {}, {}
        for parent, _name, data in self.files():
            if data[48:56] == b'hlnkhfs+':
                inode = struct.unpack_from('>I', data, 44)[0]
                links[inode] = links.get(inode, 0) + 1
            if parent == private:
                counts[struct.unpack_from('>I', data, 8)[0]] = struct.unpack_from('>I', data, 44)[0]
        return [f'iNode{inode}: {links.get(inode, 0)} links, count {count}' for inode, count in counts.items()
                if links.get(inode, 0) > count]

    def in_use(self):
        """The node map: the header node's map record, then each map node's."""
        def record(n, i):
            at = n * self.node_size
            start, end = (struct.unpack_from('>H', self.bytes, at + self.node_size - 2 * (i + k))[0] for k in (1, 2))
            return self.bytes[at + start:at + end]
        bits = record(0, 2) + b''.join(record(n, 0) for n in self.map_nodes())
        return lambda n: n // 8 < len(bits) and bits[n // 8] & (0x80 >> (n % 8))

    def named_but_free(self):
        """The nodes the root, an index record or a sibling link names that the map calls free (a
        checker's repair, or the next change, may give them to another use)."""
        try:
            used = self.in_use()
            named = {self.root} | set(self.parents())
            for height in range(1, self.depth + 1):
                named.update(self.level(height))
        except (struct.error, IndexError):
            # A node torn in the middle of its write: its records cannot be walked.
            return ['the index nodes cannot be walked']
        return [f'node {n} named but free in the map' for n in sorted(named) if n and not used(n)]

    def shape(self):
        """{node: height} of every node in the tree."""
        return {node: height for height in range(1, self.depth + 1) for node in self.level(height)}


# ---- the volumes -----------------------------------------------------------------------------------

SRC = [f'{n:02d} {"s" * 90}' for n in range(40)]
DST = [f'{n:02d} {"d" * 90}' for n in range(3)]
SPARSE = [f'{n:02d} {"p" * 60}' for n in range(30)]
DEEP = [f'{n:03d} {"q" * 200}' for n in range(200)]
FRAG_PIECES = 14


def tree_files():
    """{path: (bytes, seed)} of the files put on every volume before an operation."""
    files = {f'src/{name}': (fill_bytes(0, 1000 + 397 * n, n), n) for n, name in enumerate(SRC)}
    files.update({f'dst/{name}': (fill_bytes(0, 5000 + n, 50 + n), 50 + n) for n, name in enumerate(DST)})
    files.update({f'sparse/{name}': (fill_bytes(0, 700 + n, 90 + n), 90 + n) for n, name in enumerate(SPARSE)})
    files['keep/deep/inner file'] = (fill_bytes(0, 20000, 77), 77)
    files['root file'] = (fill_bytes(0, 9000, 88), 88)
    files['empty file'] = (b'', 0)
    files['links/a'] = (fill_bytes(0, 12345, 61), 61)
    files['links/b'] = files['links/a']
    # A file of one block per piece, each piece behind one of another file: more extents than the
    # eight a catalog record holds.
    files['frag/big'] = (fill_bytes(0, FRAG_PIECES * BLOCK, 33), 33)
    files['frag/pad'] = (fill_bytes(0, FRAG_PIECES * BLOCK, 34), 34)
    return files


def tree_batch(files):
    lines = [['mkdir', name] for name in ('src', 'dst', 'keep', 'keep/deep', 'sparse', 'links', 'frag')]
    for path, (data, seed) in files.items():
        if path.startswith('frag/') or path == 'links/b':
            continue
        lines.append(['create', path])
        if data:
            lines.append(['fill', path, '0', str(len(data)), str(seed)])
    lines += [['create', 'frag/big'], ['create', 'frag/pad']]
    for piece in range(FRAG_PIECES):
        for path, seed in (('frag/big', 33), ('frag/pad', 34)):
            lines.append(['fill', path, str(piece * BLOCK), str(BLOCK), str(seed)])
    lines.append(['link', 'links/b', 'links/a'])
    return lines


# mkfs.hfsplus options and volume sizes: a journal of the 8 MiB the driver takes at least needs a
# volume of 128 MiB.
VARIANTS = {'plain': ([], 16), 'journaled': (['-J'], 128), 'hfsx': (['-s'], 16)}


def copy_image(source, target):
    """A copy that keeps the image sparse."""
    subprocess.run(['cp', '--sparse=always', source, target], check=True)


def sectors_of(image):
    return os.path.getsize(image) // 512


# ---- the operations ----------------------------------------------------------------------------------

class Target:
    """A file the operation works on and the states it may be found in: each a bytes value, None
    (absent) or a function of the bytes found.  With `keep_one_of`, one of those paths at least must
    be found with these bytes (a renamed file under either name)."""

    def __init__(self, path, *states, keep_one_of=()):
        self.path, self.states, self.keep_one_of = path, states, keep_one_of

    def allows(self, data):
        for state in self.states:
            if callable(state):
                if data is not None and state(data):
                    return True
            elif state == data:
                return True
        return False

    def simple(self):
        return not any(callable(state) for state in self.states)


TREE = tree_files()


def old(path):
    return TREE[path][0]


def partly_written(path, offset, count, seed):
    before = old(path)
    after = before[:offset] + fill_bytes(offset, count, seed) + before[offset + count:]

    def allows(data):
        # Block by block old or new inside the range; nothing changed outside it.
        if len(data) != len(before) or data[:offset] != before[:offset] or data[offset + count:] != before[offset + count:]:
            return False
        return all(data[b:b + BLOCK] in (before[b:b + BLOCK], after[b:b + BLOCK]) for b in range(offset, offset + count, BLOCK))

    return allows


class Operation:
    """Its name; the volume it starts from; the batch lines (or a function of the matrix and the
    volume that chooses them from the catalog); the files it works on; what its trace must show
    (the shape it claims); the variants it runs on, and those the fixed sample runs it on."""

    def __init__(self, name, base, lines, targets, shows=(), variants=tuple(VARIANTS), sampled=('plain',),
                 flush_sampled=()):
        self.name, self.base, self.lines, self.targets, self.shows, self.variants = name, base, lines, targets, shows, variants
        self.sampled, self.flush_sampled = sampled, flush_sampled


def split_create(folder, names, rename, index_full):
    """A create whose record goes between two records of a full leaf of `folder`, so that the leaf
    splits there; with `index_full`, of a leaf whose index node has no room for one more separator
    either."""

    def choose(image):
        catalog = Catalog(image)
        parent = catalog.folder_id(folder)
        named = catalog.parents()
        for leaf in catalog.level(1):
            info = catalog.node(leaf)
            mine = [i for i, (p, name, _d) in enumerate(info['records']) if p == parent and name in names]
            if len(mine) < 2:
                continue
            name = rename(info['records'][mine[0]][1])
            # The new file record (key, data and its place in the offsets) and its separator.
            key = 8 + 2 * len(name)
            if info['free'] >= key + 248 + 2 or (index_full and catalog.node(named[leaf])['free'] >= key + 4 + 2):
                continue
            return [['create', f'{folder}/{name}']]
        raise RuntimeError(f'no full leaf in {folder}')

    return choose


# A new file whose record reached the disk before its thread: listed, but not opened (the thread
# sorts behind the record; a checker mends it).  Allowed for what the operation makes, never for
# what was there before.
HALF_MADE = 'unreadable'


# Volumes that are the tree and a few changes more: the batch lines, the files they add (each with
# the bytes of a file of the tree) and those they remove.
DEEPER = 'keep/deep/deeper'
BASES = {
    # A folder made after every item of the tree: its id sorts behind theirs.
    'late': ([['mkdir', 'late']], {}, ()),
    'deeper': ([['mkdir', DEEPER]], {}, ()),
    # Three links of one file, one of them three folders down.
    'three links': ([['mkdir', DEEPER], ['link', f'{DEEPER}/c', 'links/a']], {f'{DEEPER}/c': 'links/a'}, ()),
    'last link': ([['delete', 'links/b']], {}, ('links/b',)),
}


def moved(old_path, new_path):
    """The targets of a rename of the file at `old_path`: under either name, or both."""
    return [Target(old_path, None, old(old_path), keep_one_of=(old_path, new_path)), Target(new_path, None, old(old_path))]


def moved_folder(old_folder, new_folder, names):
    """The same for the files of a folder moved whole."""
    return [target for name in names for target in moved(f'{old_folder}/{name}', f'{new_folder}/{name}')]


def made_by(lines):
    return [Target(line[1], None, b'', HALF_MADE) for line in lines]


OPERATIONS = [
    Operation('create depth 2', 'tree', split_create('src', SRC, lambda name: name[:2] + 'a' + name[3:], False),
              'made', shows=('new catalog leaf', 'depth 2'), sampled=tuple(VARIANTS)),
    Operation('create depth 3', 'deep', split_create('big', DEEP, lambda name: name[:3] + 'a' + name[4:], True),
              'made', shows=('new catalog leaf', 'new catalog index', 'depth 3')),
    Operation('mkdir', 'tree', [['mkdir', 'dst/new folder']], [Target('dst/new folder/', None, 'listed', HALF_MADE)],
              sampled=('plain', 'hfsx')),
    Operation('grow', 'tree', [['fill', f'src/{SRC[7]}', str(len(old(f"src/{SRC[7]}"))), '150000', '9']],
              [Target(f'src/{SRC[7]}', old(f'src/{SRC[7]}'),
                      old(f'src/{SRC[7]}') + fill_bytes(len(old(f'src/{SRC[7]}')), 150000, 9))], flush_sampled=('plain',)),
    Operation('delete', 'tree', [['delete', f'src/{SRC[11]}']], [Target(f'src/{SRC[11]}', None, old(f'src/{SRC[11]}'))],
              sampled=tuple(VARIANTS), flush_sampled=('plain',)),
    Operation('delete frees a leaf', 'tree', 'sparse', 'sparse', shows=('freed catalog leaf',)),
    Operation('rename within', 'tree', [['rename', f'src/{SRC[5]}', f'src/39 {"z" * 90}']],
              [Target(f'src/{SRC[5]}', None, old(f'src/{SRC[5]}'), keep_one_of=(f'src/{SRC[5]}', f'src/39 {"z" * 90}')),
               Target(f'src/39 {"z" * 90}', None, old(f'src/{SRC[5]}'))], shows=('two catalog leaves',),
              sampled=('plain', 'hfsx')),
    Operation('rename between', 'tree', [['rename', f'src/{SRC[13]}', f'dst/{SRC[13]} moved']],
              [Target(f'src/{SRC[13]}', None, old(f'src/{SRC[13]}'),
                      keep_one_of=(f'src/{SRC[13]}', f'dst/{SRC[13]} moved')),
               Target(f'dst/{SRC[13]} moved', None, old(f'src/{SRC[13]}'))], sampled=tuple(VARIANTS)),
    # A folder of files moved whole (the catalog's rename; the directory objects move only empty
    # folders), into an older folder and into one made after it, whose record sorts behind the
    # moved folder's thread; a file moved into that one likewise.  The shapes with sampled=() run in
    # the full sweep alone (the fixed sample keeps the two moves into a younger folder).
    Operation('rename folder', 'tree', [['rename', 'keep/deep', 'dst/deep moved']],
              moved_folder('keep/deep', 'dst/deep moved', ['inner file']), variants=('plain', 'hfsx'), sampled=()),
    Operation('rename folder later', 'late', [['rename', 'keep/deep', 'late/deep moved']],
              moved_folder('keep/deep', 'late/deep moved', ['inner file']), variants=('plain', 'hfsx')),
    Operation('rename into later', 'late', [['rename', f'src/{SRC[17]}', 'late/moved']],
              moved(f'src/{SRC[17]}', 'late/moved'), variants=('plain', 'hfsx')),
    # A change of case only: the same key on a volume that folds case, another on HFSX.
    Operation('rename case', 'tree', [['rename', f'src/{SRC[9]}', f'src/{SRC[9].upper()}']],
              moved(f'src/{SRC[9]}', f'src/{SRC[9].upper()}'), variants=('plain', 'hfsx'), sampled=()),
    # A name of 255 units: the thread grows by 330 bytes.
    Operation('rename long', 'tree', [['rename', f'src/{SRC[3]}', f'src/03 {"L" * 252}']],
              moved(f'src/{SRC[3]}', f'src/03 {"L" * 252}'), variants=('plain', 'hfsx'), sampled=()),
    Operation('link', 'tree', [['link', 'dst/linked', f'src/{SRC[21]}']],
              [Target('dst/linked', None, old(f'src/{SRC[21]}'), HALF_MADE)], sampled=tuple(VARIANTS)),
    Operation('link again', 'tree', [['link', 'dst/third', 'links/a']], [Target('dst/third', None, old('links/a'), HALF_MADE)]),
    Operation('unlink', 'tree', [['delete', 'links/b']], [Target('links/b', None, old('links/a'))], sampled=tuple(VARIANTS)),
    # A third link three folders down; then each of three links removed, and the last one.
    Operation('link deep', 'deeper', [['link', f'{DEEPER}/c', 'links/a']], [Target(f'{DEEPER}/c', None, old('links/a'), HALF_MADE)],
              variants=('plain',), sampled=()),
    Operation('unlink first of 3', 'three links', [['delete', 'links/a']], [Target('links/a', None, old('links/a'))],
              variants=('plain',), sampled=()),
    Operation('unlink deep of 3', 'three links', [['delete', f'{DEEPER}/c']], [Target(f'{DEEPER}/c', None, old('links/a'))],
              variants=('plain',), sampled=()),
    Operation('unlink last', 'last link', [['delete', 'links/a']], [Target('links/a', None, old('links/a'))],
              variants=('plain',), sampled=()),
    Operation('write middle', 'tree', [['fill', 'frag/big', str(5 * BLOCK), str(4 * BLOCK), '201']],
              [Target('frag/big', partly_written('frag/big', 5 * BLOCK, 4 * BLOCK, 201))]),
    Operation('truncate', 'tree', [['truncate', 'frag/big', str(3 * BLOCK + 100)]],
              [Target('frag/big', old('frag/big'), old('frag/big')[:3 * BLOCK + 100])], shows=('extents node',),
              sampled=tuple(VARIANTS)),
    # Enough names that the catalog file takes one clump more, in place or, on the volume whose free
    # space lies only between the catalog's extents, moved to new runs.
    Operation('catalog grows', 'full', [['create', f'dst/{n:03d} {"m" * 100}'] for n in range(60)], 'made',
              shows=('catalog grows',), variants=('plain',)),
    Operation('catalog moves', 'no room', [['create', f'dst/{n:03d} {"m" * 100}'] for n in range(60)], 'made',
              shows=('catalog moves',), variants=('plain',)),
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
        self.volumes = {}

    def run(self, args, data=None):
        # A reader that loops on a damaged volume answers as one that cannot read it.
        try:
            result = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env,
                                    timeout=120)
        except subprocess.TimeoutExpired:
            return 124, '', f'{args[0]}: no answer in 120 s'
        return result.returncode, result.stdout.decode(errors='replace'), result.stderr.decode(errors='replace')

    def batch(self, image, lines, options=()):
        text = ''.join('\t'.join(line) + '\n' for line in lines).encode()
        return self.run([self.fsdrv] + list(options) + ['--hfsplus', image, 'hfs', 'batch'], text)

    def must(self, image, lines, what):
        rc, out, err = self.batch(image, lines)
        if rc or out:
            raise RuntimeError(f'{what}: {out[:300]}{err[-300:]}')

    # ---- making the volumes -------------------------------------------------------------------------

    def volume(self, variant, base):
        """(image, {path: bytes} of the files on it, the sparse file left alone in its leaf): the tree
        above on a new volume of the variant, checked by fsck.hfsplus."""
        if (variant, base) in self.volumes:
            return self.volumes[(variant, base)]
        image = os.path.join(self.work, f'{variant}-{base}.hfs')
        options, megabytes = VARIANTS[variant]
        with open(image, 'wb') as f:
            f.truncate(megabytes << 20)
        rc, out, err = self.run(['mkfs.hfsplus'] + options + ['-v', 'matrix', image])
        if rc:
            raise RuntimeError(f'mkfs.hfsplus: {out}{err}')
        if variant == 'hfsx':
            # An HFSX volume keeps a count of folders in every folder; mkfs.hfsplus leaves the root
            # folder without the flag that says so, which fsck.hfsplus sets.
            rc, out, err = self.run(['fsck.hfsplus', '-fy', image])
            if 'repaired successfully' not in out:
                raise RuntimeError(f'hfsx root folder: {out}')
        files = {path: data for path, (data, _seed) in TREE.items()}
        self.must(image, tree_batch(TREE), 'tree not made')
        lone = self.leave_one_in_a_leaf(image, files)
        if base == 'deep':
            lines = [['mkdir', 'big']] + [['create', f'big/{name}'] for name in DEEP]
            self.must(image, lines, 'deep catalog not made')
            files.update({f'big/{name}': b'' for name in DEEP})
        elif base == 'no room':
            self.leave_no_room(image, files)
        elif base == 'full':
            self.fill_catalog(image, files)
        elif base in BASES:
            lines, added, removed = BASES[base]
            self.must(image, lines, f'{base} not made')
            files.update({path: old(source) for path, source in added.items()})
            for path in removed:
                del files[path]
        rc, out, err = self.run(['fsck.hfsplus', '-fn', image])
        if 'appears to be OK' not in out:
            raise RuntimeError(f'{variant} {base} volume not sound: {out}')
        self.volumes[(variant, base)] = (image, files, lone)
        return self.volumes[(variant, base)]

    def leave_one_in_a_leaf(self, image, files):
        """Deletes every sparse file of one catalog leaf that holds only sparse files' records but
        the first, so that deleting that one empties the leaf; its name."""
        catalog = Catalog(image)
        parent = catalog.folder_id('sparse')
        for leaf in catalog.level(1):
            names = [name for p, name, _d in catalog.node(leaf)['records'] if p == parent and name]
            if len(names) >= 2 and len(names) == len(catalog.node(leaf)['records']):
                self.must(image, [['delete', f'sparse/{name}'] for name in names[1:]], 'sparse leaf')
                for name in names[1:]:
                    del files[f'sparse/{name}']
                return names[0]
        raise RuntimeError('no catalog leaf holds sparse files only')

    def catalog_free_nodes(self, image):
        data = open(image, 'rb').read()
        tree = self.header_field(image, '>I', 272 + 16) * BLOCK
        return struct.unpack_from('>I', data, tree + 14 + 26)[0]

    def fill_catalog(self, image, files):
        """Names until the catalog has few free nodes left (a change grows the tree when fewer than
        its insertions may need are free): the next sixty names make it grow."""
        self.must(image, [['mkdir', 'room']], 'room')
        for round in range(400):
            free = self.catalog_free_nodes(image)
            if free <= 20:
                return
            names = [f'room/name {round:03d} {n:02d} {"g" * 100}' for n in range(40 if free > 30 else 4)]
            self.must(image, [['create', name] for name in names], 'names')
            files.update({name: b'' for name in names})
        raise RuntimeError('the catalog does not fill')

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

    def leave_no_room(self, image, files):
        """The catalog's free space lies only between its first extent and its last: the free runs
        before the catalog are filled, a run as long as the catalog with three clumps is taken right
        behind it (file 'long run'), names are created until the catalog has grown once (behind that
        run) and has few free nodes left, a file takes the rest of the space but four blocks, and
        'long run' goes.  The catalog's next growth finds no clump before or behind its extents and
        moves the tree into the long run, with room for one more growth in place behind it."""
        clump = self.header_field(image, '>I', 272 + 8) // BLOCK
        run = self.header_field(image, '>I', 272 + 12) + 3 * clump

        def catalog(field):
            data = open(image, 'rb').read()
            tree = self.header_field(image, '>I', 272 + 16) * BLOCK
            return struct.unpack_from('>I', data, tree + 14 + field)[0]

        # A file of a free run's very length takes that run.
        fillers = [length for first, length in self.free_runs(image) if first < self.header_field(image, '>I', 272 + 16)]
        lines = [['mkdir', 'room']]
        for n, length in enumerate(fillers):
            lines += [['create', f'room/low {n}'], ['fill', f'room/low {n}', '0', str(length * BLOCK), '6']]
            files[f'room/low {n}'] = fill_bytes(0, length * BLOCK, 6)
        self.must(image, lines, 'low runs')
        self.must(image, [['create', 'room/long run'], ['fill', 'room/long run', '0', str(run * BLOCK), '3']], 'long run')
        blocks = self.header_field(image, '>I', 272 + 12)
        for round in range(100):
            names = [f'room/name {round:03d} {n:02d} {"g" * 100}' for n in range(20)]
            self.must(image, [['create', name] for name in names], 'names')
            files.update({name: b'' for name in names})
            if self.header_field(image, '>I', 272 + 12) != blocks and catalog(26) <= 30:   # freeNodes
                break
        else:
            raise RuntimeError('the catalog did not grow')
        rest = (self.header_field(image, '>I', 48) - 8) * BLOCK
        self.must(image, [['create', 'room/rest'], ['fill', 'room/rest', '0', str(rest), '5']], 'rest')
        files['room/rest'] = fill_bytes(0, rest, 5)
        self.must(image, [['delete', 'room/long run']], 'long run gone')

    # ---- one operation ------------------------------------------------------------------------

    def prepare(self, operation, variant):
        """The volume, its files, the batch lines and the targets of an operation on a variant."""
        image, files, lone = self.volume(variant, operation.base)
        lines = operation.lines
        if lines == 'sparse':
            lines = [['delete', f'sparse/{lone}']]
        elif callable(lines):
            lines = lines(image)
        targets = operation.targets
        if targets == 'made':
            targets = made_by(lines)
        elif targets == 'sparse':
            targets = [Target(f'sparse/{lone}', None, files[f'sparse/{lone}'])]
        return image, files, lines, targets

    def trace(self, tag, base, lines):
        """The writes of the operation, in order, as (first sector, count); and the volume after it."""
        image = os.path.join(self.work, f'{tag}-traced.hfs')
        copy_image(base, image)
        rc, out, err = self.batch(image, lines, ['--trace-writes'])
        if rc or out:
            raise RuntimeError(f'{tag}: the operation failed unhindered: {out}{err[-500:]}')
        writes = [tuple(int(v) for v in line.split()[1:3]) for line in err.splitlines() if line.startswith('write ')]
        # Per flush, the number of writes before it.
        flushes, seen = [], 0
        for line in err.splitlines():
            seen += line.startswith('write ')
            if line.startswith('flush'):
                flushes.append(seen)
        return writes, flushes, image

    def check_shape(self, operation, base, traced, holds):
        """What the operation claims to build, seen in the catalog before and after it."""
        before, after = Catalog(base), Catalog(traced)
        was, now = before.shape(), after.shape()
        header = lambda image, at: self.header_field(image, '>I', at)
        seen = {
            'new catalog leaf': any(h == 1 and was.get(n) != 1 for n, h in now.items()),
            'new catalog index': any(h >= 2 and was.get(n) != h for n, h in now.items()),
            'freed catalog leaf': any(h == 1 and n not in now for n, h in was.items()),
            'depth 2': before.depth == 2 and after.depth == 2,
            'depth 3': before.depth == 3 and after.depth == 3,
            'two catalog leaves': len({n for n in now if now[n] == 1 and any(f'catalog node {n} ' in h for h in holds)}) >= 2,
            'extents node': any(h.startswith('extents node') for h in holds),
            'catalog grows': header(traced, 272 + 12) > header(base, 272 + 12) and header(traced, 272 + 16) == header(base, 272 + 16),
            'catalog moves': header(traced, 272 + 16) != header(base, 272 + 16),
        }
        wrong = [what for what in operation.shows if not seen[what]]
        if wrong:
            raise RuntimeError(f'{operation.name}: the operation does not show {", ".join(wrong)}')

    def tree_runs(self, data):
        """{tree name: its runs of blocks} of a volume's bytes."""
        header = data[HEADER:HEADER + 512]
        extents_tree = struct.unpack_from('>I', header, 192 + 16)[0] * struct.unpack_from('>I', header, 40)[0]
        runs = {}
        for name, cnid, at in (('allocation', 6, 112), ('extents', 3, 192), ('catalog', 4, 272), ('attributes', 8, 352)):
            runs[name] = [struct.unpack_from('>II', header, at + 16 + 8 * e) for e in range(8)]
            runs[name] += self.overflow_runs(data, extents_tree, cnid)
        return runs

    def describe(self, data, sector, before=None, catalog_nodes=None):
        """What a sector holds on the volume (its bytes) after the operation; with the tree runs of
        the volume before it, a node in space a tree did not have before is one of its new nodes, and
        so is a catalog node that was not in the catalog (`catalog_nodes`, header and map nodes
        included) before."""
        header = data[HEADER:HEADER + 512]
        if sector == HEADER // 512:
            return 'volume header'
        if sector == len(data) // 512 - 2:
            return 'alternate header'
        block_size = struct.unpack_from('>I', header, 40)[0]
        per_block = block_size // 512
        extents_tree = struct.unpack_from('>I', header, 192 + 16)[0] * block_size
        journal = struct.unpack_from('>I', header, 12)[0]
        if struct.unpack_from('>I', header, 4)[0] & 0x2000 and sector // per_block == journal:
            return 'journal info block'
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
                    if before is not None and not any(s * per_block <= sector < (s + c) * per_block
                                                      for s, c in before[name] if c):
                        return f'{name} new node'
                    within = (offset + sector - start * per_block) * 512
                    tree = runs[0][0] * block_size
                    node_size = struct.unpack_from('>H', data, tree + 32)[0]
                    place = sector * 512 - within % node_size
                    node = data[place:place + node_size]
                    kind = {0xFF: 'leaf', 0: 'index', 1: 'header', 2: 'map'}.get(node[8], '?')
                    if not any(node):
                        kind = 'free'
                    number = within // node_size
                    if name == 'catalog' and catalog_nodes is not None and number not in catalog_nodes and kind != 'free':
                        return 'catalog new node'
                    return f'{name} node {number} ({kind})'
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
    def sample(holds):
        """The first write of every distinct structure: each tree node the tree had before (by its
        number), its nodes in new space (one structure: a clump it grew by, new runs it moved to),
        the nodes it freed, the allocation map, each volume header, the journal's info block, the
        file data."""
        first = {}
        for k, what in enumerate(holds):
            first.setdefault(what.split(' node ')[0] + ' free nodes' if what.endswith('(free)') else what.split(' (')[0], k)
        return sorted(first.values())

    def fault_options(self, mode, k, writes, sectors):
        """fsdrv's options that make request k (from 0) fail in a mode, on a volume of `sectors`."""
        if mode == 'once':
            return ['--fail-write-number', str(k + 1)]
        if mode == 'flush':
            return ['--fail-flush-number', str(k + 1)]
        if mode == 'stop':
            return ['--fail-write', f'0:{sectors}:{k + 1}+']
        first, count = writes[k]
        middle = first + count // 2
        # Every request that reaches the second half's sectors or anything behind them counts.
        seen = sum(1 for f, c in writes[:k + 1] if f + c > middle)
        return ['--fail-write', f'{middle}:{sectors - middle}:{seen}+']

    def judge(self, tag, operation, lines, targets, files, base, writes, k, mode):
        image = os.path.join(self.work, f'{tag}-{mode}-{k}.hfs')
        copy_image(base, image)
        rc, out, err = self.batch(image, lines, ['--trace-writes'] + self.fault_options(mode, k, writes, sectors_of(image)))
        code = next((line.split()[1] for line in out.splitlines() if line.startswith('error ')), '')
        row = {'code': code or (f'rc {rc}' if rc else 'none'), 'lost': [], 'faults': []}
        trace = [line for line in err.splitlines() if line.startswith('write ') or line.startswith('flush')]
        failed = [i for i, line in enumerate(trace) if line.endswith(' failed')]
        if not failed:
            row['faults'].append('the failure never hit')
        elif any(line.startswith('write ') and not line.endswith(' failed') for line in trace[failed[0] + 1:]):
            row['faults'].append('wrote after the failure')
        if rc == 0 and not code:
            row['faults'].append('failure reported as success')
        row['ours'] = self.judge_ours(image, files, targets, row['lost'], 'ours')
        catalog = Catalog(image)
        row['lost'] += [f'links: {complaint}' for complaint in catalog.links_above_counts()]
        row['lost'] += [f'catalog: {complaint}' for complaint in catalog.named_but_free()]
        row['tsk'] = self.judge_listing(self.by_sleuthkit(image, f'{tag}-{mode}-{k}'), files, targets, row['lost'], 'tsk')
        rc, out, _ = self.run(['fsck.hfsplus', '-fn', image])
        row['fsck'] = 'OK' if 'appears to be OK' in out else self.complaint(out)
        row['fixed'] = '-'
        if row['fsck'] != 'OK':
            repaired = image + '.fixed'
            copy_image(image, repaired)
            self.run(['fsck.hfsplus', '-fy', repaired])
            rc, out, _ = self.run(['fsck.hfsplus', '-fn', repaired])
            row['fixed'] = self.judge_listing(self.by_sleuthkit(repaired, f'{tag}-{mode}-{k}-fixed'), files, targets,
                                              row['lost'], 'tsk after fsck -fy')
            self.judge_ours(repaired, files, targets, row['lost'], 'ours after fsck -fy')
            if 'appears to be OK' not in out:
                # Nothing lost, but the checker cannot mend all of it (two records of one
                # item's id, which the add-then-remove of a move leaves for a moment).
                row['fixed'] += ', not mended'
                row['unmended'] = self.complaint(out)
            os.remove(repaired)
        os.remove(image)
        return row

    def complaint(self, out):
        lines = out.splitlines()
        try:
            start = next(i for i, line in enumerate(lines) if 'volume name is' in line) + 1
        except StopIteration:
            start = 0
        complaints = [line.strip() for line in lines[start:] if line.startswith('   ') and 'It should be' not in line]
        return (complaints[0] if complaints else lines[-1].strip() if lines else '?')[:60]

    def judge_ours(self, image, files, targets, lost, who):
        """Our driver mounted again (read-only): what it lists and reads, judged."""
        rc, out, _ = self.run([self.fsdrv, '--hfsplus-read-only', image, 'hfs', 'walk'])
        if rc and not out:
            lost.append(f'{who}: the volume does not mount')
            return 'no mount'
        found, refused = {}, []
        for line in out.splitlines():
            parts = line.split('\t')
            if parts[0] == 'file':
                found[parts[1][1:]] = parts[3]
            elif parts[0] == 'dir':
                found.setdefault(parts[1][1:] + '/', 'listed')
            elif parts[0] == 'unreadable':
                found[parts[1][1:]] = 'unreadable'
            elif parts[0] == 'refused':
                refused.append(parts[1])
        for refusal in refused:
            folder = refusal.strip('/')
            if any(path.startswith(folder + '/') or not folder for path in files):
                lost.append(f'{who}: refused {refusal[:30]}')
            else:
                found[folder + '/'] = HALF_MADE
        # The file a target's states are not whole values of is read whole.
        for target in targets:
            if not target.simple() and target.path in found:
                rc, data, _ = self.run_bytes([self.fsdrv, '--hfsplus-read-only', image, 'cat', '/' + target.path])
                found[target.path] = data if rc == 0 else 'unreadable'
        return self.verdict(files, targets, found, lost, who, digests=True)

    def run_bytes(self, args):
        result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        return result.returncode, result.stdout, result.stderr

    def by_sleuthkit(self, image, tag):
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
            if path.startswith('$') or path.startswith('^^^^HFS+ Private Data'):
                continue
            place = os.path.join(target, path)
            files[path] = open(place, 'rb').read() if os.path.isfile(place) else b''
        shutil.rmtree(target, ignore_errors=True)
        return files

    def judge_listing(self, found, files, targets, lost, who):
        if found is None:
            lost.append(f'{who}: the volume cannot be read')
            return 'unreadable'
        return self.verdict(files, targets, found, lost, who)

    @staticmethod
    def verdict(files, targets, found, lost, who, digests=False):
        """'all' when every earlier file is there as it may be; the targets' states besides."""
        def same(data, expected):
            if isinstance(expected, str):
                return data == expected
            if digests and isinstance(data, str):
                return expected is not None and data == digest(expected)
            return data == expected

        by_path = {target.path: target for target in targets}
        missing_files = []
        for path, data in files.items():
            if path in by_path:
                continue
            if path not in found or not same(found[path], data):
                missing_files.append(path)
        states = []
        for target in targets:
            data = found.get(target.path)
            allowed = any(same(data, state) if not callable(state) else
                          (isinstance(data, bytes) and state(data)) for state in target.states if state is not None)
            if data is None and None in target.states:
                allowed = True
            if not allowed:
                missing_files.append(target.path)
            if target.keep_one_of:
                expected = next(s for s in target.states if isinstance(s, bytes))
                if not any(p in found and same(found[p], expected) for p in target.keep_one_of):
                    missing_files.append(target.path)
            states.append('-' if data is None else 'half' if data == HALF_MADE else
                          'old' if target.path in files and same(data, files[target.path]) else 'new')
        for path in missing_files:
            lost.append(f'{who}: {path[:30]}')
        state = ''.join(states[:8])
        return ('all' if not missing_files else f'{len(missing_files)} lost') + (f', {state}' if state else '')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('fsdrv')
    parser.add_argument('--full', action='store_true')
    parser.add_argument('--operation', action='append')
    parser.add_argument('--variant', action='append')
    parser.add_argument('--mode', action='append')
    parser.add_argument('--jobs', type=int, default=3)
    args = parser.parse_args()
    modes = args.mode or (MODES if args.full else ('stop',))
    work = tempfile.mkdtemp(prefix='hfs-matrix-')
    failures = 0
    table = {}
    try:
        matrix = Matrix(os.path.abspath(args.fsdrv), work, args.jobs)
        print(f'{"operation":20} {"variant":9} {"#":>3} {"sectors":>13}  {"holds":26} {"mode":5} {"code":7} '
              f'{"ours":16} {"sleuthkit":16} {"fsck -fn":34} {"after fsck -fy":18} verdict')
        for operation in OPERATIONS:
            if args.operation and operation.name not in args.operation:
                continue
            for variant in operation.variants:
                if args.variant and variant not in args.variant:
                    continue
                if not args.full and not args.variant and variant not in operation.sampled:
                    continue
                base, files, lines, targets = matrix.prepare(operation, variant)
                tag = f'{operation.name}-{variant}'.replace(' ', '_')
                writes, flushes, traced = matrix.trace(tag, base, lines)
                traced_bytes = open(traced, 'rb').read()
                before_runs = matrix.tree_runs(open(base, 'rb').read())
                before_catalog = Catalog(base)
                catalog_nodes = set(before_catalog.shape()) | {0} | set(before_catalog.map_nodes())
                holds = [matrix.describe(traced_bytes, first, before_runs, catalog_nodes) for first, _ in writes]
                del traced_bytes
                matrix.check_shape(operation, base, traced, holds)
                os.remove(traced)
                chosen = range(len(writes)) if args.full else matrix.sample(holds)
                jobs = [(k, mode) for k in chosen for mode in modes if mode not in ('torn', 'flush') or
                        mode == 'torn' and writes[k][1] > 1]
                # Every flush: an operation makes few.
                if 'flush' in modes or (variant in operation.flush_sampled and not args.full and not args.mode):
                    jobs += [(k, 'flush') for k in range(len(flushes))]
                with ThreadPoolExecutor(max_workers=args.jobs) as pool:
                    rows = list(pool.map(lambda job: (job, matrix.judge(tag, operation, lines, targets, files, base,
                                                                        writes, *job)), jobs))
                for (k, mode), row in rows:
                    first, count = writes[k] if mode != 'flush' else (0, 0)
                    bad = row['lost'] + row['faults']
                    counted = mode != 'torn'
                    if counted and bad:
                        failures += 1
                    entry = table.setdefault((variant, mode), dict.fromkeys(COLUMNS, 0))
                    entry['rows'] += 1
                    entry['lost'] += bool(row['lost'])
                    entry['false success'] += 'failure reported as success' in row['faults']
                    entry['not hit'] += 'the failure never hit' in row['faults']
                    entry['wrote after'] += 'wrote after the failure' in row['faults']
                    entry['not mended'] += not bad and 'unmended' in row
                    entry['checker only'] += not bad and 'unmended' not in row and row['fsck'] != 'OK'
                    if bad:
                        verdict = '; '.join(bad[:3]) + (f'; +{len(bad) - 3} more' if len(bad) > 3 else '')
                    elif 'unmended' in row:
                        verdict = 'not mended: ' + row['unmended']
                    else:
                        verdict = 'checker only' if row['fsck'] != 'OK' else 'ok'
                    place = f'{first}+{count}' if mode != 'flush' else 'flush'
                    what = holds[k] if mode != 'flush' else f'after write {flushes[k]}'
                    print(f'{operation.name:20} {variant:9} {k + 1:>3} {place:>13}  {what[:26]:26} '
                          f'{mode:5} {row["code"]:7} {row["ours"][:16]:16} {row["tsk"][:16]:16} {row["fsck"][:34]:34} '
                          f'{row["fixed"][:18]:18} {verdict if counted or not bad else "(torn) " + verdict}', flush=True)
                print(f'{operation.name} ({variant}): {len(writes)} writes, {len(jobs)} runs', flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print()
    print(f'{"variant":10} {"mode":5} ' + ' '.join(f'{c:>13}' for c in COLUMNS))
    for (variant, mode), entry in sorted(table.items()):
        print(f'{variant:10} {mode:5} ' + ' '.join(f'{entry[c]:>13}' for c in COLUMNS))
    print(f'{failures} rows of the once, stop and flush modes lost a file or answered wrongly (torn rows are counted apart)')
    sys.exit(1 if failures else 0)


if __name__ == '__main__':
    main()
