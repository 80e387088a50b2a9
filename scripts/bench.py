#!/usr/bin/env python3
"""The benchmark of the resizers, the file-system readers and the partition
listings against their Linux peers (scripts/bench.sh builds the programs and
calls this; not a test, CI does not run it).

    bench.py --bin DIR [--runs N] [--sizes 1,4] [--only REGEX] [--work DIR]
             [--cache DIR] [--digests all|first]

DIR holds rsz, fsdrv, fdisk_driver and engine_driver (Release builds).

Images (made once and kept in the cache, keyed by the generator's version):
for each size S (GiB) an ext4, an NTFS and a FAT32 volume of S GiB, filled
to about 90 % with seeded random files (half small, a third medium, the rest
large, 50 to a folder), then every third file deleted, so that about 60 %
is in use and much of it sits in the volume's far part; an MBR disk whose
extended partition chains 1,000 logicals; a GPT disk with 128 entries in
use.

From 16 GiB on (the scale sizes, say 16,256,2048) the volumes are those of
scripts/bench_scale.py instead: a few thousand written files behind 75 % of
the volume and large preallocated files in front of it, so that the sparse
images stay small (the FAT32 one of 2 TiB is the largest FAT32 volume of
512-byte sectors, and its grow starts from a volume of half its size).
Only the written files are digested and extracted; the preallocated
files' sizes are checked.  The work folder is then on disk, a run whose
image takes more than 4 GiB beyond its source is stopped (and fails its
row), and each row's image is deleted when the row is done.

Cases: every volume shrunk in place to 70 % of S and grown to 2 S (the file
first extended to 2 S GiB; a FAT32 target ends 16 MiB or a thousandth of the
file short of it, which the FAT peer needs), by rsz and by the peer
(resize2fs -f, ntfsresize --force --force, fatresize -f -n 1); every
volume's files extracted into an empty folder by fsdrv and by the peer
(debugfs rdump, 7zz x, mcopy -s; at the scale sizes ext4 and NTFS only,
the NTFS peer an ntfs-3g mount read by cp -r, its daemon's peak and bytes
counted); the MBR disk listed by engine_driver and fdisk_driver against
mmls, the GPT disk by fdisk_driver against sgdisk -p.

Each case runs RUNS times for each side, the sides alternating, each run on
a fresh copy of the image in the work folder (RAM when /dev/shm has room:
the images are in memory, as a cache would hold them).  A resize's time
ends after an fsync of the image (what `sync FILE` does).  Peak RSS comes
from the kernel's account of each process (wait4).  Every result is
checked: a resized volume with the peer's checker, judged by its output
(e2fsck -fn; ntfsresize --info --force without "mismatch", and ntfsfix -n
on our results, since ntfsresize marks its own dirty; fsck.fat -n), and its
files' MD5 digests read by the peer's reader (debugfs rdump, a read-only
ntfs-3g mount, mcopy) against the source's; an extraction by the digests of
what it wrote; a listing by comparing it, partition by partition, with the
peer's.  --digests first checks the digests on each side's first run only
(the checkers still judge every run).

The table: case, our best and median seconds, the peer's, the ratio of the
medians (ours / peer), both peak RSS in MiB, the MiB each side read and
wrote through read and write calls (its last run; /proc's account, the
children it reaped included), the most disk the written image took, the
verdict of the checks and whether the row meets its target (ratio at most
0.8; a resize's peak RSS at most twice the peer's or 16 MiB, whichever is
larger).  Exit status 1 when a check fails."""
import argparse
import hashlib
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import bench_scale

GENERATOR = 'v1'   # changes whenever the images' recipe does
MIB = 1 << 20
GIB = 1 << 30
ENV = dict(os.environ, LC_ALL='C', TZ='UTC', MTOOLS_SKIP_CHECK='1',
           PATH=os.environ.get('PATH', '') + ':/usr/sbin:/sbin')
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def run(command, **kw):
    """Runs an untimed helper command; its failure ends the benchmark."""
    done = subprocess.run(command, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    if done.returncode != 0:
        sys.exit(f"bench: {' '.join(map(str, command))} failed ({done.returncode}):\n"
                 + done.stdout.decode(errors='replace')[-2000:])
    return done.stdout.decode(errors='replace')


def output(command, **kw):
    """Output and status of a checker (its status is judged by the caller)."""
    done = subprocess.run(command, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    return done.returncode, done.stdout.decode(errors='replace')


def io_counts(pid='self'):
    """(bytes read, bytes written) through read and write calls by a process
    and the children it has reaped (the kernel adds a reaped child's counts
    to its parent's)."""
    fields = dict(line.split(': ') for line in open(f'/proc/{pid}/io').read().splitlines())
    return int(fields['rchar']), int(fields['wchar'])


class Run:
    """One timed run: seconds, peak RSS (KiB), bytes read and written."""

    def __init__(self, seconds, rss, read, written):
        self.seconds, self.rss, self.read, self.written = seconds, rss, read, written


class Stopped(Exception):
    """A run stopped by the disk watch: its image took more than its limit."""


def timed(command, flush=None, out=None, after=None, watch=None):
    """A Run of `command`, which must succeed; with `flush` the time
    includes an fsync of that file.  The command runs under GNU time, whose
    account of its child's peak RSS is the command's own (a process started
    straight from here would inherit this interpreter's peak across the
    exec); both sides pay its fork.  The bytes are what the command and its
    children read and wrote through calls (this process does no other I/O
    meanwhile).  `after`, when given, is called before the clock stops and
    returns (peak RSS KiB, bytes read, bytes written) of work the command
    left running (a file-system daemon), merged into the run.  `watch`,
    (image, bytes): the run is killed (Stopped) once the image takes more
    disk than that, before it fills the disk."""
    sink = open(out, 'wb') if out else subprocess.DEVNULL
    account = tempfile.NamedTemporaryFile(prefix='rss-', delete=False)
    account.close()
    read0, written0 = io_counts()
    begin = time.perf_counter()
    process = subprocess.Popen(['/usr/bin/time', '-f', '%M', '-o', account.name] + command, env=ENV,
                               stdout=sink, stderr=subprocess.STDOUT if out else subprocess.DEVNULL,
                               start_new_session=watch is not None)
    while True:
        try:
            process.wait(timeout=0.5 if watch else None)
            break
        except subprocess.TimeoutExpired:
            if disk_use(watch[0]) > watch[1]:
                os.killpg(process.pid, 9)
                process.wait()
                os.unlink(account.name)
                raise Stopped(f'stopped when the image took more than {watch[1] / GIB:.1f} GiB of disk')
    extra = after() if after and process.returncode == 0 else None
    if flush:
        fd = os.open(flush, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
    elapsed = time.perf_counter() - begin
    read1, written1 = io_counts()
    if out:
        sink.close()
    rss = open(account.name).read().split()
    os.unlink(account.name)
    if process.returncode != 0:
        sys.exit(f"bench: {' '.join(map(str, command))} failed with status {process.returncode}"
                 + (':\n' + open(out, errors='replace').read()[-2000:] if out else ''))
    if extra is None:
        return Run(elapsed, int(rss[-1]), read1 - read0, written1 - written0)
    # The command's own reads came through the daemon: its reads are the ones.
    return Run(elapsed, max(int(rss[-1]), extra[0]), extra[1], written1 - written0 + extra[2])


# ---------------------------------------------------------------- images

def size_name(size_gib):
    return f'{size_gib / 1024:g}T' if size_gib >= 1024 and size_gib % 1024 == 0 else f'{size_gib:g}G'


# Sizes from this on (GiB) get the scale images (scripts/bench_scale.py):
# a few thousand written files and large preallocated ones, so that the
# images stay sparse; smaller ones are filled with written files.
SCALE = 16
# The largest FAT32 volume of 512-byte sectors, rounded down to a MiB.
FAT32_LIMIT = (0xFFFFFFFF * 512) // MIB * MIB


def is_scale(size_gib):
    return size_gib >= SCALE


def volume_bytes(fs, size_gib):
    """The source volume's size: size_gib GiB, within what the file system takes."""
    whole = int(size_gib * GIB) // MIB * MIB
    return min(whole, FAT32_LIMIT) if fs == 'fat32' else whole


def grow_plan(fs, size_gib):
    """(source image name, its size, the grown size, the image file's size)
    of a grow: the volume to twice its size, or, where that passes FAT32's
    limit, a volume of half the size to the limit.  A FAT32 volume ends a
    little short of the file (16 MiB, or a thousandth of the file): its
    peer moves the end it is given to a boundary within some distance of it
    and stops on an assertion when that distance passes the file's end."""
    whole = volume_bytes(fs, size_gib)
    if fs != 'fat32':
        return f'{fs}.img', whole, 2 * whole, 2 * whole
    name, before, file_size = f'{fs}.img', whole, 2 * whole
    if 2 * whole > FAT32_LIMIT:
        name, before, file_size = f'{fs}-half.img', whole // 2 // MIB * MIB, FAT32_LIMIT
    return name, before, file_size - max(16 * MIB, file_size // 1000 // MIB * MIB), file_size


def tree_plan(size_gib):
    """(relative path, bytes, deleted) of the files filling a volume of
    size_gib GiB to about 90 %, in the order they are written."""
    rng = random.Random(f'{GENERATOR} {size_gib:g}')
    budget = int(size_gib * GIB * 0.88)
    files = []
    total = 0
    while total < budget:
        pick = rng.random()
        if pick < 0.5:
            n = rng.randint(512, 32 << 10)
        elif pick < 0.85:
            n = rng.randint(32 << 10, 512 << 10)
        else:
            n = rng.randint(512 << 10, 8 << 20)
        n = min(n, budget - total) or 1
        k = len(files)
        files.append((f'dir{k // 500:03d}/sub{k // 50 % 10}/file{k:05d}.bin', n, k % 3 == 1))
        total += n
    return files


def make_tree(path, plan):
    bench_scale.write_tree(path, plan, seed=77)


def digest_folder(path, skip=()):
    """'md5  ./relative' lines of every regular file below path, sorted."""
    rows = []
    for top, dirs, names in os.walk(path):
        rel_top = os.path.relpath(top, path)
        dirs[:] = [d for d in dirs if not any(re.match(s, d) for s in skip)]
        for name in names:
            if any(re.match(s, name) for s in skip):
                continue
            full = os.path.join(top, name)
            if not os.path.isfile(full) or os.path.islink(full):
                continue
            h = hashlib.md5()
            with open(full, 'rb') as f:
                while chunk := f.read(4 << 20):
                    h.update(chunk)
            rel = os.path.normpath(os.path.join(rel_top, name))
            rows.append(f'{h.hexdigest()}  ./{rel}')
    return '\n'.join(sorted(rows, key=lambda r: r[34:])) + '\n'


def fresh_folder(cache, name):
    """(folder, the file that marks it made): the folder emptied and made
    anew when that mark is missing, else (folder, None)."""
    folder = os.path.join(cache, name)
    done = os.path.join(folder, 'done')
    if os.path.exists(done):
        return folder, None
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder, done


def make_scale_sources(cache, size_gib):
    """The scale volumes of size_gib GiB in the cache (scripts/bench_scale.py);
    made when missing."""
    folder, done = fresh_folder(cache, f'{bench_scale.GENERATOR}-{size_name(size_gib)}')
    if not done:
        return folder
    print(f'bench: making the {size_name(size_gib)} scale volumes in {folder}', file=sys.stderr, flush=True)
    plan = bench_scale.data_plan(size_name(size_gib))
    tree = os.path.join(folder, 'tree')
    bench_scale.write_tree(tree, plan)
    images = [(fs, f'{fs}.img', volume_bytes(fs, size_gib)) for fs in ('ext4', 'ntfs', 'fat32')]
    name, size, _, _ = grow_plan('fat32', size_gib)
    if name != 'fat32.img':
        images.append(('fat32', name, size))
    for fs, name, size in images:
        print(f'bench: {name} of {size / GIB:g} GiB', file=sys.stderr, flush=True)
        bench_scale.make(run, fs, os.path.join(folder, name), size, tree, plan, folder)
    for name, _, deleted in plan:
        if deleted:
            os.unlink(os.path.join(tree, name))
    with open(os.path.join(folder, 'want.md5'), 'w') as f:
        f.write(digest_folder(os.path.join(tree, 'data')))
    shutil.rmtree(tree)
    for fs, name, _ in images:
        image = os.path.join(folder, name)
        check = checker(fs, image, ours=True)
        if check != 'clean':
            sys.exit(f'bench: the source {image} is not clean: {check}')
        with open(image + '.big', 'w') as f:
            f.write('\n'.join(big_sizes(fs, image, folder)) + '\n')
    open(done, 'w').close()
    return folder


def make_sources(cache, size_gib):
    """The three volumes of size_gib GiB in the cache; made when missing."""
    if is_scale(size_gib):
        return make_scale_sources(cache, size_gib)
    folder, done = fresh_folder(cache, f'{GENERATOR}-{size_name(size_gib)}')
    if not done:
        return folder
    print(f'bench: making the {size_gib} GiB volumes in {folder}', file=sys.stderr, flush=True)
    plan = tree_plan(size_gib)
    tree = os.path.join(folder, 'tree')
    make_tree(tree, plan)
    doomed = [name for name, _, deleted in plan if deleted]
    size = int(size_gib * GIB) // MIB * MIB

    # ext4: mke2fs -d writes the files in order, debugfs deletes a third.
    ext = os.path.join(folder, 'ext4.img')
    with open(ext, 'wb') as f:
        f.truncate(size)
    run(['mke2fs', '-q', '-F', '-t', 'ext4', '-O', '^metadata_csum,uninit_bg', '-L', 'BENCH', '-d', tree, ext])
    with open(os.path.join(folder, 'rm.cmds'), 'w') as f:
        f.writelines(f'rm /{name}\n' for name in doomed)
    run(['debugfs', '-w', '-f', os.path.join(folder, 'rm.cmds'), ext])

    # NTFS: written through an ntfs-3g mount, a third deleted there.
    ntfs = os.path.join(folder, 'ntfs.img')
    with open(ntfs, 'wb') as f:
        f.truncate(size)
    run(['mkntfs', '-F', '-q', '-f', '-Q', '-L', 'BENCH', ntfs])
    mnt = os.path.join(folder, 'mnt')
    os.makedirs(mnt)
    run(['ntfs-3g', ntfs, mnt], stdin=subprocess.DEVNULL)
    try:
        for name, _, _ in plan:
            os.makedirs(os.path.dirname(os.path.join(mnt, name)), exist_ok=True)
            shutil.copyfile(os.path.join(tree, name), os.path.join(mnt, name))
        for name in doomed:
            os.unlink(os.path.join(mnt, name))
    finally:
        run(['umount', mnt])
    os.rmdir(mnt)

    # FAT32 of 4 KiB clusters: mcopy -s, then mdel of a third.
    fat = os.path.join(folder, 'fat32.img')
    with open(fat, 'wb') as f:
        f.truncate(size)
    run(['mkfs.fat', '-F', '32', '-s', '8', '-n', 'BENCH', '-i', '0BE4C400', fat])
    tops = sorted(os.listdir(tree))
    run(['mcopy', '-s', '-i', fat] + tops + ['::/'], cwd=tree)
    for k in range(0, len(doomed), 400):
        run(['mdel', '-i', fat] + ['::/' + name for name in doomed[k:k + 400]])

    # The source's digests: the files left, read from the tree.
    for name in doomed:
        os.unlink(os.path.join(tree, name))
    with open(os.path.join(folder, 'want.md5'), 'w') as f:
        f.write(digest_folder(tree))
    shutil.rmtree(tree)
    for image in (ext, ntfs, fat):
        check = checker(image.rsplit('.', 1)[0].rsplit('/', 1)[1], image, ours=True)
        if check != 'clean':
            sys.exit(f'bench: the source {image} is not clean: {check}')
    open(done, 'w').close()
    return folder


def make_disks(cache):
    folder, done = fresh_folder(cache, f'{GENERATOR}-disks')
    if not done:
        return folder
    run([sys.executable, os.path.join(ROOT, 'tests/engine/bench/make_deep_chain.py'),
         os.path.join(folder, 'mbr.img'), '1000'])
    gpt = os.path.join(folder, 'gpt.img')
    with open(gpt, 'wb') as f:
        f.truncate(256 * MIB)
    codes = ('8300', '0700', '8200', 'ef00')
    args = ['sgdisk', '-a', '2048']
    for n in range(1, 129):
        args += ['-n', f'{n}:0:+1M', '-t', f'{n}:{codes[n % 4]}']
    run(args + [gpt])
    open(done, 'w').close()
    return folder


# ---------------------------------------------------------------- checks

def checker(fs, image, ours):
    """'clean' or what the peer's checker reported about the volume."""
    if fs == 'ext4':
        status, text = output(['e2fsck', '-fn', image])
        bad = [l for l in text.splitlines()
               if l.strip() and not re.match(r'(e2fsck \d|Pass \d|\S+: \d+/\d+ files|BENCH: \d+/\d+ files)', l)]
        return 'clean' if status == 0 and not bad else 'e2fsck: ' + '; '.join(bad[:3])
    if fs == 'ntfs':
        status, text = output(['ntfsresize', '--info', '--force', '--no-progress-bar', image])
        if status != 0 or 'mismatch' in text:
            return 'ntfsresize --info: ' + ' '.join(text.split()[-12:])
        if ours:
            status, text = output(['ntfsfix', '-n', image])
            if status != 0:
                return 'ntfsfix -n: ' + ' '.join(text.split()[-12:])
        return 'clean'
    status, text = output(['fsck.fat', '-n', image])
    fine = r'(fsck\.fat \d|\S+: \d+ files, \d+/\d+ clusters)'
    if not ours:
        # fatresize leaves the boot sector's label empty: a known habit of
        # the peer, not a fault of the resize.
        fine = (r'(fsck\.fat \d|\S+: \d+ files, \d+/\d+ clusters|There is no label in boot sector, but there is'
                r' volume label|\s*Auto-copying volume label|Leaving filesystem unchanged)')
    bad = [l for l in text.splitlines() if l.strip() and not re.match(fine, l)]
    return 'clean' if (status == 0 or not ours) and not bad else 'fsck.fat: ' + '; '.join(bad[:3])


SYSTEM_NAMES = (r'^\[SYSTEM\]$', r'^\$', r'^lost\+found$', r'^System Volume Information$')


def big_sizes(fs, image, scratch):
    """'size ./big/NAME' lines of a scale volume's preallocated files."""
    if fs != 'ntfs':
        return bench_scale.big_sizes(fs, image)
    mnt = os.path.join(scratch, 'sizes')
    os.makedirs(mnt, exist_ok=True)
    run(['ntfs-3g', '-o', 'ro', image, mnt], stdin=subprocess.DEVNULL)
    try:
        return big_sizes_of_mount(mnt)
    finally:
        run(['umount', mnt])
        os.rmdir(mnt)


def read_digests(fs, image, scratch, scale=False):
    """The digests of the volume's files as the peer's reader sees them (of
    a scale volume: of its written files, then its preallocated files'
    sizes)."""
    out = os.path.join(scratch, 'digests')
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    try:
        if fs == 'ntfs':
            run(['ntfs-3g', '-o', 'ro', image, out], stdin=subprocess.DEVNULL)
            try:
                if scale:
                    return digest_folder(os.path.join(out, 'data')), big_sizes_of_mount(out)
                return digest_folder(out, SYSTEM_NAMES)
            finally:
                run(['umount', out])
        if fs == 'ext4':
            run(['debugfs', '-R', f'rdump {"/data" if scale else "/"} {out}', image])
        else:
            run(['mcopy', '-s', '-n', '-i', image, '::/data' if scale else '::/*', out + '/'])
        if scale:
            return digest_folder(os.path.join(out, 'data')), big_sizes(fs, image, scratch)
        return digest_folder(out, SYSTEM_NAMES)
    finally:
        shutil.rmtree(out, ignore_errors=True)


def big_sizes_of_mount(mnt):
    big = os.path.join(mnt, 'big')
    return sorted(f'{os.path.getsize(os.path.join(big, n))} ./big/{n}' for n in os.listdir(big))


# ---------------------------------------------------------------- cases

class Case:
    def __init__(self, name, kind, ours, peer):
        self.name, self.kind = name, kind
        self.sides = {'ours': ours, 'peer': peer}   # each: (label, prepare, command, check)
        self.times = {'ours': [], 'peer': []}
        self.rss = {'ours': 0, 'peer': 0}
        self.verdicts = []
        self.flush = None   # the image a run ends by flushing
        self.image = None   # the image a run writes (its disk use is watched)
        self.after = {}     # side: what timed() calls before the clock stops
        self.bytes = {'ours': (0, 0), 'peer': (0, 0)}   # read, written (the last run's)
        self.disk = 0       # the most disk the written image took (du, bytes)
        self.stopped = False   # a run was stopped by the disk watch


def fat_cluster_sectors(image):
    with open(image, 'rb') as f:
        return f.read(14)[13]


def resize_cases(bins, src, size_gib, fs, work, scratch, want, digests_every):
    image = os.path.join(work, 'run.img')
    scale = is_scale(size_gib)
    whole = volume_bytes(fs, size_gib)
    small = (whole * 7 // 10) // MIB * MIB
    grow_name, grow_from, grown, grow_file = grow_plan(fs, size_gib)
    cases = []
    for step, name, before, after, file_size in (('shrink', f'{fs}.img', whole, small, whole),
                                                 ('grow', grow_name, grow_from, grown, grow_file)):
        source = os.path.join(src, name)
        kinds = {'ext4': ['--kinds', '0x70', '--kind', '4'],
                 'ntfs': ['--kinds', '0x400', '--kind', '10'],
                 'fat32': ['--kinds', '0x2000', '--kind', '13', '--block-size',
                           str(fat_cluster_sectors(source))]}[fs]
        # The files a result must hold: the written files' digests, and
        # on a scale volume the preallocated files' sizes.
        expected = (want, open(source + '.big').read().split('\n')[:-1]) if scale else want

        def prepare(source=source, file_size=file_size):
            if os.path.exists(image):
                os.unlink(image)
            run(['cp', '--sparse=always', source, image])
            os.truncate(image, file_size)
            fd = os.open(image, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)
        ours = ['rsz', 'resize'] + kinds + [f'{image}:0:{before // 512}', f'{image}:0:{after // 512}']
        if fs == 'ext4':
            peer = ['resize2fs', '-f', image, f'{after // 1024}K']
            peer_label = 'resize2fs'
        elif fs == 'ntfs':
            peer = ['ntfsresize', '--force', '--force', '--no-progress-bar', '--size', str(after), image]
            peer_label = 'ntfsresize'
        else:
            peer = ['fatresize', '-f', '-n', '1', '-s', f'{after // MIB}Mi', image]
            peer_label = 'fatresize'

        def check(side, first, fs=fs, after=after, expected=expected):
            # The partition ends where the volume does (NTFS keeps its
            # backup boot sector in the partition's last sector).
            os.truncate(image, after if fs == 'ntfs' else max(after, os.path.getsize(image)))
            verdict = checker(fs, image, side == 'ours')
            if verdict == 'clean' and (first or digests_every):
                if read_digests(fs, image, scratch, scale) != expected:
                    verdict = 'files differ'
            return verdict
        case = Case(f'{fs} {size_name(size_gib)} {step}', 'resize',
                    ('rsz', prepare, [bins['rsz']] + ours[1:], check),
                    (peer_label, prepare, peer, check))
        case.flush = image
        case.image = image
        cases.append(case)
    return cases


def ntfs_daemon(mnt):
    """The pid of the ntfs-3g process serving the mount at `mnt`."""
    for pid in os.listdir('/proc'):
        if not pid.isdigit():
            continue
        try:
            words = open(f'/proc/{pid}/cmdline', 'rb').read().split(b'\0')
        except OSError:
            continue
        if words and os.path.basename(words[0]) in (b'ntfs-3g', b'mount.ntfs-3g') and mnt.encode() in words:
            return pid
    sys.exit(f'bench: no ntfs-3g process serves {mnt}')


def extract_cases(bins, src, size_gib, fs, work, want):
    source = os.path.join(src, f'{fs}.img')
    out = os.path.join(work, 'out')
    scale = is_scale(size_gib)

    def prepare():
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)

    def check(side, first):
        got = digest_folder(os.path.join(out, 'data') if scale and side == 'peer' and fs != 'ext4' else out,
                            SYSTEM_NAMES)
        shutil.rmtree(out, ignore_errors=True)
        return 'clean' if got == want else 'files differ'
    after = None
    prepare_ours = prepare
    if scale:
        # Only the written files are read: the preallocated ones are zeros.
        ours = [bins['fsdrv'], source, 'extract', out, '/data']
        if fs == 'ext4':
            peer, label = ['debugfs', '-R', f'rdump /data {out}', source], 'debugfs rdump'
            ours = [bins['fsdrv'], source, 'extract', os.path.join(out, 'data'), '/data']

            def prepare_ours():
                prepare()
                os.makedirs(os.path.join(out, 'data'))

            def check(side, first):
                got = digest_folder(os.path.join(out, 'data'), SYSTEM_NAMES)
                shutil.rmtree(out, ignore_errors=True)
                return 'clean' if got == want else 'files differ'
        elif fs == 'ntfs':
            # The mount, the copy and the unmount, with the daemon's peak
            # and bytes taken before it goes.
            mnt = os.path.join(work, 'mnt')
            os.makedirs(mnt, exist_ok=True)
            peer = ['sh', '-c', f'ntfs-3g -o ro {source} {mnt} && cp -r {mnt}/data {out}/']
            label = 'ntfs-3g cp -r'

            def after():
                pid = ntfs_daemon(mnt)
                status = dict(line.split(':', 1) for line in open(f'/proc/{pid}/status').read().splitlines())
                rss = int(status['VmHWM'].split()[0])
                read, written = io_counts(pid)
                run(['umount', mnt])
                return rss, read, written
        else:
            return []
    else:
        ours = [bins['fsdrv'], source, 'extract', out]
        if fs == 'ext4':
            peer, label = ['debugfs', '-R', f'rdump / {out}', source], 'debugfs rdump'
        elif fs == 'ntfs':
            peer, label = ['7zz', 'x', '-y', f'-o{out}', source], '7zz x'
        else:
            peer, label = ['mcopy', '-s', '-n', '-i', source, '::/*', out + '/'], 'mcopy -s'
    case = Case(f'{fs} {size_name(size_gib)} extract', 'read', ('fsdrv', prepare_ours, ours, check),
                (label, prepare, peer, check))
    case.after = {'peer': after}
    return [case]


def listing(kind, text):
    """'start length type' rows of a listing, as tests/engine/bench/bench.py reads them."""
    sys.path.insert(0, os.path.join(ROOT, 'tests/engine/bench'))
    import bench as helpers   # noqa: E402
    import io
    saved_in, saved_out = sys.stdin, sys.stdout
    sys.stdin, sys.stdout = io.StringIO(text), io.StringIO()
    try:
        {'engine-mbr': helpers.driver_mbr, 'fdisk-mbr': helpers.driver_mbr, 'mmls': helpers.mmls,
         'fdisk-gpt': helpers.fdisk_gpt, 'sgdisk': helpers.sgdisk}[kind]()
        return sys.stdout.getvalue()
    finally:
        sys.stdin, sys.stdout = saved_in, saved_out


def list_cases(bins, disks, work):
    cases = []
    mbr = os.path.join(disks, 'mbr.img')
    gpt = os.path.join(disks, 'gpt.img')
    log = os.path.join(work, 'listing.txt')

    def prepare():
        pass

    def checker_for(ours_kind, peer_kind, peer_command):
        want = listing(peer_kind, run(peer_command))

        def check(side, first):
            text = open(log, errors='replace').read()
            got = listing(ours_kind if side == 'ours' else peer_kind, text)
            return 'clean' if got == want and want.strip() else 'listings differ'
        return check
    for driver, kind in (('engine_driver', 'engine-mbr'), ('fdisk_driver', 'fdisk-mbr')):
        check = checker_for(kind, 'mmls', ['mmls', mbr])
        cases.append(Case(f'mbr 1000 logicals list ({driver})', 'list',
                          (driver, prepare, [bins[driver], mbr, '--', 'list'], check),
                          ('mmls', prepare, ['mmls', mbr], check)))
    check = checker_for('fdisk-gpt', 'sgdisk', ['sgdisk', '-p', gpt])
    cases.append(Case('gpt 128 entries list (fdisk_driver)', 'list',
                      ('fdisk_driver', prepare, [bins['fdisk_driver'], gpt, '--', 'list'], check),
                      ('sgdisk -p', prepare, ['sgdisk', '-p', gpt], check)))
    return cases, log


def disk_use(path):
    return os.stat(path).st_blocks * 512


def measure(case, runs, log=None, disk_limit=None):
    """Runs the case; with `disk_limit`, a written image that takes more disk
    than that (a sparse image filled) fails the row."""
    stopped = set()   # sides a run of which the disk watch stopped: not run again
    try:
        for r in range(runs):
            order = ('ours', 'peer') if r % 2 == 0 else ('peer', 'ours')
            for side in order:
                if side in stopped:
                    continue
                label, prepare, command, check = case.sides[side]
                prepare()
                try:
                    done = timed(command, flush=case.flush, out=log, after=case.after.get(side),
                                 watch=(case.image, disk_limit) if case.image and disk_limit else None)
                except Stopped as stop:
                    case.verdicts.append(f'{side} run {r + 1}: {stop}')
                    case.stopped = True
                    stopped.add(side)
                    continue
                case.times[side].append(done.seconds)
                case.rss[side] = max(case.rss[side], done.rss)
                case.bytes[side] = (done.read, done.written)
                if case.image:
                    used = disk_use(case.image)
                    case.disk = max(case.disk, used)
                    if disk_limit is not None and used > disk_limit:
                        case.verdicts.append(f'{side} run {r + 1}: the image takes {used / GIB:.1f} GiB of disk')
                verdict = check(side, r == 0)
                if verdict != 'clean':
                    case.verdicts.append(f'{side} run {r + 1}: {verdict}')
    finally:
        if case.image and os.path.exists(case.image):
            os.unlink(case.image)


def report(cases):
    head = (f"{'case':<24} {'ours':<6} {'best':>8} {'median':>8}  {'peer':<14} {'best':>8} {'median':>8}"
            f"  {'ratio':>5}  {'RSS ours':>8} {'RSS peer':>8}  {'read/written MiB ours':>21} {'peer':>21}"
            f"  {'disk GiB':>8}  {'checks':<6} target")
    print(head)
    print('-' * len(head))
    failed = False
    for c in cases:
        o, p = c.times['ours'] or [float('nan')], c.times['peer'] or [float('nan')]
        ratio = statistics.median(o) / statistics.median(p)
        ro, rp = c.rss['ours'] / 1024, c.rss['peer'] / 1024
        met = ratio <= 0.8 and not c.stopped
        if c.kind == 'resize':
            met = met and ro <= max(2 * rp, 16)
        checks = 'clean' if not c.verdicts else 'FAILED'
        failed |= bool(c.verdicts)
        bo, bp = c.bytes['ours'], c.bytes['peer']
        moved = lambda b: f'{b[0] / MIB:.1f}/{b[1] / MIB:.1f}'
        disk = f'{c.disk / GIB:8.2f}' if c.image else f"{'-':>8}"
        print(f"{c.name:<24} {c.sides['ours'][0]:<6} {min(o):8.3f} {statistics.median(o):8.3f}"
              f"  {c.sides['peer'][0]:<14} {min(p):8.3f} {statistics.median(p):8.3f}"
              f"  {ratio:5.2f}  {ro:8.1f} {rp:8.1f}  {moved(bo):>21} {moved(bp):>21}"
              f"  {disk}  {checks:<6} {'met' if met else 'missed'}")
    for c in cases:
        for v in c.verdicts:
            print(f'{c.name}: {v}')
    return failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--bin', required=True)
    parser.add_argument('--runs', type=int, default=5)
    parser.add_argument('--sizes', default='1,4')
    parser.add_argument('--only', default='')
    parser.add_argument('--work', default='')
    parser.add_argument('--cache', default=os.path.expanduser('~/.cache/wzt-cleanup/bench'))
    parser.add_argument('--digests', choices=('all', 'first'), default='all')
    args = parser.parse_args()
    bins = {name: os.path.join(os.path.abspath(args.bin), name)
            for name in ('rsz', 'fsdrv', 'fdisk_driver', 'engine_driver')}
    for name, path in bins.items():
        if not os.access(path, os.X_OK):
            sys.exit(f'bench: {path} missing')
    only = re.compile(args.only)
    sizes = [float(s) for s in args.sizes.split(',') if s]
    os.makedirs(args.cache, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix='scratch-', dir=args.cache)
    if args.work:
        os.makedirs(args.work, exist_ok=True)
        work = tempfile.mkdtemp(prefix='wzt-bench-', dir=args.work)
    else:
        shm = '/dev/shm'
        need = 3 * max(sizes or [1]) * GIB
        room = shutil.disk_usage(shm).free if os.path.isdir(shm) else 0
        if any(is_scale(s) for s in sizes):
            room = 0   # the scale images are sparse files: the disk takes them
        work = tempfile.mkdtemp(prefix='wzt-bench-', dir=shm if room > need else args.cache)
    print(f'bench: work folder {work}, {args.runs} runs a side', file=sys.stderr, flush=True)
    cases = []
    try:
        names = [f'{fs} {size_name(s)} {step}' for s in sizes for fs in ('ext4', 'ntfs', 'fat32')
                 for step in ('shrink', 'grow', 'extract')]
        for s in sizes:
            if not any(only.search(n) for n in names if n.split()[1] == size_name(s)):
                continue
            src = make_sources(args.cache, s)
            want = open(os.path.join(src, 'want.md5')).read()
            for fs in ('ext4', 'ntfs', 'fat32'):
                batch = resize_cases(bins, src, s, fs, work, scratch, want, args.digests == 'all')
                batch += extract_cases(bins, src, s, fs, work, want)
                # A scale image may take what its source takes and 4 GiB
                # more (the moved files, a grown volume's new metadata).
                for case in batch:
                    if only.search(case.name):
                        print(f'bench: {case.name}', file=sys.stderr, flush=True)
                        limit = None
                        if is_scale(s) and case.image:
                            limit = max(disk_use(os.path.join(src, n)) for n in os.listdir(src)
                                        if n.endswith('.img')) + 4 * GIB
                        measure(case, args.runs, disk_limit=limit)
                        cases.append(case)
        listings, log = list_cases(bins, make_disks(args.cache), work)
        for case in listings:
            if only.search(case.name):
                print(f'bench: {case.name}', file=sys.stderr, flush=True)
                measure(case, args.runs * 4, log)
                cases.append(case)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(scratch, ignore_errors=True)
    print(f'load average at the end: {os.getloadavg()[0]:.1f} (1 min) on {os.cpu_count()} CPUs')
    sys.exit(1 if report(cases) else 0)


if __name__ == '__main__':
    main()
