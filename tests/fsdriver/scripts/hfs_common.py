"""Shared helpers of the HFS+ oracle scripts: the macOS-made volume of the test data, the
command-line driver, sleuthkit's listing, and a journaled volume with transactions written
after TN1150 ("HFS Plus Volume Format", the journal)."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

BLOCK = 4096
HEADER = 1024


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


def missing(what):
    print(f'missing {what}')
    # A missing tool or fixture fails under CI; elsewhere the test is skipped.
    sys.exit(1 if os.environ.get('CI') == 'true' else 77)


class Env:
    def __init__(self, fsdrv, data, more_tools=()):
        self.fsdrv = fsdrv
        path = os.environ.get('PATH', '') + ':/usr/sbin:/sbin'
        for tool in ('7zz', 'fls', 'istat', 'cmp', 'sfdisk') + tuple(more_tools):
            if not shutil.which(tool, path=path):
                missing(f'oracle tool {tool}')
        self.dmg = os.path.join(data, 'hfsplus_zlib.dmg')
        if not os.path.exists(self.dmg):
            missing(f'fixture {self.dmg}')
        self.work = tempfile.mkdtemp(prefix='hfs-oracle-')
        self.env = dict(os.environ, LC_ALL='C.UTF-8', TZ='UTC', PATH=path)
        self.run(['7zz', 'x', '-tdmg', '-y', '-o' + self.work, self.dmg, '4.hfs'])
        self.volume = self.path('4.hfs')

    def run(self, args, data=None, check=True):
        result = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        if check and result.returncode != 0:
            raise RuntimeError(f'{args} failed ({result.returncode}): {result.stderr.decode(errors="replace")}'
                               f'{result.stdout.decode(errors="replace")}')
        return result

    def path(self, name):
        return os.path.join(self.work, name)

    def copy(self, name, source=None):
        target = self.path(name)
        shutil.copyfile(source or self.volume, target)
        return target

    def hfs(self, image, *args, read_only=False, data=None, fail_write=None):
        command = [self.fsdrv]
        if fail_write:
            command += ['--fail-write', fail_write]
        command += ['--hfsplus-read-only' if read_only else '--hfsplus', image, 'hfs'] + list(args)
        result = self.run(command, data=data.encode() if isinstance(data, str) else data, check=False)
        return result.returncode, result.stdout.decode()

    def cleanup(self):
        shutil.rmtree(self.work, ignore_errors=True)


def driver_listing(text):
    """`hfs catalog` as {id: (path, kind, data size)}; paths from the root folder's children."""
    rows = []
    for line in text.splitlines():
        cnid, parent, kind, size, _rsrc, name = line.split('\t')
        rows.append((int(cnid), int(parent), kind, int(size), name))
    names = {cnid: (parent, name) for cnid, parent, _k, _s, name in rows}

    def path(cnid):
        parts = []
        while cnid in names and names[cnid][0] != 1:
            parent, name = names[cnid]
            parts.append(name)
            cnid = parent
        return '/'.join(reversed(parts))

    return {(path(cnid), kind): size for cnid, parent, kind, size, _n in rows if parent != 1}


def sleuthkit_listing(env, image):
    """fls -r -p as {(path, kind)}: the special files left out, hard links under their own names."""
    out = env.run(['fls', '-r', '-p', '-f', 'hfs', image]).stdout.decode()
    entries = {}
    for line in out.splitlines():
        meta, _, path = line.partition('\t')
        kind_letter, rest = meta.split(' ', 1)
        cnid = int(rest.rstrip(':').split('-')[0])
        if path.startswith('$'):
            continue
        kind = {'d/d': 'dir', 'r/r': 'file', 'l/l': 'symlink'}.get(kind_letter, kind_letter)
        entries[path] = (kind, cnid)
    return entries


def backup_streams(out):
    """fsdrv backup's "record KIND LENGTH HEX" lines as [(kind, bytes)], consecutive records of one
    kind joined into one stream."""
    streams = []
    for line in out.splitlines():
        _, kind, _, data = line.split(' ')
        if not streams or streams[-1][0] != int(kind):
            streams.append((int(kind), b''))
        streams[-1] = (int(kind), streams[-1][1] + bytes.fromhex(data))
    return streams


def extended_attributes(stream):
    """A kind-7 stream as [(name, value)]: each attribute a u16 name length L, a u64 value length,
    the UTF-8 name and (when L is not 0) a zero byte, then the value.  None when the stream does not
    split exactly into such attributes."""
    attributes, at = [], 0
    while at < len(stream):
        if at + 10 > len(stream):
            return None
        name_length, value_length = struct.unpack_from('<HQ', stream, at)
        at += 10
        name = stream[at:at + name_length].decode(errors='replace')
        if name_length:
            if stream[at + name_length:at + name_length + 1] != b'\0':
                return None
            at += name_length + 1
        if at + value_length > len(stream):
            return None
        attributes.append((name, stream[at:at + value_length]))
        at += value_length
    return attributes


# ---- volume header -------------------------------------------------------------------------

def be32(data, at):
    return struct.unpack_from('>I', data, at)[0]


def put32(data, at, value):
    struct.pack_into('>I', data, at, value)


def put16(data, at, value):
    struct.pack_into('>H', data, at, value)


def set_bit(bitmap, block, used):
    if used:
        bitmap[block // 8] |= 0x80 >> (block % 8)
    else:
        bitmap[block // 8] &= ~(0x80 >> (block % 8)) & 0xFF


# ---- journal (TN1150: little-endian header and block lists) ---------------------------------

JOURNAL_MAGIC = 0x4A4E4C78
JOURNAL_ENDIAN = 0x12345678


def journal_checksum(data):
    s = 0
    for b in data:
        s = ((s << 8) ^ (s + b)) & 0xFFFFFFFF
    return (~s) & 0xFFFFFFFF


def journal_header(start, end, size, blhdr_size, jhdr_size=512):
    raw = bytearray(struct.pack('<IIQQQIII', JOURNAL_MAGIC, JOURNAL_ENDIAN, start, end, size, blhdr_size, 0, jhdr_size))
    struct.pack_into('<I', raw, 36, journal_checksum(raw))
    return bytes(raw)


def catalog_leaves(image, catalog, node_size):
    """The catalog's leaf nodes in key order (the chain from the header's first leaf), as offsets into
    the image; the catalog's nodes must lie in its first extent."""
    first_leaf = struct.unpack_from('>I', image, catalog + 14 + 10)[0]
    leaves, node = [], first_leaf
    while node and len(leaves) < 1000:
        leaves.append(catalog + node * node_size)
        node = struct.unpack_from('>I', image, catalog + node * node_size)[0]
    return leaves


def own_blocks(env, path, owners):
    """Creates the files named in `owners` ({name: (first block, blocks)}) in the root folder of a
    volume whose catalog lies in one extent, and gives each the blocks as its data fork."""
    rc, out = env.hfs(path, 'batch', data=''.join(f'create\t{name}\n' for name in owners))
    if rc != 0 or out:
        raise RuntimeError(f'owners of {sorted(owners)} not made: {out}')
    image = bytearray(open(path, 'rb').read())
    header = image[HEADER:HEADER + 512]
    block_size = be32(header, 40)
    catalog = be32(header, 272 + 16) * block_size
    node_size = struct.unpack_from('>H', image, catalog + 32)[0]
    if be32(header, 272 + 12) != be32(header, 272 + 20):
        raise RuntimeError('catalog in more than one extent')
    given = 0
    for leaf, i in ((leaf, i) for leaf in catalog_leaves(image, catalog, node_size)
                    for i in range(struct.unpack_from('>H', image, leaf + 10)[0])):
        at = leaf + struct.unpack_from('>H', image, leaf + node_size - 2 * (i + 1))[0]
        key_length, parent, name_length = struct.unpack_from('>HIH', image, at)
        name = image[at + 8:at + 8 + 2 * name_length].decode('utf-16-be')
        record = at + 2 + key_length
        if parent == 2 and name in owners and struct.unpack_from('>H', image, record)[0] == 2:
            first, count = owners[name]
            # The data fork (at 88 of a file record): logical size, clump, blocks, first extent.
            struct.pack_into('>QIIII', image, record + 88, count * block_size, 0, count, first, count)
            given += 1
    if given != len(owners):
        raise RuntimeError(f'{given} of {len(owners)} owners found')
    with open(path, 'wb') as f:
        f.write(image)


def make_journaled(env, name, total_blocks=3000, journal_blocks=2048):
    """The macOS volume grown to `total_blocks` with an empty journal of `journal_blocks` blocks
    (8 MiB): info block at block 468, journal behind it, owned by the files .journal_info_block
    and .journal as on macOS (fsck.hfsplus finds the blocks orphaned otherwise).  Answers (path,
    journal offset, size)."""
    source = bytearray(open(env.volume, 'rb').read())
    old_blocks = len(source) // BLOCK
    image = bytearray(total_blocks * BLOCK)
    image[:len(source) - BLOCK] = source[:len(source) - BLOCK]     # without the old alternate header block
    header = bytearray(source[HEADER:HEADER + 512])
    info_block = old_blocks
    journal_start = info_block + 1
    allocation = be32(header, 112 + 16) * BLOCK
    bitmap = image[allocation:allocation + BLOCK]
    set_bit(bitmap, old_blocks - 1, False)
    for block in [info_block] + list(range(journal_start, journal_start + journal_blocks)) + [total_blocks - 1]:
        set_bit(bitmap, block, True)
    image[allocation:allocation + BLOCK] = bitmap
    used = sum(bin(b).count('1') for b in bitmap[:(total_blocks + 7) // 8])
    put32(header, 4, be32(header, 4) | 0x2000)
    put32(header, 12, info_block)
    put32(header, 44, total_blocks)
    put32(header, 48, total_blocks - used)
    image[HEADER:HEADER + 512] = header
    image[len(image) - HEADER:len(image) - HEADER + 512] = header
    offset = journal_start * BLOCK
    size = journal_blocks * BLOCK
    info = bytearray(180)
    put32(info, 0, 1)
    struct.pack_into('>QQ', info, 36, offset, size)
    image[info_block * BLOCK:info_block * BLOCK + 180] = info
    image[offset:offset + 44] = journal_header(512, 512, size, 16384)
    path = env.path(name)
    with open(path, 'wb') as f:
        f.write(image)
    own_blocks(env, path, {'.journal_info_block': (info_block, 1), '.journal': (journal_start, journal_blocks)})
    return path, offset, size


class JournalWriter:
    """Writes transactions into the circular journal of an image (buffer [offset + 512, offset + size))."""

    def __init__(self, image, offset, size, start, blhdr_size=16384):
        self.image = image
        self.offset = offset
        self.size = size
        self.start = start
        self.position = start
        self.blhdr_size = blhdr_size

    def _put(self, data):
        for b in range(0, len(data), 512):
            if self.position >= self.size:
                self.position = 512
            self.image[self.offset + self.position:self.offset + self.position + 512] = data[b:b + 512]
            self.position += 512

    def transaction(self, blocks, checksums=True, damage=False):
        """blocks: [(target sector or None for a cancelled block, data)]."""
        entries = [(0, 0, 0)]
        for target, data in blocks:
            entries.append((0xFFFFFFFFFFFFFFFF if target is None else target, len(data), journal_checksum(data)))
        if damage:
            entries[-1] = (entries[-1][0], entries[-1][1], entries[-1][2] ^ 1)
        used = self.blhdr_size + sum(len(d) for _, d in blocks)
        blhdr = bytearray(self.blhdr_size)
        struct.pack_into('<HHIII', blhdr, 0, len(entries), len(entries), used, 0, 1 if checksums else 0)
        for i, (bnum, bsize, checksum) in enumerate(entries):
            struct.pack_into('<QII', blhdr, 16 + 16 * i, bnum, bsize, checksum)
        struct.pack_into('<I', blhdr, 8, journal_checksum(bytes(blhdr[:32])))
        self._put(bytes(blhdr))
        for _, data in blocks:
            self._put(data)

    def close(self):
        end = self.position % self.size if self.position < self.size else 512
        self.image[self.offset:self.offset + 44] = journal_header(self.start, end, self.size, self.blhdr_size)
