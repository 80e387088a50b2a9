#!/usr/bin/env python3
"""The NTFS processor's checks and in-place changes on mkntfs volumes:

  corrupt   bytes patched into a filled volume, one fault per case: the
            exact refusal, and the image unchanged by the query;
  maps      block maps of two states of a volume: per-file digests and
            the clusters of unchanged files, against istat's cluster lists;
  select    a file callback's decisions from a table: the files asked, the
            records chosen (fls), and kind, links and short names (ntfsinfo -F),
            also of symbolic links, junctions and other reparse points;
  filter    a filtered copy: only the chosen clusters copied, then the
            files left out removed (ntfsfix -n, ntfsresize --info,
            ntfssecaudit -a, ntfsls -R, fls -r, ntfscat, ntfs-3g lookups);
  filter_resize
            the same selection carried out by the resize: copied into an
            image of its own, shrunk and moved where it stands, also at
            half the cluster size; judged the same way, and the clusters
            in use less by exactly those of the files left out;
  label     labels written in place (ntfslabel, ntfsfix -n, the mirror's
            copy of $Volume), cut to 32 units, refused without room; the
            dirty mark (ntfsinfo -m); the boot-sector fix-up of finalize.

    ntfs_checks.py RSZ corrupt|filter|filter_resize|label|maps|select
"""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ntfs_common import Checks, Env, Volume  # noqa: E402

RECORD = 1024


def digest(path):
    with open(path, 'rb') as f:
        return hashlib.md5(f.read()).hexdigest()


class Image:
    """Raw access to a volume's boot sector, MFT records and bitmaps."""

    def __init__(self, volume):
        self.volume = volume
        with open(volume.image, 'rb') as f:
            boot = f.read(512)
        self.sector = struct.unpack_from('<H', boot, 0x0B)[0]
        self.cluster = self.sector * boot[0x0D]
        self.mft = struct.unpack_from('<Q', boot, 0x30)[0] * self.cluster
        self.mirror = struct.unpack_from('<Q', boot, 0x38)[0] * self.cluster

    def read(self, offset, length):
        with open(self.volume.image, 'rb') as f:
            f.seek(offset)
            return bytearray(f.read(length))

    def write(self, offset, data):
        with open(self.volume.image, 'r+b') as f:
            f.seek(offset)
            f.write(data)

    def record_offset(self, n, mirror=False):
        """Records of the MFT's first run (those mkntfs lays down together)."""
        return (self.mirror if mirror else self.mft) + n * RECORD

    def load(self, n):
        """Record n with its update sequence undone."""
        r = self.read(self.record_offset(n), RECORD)
        usa = struct.unpack_from('<H', r, 4)[0]
        for i in range(RECORD // 512):
            r[512 * i + 510:512 * i + 512] = r[usa + 2 + 2 * i:usa + 4 + 2 * i]
        return r

    def store(self, n, r, mirror=False):
        """Writes record n back with its update sequence (number unchanged)."""
        r = bytearray(r)
        usa = struct.unpack_from('<H', r, 4)[0]
        for i in range(RECORD // 512):
            r[usa + 2 + 2 * i:usa + 4 + 2 * i] = r[512 * i + 510:512 * i + 512]
            r[512 * i + 510:512 * i + 512] = r[usa:usa + 2]
        self.write(self.record_offset(n), r)
        if mirror:
            self.write(self.record_offset(n, True), r)

    def attributes(self, r):
        at = struct.unpack_from('<H', r, 0x14)[0]
        while struct.unpack_from('<I', r, at)[0] != 0xFFFFFFFF:
            yield at, struct.unpack_from('<I', r, at)[0]
            at += struct.unpack_from('<I', r, at + 4)[0]

    def data_attribute(self, r):
        for at, kind in self.attributes(r):
            if kind == 0x80 and r[at + 9] == 0:
                return at
        raise RuntimeError('no data attribute')

    def find_record(self, name):
        for kind, inode, path in self.volume.fls_entries():
            if path == name:
                return inode
        raise RuntimeError(f'{name} not listed')

    def set_bit(self, offset, bit, value):
        b = self.read(offset + bit // 8, 1)
        b[0] = (b[0] | 1 << bit % 8) if value else (b[0] & ~(1 << bit % 8))
        self.write(offset + bit // 8, b)


def first_run(image, r):
    """(position of the first pair, length size, offset size, LCN)."""
    at = image.data_attribute(r)
    pairs = at + struct.unpack_from('<H', r, at + 0x20)[0]
    h = r[pairs]
    lsize, osize = h & 15, h >> 4
    lcn = int.from_bytes(r[pairs + 1 + lsize:pairs + 1 + lsize + osize], 'little', signed=True)
    return pairs, lsize, osize, lcn


def filled(env, name):
    volume = Volume(env, name, 512, 4096, size_mib=32)
    for i, size in enumerate([9000, 20000, 300]):
        src = env.path(f'src{i}')
        with open(src, 'wb') as f:
            f.write(bytes([i + 1]) * size)
        env.run(['ntfscp', '-f', volume.image, src, f'file{i}'])
    return volume


def corrupt(checks, env):
    # Each case: (name, patch(image), refusal).
    def bad_sequence(image):
        n = image.find_record('file0')
        b = image.read(image.record_offset(n) + 510, 1)
        image.write(image.record_offset(n) + 510, bytes([b[0] ^ 0xFF]))

    def record_free_in_mft_bitmap(image):
        bitmap = image.volume.clusters_of(0, '$BITMAP')[0] * image.cluster
        image.set_bit(bitmap, image.find_record('file0'), False)

    def cluster_claimed_twice(image):
        a, b = image.find_record('file0'), image.find_record('file1')
        ra, rb = image.load(a), image.load(b)
        pairs, lsize, osize, _ = first_run(image, ra)
        lcn = first_run(image, rb)[3]
        ra[pairs + 1 + lsize:pairs + 1 + lsize + osize] = lcn.to_bytes(osize, 'little', signed=True)
        image.store(a, ra)

    def used_cluster_free(image):
        lcn = first_run(image, image.load(image.find_record('file1')))[3]
        image.set_bit(image.volume.clusters_of(6, '$DATA')[0] * image.cluster, lcn, False)

    def fifteen_records(image):
        r = image.load(0)
        at = image.data_attribute(r)
        struct.pack_into('<Q', r, at + 0x30, 15 * RECORD)
        image.store(0, r, mirror=True)

    def zero_run_length(image):
        n = image.find_record('file1')
        r = image.load(n)
        pairs, lsize, _, _ = first_run(image, r)
        r[pairs + 1:pairs + 1 + lsize] = bytes(lsize)
        image.store(n, r)

    cases = [
        ('bad update sequence in a used record', bad_sequence, 'File record corrupted'),
        ('used record clear in the MFT bitmap', record_free_in_mft_bitmap, 'MFT bitmap corrupted'),
        ('cluster claimed twice', cluster_claimed_twice, 'Runlist corrupted'),
        ('used cluster free in $Bitmap', used_cluster_free, 'Block bitmap corrupted'),
        ('MFT of 15 records', fifteen_records, 'File record corrupted'),
        ('zero run length', zero_run_length, 'Runlist corrupted'),
    ]
    for name, patch, refusal in cases:
        volume = filled(env, 'corrupt')
        checks.equal(f'{name}: clean before', volume.query('--full', '--hint', '10')['rc'], 0)
        patch(Image(volume))
        before = digest(volume.image)
        got = volume.query('--full', '--hint', '10')
        checks.equal(f'{name}: refusal', (got['rc'], got['error']), (1, refusal))
        checks.equal(f'{name}: image unchanged', digest(volume.image), before)
        if name == 'used cluster free in $Bitmap':
            resize = env.run(['ntfsresize', '--info', '--force', '--no-progress-bar', volume.image], check=False)
            checks.check(f'{name}: ntfsresize --info sees it', resize.returncode != 0, resize.stdout.decode()[-300:])
        os.remove(volume.image)

    # Through a snapshot: an item announced twice is refused.
    volume = filled(env, 'twice')
    spc = volume.cluster // volume.sector
    record = volume.record_sector(Image(volume).find_record('file1'))
    mft_bitmap = volume.clusters_of(0, '$BITMAP')[0] * spc
    cluster_bitmap = volume.clusters_of(6, '$DATA')[0] * spc
    for what, sector, refusal in [('record', record, 'Internal error: file record already processed'),
                                  ('MFT bitmap cluster', mft_bitmap,
                                   'Internal error: MFT bitmap block already processed'),
                                  ('cluster bitmap cluster', cluster_bitmap,
                                   'Internal error: block bitmap block already processed')]:
        before = digest(volume.image)
        got = volume.query('--snapshot', '--hint', '10', '--changes', volume.snapshot_changes([sector, sector]))
        checks.equal(f'snapshot: {what} announced twice', (got['rc'], got['error']), (1, refusal))
        checks.equal(f'snapshot: {what} announced twice: image unchanged', digest(volume.image), before)
    # A change announced in the MFT's last cluster behind its last record is no record.
    records = int(volume.query('--full', '--hint', '10')['records'])
    mft = volume.clusters_of(0, '$DATA')
    if checks.check('snapshot: the MFT ends inside a cluster', records * RECORD % volume.cluster != 0, records):
        tail = mft[records * RECORD // volume.cluster] * spc + records * RECORD % volume.cluster // volume.sector
        got = volume.query('--snapshot', '--hint', '10', '--changes', volume.snapshot_changes([tail]))
        checks.equal('snapshot: change behind the last record', (got['rc'], got['error']), (0, ''))
    os.remove(volume.image)

    # A directory whose index has blocks, some freed again: the tree check.
    def index_case(name, patch):
        volume = Volume(env, 'index', 512, 4096, size_mib=32)
        mnt = volume.mount()
        if not checks.check(f'{name}: mount for the directory', mnt is not None):
            return
        os.makedirs(os.path.join(mnt, 'big'))
        for i in range(300):
            open(os.path.join(mnt, 'big', f'entry number {i} with a long name'), 'wb').close()
        for i in range(150):
            os.remove(os.path.join(mnt, 'big', f'entry number {i} with a long name'))
        volume.unmount()
        clean = volume.query('--full', '--hint', '10')
        checks.equal(f'{name}: clean before', clean['rc'], 0)
        image = Image(volume)
        n = image.find_record('big')
        r = image.load(n)
        patch(image, r)
        image.store(n, r)
        before = digest(volume.image)
        got = volume.query('--full', '--hint', '10')
        checks.equal(f'{name}: refusal', (got['rc'], got['error']), (1, 'Index corrupted'))
        checks.equal(f'{name}: image unchanged', digest(volume.image), before)
        # A filtered copy reads the index without the tree check of a full
        # read: its rebuild meets the damage and stops on it.
        records = int(clean['records'])
        dropped = {inode for kind, inode, path in volume.fls_entries()
                   if path.startswith('big/') and int(path.split()[2]) % 2 == 0}
        chosen = env.path('index.chosen')
        bits = bytearray((records + 31) // 32 * 4)
        for i in range(records):
            if i not in dropped:
                bits[i // 8] |= 1 << i % 8
        with open(chosen, 'wb') as f:
            f.write(struct.pack('<I', records) + bits)
        got = env.rsz('apply-filter', '--hint', '10', '--filter', chosen, volume.image)
        checks.equal(f'{name}: filtered copy', (got['rc'], got['error']), (1, 'Index corrupted'))
        os.remove(volume.image)

    def unreferenced_block(image, r):
        for at, kind in image.attributes(r):
            if kind == 0xB0 and r[at + 8] == 0:
                value = at + struct.unpack_from('<H', r, at + 0x14)[0]
                bits = int.from_bytes(r[value:value + 4], 'little')
                blocks = next(struct.unpack_from('<Q', r, a + 0x30)[0] for a, k in image.attributes(r) if k == 0xA0)
                free = next(i for i in range(blocks // 4096) if not bits >> i & 1)
                r[value + free // 8] |= 1 << free % 8
                return
        raise RuntimeError('no resident index bitmap')

    def doubly_referenced_block(image, r):
        # The root's last child becomes another marked block, which its
        # parent block references too.
        bits = 0
        for at, kind in image.attributes(r):
            if kind == 0xB0 and r[at + 8] == 0:
                value = at + struct.unpack_from('<H', r, at + 0x14)[0]
                bits = int.from_bytes(r[value:value + 4], 'little')
        for at, kind in image.attributes(r):
            if kind == 0x90:
                value = at + struct.unpack_from('<H', r, at + 0x14)[0]
                units = r[value + 0x0C]
                header = value + 0x10
                entry = header + struct.unpack_from('<I', r, header)[0]
                while not struct.unpack_from('<I', r, entry + 12)[0] & 2:
                    entry += struct.unpack_from('<H', r, entry + 8)[0]
                end = entry + struct.unpack_from('<H', r, entry + 8)[0]
                current = struct.unpack_from('<Q', r, end - 8)[0] // units
                other = next(i for i in range(32) if bits >> i & 1 and i != current)
                struct.pack_into('<Q', r, end - 8, other * units)
                return
        raise RuntimeError('no index root')

    index_case('unreferenced index block', unreferenced_block)
    index_case('doubly referenced index block', doubly_referenced_block)

    # Clusters of 128 KiB: mkntfs writes them, the processor does not take them.
    volume = Volume(env, 'big-clusters', 512, 131072, size_mib=64)
    got = volume.query('--hint', '10')
    checks.equal('131072-byte clusters refused', (got['rc'], got['error']), (1, 'Invalid format'))
    os.remove(volume.image)

    # Cluster counts: 0xFFFFFF00 open, one more is too large (one sector a
    # cluster, the partition as long as the volume claims).
    volume = Volume(env, 'count', 512, 512, size_mib=8)
    for clusters, error in [(0xFFFFFF00, ''), (0xFFFFFF01, 'Filesystem too large for 32-bit version')]:
        image = Image(volume)
        image.write(0x28, struct.pack('<Q', clusters))
        got = env.rsz('query', '--hint', '10', f'{volume.image}:0:{clusters + 1}')
        checks.equal(f'{clusters:#x} clusters', (got['rc'], got['error']), (1 if error else 0, error))
        if not error:
            checks.equal(f'{clusters:#x} clusters: count', got.get('blocks'), str(clusters))
    got = env.rsz('query', '--hint', '10', f'{volume.image}:0:{0xFFFFFF00}')
    checks.equal('volume larger than its partition', (got['rc'], got['error']), (1, 'Invalid partition size'))
    os.remove(volume.image)


def label(checks, env):
    volume = filled(env, 'label')
    image = Image(volume)
    cases = [
        ('plain', 'New Label', 'New Label'),
        ('40 units cut to 32', 'L' * 20 + 'M' * 20, 'L' * 20 + 'M' * 12),
        ('shorter after longer', 'ab', 'ab'),
        ('empty', '', ''),
    ]
    for name, text, want in cases:
        got = env.rsz('label', '--hint', '10', '--label', text, volume.place())
        checks.equal(f'label {name}: rc', (got['rc'], got['error']), (0, ''))
        checks.equal(f'label {name}: ntfslabel', volume.label(), want)
        checks.equal(f'label {name}: rsz', volume.query('--full')['label'], want)
        fix = env.run(['ntfsfix', '-n', volume.image], check=False)
        checks.equal(f'label {name}: ntfsfix -n', fix.returncode, 0)
        checks.equal(f'label {name}: mirror of $Volume', image.read(image.record_offset(3, True), RECORD),
                     image.read(image.record_offset(3), RECORD))

    # No room in $Volume: a filler attribute takes the record's free bytes.
    r = image.load(3)
    end = struct.unpack_from('<I', r, 0x18)[0] - 8
    filler = RECORD - 8 - end - 8
    attr = bytearray(filler)
    struct.pack_into('<IIBBHHHIH', attr, 0, 0x100, filler, 0, 0, 0, 0, 9, filler - 0x18, 0x18)
    r[end:end + filler] = attr
    struct.pack_into('<I', r, end + filler, 0xFFFFFFFF)
    struct.pack_into('<I', r, 0x18, end + filler + 8)
    image.store(3, r, mirror=True)
    before = digest(volume.image)
    got = env.rsz('label', '--hint', '10', '--label', 'A label that needs more room', volume.place())
    checks.equal('label without room', (got['rc'], got['error']), (1, 'Unable to set volume label'))
    checks.equal('label without room: image unchanged', digest(volume.image), before)
    os.remove(volume.image)

    # The dirty mark.
    volume = filled(env, 'dirty')
    got = env.rsz('label', '--hint', '10', '--mark-dirty', volume.place())
    checks.equal('mark dirty: rc', (got['rc'], got['error']), (0, ''))
    checks.check('mark dirty: ntfsinfo', 'DIRTY' in volume.ntfsinfo().get('Volume Flags', '').upper(),
                 volume.ntfsinfo().get('Volume Flags'))
    os.remove(volume.image)

    # Finalize of a volume placed 2048 sectors into a disk: hidden sectors,
    # geometry and the backup boot sector at the partition's last sector.
    volume = filled(env, 'finalize')
    disk = env.path('disk.img')
    size = os.path.getsize(volume.image)
    with open(disk, 'wb') as out, open(volume.image, 'rb') as src:
        out.truncate(2048 * 512 + size)
        out.seek(2048 * 512)
        out.write(src.read())
    got = env.rsz('finalize', '--hint', '10', f'{disk}:2048')
    checks.equal('finalize: rc', (got['rc'], got['error']), (0, ''))
    with open(disk, 'rb') as f:
        f.seek(2048 * 512)
        boot = f.read(512)
        f.seek(2048 * 512 + size - 512)
        backup = f.read(512)
    checks.equal('finalize: hidden sectors', struct.unpack_from('<I', boot, 0x1C)[0], 2048)
    checks.check('finalize: geometry', struct.unpack_from('<HH', boot, 0x18) != (0, 0), boot[0x18:0x1C].hex())
    checks.equal('finalize: backup boot sector', backup, boot)
    with open(volume.image, 'r+b') as out, open(disk, 'rb') as src:
        src.seek(2048 * 512)
        out.write(src.read())
    checks.equal('finalize: ntfsfix -n', env.run(['ntfsfix', '-n', volume.image], check=False).returncode, 0)
    # Finalize reads the system files again to mark the volume dirty.
    got = env.rsz('finalize', '--hint', '10', '--mark-dirty', volume.place())
    checks.equal('finalize marking dirty: rc', (got['rc'], got['error']), (0, ''))
    checks.check('finalize marking dirty: ntfsinfo', 'DIRTY' in volume.ntfsinfo().get('Volume Flags', '').upper(),
                 volume.ntfsinfo().get('Volume Flags'))
    os.remove(disk)
    os.remove(volume.image)


def read_store(path):
    """{record: digest} of a block-map store (bit count, map words, digests)."""
    with open(path, 'rb') as f:
        data = f.read()
    bits = struct.unpack_from('<I', data, 0)[0]
    words = (bits + 31) // 32 * 4
    records = [r for r in range(bits) if data[4 + r // 8] >> (r % 8) & 1]
    return {r: data[4 + words + 16 * i:4 + words + 16 * (i + 1)] for i, r in enumerate(records)}


def unchanged_runs(output):
    clusters = set()
    for line in output.splitlines():
        if line.startswith('run='):
            a, b = map(int, line[4:].split('-'))
            clusters.update(range(a, b + 1))
    return clusters


def maps(checks, env):
    volume = Volume(env, 'maps', 512, 4096, size_mib=32)
    mnt = volume.mount()
    if not checks.check('maps: mount', mnt is not None):
        return
    for i in range(6):
        with open(os.path.join(mnt, f'file{i}'), 'wb') as f:
            f.write(os.urandom(5000 * (i + 1)))
    with open(os.path.join(mnt, 'small'), 'wb') as f:
        f.write(b'resident')
    os.makedirs(os.path.join(mnt, 'links'))
    with open(os.path.join(mnt, 'links', 'many'), 'wb') as f:
        f.write(os.urandom(9000))
    for i in range(40):   # names enough for an attribute list
        os.link(os.path.join(mnt, 'links', 'many'), os.path.join(mnt, 'links', f'{i:03d}' + 'n' * 200))
    volume.unmount()
    store = env.path('maps.store')
    first = env.run([env.rsz_tool, 'blockmaps', '--hint', '10', '--store', store, volume.image]).stdout.decode()
    digests1 = read_store(store)
    checks.equal('maps: digested files', len(digests1), 7)   # six files and the linked one; not the resident one
    checks.equal('maps: first run has nothing unchanged', unchanged_runs(first), set())

    def clusters_of_files(records):
        return set().union(*[set(volume.clusters_of(r, '$DATA')) for r in records]) if records else set()

    # One file rewritten with another size: only its digest changes.
    src = env.path('rewrite')
    with open(src, 'wb') as f:
        f.write(os.urandom(23456))
    env.run(['ntfscp', '-f', volume.image, src, 'file2'])
    changed = Image(volume).find_record('file2')
    second = env.run([env.rsz_tool, 'blockmaps', '--hint', '10', '--store', store, volume.image]).stdout.decode()
    digests2 = read_store(store)
    checks.equal('maps: digested records kept', sorted(digests2), sorted(digests1))
    checks.equal('maps: only the rewritten file differs', [r for r in digests2 if digests2[r] != digests1[r]],
                 [changed])
    others = [r for r in digests2 if r != changed]
    checks.equal('maps: unchanged clusters are the other files\' runs', unchanged_runs(second),
                 clusters_of_files(others))

    # Access times only (files read through a mount that records them): every digest holds.
    mnt = volume.mount()
    subprocess.run(['umount', mnt])
    env.run(['ntfs-3g', '-o', 'atime', volume.image, mnt], check=False)
    for base, dirs, files in os.walk(mnt):
        for name in files:
            with open(os.path.join(base, name), 'rb') as f:
                f.read()
    volume.unmount()
    third = env.run([env.rsz_tool, 'blockmaps', '--hint', '10', '--store', store, volume.image]).stdout.decode()
    checks.equal('maps: access times keep every digest', read_store(store), digests2)
    checks.equal('maps: access times keep every file unchanged', unchanged_runs(third), clusters_of_files(list(digests2)))
    os.remove(volume.image)


def select(checks, env):
    """Decisions from a table: what is asked, what is chosen, what the asked
    files report (kind, links against ntfsinfo -F, DOS short names)."""
    volume = Volume(env, 'select', 512, 4096, size_mib=32)
    mnt = volume.mount()
    if not checks.check('select: mount', mnt is not None):
        return
    for d in ['keep/sub', 'drop', 'look/in', 'look/out']:
        os.makedirs(os.path.join(mnt, d))
    for f in ['keep/a', 'keep/sub/b', 'keep/skipme', 'drop/c', 'look/in/d', 'look/out/e']:
        with open(os.path.join(mnt, f), 'wb') as out:
            out.write(f.encode())
    os.link(os.path.join(mnt, 'keep/a'), os.path.join(mnt, 'drop/alink'))
    long_name = os.path.join(mnt, 'keep/a long file name.txt')
    with open(long_name, 'wb') as out:
        out.write(b'x' * 5000)
    env.run(['setfattr', '-h', '-v', 'ALONGF~1.TXT', '-n', 'system.ntfs_dos_name', long_name])
    volume.unmount()
    table = env.path('table')
    with open(table, 'w') as f:
        f.write('1 /keep\n2 /keep/sub\n3 /drop\n4 /look\n3 /look/out\n1 /look/in\n3 /keep/skipme\n')
    store = env.path('chosen')
    out = env.run([env.rsz_tool, 'select', '--hint', '10', '--table', table, '--store', store, '--describe',
                   volume.image]).stdout.decode()
    asked = [line[6:] for line in out.splitlines() if line.startswith('asked=')]
    checks.equal('select: asked', sorted(asked), sorted(
        ['/keep', '/drop', '/look', '/keep/a', '/keep/sub', '/keep/skipme', '/keep/a long file name.txt',
         '/look/in', '/look/out', '/look/in/d']))
    # Chosen: the system files, $Extend's files, and the taken tree.
    entries = volume.fls_entries()
    records = {path: inode for kind, inode, path in entries if ':' not in path}
    want = set(range(16)) | {inode for kind, inode, path in entries if path.startswith('$Extend/')}
    # /keep/sub is taken with everything below it, unasked.
    want |= {records[p] for p in ['keep', 'keep/a', 'keep/sub', 'keep/sub/b', 'keep/a long file name.txt', 'look',
                                  'look/in', 'look/in/d']}
    with open(store, 'rb') as f:
        data = f.read()
    bits = struct.unpack_from('<I', data, 0)[0]
    chosen = {r for r in range(bits) if data[4 + r // 8] >> (r % 8) & 1}
    checks.equal('select: chosen records', sorted(chosen), sorted(want))
    # What the adapter answered for each asked file.
    for line in out.splitlines():
        if not line.startswith('described='):
            continue
        path, kind, links, short, size = line[10:].split('|')
        info = env.run(['ntfsinfo', '-F', path, volume.image], check=False).stdout.decode(errors='replace')
        found = __import__('re').search(r'Number of Hard Links:\s*(\d+)', info)
        directory = os.path.basename(path) in ('keep', 'drop', 'look', 'sub', 'in', 'out')
        checks.equal(f'select: {path} kind', kind, '128' if directory else '0')
        checks.equal(f'select: {path} links', links, found.group(1) if found else None)
        checks.equal(f'select: {path} short name', short, 'ALONGF~1.TXT' if path.endswith('long file name.txt') else '')
    os.remove(volume.image)
    reparse_kinds(checks, env)


def reparse_kinds(checks, env):
    """The kinds the file information reports for reparse points: symbolic
    links to a file and to a directory, a junction, and a directory whose
    tag is no name surrogate; the tags and directories as ntfsinfo -F has them."""
    volume = Volume(env, 'kinds', 512, 4096, size_mib=32)
    mnt = volume.mount()
    if not checks.check('kinds: mount', mnt is not None):
        return
    target = 'target'.encode('utf-16-le')
    link = struct.pack('<HHHHI', 0, len(target), len(target), len(target), 1) + target + target
    mount = '\\??\\C:\\x'.encode('utf-16-le')
    point = struct.pack('<HHHH', 0, len(mount), len(mount) + 2, 0) + mount + bytes(2)
    buffers = {'filelink': (0xA000000C, link, False), 'dirlink': (0xA000000C, link, True),
               'junction': (0xA0000003, point, True), 'other': (0x80000017, bytes(8), True)}
    os.makedirs(os.path.join(mnt, 'kinds'))
    for name, (tag, data, directory) in buffers.items():
        path = os.path.join(mnt, 'kinds', name)
        if directory:
            os.makedirs(path)
        else:
            open(path, 'wb').close()
        env.run(['setfattr', '-h', '-v', '0x' + (struct.pack('<IHH', tag, len(data), 0) + data).hex(), '-n',
                 'system.ntfs_reparse_data', path])
    volume.unmount()
    table = env.path('kinds.table')
    with open(table, 'w') as f:
        f.write('1 /kinds\n')
    out = env.run([env.rsz_tool, 'select', '--hint', '10', '--table', table, '--store', env.path('kinds.chosen'),
                   '--describe', volume.image]).stdout.decode()
    kinds = {line[10:].split('|')[0]: line[10:].split('|')[1] for line in out.splitlines()
             if line.startswith('described=/kinds/')}
    for name in buffers:
        info = env.run(['ntfsinfo', '-F', f'/kinds/{name}', volume.image]).stdout.decode(errors='replace')
        tag = int(re.search(r'Reparse tag:\s*0x([0-9a-f]+)', info).group(1), 16)
        directory = 'I30_INDEX' in info
        if tag == 0xA000000C:
            want = '151' if directory else '5'
        elif directory:
            want = '150' if tag & 0x20000000 else '128'
        else:
            want = '0'
        checks.equal(f'kinds: {name}', kinds.get(f'/kinds/{name}'), want)
    os.remove(volume.image)


def ntfsls_tree(env, image):
    """Every path ntfsls -R lists (through the directories' index bitmaps)."""
    out = env.run(['ntfsls', '-R', '-f', image]).stdout.decode(errors='replace')
    paths, directory = set(), None
    for line in out.splitlines():
        if line.endswith(':') and line.startswith('/'):
            directory = line[:-1].rstrip('/')
        elif line and line not in ('.', '..') and directory is not None:
            paths.add(f'{directory}/{line}'.lstrip('/'))
    return paths


def fls_tree(volume):
    """The paths fls -r lists whose file record is in use (ils -a): names
    left behind in index blocks no longer in use point to freed records."""
    out = volume.env.run(['ils', '-a', '-b', str(volume.sector), volume.image]).stdout.decode(errors='replace')
    allocated = {int(line.split('|')[0]) for line in out.splitlines() if line[:1].isdigit()}
    return {path for kind, inode, path in volume.fls_entries()
            if inode in allocated and not path.startswith('$') and ':' not in path}


def filtered_copy(env, volume, chosen, name, fail_write=None):
    """A byte copy of the volume, then apply-filter on it; answers (copy, rsz's answer)."""
    copy = env.path(name + '.img')
    shutil.copyfile(volume.image, copy)
    args = ['apply-filter', '--hint', '10', '--filter', chosen]
    if fail_write is not None:
        args += ['--fail-write', str(fail_write)]
    return copy, env.rsz(*args, copy if volume.sector == 512 else f'{copy}%{volume.sector}')


def extend_index(env, image, record, pattern, base):
    """The records an index of $Extend names, as ntfsinfo -v dumps its entries."""
    out = env.run(['ntfsinfo', '-f', '-v', '-i', str(record), image]).stdout.decode(errors='replace')
    return sorted(int(m, base) & 0xFFFFFFFFFFFF for m in re.findall(pattern, out))


def index_bitmap(volume, record):
    """The bytes of a directory's $I30 bitmap attribute (icat)."""
    out = volume.env.run(['istat', '-b', str(volume.sector), volume.image, str(record)]).stdout.decode(errors='replace')
    attr = re.search(r'Type: \$BITMAP \((176-\d+)\)\s+Name: \$I30', out).group(1)
    return volume.env.run(['icat', '-b', str(volume.sector), volume.image, f'{record}-{attr}']).stdout


def same_set(checks, name, got, want):
    """Equal sets; a failure names at most ten paths on each side."""
    extra, missing = sorted(set(got) - set(want)), sorted(set(want) - set(got))
    return checks.check(name, not extra and not missing, f'extra {extra[:10]} missing {missing[:10]}')


def apply_filter(checks, env):
    for sector, cluster in [(512, 4096), (512, 512), (512, 65536), (4096, 4096)]:
        filter_volume(checks, env, sector, cluster)
    resident_mft_bitmap(checks, env)
    damaged_mft_bitmap(checks, env)


def damaged_mft_bitmap(checks, env):
    """An MFT bitmap that lost a system record's bit opens quickly, but the
    filtered copy refuses it before it empties the log (whose first bytes
    stand for a log another system left)."""
    volume = filled(env, 'damaged')
    image = Image(volume)
    image.set_bit(volume.clusters_of(0, '$BITMAP')[0] * image.cluster, 3, False)
    log = volume.clusters_of(2, '$DATA')[0] * image.cluster
    image.write(log, b'RSTR kept')
    chosen = env.path('damaged.chosen')
    with open(chosen, 'wb') as f:
        f.write(struct.pack('<I', 32) + struct.pack('<I', 0xFFFFFFFF))
    got = env.rsz('apply-filter', '--hint', '10', '--filter', chosen, volume.image)
    checks.equal('damaged MFT bitmap: refusal', (got['rc'], got['error']), (1, 'MFT bitmap corrupted'))
    checks.equal('damaged MFT bitmap: log kept', bytes(image.read(log, 9)), b'RSTR kept')
    os.remove(volume.image)


def resident_mft_bitmap(checks, env):
    """An MFT bitmap held in record 0 itself (its cluster given back to
    $Bitmap; ntfsfix takes the volume): the filtered copy refuses it (the
    system files' check on opening) before it writes anything."""
    volume = filled(env, 'resident')
    image = Image(volume)
    r = image.load(0)
    records = next(struct.unpack_from('<Q', r, at + 0x30)[0] for at, kind in image.attributes(r)
                   if kind == 0x80) // RECORD
    at = next(at for at, kind in image.attributes(r) if kind == 0xB0)
    pairs = at + struct.unpack_from('<H', r, at + 0x20)[0]
    lsize, osize = r[pairs] & 15, r[pairs] >> 4
    lcn = int.from_bytes(r[pairs + 1 + lsize:pairs + 1 + lsize + osize], 'little', signed=True)
    n = (records + 63) // 64 * 8
    length = (0x18 + n + 7) & ~7
    attr = bytearray(length)
    struct.pack_into('<IIBBHHHIH', attr, 0, 0xB0, length, 0, 0, 0x18, 0, struct.unpack_from('<H', r, at + 0x0E)[0],
                     n, 0x18)
    attr[0x18:0x18 + n] = image.read(lcn * image.cluster, n)
    r[at:] = attr + struct.pack('<I', 0xFFFFFFFF) + bytes(RECORD - at - length - 4)
    struct.pack_into('<I', r, 0x18, at + length + 8)
    image.store(0, r, mirror=True)
    image.set_bit(volume.clusters_of(6, '$DATA')[0] * image.cluster, lcn, False)
    checks.equal('resident MFT bitmap: ntfsfix -n before', env.run(['ntfsfix', '-n', volume.image],
                                                                   check=False).returncode, 0)
    chosen = env.path('resident.chosen')
    with open(chosen, 'wb') as f:
        f.write(struct.pack('<I', 32) + struct.pack('<I', 0xFFFF))   # the system files only
    before = digest(volume.image)
    got = env.rsz('apply-filter', '--hint', '10', '--filter', chosen, volume.image)
    checks.equal('resident MFT bitmap: refusal', (got['rc'], got['error']), (1, 'File record corrupted'))
    checks.equal('resident MFT bitmap: image unchanged', digest(volume.image), before)
    os.remove(volume.image)


class FilterFixture:
    """A volume filled through ntfs-3g and a selection chosen by a table:
    kept and left-out files, object ids and mount points of both, 3000
    entries pruned to half, an index whose remaining entries fit in its
    root, a large directory taken without its entries."""

    def __init__(self, checks, env, sector, cluster):
        self.env, self.sector, self.cluster = env, sector, cluster
        self.volume = volume = Volume(env, 'filter', sector, cluster, size_mib=64)
        self.contents, self.kept, self.chosen = {}, set(), None
        mnt = volume.mount()
        if not checks.check(f'filter {sector}/{cluster}: mount', mnt is not None):
            return
        contents, kept = self.contents, self.kept

        def add(path, data, keep):
            with open(os.path.join(mnt, path), 'wb') as f:
                f.write(data)
            contents[path] = data
            if keep:
                kept.add(path)

        table = []
        # Taken with its files; its subdirectory taken without its contents
        # (a small root pruned in place).
        os.makedirs(os.path.join(mnt, 'keep', 'sub'))
        table.append('1 /keep')
        kept |= {'keep', 'keep/sub'}
        for i in range(5):
            add(f'keep/f{i}', os.urandom(3000 * (i + 1)), True)
        add('keep/sub/gone', b'left out with its directory', False)
        table.append('0 /keep/sub')
        # Left out with everything in it.
        os.makedirs(os.path.join(mnt, 'drop'))
        table.append('3 /drop')
        for i in range(5):
            add(f'drop/g{i}', os.urandom(7000), False)
        add('drop/large', os.urandom(1 << 20), False)
        # Object ids and mount points, one of each kept and one left out: their
        # entries in $Extend's $O and $R indexes go with them.
        for i, path in enumerate(['keep/f0', 'drop/g0']):
            env.run(['setfattr', '-h', '-v', '0x' + bytes([i + 1] * 16).hex(), '-n', 'system.ntfs_object_id',
                     os.path.join(mnt, path)])
        target = '\\??\\C:\\x'.encode('utf-16-le')
        mount_point = struct.pack('<HHHH', 0, len(target), len(target) + 2, 0) + target + bytes(2)
        reparse = struct.pack('<IHH', 0xA0000003, len(mount_point), 0) + mount_point
        for path in ['keep/j', 'drop/j']:
            os.makedirs(os.path.join(mnt, path))
            env.run(['setfattr', '-h', '-v', '0x' + reparse.hex(), '-n', 'system.ntfs_reparse_data',
                     os.path.join(mnt, path)])
        kept.add('keep/j')
        # 3000 entries pruned to half: the index rebuilt over several levels.
        os.makedirs(os.path.join(mnt, 'big'))
        table.append('1 /big')
        kept.add('big')
        for i in range(3000):
            path = f'big/entry number {i} with a long name'
            add(path, str(i).encode(), i % 2 == 1)
            if i % 2 == 0:
                table.append(f'3 /{path}')
        # An index with blocks whose three remaining entries fit in its root.
        os.makedirs(os.path.join(mnt, 'few'))
        table.append('1 /few')
        kept.add('few')
        for i in range(80):
            path = f'few/name {i:03d} of a file that will mostly go'
            add(path, b'x' * i, i in (5, 40, 79))
            if i not in (5, 40, 79):
                table.append(f'3 /{path}')
        # A large directory taken without any of its entries: a root with its end entry only.
        os.makedirs(os.path.join(mnt, 'emptied'))
        table.append('0 /emptied')
        kept.add('emptied')
        for i in range(300):
            add(f'emptied/file {i:04d} with a name of some length', b'y', False)
        volume.unmount()

        tablefile = env.path('filter.table')
        with open(tablefile, 'w') as f:
            f.write('\n'.join(table) + '\n')
        chosen = env.path('filter.chosen')
        got = env.rsz('select', '--hint', '10', '--table', tablefile, '--store', chosen, volume.place())
        if checks.equal(f'filter {sector}/{cluster}: select', (got['rc'], got['error']), (0, '')):
            self.chosen = chosen
        self.records = {path: inode for kind, inode, path in volume.fls_entries()}

    def place(self, image):
        return image if self.sector == 512 else f'{image}%{self.sector}'

    def judge(self, checks, case, copy, cluster=None):
        """A filtered copy at `copy` (clusters of `cluster` bytes) against
        the fixture: ntfsfix -n, ntfsresize --info, ntfssecaudit -a,
        ntfsls -R and fls -r (exactly the chosen tree), ntfscat (the data),
        names looked up through ntfs-3g, the $O and $R entries, the index
        pruned into its root, the full read, and a second apply-filter that
        changes nothing."""
        env, sector, kept, contents, records = self.env, self.sector, self.kept, self.contents, self.records
        fix = env.run(['ntfsfix', '-n', copy], check=False)
        checks.equal(f'{case}: ntfsfix -n', fix.returncode, 0)
        info = env.run(['ntfsresize', '--info', '--force', copy], check=False)
        text = (info.stdout + info.stderr).decode(errors='replace')
        checks.check(f'{case}: ntfsresize --info', info.returncode == 0 and 'mismatch' not in text.lower(),
                     text[-400:])
        audit = env.run(['ntfssecaudit', '-a', copy], check=False)
        text = (audit.stdout + audit.stderr).decode(errors='replace')
        checks.check(f'{case}: ntfssecaudit -a', audit.returncode == 0 and 'No errors were found' in text,
                     text[-400:])
        same_set(checks, f'{case}: ntfsls -R', ntfsls_tree(env, copy), kept)
        copied = Volume.__new__(Volume)
        copied.env, copied.image, copied.sector, copied.cluster = env, copy, sector, cluster or self.cluster
        same_set(checks, f'{case}: fls -r', fls_tree(copied), kept)
        # Every kept file's data read through one ntfs-3g mount; ntfscat
        # (the library without the mount) reads the files outside the big
        # directory and one in fifty of it.
        big = [p for p in sorted(kept) if p in contents and p.startswith('big/')]
        sampled = [p for p in sorted(kept) if p in contents and not p.startswith('big/')] + big[::50]
        differ = [p for p in sampled if env.run(['ntfscat', '-f', copy, '/' + p], check=False).stdout != contents[p]]
        checks.equal(f'{case}: data of the kept files (ntfscat)', differ[:10], [])
        # Lookups descend the rebuilt trees: every kept name found, no other.
        mnt = env.path('mnt')
        env.run(['ntfs-3g', '-o', 'ro', copy, mnt])
        try:
            wrong = [p for p in contents if p.startswith(('big/', 'few/', 'emptied/')) and
                     os.path.exists(os.path.join(mnt, p)) != (p in kept)]
            listed = sorted(os.listdir(os.path.join(mnt, 'big')))
            mounted_differ = []
            for p in sorted(kept):
                if p in contents:
                    with open(os.path.join(mnt, p), 'rb') as f:
                        if f.read() != contents[p]:
                            mounted_differ.append(p)
        finally:
            env.run(['umount', mnt])
        checks.equal(f'{case}: names looked up through ntfs-3g', wrong[:10], [])
        checks.equal(f'{case}: data of the kept files (ntfs-3g mount)', mounted_differ[:10], [])
        same_set(checks, f'{case}: big directory listed', listed, {p[4:] for p in kept if p.startswith('big/')})
        checks.equal(f'{case}: object ids ($O)',
                     extend_index(env, copy, records['$Extend/$ObjId:$O'], r'MFT Number:\s*0x([0-9a-f]+)', 16),
                     [records['keep/f0']])
        checks.equal(f'{case}: mount points ($R)',
                     extend_index(env, copy, records['$Extend/$Reparse:$R'], r'Key file id:\s*\d+ \(0x([0-9a-f]+)\)',
                                  16),
                     [records['keep/j']])
        checks.equal(f'{case}: shrunk index has no block in use', set(index_bitmap(copied, records['few'])), {0})
        full = env.rsz('query', '--full', '--hint', '10', self.place(copy))
        checks.equal(f'{case}: full read of the copy', (full['rc'], full['error'], full.get('files')),
                     (0, '', str(len([p for p in kept if p in contents]))))
        # Nothing is left to remove: a second run changes no byte (but the
        # hidden sectors of both boot sectors, which it sets to where it
        # finds the volume: a moved one is judged out of its place).
        before = self.digest_unplaced(copy)
        got = env.rsz('apply-filter', '--hint', '10', '--filter', self.chosen, self.place(copy))
        checks.equal(f'{case}: second apply-filter', (got['rc'], got['error']), (0, ''))
        checks.equal(f'{case}: second apply-filter changes nothing', self.digest_unplaced(copy), before)
        return copied

    def digest_unplaced(self, path):
        with open(path, 'rb') as f:
            data = bytearray(f.read())
        for boot in (0, len(data) - self.sector):
            data[boot + 0x1C:boot + 0x20] = bytes(4)
        return hashlib.md5(data).hexdigest()


def system_clusters(volume):
    """The clusters of the structures a copy writes afresh: the MFT bitmap, the log and the cluster bitmap."""
    return set(volume.clusters_of(0, '$BITMAP')) | set(volume.clusters_of(2, '$DATA')) | \
        set(volume.clusters_of(6, '$DATA'))


def filter_volume(checks, env, sector, cluster):
    """A filtered copy: a byte copy, the files left out removed by apply-filter."""
    fixture = FilterFixture(checks, env, sector, cluster)
    if not fixture.chosen:
        return
    volume, chosen, records = fixture.volume, fixture.chosen, fixture.records
    case = f'filter {sector}/{cluster}'
    copy, got = filtered_copy(env, volume, chosen, 'filtered')
    checks.equal(f'{case}: apply-filter', (got['rc'], got['error']), (0, ''))
    copied = fixture.judge(checks, case, copy)
    # The filtered read of the source hands out exactly the clusters the
    # filtered copy keeps in use, less the structures a copy rebuilds.
    filtered = env.rsz('bitmap', '--hint', '10', '--filter', chosen, volume.place())
    clusters = int(filtered.get('bits', 0))
    checks.equal(f'{case}: filtered read against the copy\'s $Bitmap', (filtered['rc'], filtered.get('used')),
                 (0, str(copied.bitmap_used(clusters) - len(system_clusters(copied)))))
    # The index that shrank into its root keeps its blocks, none of them in use.
    checks.equal(f'{case}: shrunk index keeps its clusters', copied.clusters_of(records['few'], '$INDEX_ALLOCATION', '$I30'),
                 volume.clusters_of(records['few'], '$INDEX_ALLOCATION', '$I30'))
    os.remove(copy)

    # A write that fails in the middle reaches the caller; the copy made again is clean.
    bitmap_sector = volume.clusters_of(6, '$DATA')[0] * (volume.cluster // volume.sector)
    copy, got = filtered_copy(env, volume, chosen, 'failing', fail_write=bitmap_sector)
    checks.check(f'{case}: failed write reported', got['rc'] == 1 and 'Write error' in got['error'], got['error'])
    os.remove(copy)
    copy, got = filtered_copy(env, volume, chosen, 'retried')
    checks.equal(f'{case}: retry', (got['rc'], got['error']), (0, ''))
    checks.equal(f'{case}: retry ntfsfix -n', env.run(['ntfsfix', '-n', copy], check=False).returncode, 0)
    os.remove(copy)
    os.remove(volume.image)


def index_bitmap_to_clusters(volume, record):
    """Moves the $I30 bitmap of a directory out of its record into a free
    cluster near the end of the volume, as a system does for large
    directories: a non-resident bitmap of one cluster."""
    sector, cluster = volume.sector, volume.cluster
    offset = volume.record_sector(record, RECORD) * sector
    with open(volume.image, 'rb') as f:
        f.seek(offset)
        r = bytearray(f.read(RECORD))
    usa = struct.unpack_from('<H', r, 4)[0]
    for i in range(RECORD // sector):
        r[sector * i + sector - 2:sector * (i + 1)] = r[usa + 2 + 2 * i:usa + 4 + 2 * i]
    at = struct.unpack_from('<H', r, 0x14)[0]
    while struct.unpack_from('<I', r, at)[0] != 0xB0 or r[at + 8] or r[at + 9] != 4:
        at += struct.unpack_from('<I', r, at + 4)[0]
    old_length = struct.unpack_from('<I', r, at + 4)[0]
    value = r[at + struct.unpack_from('<H', r, at + 0x14)[0]:][:struct.unpack_from('<I', r, at + 0x10)[0]]
    bitmap = volume.env.run(['ntfscat', '-f', '-i', '6', volume.image]).stdout
    clusters = int(volume.query()['blocks'])
    lcn = next(c for c in range(clusters - 64, 0, -1) if not bitmap[c // 8] >> (c % 8) & 1)
    bitmap_clusters = volume.clusters_of(6, '$DATA')
    byte = lcn // 8
    with open(volume.image, 'r+b') as f:
        f.seek(bitmap_clusters[byte // cluster] * cluster + byte % cluster)
        f.write(bytes([bitmap[byte] | 1 << lcn % 8]))
        f.seek(lcn * cluster)
        f.write(bytes(value) + bytes(cluster - len(value)))
    size = (lcn.bit_length() + 8) // 8
    runs = bytes([size << 4 | 1, 1]) + lcn.to_bytes(size, 'little') + b'\0'
    attr = bytearray(struct.pack('<IIBBHHHQQHHIQQQ', 0xB0, 0, 1, 4, 0x40, 0, struct.unpack_from('<H', r, at + 0x0E)[0],
                       0, 0, 0x48, 0, 0, cluster, len(value), len(value)) + '$I30'.encode('utf-16-le') + runs)
    attr += bytes(-len(attr) % 8)
    struct.pack_into('<I', attr, 4, len(attr))
    in_use = struct.unpack_from('<I', r, 0x18)[0]
    r[at:in_use + len(attr) - old_length] = attr + r[at + old_length:in_use]
    struct.pack_into('<I', r, 0x18, in_use + len(attr) - old_length)
    for i in range(RECORD // sector):
        r[usa + 2 + 2 * i:usa + 4 + 2 * i] = r[sector * i + sector - 2:sector * (i + 1)]
        r[sector * i + sector - 2:sector * (i + 1)] = r[usa:usa + 2]
    with open(volume.image, 'r+b') as f:
        f.seek(offset)
        f.write(r)


def filter_resize(checks, env):
    """A copy made by the resize under the selection: into an image of its
    own, shrunk where it stands and moved up over itself, at the volume's
    cluster size and at half of it; then with the wide directory's index
    bitmap held in a cluster of its own.  Besides the judgement of a
    filtered copy, the source of a copy stays as it was, and the clusters
    in use, less the structures a copy writes afresh, are the source's less
    those of every file left out (times the cluster factor)."""
    for sector, cluster, cases, outside in [
            (512, 4096, ('copy', 'halve copy', 'shrink', 'halve shrink', 'up', 'halve up'), ('copy', 'halve copy')),
            (4096, 4096, ('copy',), ())]:
        fixture = FilterFixture(checks, env, sector, cluster)
        if fixture.chosen:
            filter_resize_cases(checks, env, fixture, cases, '')
            if sector == 512:
                filter_into_larger_refused(checks, env, fixture)
            if outside:
                # A rebuilt index then writes that cluster; at half the
                # cluster size it is one of the two the bitmap holds.
                index_bitmap_to_clusters(fixture.volume, fixture.records['big'])
                checks.equal('index bitmap outside its record: ntfsfix -n',
                             env.run(['ntfsfix', '-n', fixture.volume.image], check=False).returncode, 0)
                filter_resize_cases(checks, env, fixture, outside, ' (index bitmap outside)')
        os.remove(fixture.volume.image)


def filter_into_larger_refused(checks, env, fixture):
    """Into larger clusters a selection is not carried out: refused before
    anything is written, in place."""
    sector, cluster = fixture.sector, fixture.cluster
    image = env.path('refused.img')
    with open(fixture.volume.image, 'rb') as f, open(image, 'wb') as g:
        g.write(f.read())
    with open(image, 'rb') as f:
        pristine = hashlib.sha256(f.read()).hexdigest()
    size = os.path.getsize(image) // sector
    place = fixture.place(image) + f':0:{size}'
    got = env.rsz('resize', '--kind', '10', '--kinds', '0x400', '--filter', fixture.chosen, '--no-fit',
                  '--block-size', str(cluster * 2 // sector), place, place)
    checks.equal('filter resize into larger clusters: answer', (got['rc'], got['error']), (1, 'Resize impossible'))
    with open(image, 'rb') as f:
        checks.equal('filter resize into larger clusters: image unchanged', hashlib.sha256(f.read()).hexdigest(),
                     pristine)
    os.remove(image)


def filter_resize_cases(checks, env, fixture, cases, suffix):
    sector, cluster, volume = fixture.sector, fixture.cluster, fixture.volume
    entries = volume.fls_entries()
    kept_records = {inode for kind, inode, path in entries if path in fixture.kept}
    dropped = {inode for kind, inode, path in entries
               if inode >= 16 and not path.startswith('$') and inode not in kept_records}
    dropped_clusters = volume.clusters_of_records(dropped)
    source_used = volume.bitmap_used(int(volume.query('--full')['blocks']))
    source_system = len(system_clusters(volume))
    with open(volume.image, 'rb') as f:
        pristine = hashlib.sha256(f.read()).hexdigest()
    size = os.path.getsize(volume.image) // sector
    for case in cases:
        title = f'filter resize {sector}/{cluster} {case}{suffix}'
        factor = 2 if case.startswith('halve') else 1
        options = ['--block-size', str(cluster // factor // sector)] if factor > 1 else []
        if case.endswith('copy'):
            target = env.path('target.img')
            with open(target, 'wb') as f:
                f.truncate(size * sector)
            got = env.rsz('resize', '--kind', '10', '--kinds', '0x400', '--filter', fixture.chosen, *options,
                          fixture.place(volume.image), fixture.place(target))
            with open(volume.image, 'rb') as f:
                checks.equal(f'{title}: source unchanged', hashlib.sha256(f.read()).hexdigest(), pristine)
            result = target
        else:
            # Shrunk where it stands, or moved up over itself by an odd
            # number of sectors (every cluster moves).
            image = env.path('inplace.img')
            length, start, room = (size * 3 // 4, 0, 0) if case.endswith('shrink') else (size, 2051, 4000)
            with open(volume.image, 'rb') as f, open(image, 'wb') as g:
                g.write(f.read())
                g.truncate((size + room) * sector)
            got = env.rsz('resize', '--kind', '10', '--kinds', '0x400', '--filter', fixture.chosen, '--no-fit',
                          *options, fixture.place(image) + f':0:{size}', fixture.place(image) + f':{start}:{length}')
            result = env.path('inplace.vol')
            with open(image, 'rb') as f, open(result, 'wb') as g:
                f.seek(start * sector)
                g.write(f.read(length * sector))
            os.remove(image)
        if checks.equal(f'{title}: rsz resize', (got['rc'], got['error']), (0, '')):
            copied = fixture.judge(checks, title, result, cluster // factor)
            checks.equal(f'{title}: cluster bytes', Image(copied).cluster, cluster // factor)
            used = copied.bitmap_used(int(got['blocks'])) - len(system_clusters(copied))
            checks.equal(f'{title}: clusters in use', used,
                         (source_used - source_system - len(dropped_clusters)) * factor)
            if case == 'copy' and not suffix:
                # A write that fails after the indexes were rebuilt (the
                # cluster bitmap's first sector) reaches the caller.
                failing = copied.clusters_of(6, '$DATA')[0] * (cluster // sector)
                with open(result, 'wb') as f:
                    f.truncate(size * sector)
                got = env.rsz('resize', '--kind', '10', '--kinds', '0x400', '--filter', fixture.chosen,
                              '--fail-write', str(failing), fixture.place(volume.image), fixture.place(result))
                checks.check(f'{title}: failed write reported', got['rc'] == 1 and 'Write error' in got['error'],
                             got['error'])
        os.remove(result)

def main():
    env = Env(sys.argv[1])
    checks = Checks()
    try:
        {'corrupt': corrupt, 'label': label, 'maps': maps, 'select': select,
         'filter': apply_filter, 'filter_resize': filter_resize}[sys.argv[2]](checks, env)
    finally:
        env.cleanup()
    checks.finish()


if __name__ == '__main__':
    main()
