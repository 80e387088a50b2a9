#!/usr/bin/env python3
"""Mounts of HFS+ volumes made by other systems: the Apple_HFS slice of an xorriso -hfsplus image of
a tree with Unicode names and symlinks (the catalog against sleuthkit's fls and istat, the label,
no write by a read-only or an unchanged writable mount), mkfs.hfsplus volumes with the block sizes
between 512 and 65536 that hfs_fsck.py leaves out (listed as fls lists them, clean after one change),
and a 256 MiB journaled one whose new journal is initialised by the first writable mount.
Each image is made once.  Usage: hfs_mounts.py FSDRV"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unicodedata

from hfs_common import HEADER, Checks, be32, driver_listing, missing, sleuthkit_listing

TREE_FILES = {
    'a.txt': b'hello',
    'dir/big.bin': bytes(range(256)) * 300,
    'dir/Σίσυφος/ünï.txt': b'x',
    'ＡＢＣ/empty': b'',
}
TREE_LINKS = {'dir/link': '../a.txt', 'dangling': 'nowhere'}
# mkfs.hfsplus crashes on a 16 MiB volume of 32 KiB blocks: that one gets 32 MiB.
BLOCK_SIZES = [(1024, 16), (2048, 16), (8192, 16), (16384, 16), (32768, 32)]
CHANGE = b'mkdir\td\ncreate\td/f\nsymlink\ts\n'


class Tools:
    def __init__(self, fsdrv):
        self.fsdrv = fsdrv
        path = os.environ.get('PATH', '') + ':/usr/sbin:/sbin'
        for tool in ('xorriso', 'mmls', 'fls', 'istat', 'cmp', 'mkfs.hfsplus', 'fsck.hfsplus'):
            if not shutil.which(tool, path=path):
                missing(f'oracle tool {tool}')
        self.env = dict(os.environ, LC_ALL='C.UTF-8', TZ='UTC', PATH=path)
        self.work = tempfile.mkdtemp(prefix='hfs-mounts-')

    def run(self, args, data=None):
        result = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env)
        return result.returncode, result.stdout.decode(errors='replace')

    def path(self, name):
        return os.path.join(self.work, name)

    def hfs(self, image, *args, read_only=False, data=None):
        return self.run([self.fsdrv, '--hfsplus-read-only' if read_only else '--hfsplus', image, 'hfs'] + list(args),
                        data)

    def same(self, a, b):
        return self.run(['cmp', a, b])[0] == 0


def xorriso_slice(tools, checks):
    tree = tools.path('tree')
    for name, data in TREE_FILES.items():
        os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
        with open(os.path.join(tree, name), 'wb') as f:
            f.write(data)
    for name, target in TREE_LINKS.items():
        os.symlink(target, os.path.join(tree, name))
    iso = tools.path('tree.iso')
    rc, out = tools.run(['xorriso', '-as', 'mkisofs', '-hfsplus', '-V', 'Label37', '-o', iso, tree])
    if not checks.check('xorriso image', rc == 0, out):
        return
    rc, out = tools.run(['mmls', iso])
    found = re.search(r'^\d+:\s+\d+\s+(\d+)\s+\d+\s+(\d+)\s+Apple_HFS\s*$', out, re.M)
    if not checks.check('mmls finds the Apple_HFS slice', rc == 0 and found, out):
        return
    start, length = int(found.group(1)), int(found.group(2))
    image = tools.path('slice.hfs')
    with open(iso, 'rb') as f:
        f.seek(start * 512)
        data = f.read(length * 512)
    with open(image, 'wb') as f:
        f.write(data)
    original = tools.path('slice.orig')
    shutil.copyfile(image, original)

    class Where:
        env = tools.env

        @staticmethod
        def run(args):
            return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=tools.env, check=True)

    rc, out = tools.hfs(image, 'catalog', read_only=True)
    checks.check('slice: catalog lists', rc == 0, out)
    ours = driver_listing(out) if rc == 0 else {}
    theirs = sleuthkit_listing(Where, image)
    checks.check('slice: same entries as fls', set(path for path, _ in ours) == set(theirs),
                 f'{sorted(ours)} / {sorted(theirs)}')
    expected = {**{name: len(data) for name, data in TREE_FILES.items()},
                **{name: len(target.encode()) for name, target in TREE_LINKS.items()}}
    for (path, kind), size in ours.items():
        if path not in theirs:
            continue
        their_kind, cnid = theirs[path]
        checks.check(f'slice: kind of {path}', kind == their_kind, f'{kind} / {their_kind}')
        if kind == 'dir':
            continue
        rc, stat = tools.run(['istat', '-f', 'hfs', image, str(cnid)])
        match = re.search(r'^Size:\s+(\d+)', stat, re.M)
        checks.check(f'slice: size of {path}', match and int(match.group(1)) == size, f'{size} / {stat[:200]}')
    # The names are stored decomposed (xorriso's own marks): compare them without their marks.
    def bare(path):
        return ''.join(c for c in unicodedata.normalize('NFD', path) if not unicodedata.combining(c))
    stored = {bare(path): size for (path, kind), size in ours.items() if kind != 'dir'}
    expected = {bare(path): size for path, size in expected.items()}
    checks.check('slice: the tree made, sizes included', stored == expected, f'{stored} / {expected}')
    rc, label = tools.hfs(image, 'label', read_only=True)
    checks.check('slice: label is the root thread name', rc == 0 and label.strip() == 'Label37', label)
    checks.check('slice: read-only mount writes nothing', tools.same(image, original))
    rc, out = tools.hfs(image, 'catalog')
    checks.check('slice: unchanged writable mount writes nothing', rc == 0 and tools.same(image, original), out[:200])


def fsck_clean(tools, checks, image, what):
    rc, out = tools.run(['fsck.hfsplus', '-fnd', image])
    checks.check(f'{what}: fsck clean', 'appears to be OK' in out and 'Non-empty journal' not in out, out)


def listed(tools, checks, image, what):
    rc, out = tools.hfs(image, 'catalog', read_only=True)
    ours = {p for p, _ in driver_listing(out)} if rc == 0 else set()
    rc2, out2 = tools.run(['fls', '-r', '-p', '-f', 'hfs', image])
    theirs = {line.partition('\t')[2] for line in out2.splitlines()}
    theirs = {p for p in theirs if p and not p.startswith('$') and 'HFS+ Private Data' not in p}
    ours = {p for p in ours if not p.startswith('\u0000') and 'HFS+ Private Data' not in p}
    checks.check(f'{what}: fls lists what the driver lists', rc == 0 and ours == theirs,
                 f'only ours {sorted(ours - theirs)[:5]} only fls {sorted(theirs - ours)[:5]} {out[:200]}')


def mkfs(tools, checks, name, options, megabytes):
    image = tools.path(name + '.hfs')
    with open(image, 'wb') as f:
        f.truncate(megabytes << 20)
    rc, out = tools.run(['mkfs.hfsplus'] + options + ['-v', name, image])
    return image if checks.check(f'{name}: mkfs', rc == 0, out) else None


def block_sizes(tools, checks):
    for size, megabytes in BLOCK_SIZES:
        name = f'blocks-{size}'
        image = mkfs(tools, checks, name, ['-b', str(size)], megabytes)
        if not image:
            continue
        rc, label = tools.hfs(image, 'label', read_only=True)
        checks.check(f'{name}: label', rc == 0 and label.strip() == name, label)
        rc, out = tools.hfs(image, 'batch', data=CHANGE)
        checks.check(f'{name}: change', rc == 0 and 'error' not in out, out)
        fsck_clean(tools, checks, image, name)
        listed(tools, checks, image, name)


def journal_flags(image):
    with open(image, 'rb') as f:
        header = f.read(HEADER + 512)[HEADER:]
        f.seek(be32(header, 12) * be32(header, 40))
        return struct.unpack('>I', f.read(4))[0]


def journal_initialised(tools, checks):
    image = mkfs(tools, checks, 'journaled', ['-J'], 256)
    if not image:
        return
    # mkfs leaves the journal to the first mount that writes (flag 4, "needs initialisation").
    checks.check('journaled: new journal waits for initialisation', journal_flags(image) & 4, hex(journal_flags(image)))
    original = tools.path('journaled.orig')
    shutil.copyfile(image, original)
    rc, out = tools.hfs(image, 'catalog', read_only=True)
    checks.check('journaled: read-only mount lists and writes nothing', rc == 0 and tools.same(image, original), out)
    rc, out = tools.hfs(image, 'batch', data=CHANGE)
    checks.check('journaled: change', rc == 0 and 'error' not in out, out)
    checks.check('journaled: journal initialised', not journal_flags(image) & 4, hex(journal_flags(image)))
    fsck_clean(tools, checks, image, 'journaled')
    listed(tools, checks, image, 'journaled')


def main():
    tools = Tools(sys.argv[1])
    checks = Checks()
    try:
        xorriso_slice(tools, checks)
        block_sizes(tools, checks)
        journal_initialised(tools, checks)
    finally:
        shutil.rmtree(tools.work, ignore_errors=True)
    checks.finish()


if __name__ == '__main__':
    main()
