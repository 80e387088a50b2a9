#!/usr/bin/env python3
"""NTFS volumes made by mkntfs and filled through ntfs-3g (fragmented files
written interleaved, a sparse file, a compressed folder, hard links, a named
stream, a long-named file pushed into an attribute list held in clusters
whose data is fragmented over several extension records, a 3000-entry
directory, a junction, a changed security descriptor), then copied, grown,
shrunk, moved up and down by an odd number of sectors and minimized by rsz.  Each
result must pass ntfsresize --info --force (no "mismatch"), ntfsfix -n and
ntfssecaudit -a, list the same tree through fls -r and ntfsls -R -l, and
hold the same bytes in every stream (every file and named stream through
an ntfs-3g mount, every fls entry outside the wide directory and one in a
hundred inside it through sleuthkit: tsk_recover's copies, icat for named
streams and deleted names; a few files through ntfscat -f).

    ntfs_resize.py RSZ [--cluster BYTES] [--sector BYTES] [--driver FSDRV] [CASE...]

With cut or larger clusters the compressed file (with larger ones, a few
others too) is also read through the project's NTFS driver (FSDRV) when it
is given.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'fsdriver', 'scripts'))
from ntfs_common import Checks, Env  # noqa: E402
from ntfs_reparse import make_junction  # noqa: E402

SECTOR = 512      # bytes; every sector number below counts these
CLUSTER = 4096
DRIVER = None     # the project's NTFS driver tool


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Image:
    """A volume of `sectors` sectors made by mkntfs in its own file."""

    def __init__(self, env, name, sectors, label='RSZ SRC'):
        self.env = env
        self.path = env.path(name + '.img')
        with open(self.path, 'wb') as f:
            f.truncate(sectors * SECTOR)
        env.run(['mkntfs', '-F', '-q', '-f', '-s', str(SECTOR), '-c', str(CLUSTER), '-L', label, self.path])


def fill(env, image, rng_seed=7):
    import random
    rng = random.Random(rng_seed)
    mnt = env.path('mnt')
    os.makedirs(mnt, exist_ok=True)
    subprocess.run(['ntfs-3g', image, mnt], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env.env)
    if not os.path.ismount(mnt):
        print('ntfs-3g mount failed')
        sys.exit(1)
    try:
        # Fragmented files: 64 KiB pieces written in turn.
        os.makedirs(os.path.join(mnt, 'frag'))
        handles = [open(os.path.join(mnt, 'frag', f'f{i}'), 'wb') for i in range(6)]
        for _ in range(8):
            for h in handles:
                h.write(rng.randbytes(65536))
                h.flush()
        for h in handles:
            h.close()
        with open(os.path.join(mnt, 'sparse.bin'), 'wb') as f:
            f.truncate(6 << 20)
            f.seek(3 << 20)
            f.write(b'middle' * 1000)
        comp = os.path.join(mnt, 'comp')
        os.makedirs(comp)
        if CLUSTER <= 4096:   # ntfs-3g compresses only up to 4 KiB clusters
            env.run(['setfattr', '-h', '-v', '0x00000800', '-n', 'system.ntfs_attrib_be', comp])
        with open(os.path.join(comp, 'text.txt'), 'wb') as f:
            f.write(b'compressible line of text\n' * 20000)
        # Compressed with whole units of holes between its data.
        with open(os.path.join(comp, 'holes.bin'), 'wb') as f:
            f.truncate(1 << 20)
            f.seek(300000)
            f.write(b'abc' * 30000)
            f.seek(900000)
            f.write(rng.randbytes(5000))
        with open(os.path.join(mnt, 'named'), 'wb') as f:
            f.write(rng.randbytes(9000))
        env.run(['setfattr', '-n', 'user.extra', '-v', '0x' + rng.randbytes(3000).hex(), os.path.join(mnt, 'named')])
        os.makedirs(os.path.join(mnt, 'links'))
        # Single clusters between holes: its run list takes more than one
        # extension record, and with the names below its attribute list
        # lives in clusters and names an extent past VCN 0.
        with open(os.path.join(mnt, 'links', 'many'), 'wb') as f:
            for i in range(400 if CLUSTER <= 4096 else 60):
                f.seek(2 * i * CLUSTER)
                f.write(rng.randbytes(CLUSTER))
        for i in range(40):
            os.link(os.path.join(mnt, 'links', 'many'), os.path.join(mnt, 'links', f'{i:03d}' + 'n' * 200))
        # A junction: a directory with a mount-point reparse point.
        make_junction(os.path.join(mnt, 'junction'))
        # The wide directory's index blocks behind a file emptied afterwards
        # (room left for its 3000 records): high in the volume,
        # where smaller clusters number beyond the source's cluster count.
        ballast = os.path.join(mnt, 'ballast')
        room = os.statvfs(mnt)
        with open(ballast, 'wb') as f:
            f.write(bytes(max(0, room.f_bavail * room.f_frsize - 6000 * max(1024, SECTOR) - (4 << 20))))
        os.makedirs(os.path.join(mnt, 'wide'))
        for i in range(3000):
            with open(os.path.join(mnt, 'wide', f'e{i:05d}'), 'wb') as f:
                f.write(bytes([i % 251]) * (i % 5))
        os.truncate(ballast, 0)
    finally:
        env.run(['umount', mnt])
    env.run(['ntfssecaudit', image, '750', '/frag'])


def state(env, image, skip=()):
    """Everything the oracles say about the tree and its bytes; the files
    in `skip` are left to sleuthkit."""
    out = {}
    # The long listing adds times, size, uid and gid behind the name; the
    # size tells an empty file from one sleuthkit did not write out.
    listing = env.run(['fls', '-r', '-p', '-l', '-o', '0', image]).stdout.decode(errors='replace').splitlines()
    sizes = {}
    fls = []
    for line in listing:
        head = line.rsplit('\t', 7)
        short = head[0]
        # With index blocks smaller than a cluster, fls gives no name type to
        # about half the entries (on volumes ntfs-3g writes so as well): a live
        # entry takes its type from its record.
        if short.startswith('-/') and not short[3:].lstrip().startswith('*'):
            short = short[2] + short[1:]
        fls.append(short)
        sizes[short] = int(head[5]) if len(head) == 8 and head[5].isdigit() else None
    out['fls'] = sorted(fls)
    ls = env.run(['ntfsls', '-f', '-R', '-l', '-a', image]).stdout.decode(errors='replace').splitlines()
    out['ntfsls'] = sorted(ls)
    # The last entry listed under a path gives that path its bytes.
    entries = {}
    for line in fls:
        kind, _, rest = line.partition(' ')
        address, _, path = rest.lstrip('* ').partition(':\t')
        if not kind.startswith('r/r') or path.startswith('$'):
            continue
        # The small files of the wide directories are all read through the
        # mount; sleuthkit takes one in a hundred of them.
        if path.split('/')[0] in ('wide', 'gaps', 'many') and not path.endswith('00'):
            continue
        entries[path] = (address, rest.lstrip().startswith('*'), sizes[line])
    out['icat'] = streams(env, image, entries)
    mnt = env.path('mnt')
    subprocess.run(['ntfs-3g', '-o', 'ro', image, mnt], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=env.env)
    files = {}
    # The mount numbers each file by its record: the names of one record
    # (the hard links) read the same bytes, digested once.  A name that
    # leads to another record has that record's number and is read itself.
    by_record = {}
    try:
        for base, dirs, names in os.walk(mnt):
            for name in names:
                p = os.path.join(base, name)
                if os.path.islink(p):
                    files[os.path.relpath(p, mnt)] = os.readlink(p)
                    continue
                if os.path.relpath(p, mnt) in skip:
                    continue
                record = os.stat(p).st_ino
                if record not in by_record:
                    with open(p, 'rb') as f:
                        by_record[record] = sha(f.read())
                files[os.path.relpath(p, mnt)] = by_record[record]
        if 'named' in files:
            named = env.run(['getfattr', '--only-values', '-n', 'user.extra', os.path.join(mnt, 'named')]).stdout
            files['named:extra'] = sha(named)
    finally:
        env.run(['umount', mnt])
    out['mount'] = files
    # A few files through ntfscat, those the volume has.
    out['ntfscat'] = {p: sha(env.run(['ntfscat', '-f', image, p]).stdout)
                      for p in ('/frag/f3', '/comp/text.txt', '/comp/holes.bin', '/sparse.bin', '/named',
                                '/wide/e02999', '/gaps/large', '/gaps/g0000')
                      if p[1:] in files and p[1:] not in skip}
    if 'named' in files:
        out['ntfscat']['/named:extra'] = sha(env.run(['ntfscat', '-f', '-a', '0x80', '-n', 'extra', image,
                                                      '/named']).stdout)
    return out


def streams(env, image, entries):
    """The digest of every stream in `entries` (path: address, deleted,
    size from fls) as sleuthkit reads it.  One tsk_recover run writes out
    the data of every file in use under its path (those of no bytes it
    leaves out); a file whose copy is there at the size fls gives is
    digested from it, one in use that fls gives no bytes is empty, and the
    rest (named streams, deleted names, anything the copy disagrees on)
    are read through icat, one run each.  The names of one record in use
    (its hard links, one address) share the digest of its first copy."""
    copies = env.path('recovered')
    shutil.rmtree(copies, ignore_errors=True)
    # A file it fails on is left short or out, and goes to icat.
    env.run(['tsk_recover', '-a', '-o', '0', image, copies], check=False)
    digests = {}
    by_address = {}
    try:
        for path, (address, deleted, size) in entries.items():
            copy = os.path.join(copies, path)
            if not deleted and ':' not in path.rsplit('/', 1)[-1]:
                if (address, size) in by_address:
                    digests[path] = by_address[address, size]
                    continue
                if os.path.isfile(copy) and not os.path.islink(copy) and os.path.getsize(copy) == size:
                    with open(copy, 'rb') as f:
                        digests[path] = by_address[address, size] = sha(f.read())
                    continue
                if size == 0 and not os.path.lexists(copy):
                    digests[path] = sha(b'')
                    continue
            digests[path] = sha(env.run(['icat', '-o', '0', image, address]).stdout)
    finally:
        shutil.rmtree(copies, ignore_errors=True)
    return digests


def record_fields(record):
    """The file name and the first LCN of the unnamed $DATA of one MFT
    record (update sequence undone); None, None for a free record."""
    import struct
    if record[:4] != b'FILE' or not struct.unpack_from('<H', record, 0x16)[0] & 1:
        return None, None
    usa, count = struct.unpack_from('<HH', record, 4)
    record = bytearray(record)
    for k in range(1, count):
        record[k * 512 - 2:k * 512] = record[usa + 2 * k:usa + 2 * k + 2]
    offset = struct.unpack_from('<H', record, 0x14)[0]
    name = lcn = None
    while offset + 8 <= len(record):
        kind, length = struct.unpack_from('<II', record, offset)
        if kind == 0xFFFFFFFF or length == 0:
            break
        if kind == 0x30 and not record[offset + 8]:
            value = offset + struct.unpack_from('<H', record, offset + 0x14)[0]
            name = record[value + 0x42:value + 0x42 + 2 * record[value + 0x40]].decode('utf-16-le')
        if kind == 0x80 and record[offset + 8] and not record[offset + 9] and lcn is None:
            pairs = offset + struct.unpack_from('<H', record, offset + 0x20)[0]
            head = record[pairs]
            lcn = int.from_bytes(record[pairs + 1 + (head & 15):pairs + 1 + (head & 15) + (head >> 4)], 'little',
                                 signed=True)
        offset += length
    return name, lcn


def scatter_gaps(env, image, high, room, rng_seed=11):
    """One-cluster files, every other one by position deleted, leave a run
    of one-cluster gaps low on the volume.  `high` (called with the mount
    point and a random source) then writes while a spacer holds all free
    space but `room` clusters, so what it writes lands high, behind the
    gaps.  Shrinking the volume below it moves it into the gaps, one run
    per gap: more runs than a record holds."""
    import random
    rng = random.Random(rng_seed)
    mnt = env.path('mnt')
    os.makedirs(mnt, exist_ok=True)

    def mount():
        subprocess.run(['ntfs-3g', image, mnt], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env.env)
        if not os.path.ismount(mnt):
            print('ntfs-3g mount failed')
            sys.exit(1)
    mount()
    try:
        os.makedirs(os.path.join(mnt, 'gaps'))
        for i in range(3000):
            with open(os.path.join(mnt, 'gaps', f'g{i:04d}'), 'wb') as f:
                f.write(rng.randbytes(CLUSTER))
    finally:
        env.run(['umount', mnt])
    odd = [name for name, lcn in data_starts(env, image, 'g').items() if lcn % 2]
    bitmap = env.run(['ntfscat', '-f', '-i', '6', image]).stdout
    clusters = len(bitmap) * 8
    with open(image, 'rb') as f:
        boot = f.read(512)
    clusters = min(clusters, int.from_bytes(boot[40:48], 'little') // boot[13])
    free = clusters - sum(bin(b).count('1') for b in bitmap)
    mount()
    try:
        with open(os.path.join(mnt, 'spacer'), 'wb') as f:
            f.write(bytes((free - room) * CLUSTER))
        high(mnt, rng)
        os.remove(os.path.join(mnt, 'spacer'))
        for name in odd:
            os.remove(os.path.join(mnt, 'gaps', name))
    finally:
        env.run(['umount', mnt])
    return len(odd)


def data_starts(env, image, prefix):
    """The first LCN of every file whose name starts with `prefix`, from the MFT."""
    mft = env.run(['ntfscat', '-f', '-i', '0', image]).stdout
    size = 1024 if CLUSTER >= 1024 else CLUSTER
    starts = {}
    for i in range(len(mft) // size):
        name, lcn = record_fields(mft[i * size:(i + 1) * size])
        if name and name.startswith(prefix) and lcn is not None:
            starts[name] = lcn
    return starts


def large_files(mnt, rng):
    """A file of 8 MiB and one of 2 MiB whose 40 long names fill an
    attribute list too long for its record."""
    large = (8 << 20) // CLUSTER
    linked = os.path.join(mnt, 'gaps', 'linked')
    with open(linked, 'wb') as f:
        f.write(rng.randbytes(large // 4 * CLUSTER))
    for i in range(40):
        os.link(linked, os.path.join(mnt, 'gaps', f'l{i:03d}' + 'n' * 200))
    with open(os.path.join(mnt, 'gaps', 'large'), 'wb') as f:
        f.write(rng.randbytes(large * CLUSTER))


def many_records(mnt, rng):
    """6000 empty files: the MFT grows high, in small pieces."""
    os.makedirs(os.path.join(mnt, 'many'))
    for i in range(6000):
        open(os.path.join(mnt, 'many', f'm{i:04d}'), 'wb').close()


def first_runs(env, image, number, kind):
    """The first LCNs of the runs of a file's attribute `kind` (istat -r)."""
    text = env.run(['istat', '-r', image, str(number)]).stdout.decode(errors='replace')
    block = text.split(f'({kind}-', 1)[1].split('Type:', 1)[0]
    return [int(m) for m in re.findall(r'Starting address: (\d+)', block)]


def list_records(env, image, path):
    """The record of a file, the MFT records its attribute list names
    (empty without a list) and the extents of its unnamed $DATA the list names."""
    inode = env.run(['ntfsls', '-f', '-i', '-p', os.path.dirname(path), image]).stdout.decode()
    number = next(int(line.split()[0]) for line in inode.splitlines() if line.split()[-1] == os.path.basename(path))
    text = env.run(['istat', image, str(number)]).stdout.decode(errors='replace')
    records = sorted({int(m) for m in re.findall(r'MFT Entry: (\d+)\s+VCN', text)})
    extents = len(re.findall(r'Type: 128-\d+\s+MFT Entry: \d+\s+VCN', text))
    return number, records, extents


def without_ids(fls_lines):
    """fls lines without attribute ids: a file laid out afresh numbers its
    attributes anew."""
    return sorted(re.sub(r'-(\d+)-\d+:', r'-\1:', line) for line in fls_lines)


def live_tree(fls_lines):
    """fls lines of the files in use, without attribute ids: a free record
    that a file laid out afresh takes no longer shows the deleted name it
    held."""
    return without_ids(line for line in fls_lines if ' * ' not in line)


def cluster_bytes(image):
    with open(image, 'rb') as f:
        boot = f.read(512)
    return int.from_bytes(boot[11:13], 'little') * boot[13]


def judge(checks, env, name, image, expected, full=False, compressed_unit=1, merged=1):
    info = env.run(['ntfsresize', '--info', '--force', image], check=False)
    text = (info.stdout + info.stderr).decode(errors='replace')
    # A minimized volume has no free cluster: ntfsresize accounts for every
    # cluster and then declines to plan a shrink of a full volume.
    accepted = info.returncode == 0 or (full and 'Accounting clusters' in text and
                                        text.rstrip().endswith('Volume is full. To shrink it, delete unused files.'))
    checks.check(f'{name}: ntfsresize --info', accepted and 'mismatch' not in text, text[-600:])
    fix = env.run(['ntfsfix', '-n', image], check=False)
    checks.check(f'{name}: ntfsfix -n', fix.returncode == 0, (fix.stdout + fix.stderr).decode(errors='replace'))
    audit = env.run(['ntfssecaudit', '-a', image], check=False)
    audit_text = (audit.stdout + audit.stderr).decode(errors='replace')
    checks.check(f'{name}: ntfssecaudit -a',
                 audit.returncode == 0 and 'No errors were found' in audit_text and
                 not re.search(r'\b[1-9]\d* errors', audit_text), audit_text[-600:])
    if not accepted or fix.returncode != 0:
        return
    system_areas(checks, env, name, image)
    # A compression unit keeps its bytes: with clusters cut by a factor it
    # counts that many times more clusters, which ntfs-3g does not read (it
    # knows units of 16 clusters only); icat compares the data.
    skip = set()
    if compressed_unit > 1 and CLUSTER <= 4096:
        skip.update(COMPRESSED_FILES)
        checks.equal(f'{name}: compression unit', compression_unit(env, image, COMPRESSED),
                     4 + compressed_unit.bit_length() - 1)
        driver_reads(checks, env, name, image, expected, COMPRESSED_FILES)
    # Clusters larger by a factor: a unit of 16 clusters spans 16 / factor
    # of them, or fills one and is stored plain (exponent 0, readable by
    # ntfs-3g again); the project's driver reads the data either way.
    if merged > 1 and CLUSTER <= 4096:
        unit = max(0, 4 - (merged.bit_length() - 1))
        checks.equal(f'{name}: compression unit', compression_unit(env, image, COMPRESSED), unit)
        if unit:
            skip.update(COMPRESSED_FILES)
        driver_reads(checks, env, name, image, expected, COMPRESSED_FILES + ('frag/f3', 'sparse.bin', 'wide/e02900'))
    got = state(env, image, skip)
    if 'fls' not in expected:
        got['live'] = live_tree(got['fls'])
    for key in expected:
        want = expected[key]
        if key == 'fls':
            # A file laid out afresh numbers its attributes anew.
            got[key], want = without_ids(got[key]), without_ids(want)
        if key in ('mount', 'ntfscat'):
            want = {p: v for p, v in want.items() if p.lstrip('/') not in skip}
        checks.check(f'{name}: {key}', got[key] == want, difference(got[key], want))


def driver_reads(checks, env, name, image, expected, paths):
    """The files as the project's NTFS driver reads them, when it is given."""
    if not DRIVER:
        return
    driver = [DRIVER] + (['--sector-size', str(SECTOR)] if SECTOR != 512 else [])
    for path in paths:
        read = env.run(driver + [image, 'cat', '/' + path], check=False)
        checks.check(f'{name}: driver reads {path}',
                     read.returncode == 0 and sha(read.stdout) == expected['icat'][path],
                     read.stderr.decode(errors='replace')[-300:])


def difference(got, want):
    """What differs between two states of one oracle (lists or dicts)."""
    if isinstance(got, dict) and isinstance(want, dict):
        keys = sorted(set(got) | set(want))
        return '; '.join(f'{k}: got {got.get(k)!r}, want {want.get(k)!r}' for k in keys
                         if got.get(k) != want.get(k))[:2000]
    if isinstance(got, list) and isinstance(want, list):
        return f'only got {sorted(set(got) - set(want))[:20]}; only want {sorted(set(want) - set(got))[:20]}'
    return f'got {got!r}, want {want!r}'


COMPRESSED = 'comp/text.txt'
COMPRESSED_FILES = (COMPRESSED, 'comp/holes.bin')
DRIVER = None   # the project's file-system driver tool, when given


def compression_unit(env, image, path):
    """The compression unit exponent of the unnamed data attribute of
    `path`, read from its MFT record."""
    fls = env.run(['fls', '-r', '-p', '-o', '0', image]).stdout.decode(errors='replace').splitlines()
    number = None
    for line in fls:
        kind, _, rest = line.partition(' ')
        address, _, name = rest.lstrip('* ').partition(':\t')
        if name == path:
            number = int(address.split('-')[0])
    if number is None:
        return None
    with open(image, 'rb') as f:
        boot = f.read(512)
    code = int.from_bytes(boot[0x40:0x41], 'little', signed=True)
    size = 1 << -code if code < 0 else code * cluster_bytes(image)
    mft = env.run(['ntfscat', '-f', '-i', '0', image]).stdout
    record = bytearray(mft[number * size:(number + 1) * size])
    usa, count = int.from_bytes(record[4:6], 'little'), int.from_bytes(record[6:8], 'little')
    for i in range(1, count):
        record[i * 512 - 2:i * 512] = record[usa + 2 * i:usa + 2 * i + 2]
    at = int.from_bytes(record[0x14:0x16], 'little')
    while at + 8 < len(record):
        kind = int.from_bytes(record[at:at + 4], 'little')
        length = int.from_bytes(record[at + 4:at + 8], 'little')
        if kind == 0xFFFFFFFF or length == 0:
            break
        if kind == 0x80 and record[at + 8] and record[at + 9] == 0:
            return record[at + 0x22]
        at += length
    return None


def system_areas(checks, env, name, image):
    """The areas a resize writes afresh: an empty log (all 0xFF), the
    cluster bitmap's bits past the last cluster set, $Bad one hole over the
    whole volume."""
    with open(image, 'rb') as f:
        boot = f.read(512)
    sector = int.from_bytes(boot[11:13], 'little')
    clusters = int.from_bytes(boot[40:48], 'little') // boot[13]
    cluster = sector * boot[13]
    log = env.run(['ntfscat', '-f', '-i', '2', image]).stdout
    checks.check(f'{name}: empty log', len(log) > 0 and log == b'\xff' * len(log), f'{len(log)} bytes')
    bitmap = env.run(['ntfscat', '-f', '-i', '6', image]).stdout
    checks.equal(f'{name}: cluster bitmap size', len(bitmap), (clusters + 63) // 64 * 8)
    padding = [bitmap[i // 8] >> (i % 8) & 1 for i in range(clusters, len(bitmap) * 8)]
    checks.check(f'{name}: cluster bitmap padding set', all(padding), str(padding))
    bad = env.run(['istat', image, '8']).stdout.decode(errors='replace')
    m = re.search(r'Name: \$Bad\s+Non-Resident(,\s*Sparse)?\s+size: (\d+)\s+init_size: (\d+)', bad)
    checks.check(f'{name}: $Bad one hole', m is not None and int(m.group(2)) == clusters * cluster and
                 m.group(3) == '0', bad[-400:])
    if m:
        runs = bad[m.end():].strip().split('\n')[0].split()
        checks.check(f'{name}: $Bad holds no cluster', all(r == '0' for r in runs), ' '.join(runs[:20]))


def extract(env, image, start, sectors, name):
    out = env.path(name + '.vol')
    with open(image, 'rb') as f, open(out, 'wb') as g:
        f.seek(start * SECTOR)
        g.write(f.read(sectors * SECTOR))
    return out


def place_at(env, source, name, start, total):
    """A disk image of `total` sectors holding `source`'s volume at `start`."""
    path = env.path(name + '.img')
    with open(source, 'rb') as f:
        data = f.read()
    with open(path, 'wb') as g:
        g.truncate(total * SECTOR)
        g.seek(start * SECTOR)
        g.write(data)
    return path


def resize(env, checks, name, source_place, target_place, *options):
    suffix = f'%{SECTOR}' if SECTOR != 512 else ''

    def at(place):
        image, sep, rest = place.partition(':')
        return image + suffix + sep + rest
    out = env.rsz('resize', '--kind', '10', '--kinds', '0x400', *options, at(source_place), at(target_place))
    return out if checks.check(f'{name}: rsz resize', out['rc'] == 0, str(out.get('error'))) else None


def placed(env, image, out, name):
    """The target volume as rsz placed it (the start may move to the
    source's cluster grid), in a file of its own."""
    return extract(env, image, int(out['start']), int(out['sectors']), name)


def main():
    global SECTOR, CLUSTER, DRIVER
    env = Env(sys.argv[1])
    missing = [t for t in ('getfattr', 'ntfssecaudit', 'ntfsls', 'icat', 'tsk_recover') if not shutil.which(t)]
    if missing:
        print('missing tools: ' + ' '.join(missing))
        sys.exit(1)   # a missing oracle is a failure, never a pass
    args = sys.argv[2:]
    while args and args[0] in ('--cluster', '--sector', '--driver'):
        if args[0] == '--cluster':
            CLUSTER = int(args[1])
        elif args[0] == '--driver':
            DRIVER = args[1]
        else:
            SECTOR = int(args[1])
        args = args[2:]
    wanted = set(args)
    mib = (1 << 20) // SECTOR
    checks = Checks()
    try:
        size = 40 * mib
        source = Image(env, 'source', size)
        fill(env, source.path)
        expected = state(env, source.path)
        with open(source.path, 'rb') as f:
            pristine = f.read()

        def fresh(name):
            path = env.path(name + '.img')
            with open(path, 'wb') as g:
                g.write(pristine)
            return path

        cases = []
        # Copied into a larger image of its own.
        def copy():
            target = env.path('copy-target.img')
            with open(target, 'wb') as g:
                g.truncate(64 << 20)
            if resize(env, checks, 'copy', source.path, target):
                judge(checks, env, 'copy', target, expected)
            checks.equal('copy: source unchanged', sha(open(source.path, 'rb').read()), sha(pristine))
            os.remove(target)
        cases.append(('copy', copy))

        # Copied further along the same image, not overlapping itself.
        def beside():
            image = place_at(env, source.path, 'beside', 0, 2 * size + 3000)
            out = resize(env, checks, 'beside', f'{image}:0:{size}', f'{image}:{size + 1001}:{size}')
            if out:
                judge(checks, env, 'beside', placed(env, image, out, 'beside'), expected)
                checks.equal('beside: source unchanged', sha(open(image, 'rb').read(size * SECTOR)), sha(pristine))
        cases.append(('beside', beside))

        # Shrunk and grown where it stands; minimized.
        def shrink():
            image = fresh('shrink')
            if resize(env, checks, 'shrink', image, f'{image}:0:{26 * mib}'):
                judge(checks, env, 'shrink', extract(env, image, 0, 26 * mib, 'shrink'), expected)
        cases.append(('shrink', shrink))

        def grow():
            image = fresh('grow')
            with open(image, 'r+b') as g:
                g.truncate(72 << 20)
            if resize(env, checks, 'grow', f'{image}:0:{size}', image):
                judge(checks, env, 'grow', image, expected)
        cases.append(('grow', grow))

        def minimize():
            image = fresh('minimize')
            out = resize(env, checks, 'minimize', image, f'{image}:0:{size}', '--minimize')
            if out:
                fs = int(out['fs_sectors'])
                checks.check('minimize: smaller', 0 < fs < size // 2, str(out))
                judge(checks, env, 'minimize', extract(env, image, 0, fs, 'minimize'), expected, full=True)
        cases.append(('minimize', minimize))

        # Moved by an odd number of sectors, up and down, over itself: once
        # with the start fitted to the source's cluster grid (part of the
        # volume may stay in place), once kept where asked (all of it moves).
        def move(name, start, to):
            for fitted in (True, False):
                title = f'move {name}' + ('' if fitted else ' exact')
                image = place_at(env, source.path, name, start, size + 4000)
                out = resize(env, checks, title, f'{image}:{start}:{size}', f'{image}:{to}:{size}',
                             *(() if fitted else ('--no-fit',)))
                if not out:
                    continue
                if not fitted:
                    checks.equal(f'{title}: start', out['start'], str(to))
                judge(checks, env, title, placed(env, image, out, name), expected)
        cases.append(('up', lambda: move('up', 0, 2051)))
        cases.append(('down', lambda: move('down', 3001, 5)))
        # Three clusters up: the part that would stay in place starts inside
        # the MFT's first records, which must stay together, so the plan
        # falls back to moving every cluster.
        cases.append(('near', lambda: move('near', 0, 21 * 512 // SECTOR)))

        # Shrunk where it stands while part of it stays in place: the end of
        # a large file lands in one-cluster gaps and no longer fits its
        # record, so the file is rebuilt over extension records from 24 on
        # under an attribute list (before, the whole plan gave way to
        # packing every cluster from the start).
        def rebuild():
            image = Image(env, 'rebuild', size).path
            large = (8 << 20) // CLUSTER
            gaps = scatter_gaps(env, image, large_files, large + large // 4 + 256)
            checks.check('rebuild: gaps made', gaps > 1000, str(gaps))
            before = state(env, image)
            large = list_records(env, image, '/gaps/large')   # (record, list's records, extents)
            checks.equal('rebuild: no list before', large[1], [])
            linked = list_records(env, image, '/gaps/linked')
            checks.check('rebuild: list of the linked file outside its record', 'Non-Resident' in env.run(
                ['istat', image, str(linked[0])]).stdout.decode().split('$ATTRIBUTE_LIST (')[-1].split('\n')[0])
            checks.equal('rebuild: one extent of the linked file before', linked[2], 1)
            bitmap = env.run(['ntfscat', '-f', '-i', '6', image]).stdout
            used = sum(bin(b).count('1') for b in bitmap)
            # The new end right before the linked file: both files are the
            # first clusters behind it, so they take the gaps.
            target = first_runs(env, image, linked[0], 128)[0] * CLUSTER // (1 << 20) * mib
            checks.check('rebuild: room below the files', target * SECTOR // CLUSTER > used + 256,
                         f'{target} sectors, {used} clusters used')
            if resize(env, checks, 'rebuild', image, f'{image}:0:{target}'):
                vol = extract(env, image, 0, target, 'rebuild')
                before['live'] = live_tree(before.pop('fls'))
                judge(checks, env, 'rebuild', vol, before)
                after = list_records(env, vol, '/gaps/large')
                checks.check('rebuild: list over extension records', after[0] == large[0] and after[2] > 0 and
                             any(r >= 24 and r != large[0] for r in after[1]), str(after))
                after = list_records(env, vol, '/gaps/linked')
                checks.check('rebuild: linked file rebuilt', after[0] == linked[0] and after[1] != linked[1],
                             str(after))
        cases.append(('rebuild', rebuild))

        # The same with the MFT's own data behind the new end: its run list
        # outgrows record 0 and continues in record 15, then in a free
        # record from 24 on.
        def mft15():
            image = Image(env, 'mft15', size).path
            scatter_gaps(env, image, many_records, (12 << 20) // CLUSTER)
            checks.check('mft15: no list before', 'ATTRIBUTE_LIST' not in
                         env.run(['istat', image, '0']).stdout.decode(errors='replace'))
            runs = first_runs(env, image, 0, 128)
            checks.check('mft15: MFT continued high', len(runs) > 100, str(runs[:4]))
            before = state(env, image)
            before['live'] = live_tree(before.pop('fls'))
            target = runs[1] * CLUSTER // (1 << 20) * mib
            if resize(env, checks, 'mft15', image, f'{image}:0:{target}'):
                vol = extract(env, image, 0, target, 'mft15')
                judge(checks, env, 'mft15', vol, before)
                text = env.run(['istat', vol, '0']).stdout.decode(errors='replace')
                pieces = re.findall(r'Type: 128-\d+\s+MFT Entry: (\d+)\s+VCN: (\d+)', text)
                checks.check('mft15: data in records 0, 15 and on', pieces[:2] == [('0', '0'), ('15', '4')] and
                             len(pieces) > 2 and int(pieces[2][0]) >= 24, str(pieces))
        cases.append(('mft15', mft15))

        # Gaps alone, shrunk so far that the log and the bitmaps would fill
        # the gaps: the log's run list outgrows its record, which stops the
        # first zone plan.  The zone without gaps to fill keeps what lies
        # before the gaps in place, $Secure's $SDS behind the MFT's free
        # zone among it (packing every cluster would move it down).
        def second():
            image = Image(env, 'second', size).path
            scatter_gaps(env, image, lambda mnt, rng: None, 0)
            before = state(env, image)
            # A shrink leaves old deleted names whose clusters lie past the
            # new end: fls no longer lists them.  The tree in use stays.
            before['live'] = live_tree(before.pop('fls'))
            secure = first_runs(env, image, 9, 128)[0]
            target = 24 * mib
            if resize(env, checks, 'second', image, f'{image}:0:{target}'):
                vol = extract(env, image, 0, target, 'second')
                judge(checks, env, 'second', vol, before)
                checks.equal('second: $SDS in place', first_runs(env, vol, 9, 128)[0], secure)
        cases.append(('second', second))

        def copy_at(name, cluster, **how):
            """Copied into an image of its own at `cluster` bytes per cluster."""
            target = env.path(name + '-copy.img')
            with open(target, 'wb') as g:
                g.truncate(64 << 20)
            if resize(env, checks, f'{name} copy', source.path, target, '--block-size', str(cluster // SECTOR)):
                checks.equal(f'{name} copy: cluster bytes', cluster_bytes(target), cluster)
                judge(checks, env, f'{name} copy', target, expected, **how)
            checks.equal(f'{name} copy: source unchanged', sha(open(source.path, 'rb').read()), sha(pristine))
            os.remove(target)

        # Smaller clusters: copied into an image of its own, shrunk and grown
        # where it stands and moved up over itself, at half and at an eighth
        # of the cluster size.
        def split(name, divisor):
            cluster = CLUSTER // divisor
            if cluster < SECTOR:
                return
            block = ['--block-size', str(cluster // SECTOR)]
            copy_at(name, cluster, compressed_unit=divisor)
            image = fresh(name)
            out = resize(env, checks, f'{name} shrink', image, f'{image}:0:{30 * mib}', *block)
            if out:
                # The start may move by a few sectors to leave clusters in place.
                vol = placed(env, image, out, name)
                checks.equal(f'{name} shrink: cluster bytes', cluster_bytes(vol), cluster)
                judge(checks, env, f'{name} shrink', vol, expected, compressed_unit=divisor)
            image = fresh(name + '-grow')
            with open(image, 'r+b') as g:
                g.truncate(72 << 20)
            if resize(env, checks, f'{name} grow', f'{image}:0:{size}', image, *block):
                checks.equal(f'{name} grow: cluster bytes', cluster_bytes(image), cluster)
                judge(checks, env, f'{name} grow', image, expected, compressed_unit=divisor)
            # Moved up over itself by an odd number of sectors.
            image = place_at(env, source.path, name + '-up', 0, size + 4000)
            out = resize(env, checks, f'{name} up', f'{image}:0:{size}', f'{image}:2051:{size}', *block, '--no-fit')
            if out:
                vol = placed(env, image, out, name + '-up')
                checks.equal(f'{name} up: cluster bytes', cluster_bytes(vol), cluster)
                judge(checks, env, f'{name} up', vol, expected, compressed_unit=divisor)
        cases.append(('halve', lambda: split('halve', 2)))

        # Larger clusters: copied into an image of its own (also minimized)
        # and beside itself on the same disk, shrunk where it stands and moved
        # up over itself, at twice and sixteen times the cluster size.
        def merge_copy(name, factor):
            cluster = CLUSTER * factor
            if cluster > 65536:
                return
            copy_at(name, cluster, merged=factor)
            block = ['--block-size', str(cluster // SECTOR)]
            target = env.path(name + '-min.img')
            with open(target, 'wb') as g:
                g.truncate(64 << 20)
            out = resize(env, checks, f'{name} minimize', source.path, target, *block, '--minimize')
            if out:
                vol = extract(env, target, 0, int(out['fs_sectors']), name + '-min')
                judge(checks, env, f'{name} minimize', vol, expected, full=True, merged=factor)
            os.remove(target)
            image = place_at(env, source.path, name, 0, 2 * size + 3000)
            out = resize(env, checks, f'{name} beside', f'{image}:0:{size}', f'{image}:{size + 1001}:{size}', *block)
            if out:
                vol = placed(env, image, out, name)
                checks.equal(f'{name} beside: cluster bytes', cluster_bytes(vol), cluster)
                judge(checks, env, f'{name} beside', vol, expected, merged=factor)
                checks.equal(f'{name} beside: source unchanged', sha(open(image, 'rb').read(size * SECTOR)),
                             sha(pristine))
            os.remove(image)
            image = fresh(name)
            out = resize(env, checks, f'{name} shrink', image, f'{image}:0:{30 * mib}', *block)
            if out:
                # The start may move by a few sectors to leave clusters in place.
                vol = placed(env, image, out, name)
                checks.equal(f'{name} shrink: cluster bytes', cluster_bytes(vol), cluster)
                judge(checks, env, f'{name} shrink', vol, expected, merged=factor)
                os.remove(vol)
            os.remove(image)
            image = place_at(env, source.path, name, 0, size + 4000)
            out = resize(env, checks, f'{name} up', f'{image}:0:{size}', f'{image}:2051:{size}', *block)
            if out:
                judge(checks, env, f'{name} up', placed(env, image, out, name), expected, merged=factor)
        cases.append(('double', lambda: merge_copy('double', 2)))
        cases.append(('x16', lambda: merge_copy('x16', 16)))
        cases.append(('eighth', lambda: split('eighth', 8)))

        # A new label and the dirty mark change record 3 after the mirror
        # was written: the mirror must follow.
        def label():
            image = fresh('label')
            if resize(env, checks, 'label', image, f'{image}:0:{30 * mib}', '--label', 'NEW NAME',
                      '--mark-dirty'):
                vol = extract(env, image, 0, 30 * mib, 'label')
                fix = env.run(['ntfsfix', '-n', vol], check=False)
                checks.check('label: ntfsfix -n', fix.returncode == 0,
                             (fix.stdout + fix.stderr).decode(errors='replace'))
                checks.equal('label: new label', env.run(['ntfslabel', '-f', vol]).stdout.decode().strip(),
                             'NEW NAME')
                info = env.run(['ntfsinfo', '-m', '-f', vol]).stdout.decode(errors='replace')
                checks.check('label: marked dirty', 'DIRTY' in info.upper(), info)
        cases.append(('label', label))

        for name, run in cases:
            if wanted and name not in wanted:
                continue
            run()
            for leftover in os.listdir(env.work):
                if leftover.endswith('.vol') or (leftover.endswith('.img') and leftover != 'source.img'):
                    os.remove(env.path(leftover))
    finally:
        env.cleanup()
    checks.finish()


if __name__ == '__main__':
    main()
