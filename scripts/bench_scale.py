"""The scale images of scripts/bench.py: volumes of tens of GiB to 2 TiB
that are mostly in use without being written.

Each volume (made by the real mkfs tool as a sparse file) holds:
- big/: large preallocated files that fill the front to about 60 % of the
  volume (ext4: uninitialized extents by debugfs fallocate; NTFS: clusters
  by ntfsfallocate, behind the MFT zone; FAT32: cluster chains put straight
  into both FATs, their directory entries made by mtools), never written,
  so they read as zeros and the image stays sparse;
- data/: a few thousand written files of seeded random bytes, every third
  deleted afterwards.  They are written while a preallocated pad holds the
  next 15 % of the volume, and the pad is deleted after them, so that they
  lie beyond 75 % and a shrink to 70 % has to move them (and only them:
  moving the preallocated files would write their zeros and fill the disk).

The written files' digests are what every result is judged by (with the big
files' sizes); only they are read by the whole-volume read rows."""
import array
import os
import random
import shutil
import struct
import subprocess

GENERATOR = 's1'   # changes whenever the recipe does
MIB = 1 << 20
GIB = 1 << 30
FILES = 3000          # written files before a third is deleted
BIG_FRACTION = 0.60   # the preallocated files' share of the volume
PAD_FRACTION = 0.15   # the pad's share while the written files go in


def data_plan(seed):
    """(relative path, bytes, deleted) of the written files."""
    rng = random.Random(f'scale {seed}')
    plan = []
    for k in range(FILES):
        n = rng.randint(1 << 10, 256 << 10) if rng.random() < 0.95 else rng.randint(256 << 10, 2 << 20)
        plan.append((f'data/d{k // 50:03d}/f{k:05d}.bin', n, k % 3 == 1))
    return plan


def write_tree(path, plan, seed=78):
    """The files of a plan below path, of seeded random bytes."""
    rng = random.Random(seed)
    for name, n, _ in plan:
        full = os.path.join(path, name)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'wb') as f:
            f.write(rng.randbytes(n))


def split(total, piece):
    """Lengths of at most `piece` that add up to `total`."""
    out = []
    while total > 0:
        out.append(min(total, piece))
        total -= out[-1]
    return out


# ---------------------------------------------------------------- ext4

def make_ext4(run, image, size, tree, plan):
    with open(image, 'wb') as f:
        f.truncate(size)
    # One inode per MiB is plenty for a few thousand files and keeps the
    # inode tables (never written: lazy) small at 2 TiB.
    run(['mke2fs', '-q', '-F', '-t', 'ext4', '-O', '^metadata_csum,uninit_bg', '-i', str(1 << 20),
         '-E', 'lazy_itable_init=1,lazy_journal_init=1', '-L', 'BENCH', image])
    block = 4096
    blocks = size // block
    cmds = ['mkdir big']
    for i, n in enumerate(split(int(blocks * BIG_FRACTION), (64 * GIB) // block)):
        cmds += [f'write /dev/null big/b{i:04d}', f'fallocate big/b{i:04d} 0 {n - 1}',
                 f'sif big/b{i:04d} size {n * block}']
    cmds += ['write /dev/null pad', f'fallocate pad 0 {int(blocks * PAD_FRACTION) - 1}',
             f'sif pad size {int(blocks * PAD_FRACTION) * block}', 'mkdir data']
    for d in sorted({os.path.dirname(name) for name, _, _ in plan}):
        cmds.append(f'mkdir {d}')
    for name, _, _ in plan:
        cmds.append(f'write {os.path.join(tree, name)} {name}')
    cmds += [f'rm {name}' for name, _, deleted in plan if deleted]
    cmds.append('rm pad')
    script = image + '.cmds'
    with open(script, 'w') as f:
        f.write('\n'.join(cmds) + '\n')
    run(['debugfs', '-w', '-f', script, image])
    os.unlink(script)


# ---------------------------------------------------------------- NTFS

def make_ntfs(run, image, size, tree, plan, mnt):
    with open(image, 'wb') as f:
        f.truncate(size)
    run(['mkntfs', '-F', '-q', '-f', '-Q', '-L', 'BENCH', image])
    # The allocator keeps the MFT zone (the first eighth) free for the MFT
    # (ntfsfallocate never allocates there): the preallocated files fill
    # from its end to 60 %.
    bigs = split((int(size * BIG_FRACTION) - size // 8) // MIB * MIB, 256 * GIB)
    os.makedirs(mnt, exist_ok=True)

    def mounted(work):
        run(['ntfs-3g', image, mnt], stdin=subprocess.DEVNULL)
        try:
            work()
        finally:
            run(['umount', mnt])

    def create():
        os.makedirs(os.path.join(mnt, 'big'))
        for i in range(len(bigs)):
            open(os.path.join(mnt, f'big/b{i:04d}'), 'wb').close()
        open(os.path.join(mnt, 'pad'), 'wb').close()
    mounted(create)
    for i, n in enumerate(bigs):
        run(['ntfsfallocate', '-l', str(n), image, f'big/b{i:04d}'])
    run(['ntfsfallocate', '-l', str(int(size * PAD_FRACTION) // MIB * MIB), image, 'pad'])

    def fill():
        for name, _, _ in plan:
            os.makedirs(os.path.dirname(os.path.join(mnt, name)), exist_ok=True)
            shutil.copyfile(os.path.join(tree, name), os.path.join(mnt, name))
        for name, _, deleted in plan:
            if deleted:
                os.unlink(os.path.join(mnt, name))
        os.unlink(os.path.join(mnt, 'pad'))
    mounted(fill)
    os.rmdir(mnt)


# ---------------------------------------------------------------- FAT32

class Fat32:
    """Just enough of a FAT32 volume to give existing empty files chains."""

    def __init__(self, image):
        self.f = open(image, 'r+b')
        boot = self.f.read(512)
        self.bps, = struct.unpack_from('<H', boot, 11)
        self.spc = boot[13]
        self.reserved, = struct.unpack_from('<H', boot, 14)
        self.fats = boot[16]
        self.total, = struct.unpack_from('<I', boot, 32)
        self.fat_sectors, = struct.unpack_from('<I', boot, 36)
        self.root, = struct.unpack_from('<I', boot, 44)
        self.info, = struct.unpack_from('<H', boot, 48)
        self.cluster = self.bps * self.spc
        self.data = (self.reserved + self.fats * self.fat_sectors) * self.bps
        self.clusters = (self.total - self.reserved - self.fats * self.fat_sectors) // self.spc

    def entry(self, c):
        self.f.seek(self.reserved * self.bps + 4 * c)
        return struct.unpack('<I', self.f.read(4))[0] & 0x0FFFFFFF

    def put(self, first, values):
        """FAT entries first, first + 1, ... of every copy."""
        raw = values.tobytes()
        for k in range(self.fats):
            self.f.seek((self.reserved + k * self.fat_sectors) * self.bps + 4 * first)
            self.f.write(raw)

    def chain(self, first, count):
        """Clusters first .. first + count - 1 linked in order, the last the end."""
        step = 1 << 20
        for at in range(first, first + count, step):
            n = min(step, first + count - at)
            values = array.array('I', range(at + 1, at + n + 1))
            if at + n == first + count:
                values[-1] = 0x0FFFFFFF
            self.put(at, values)

    def clear(self, first, count):
        step = 1 << 20
        for at in range(first, first + count, step):
            self.put(at, array.array('I', bytes(4 * min(step, first + count - at))))

    def read_chain(self, first):
        out = []
        c = first
        while 2 <= c < 0x0FFFFFF7:
            out.append(c)
            c = self.entry(c)
        return out

    def directory(self, first):
        """(byte position, 32-byte entry) of a directory's entries."""
        for c in self.read_chain(first):
            at = self.data + (c - 2) * self.cluster
            self.f.seek(at)
            raw = self.f.read(self.cluster)
            for k in range(0, self.cluster, 32):
                yield at + k, raw[k:k + 32]

    def find(self, first, short):
        for at, e in self.directory(first):
            if e[:11] == short:
                return at, e
        raise SystemExit(f'bench: {short!r} not found in the FAT image')

    def set_entry(self, at, cluster, size):
        self.f.seek(at + 20)
        self.f.write(struct.pack('<H', cluster >> 16))
        self.f.seek(at + 26)
        self.f.write(struct.pack('<HI', cluster & 0xFFFF, size))

    def first_free(self):
        c = 2
        while self.entry(c) != 0:
            c += 1
        return c

    def set_info(self, next_free):
        """The information sector's free count (counted) and next-free hint."""
        self.f.flush()
        free = 0
        step = 1 << 22
        begin = self.reserved * self.bps
        for at in range(2, self.clusters + 2, step):
            n = min(step, self.clusters + 2 - at)
            self.f.seek(begin + 4 * at)
            values = array.array('I', self.f.read(4 * n))
            free += values.count(0)
        for sector in (self.info, self.info + 6):
            self.f.seek(sector * self.bps + 488)
            self.f.write(struct.pack('<II', free, next_free))

    def close(self):
        self.f.close()


def make_fat32(run, image, size, tree, plan):
    with open(image, 'wb') as f:
        f.truncate(size)
    run(['mkfs.fat', '-F', '32', '-n', 'BENCH', '-i', '0BE4C400', image])
    fat = Fat32(image)
    per_file = (4 * GIB - MIB) // fat.cluster
    bigs = split(int(fat.clusters * BIG_FRACTION), per_file)
    fat.close()
    empty = os.path.join(tree, 'empty')
    os.makedirs(empty)
    for i in range(len(bigs)):
        open(os.path.join(empty, f'B{i:04d}.BIN'), 'wb').close()
    run(['mmd', '-i', image, '::/BIG'])
    run(['mcopy', '-i', image] + sorted(os.listdir(empty)) + ['::/BIG/'], cwd=empty)
    shutil.rmtree(empty)
    fat = Fat32(image)
    at = fat.first_free()
    big_dir = fat.find(fat.root, b'BIG        ')[1]
    big_first = struct.unpack_from('<H', big_dir, 20)[0] << 16 | struct.unpack_from('<H', big_dir, 26)[0]
    for i, n in enumerate(bigs):
        where, _ = fat.find(big_first, f'B{i:04d}   BIN'.encode())
        fat.chain(at, n)
        fat.set_entry(where, at, n * fat.cluster)
        at += n
    pad_first, pad = at, int(fat.clusters * PAD_FRACTION)
    fat.chain(pad_first, pad)   # held by no entry while it lasts
    fat.set_info(pad_first + pad)
    fat.close()
    tops = sorted(os.listdir(tree))
    run(['mcopy', '-s', '-i', image] + tops + ['::/'], cwd=tree)
    doomed = ['::/' + name for name, _, deleted in plan if deleted]
    for k in range(0, len(doomed), 400):
        run(['mdel', '-i', image] + doomed[k:k + 400])
    fat = Fat32(image)
    fat.clear(pad_first, pad)
    fat.set_info(0xFFFFFFFF)
    fat.close()


def make(run, kind, image, size, tree, plan, scratch):
    if kind == 'ext4':
        make_ext4(run, image, size, tree, plan)
    elif kind == 'ntfs':
        make_ntfs(run, image, size, tree, plan, os.path.join(scratch, 'mnt'))
    else:
        make_fat32(run, image, size, tree, plan)


def big_sizes(kind, image):
    """'size ./big/NAME' lines of the preallocated files, as the peer lists them."""
    rows = []
    if kind == 'ext4':
        text = subprocess.run(['debugfs', '-R', 'ls -p /big', image], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL).stdout.decode(errors='replace')
        for line in text.splitlines():
            parts = line.strip().strip('/').split('/')
            if len(parts) >= 6 and parts[4] not in ('.', '..'):
                rows.append(f'{parts[5]} ./big/{parts[4]}')
    elif kind == 'fat32':
        text = subprocess.run(['mdir', '-a', '-i', image, '::/BIG'], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=dict(os.environ, MTOOLS_SKIP_CHECK='1')
                              ).stdout.decode(errors='replace')
        for line in text.splitlines():
            parts = line.split()
            if len(parts) >= 4 and parts[1] == 'BIN' and parts[0].startswith('B'):
                rows.append(f'{parts[2]} ./big/{parts[0]}.BIN')
    return sorted(rows)
