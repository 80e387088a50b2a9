#!/usr/bin/env python3
"""The HFS+ driver through fsdrv's POSIX commands (the probe's path: folders, files and iterators).
Reading: the Apple_HFS slice of an `xorriso -as mkisofs -hfsplus` image of a tree (Unicode names,
symbolic links with BMP and non-BMP targets, empty to 2 MB files, 2048-byte blocks): `ls -l -r`
equals fls and istat (kind, mode, uid, gid, size, link count, target, four dates), `cat` equals
icat and the tree, `extract` equals the tree, icat and `7zz x`.  Writing on volumes made by
mkfs.hfsplus (plain, journaled, case-sensitive, 512-byte and 64 KiB blocks): create, append,
shrink, grow with zeros, put and write from stdin, a locked file (0x40017), mkdir, hard and
symbolic links, chmod keeping type bits, chown, settimes (also through a hard link, which
change its inode), moves, the refusals (non-empty rmdir 0x40008, a non-empty folder moved away
0x40009, mknod 0x4000E, a link over a name 0x40013), removals, a file spread over more extents
than its catalog record holds, a full disk and a data write that fails (then a clean retry),
fsck.hfsplus -fnd clean after every mount and the listing equal to sleuthkit's; `backup` of a
file, a folder, a symbolic link and a hard link (kinds in order, kind 4 equal to icat, kinds 5
and 6 equal to the listing, the kind-7 attributes, flag 4).
A read-only mount (a caller's bitmap, a software lock) refuses every change with 0x4000C and
writes nothing.
Usage: hfs_posix.py FSDRV"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
from concurrent.futures import ThreadPoolExecutor

from hfs_common import Checks, backup_streams, extended_attributes, missing

NON_BMP_TARGET = '\U0001F600/\u00e9'

VARIANTS = [
    ('plain', [], 16),
    ('journaled', ['-J'], 256),   # the journal of a smaller volume is below 8 MiB
    ('case-sensitive', ['-s'], 16),
    ('512-byte blocks', ['-b', '512'], 16),
    ('64 KiB blocks', ['-b', '65536'], 64),
]

# Volumes on which a file is spread over single-block holes: name, mkfs options, block size.
FRAGMENTED = [
    ('plain', [], 4096),
    ('512-byte blocks', ['-b', '512'], 512),
]

# One mount each; the lines end with the error code they must give ('' for none).
STEPS = [
    [(['mkdir', '/d'], ''), (['mkdir', '/d/e'], ''), (['fill', '/f1', '10000'], ''),
     (['fill', '/d/big', '300000'], ''), (['fill', '/empty', '0'], ''), (['fill', '/Σίσυφος', '3'], ''),
     (['ln', '-s', 'd/big', '/slink'], ''), (['ln', '-s', NON_BMP_TARGET, '/s2'], ''),
     (['ln', '/f1', '/d/hard'], '')],
    [(['poke', '/f1', '9990', '30'], ''), (['truncate', '/d/big', '5000'], ''),
     (['truncate', '/empty', '9000'], ''), (['chmod', '600', '/slink'], ''), (['chmod', '700', '/d'], ''),
     (['chmod', '640', '/d/big'], ''), (['chown', '501:20', '/d/big'], ''),
     (['settimes', '/d/big', '1000000000000', '946684800000', '1500000000000'], ''),
     # Through a hard link whose file is not open: its inode changes, which both names show.
     (['chmod', '604', '/d/hard'], ''), (['chown', '7:8', '/d/hard'], ''),
     (['settimes', '-e', '/d/hard', '1100000000000', '1200000000000', '1300000000000'], ''),
     (['mv', '/d/e', '/e2'], ''), (['mv', '/Σίσυφος', '/d/moved'], ''), (['mv', '/d/big', '/d/big2'], '')],
    [(['rmdir', '/d'], '0x40008'), (['mkdir', '/g'], ''), (['fill', '/g/x', '1'], ''),
     (['mv', '/g', '/d/g'], '0x40009'), (['mknod', '/dev', 'c', '8', '1'], '0x4000E'),
     (['ln', '-s', 'x', '/f1'], '0x40013'), (['rm', '/d'], '0x40008'), (['rm', '/missing'], '0x40008')],
    [(['rm', '/f1'], ''), (['rm', '/d/hard'], ''), (['rm', '/slink'], ''), (['rmdir', '/e2'], ''),
     (['rm', '/g/x'], ''), (['rmdir', '/g'], ''), (['rm', '/d/moved'], '')],
]

READ_ONLY_CHANGES = [
    ['fill', '/new', '10'], ['mkdir', '/x'], ['rm', '/a.txt'], ['rmdir', '/void'], ['mv', '/a.txt', '/b.txt'],
    ['ln', '/a.txt', '/h'], ['ln', '-s', 't', '/l'], ['chmod', '600', '/a.txt'], ['chown', '1:1', '/a.txt'],
    ['truncate', '/a.txt', '1'], ['settimes', '/a.txt', '0', '0', '0'],   # these two last
]


def fill_bytes(size, offset=0):
    return bytes((offset + i) % 251 for i in range(size))


class Tester:
    def __init__(self, fsdrv):
        self.fsdrv = fsdrv
        path = os.environ.get('PATH', '') + ':/usr/sbin:/sbin'
        for tool in ('mkfs.hfsplus', 'fsck.hfsplus', 'fls', 'istat', 'icat', 'xorriso', 'mmls', 'cmp', '7zz'):
            if not shutil.which(tool, path=path):
                missing(f'oracle tool {tool}')
        self.env = dict(os.environ, LC_ALL='C.UTF-8', TZ='UTC', PATH=path)
        self.work = tempfile.mkdtemp(prefix='hfs-posix-')
        self.checks = Checks()
        self.lock = threading.Lock()

    def check(self, *args):
        with self.lock:
            return self.checks.check(*args)

    def run(self, args, data=None):
        result = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env)
        return result.returncode, result.stdout

    def fsdrv_run(self, image, *args, read_only=False, data=None, fail_write=None):
        option = '--hfsplus-read-only' if read_only else '--hfsplus'
        prefix = ['--fail-write', fail_write] if fail_write else []
        rc, out = self.run([self.fsdrv] + prefix + [option, image] + list(args), data)
        return rc, out

    def clean(self, image, what):
        rc, out = self.run(['fsck.hfsplus', '-fnd', image])
        out = out.decode(errors='replace')
        self.check(f'{what}: fsck clean', 'appears to be OK' in out and 'Non-empty journal' not in out, out)

    def compare(self, image, what, read_only=True, expected_files=None, full=True):
        """The POSIX listing against fls and (when full) istat, the extracted bytes against icat,
        7-Zip's and the expected bytes."""
        rc, out = self.fsdrv_run(image, 'ls', '-l', '-r', '/', read_only=read_only)
        if not self.check(f'{what}: ls -l', rc == 0, out):
            return {}
        ours = {}
        for line in out.decode().splitlines():
            f = line.split('\t')
            ours[f[0][1:]] = f
        rc, out = self.run(['fls', '-r', '-p', '-f', 'hfs', image])
        theirs = {}
        for line in out.decode().splitlines():
            meta, _, path = line.partition('\t')
            # The private data folder and the root's journal files are not listed.
            if path and not path.startswith('$') and 'HFS+ Private Data' not in path and \
                    path not in ('.journal', '.journal_info_block'):
                theirs[path] = meta.split(' ', 1)[1].rstrip(':').split('-')[0]
        self.check(f'{what}: fls lists what ls lists', set(ours) == set(theirs),
                   f'only ours {sorted(set(ours) - set(theirs))[:5]} only fls {sorted(set(theirs) - set(ours))[:5]}')
        if not full:
            return ours
        host = tempfile.mkdtemp(dir=self.work)
        rc, out = self.fsdrv_run(image, 'extract', host, read_only=read_only)
        self.check(f'{what}: extract', rc == 0, out)
        sevenzip = self.sevenzip_files(image, what)
        for path, f in ours.items():
            if path not in theirs:
                continue
            kind, mode, uid, gid, links, size = f[1], int(f[2], 8), f[3], f[4], f[5], int(f[6])
            stat = self.run(['istat', '-f', 'hfs', image, theirs[path]])[1].decode(errors='replace')
            field = lambda name: (re.search(r'^' + name + r':\s*(.*)$', stat, re.M) or [None, ''])[1].strip()
            their_mode = field('Mode')
            ours_mode = {'f': 'r', 'd': 'd', 'l': 'l'}[kind] + ''.join(
                'rwx'[i % 3] if mode & (0o400 >> i) else '-' for i in range(9))
            self.check(f'{what}: mode of {path}', their_mode == ours_mode, f'{their_mode} / {ours_mode}')
            self.check(f'{what}: owner of {path}', field('uid / gid') == f'{uid} / {gid}', field('uid / gid'))
            if kind != 'd':
                self.check(f'{what}: size of {path}', field('Size') == str(size), f'{field("Size")} / {size}')
            if kind == 'f':
                self.check(f'{what}: links of {path}', field('Link count') == links, f'{field("Link count")} / {links}')
            if kind == 'l':
                self.check(f'{what}: target of {path}', field('Symbolic link to') == f[14],
                           f'{field("Symbolic link to")} / {f[14]}')
            for label, ms in (('Content Modified', f[8]), ('Attributes Modified', f[9]), ('Created', f[10]),
                              ('Accessed', f[11])):
                when = time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(int(ms) // 1000)) + ' (UTC)'
                self.check(f'{what}: {label} of {path}', field(label) == when, f'{field(label)} / {when}')
            if kind == 'f':
                extracted = os.path.join(host, path)
                data = open(extracted, 'rb').read() if os.path.isfile(extracted) else None
                icat = self.run(['icat', '-f', 'hfs', image, theirs[path]])[1]
                self.check(f'{what}: extracted {path} equals icat', data == icat,
                           f'{len(data or b"")} / {len(icat)}')
                # 7-Zip shows a hard link as an empty file beside its inode in the private data folder.
                key = unicodedata.normalize('NFC', f'[HFS+ Private Data]/iNode{theirs[path]}' if links != '1' else path)
                self.check(f'{what}: extracted {path} equals 7zz', data == sevenzip.get(key),
                           f'{len(data or b"")} / {len(sevenzip.get(key) or b"")}')
                if expected_files is not None and path in expected_files:
                    self.check(f'{what}: bytes of {path}', data == expected_files[path], f'{len(data)} bytes')
        shutil.rmtree(host, ignore_errors=True)
        return ours

    def sevenzip_files(self, image, what):
        """`7zz x` of a volume as {path below the volume's folder, NFC: bytes} of its regular files."""
        out = tempfile.mkdtemp(dir=self.work)
        rc, log = self.run(['7zz', 'x', '-y', '-o' + out, image])
        self.check(f'{what}: 7zz x', rc == 0, log[-300:])
        files = {}
        for folder, _, names in os.walk(out):
            for name in names:
                full = os.path.join(folder, name)
                if os.path.isfile(full) and not os.path.islink(full):
                    path = os.path.relpath(full, out).split(os.sep, 1)[-1]
                    files[unicodedata.normalize('NFC', path)] = open(full, 'rb').read()
        shutil.rmtree(out, ignore_errors=True)
        return files

    # ---- reading a xorriso image ------------------------------------------------------------

    def xorriso(self):
        tree = os.path.join(self.work, 'tree')
        os.makedirs(os.path.join(tree, 'sub'))
        os.makedirs(os.path.join(tree, 'void'))
        files = {'a.txt': b'hello', 'empty': b'', 'sub/big.bin': fill_bytes(2 * 1024 * 1024 - 7),
                 'Σίσυφος': b'x' * 4097, 'sub/\U0001F600.txt': b'y' * 2048}
        for name, data in files.items():
            with open(os.path.join(tree, name), 'wb') as f:
                f.write(data)
        os.symlink('sub/big.bin', os.path.join(tree, 'rel'))
        os.symlink(NON_BMP_TARGET, os.path.join(tree, 'nonbmp'))
        iso = os.path.join(self.work, 'x.iso')
        rc, out = self.run(['xorriso', '-as', 'mkisofs', '-hfsplus', '-o', iso, tree])
        if not self.check('xorriso image', rc == 0, out):
            return
        rc, out = self.run(['mmls', iso])
        slice_line = [line.split() for line in out.decode().splitlines() if 'Apple_HFS' in line]
        if not self.check('Apple_HFS slice', rc == 0 and slice_line, out):
            return
        start, length = int(slice_line[0][2]), int(slice_line[0][4])
        image = os.path.join(self.work, 'slice.hfs')
        with open(iso, 'rb') as source, open(image, 'wb') as target:
            source.seek(start * 512)
            target.write(source.read(length * 512))
        ours = self.compare(image, 'xorriso')
        self.check('xorriso: targets', ours.get('nonbmp', [''] * 15)[14] == NON_BMP_TARGET and
                   ours.get('rel', [''] * 15)[14] == 'sub/big.bin', str(ours.get('nonbmp')))
        rc, data = self.fsdrv_run(image, 'cat', '/sub/big.bin', read_only=True)
        self.check('xorriso: cat', rc == 0 and data == files['sub/big.bin'], f'{len(data)} bytes')
        # Every file's bytes as the tree holds them (names come back decomposed, as the catalog keeps them).
        sizes = sorted(int(f[6]) for f in ours.values() if f[1] == 'f')
        self.check('xorriso: file sizes', sizes == sorted(len(d) for d in files.values()), str(sizes))
        # A read-only mount refuses every change and writes nothing: one handed an allocation bitmap,
        # and one of a volume whose header (both copies) has the software lock bit.
        locked = os.path.join(self.work, 'locked.hfs')
        data = bytearray(open(image, 'rb').read())
        for header in (1024, len(data) - 1024):
            struct.pack_into('>I', data, header + 4, struct.unpack_from('>I', data, header + 4)[0] | 0x8000)
        open(locked, 'wb').write(data)
        for way, target, read_only in (('allocation bitmap', image, True), ('software lock', locked, False)):
            before = open(target, 'rb').read()
            script = ''.join('\t'.join(change) + '\n' for change in READ_ONLY_CHANGES[:-2]).encode()
            rc, out = self.fsdrv_run(target, 'batch', read_only=read_only, data=script)
            errors = re.findall(r'error (0x[0-9A-F]+)', out.decode())
            # The file commands end a batch at their first failure: they run alone.
            for change in READ_ONLY_CHANGES[-2:]:
                errors += re.findall(r'error (0x[0-9A-F]+)',
                                     self.fsdrv_run(target, *change, read_only=read_only)[1].decode())
            self.check(f'read-only by {way}: every change refused', errors == ['0x4000C'] * len(READ_ONLY_CHANGES),
                       errors)
            self.check(f'read-only by {way}: image unchanged', open(target, 'rb').read() == before)

    # ---- writing on mkfs.hfsplus volumes ---------------------------------------------------------

    def fragmented(self, name, options, block):
        """A file in more extents than its catalog record holds: single-block holes are left between
        files on a full volume, the file fills them (overflow records), then it is removed."""
        image = os.path.join(self.work, 'fragmented-' + name.replace(' ', '-') + '.hfs')
        with open(image, 'wb') as f:
            f.truncate(16 << 20)
        self.run(['mkfs.hfsplus'] + options + ['-v', 'fragmented', image])
        small = [f'/s{i:02d}' for i in range(28)]
        self.fsdrv_run(image, 'batch', data=''.join(f'fill\t{p}\t{block}\n' for p in small).encode())
        free = int(self.fsdrv_run(image, 'df')[1].split()[1])
        rc, out = self.fsdrv_run(image, 'fill', '/pad', str(free))
        rc, out = self.fsdrv_run(image, 'batch', data=''.join(f'rm\t{p}\n' for p in small[::2]).encode())
        if not self.check(f'fragmented {name}: holes', rc == 0 and b'error' not in out and
                          self.fsdrv_run(image, 'df')[1].split()[1] == str(14 * block).encode(), out):
            return
        size = 12 * block - 100
        rc, out = self.fsdrv_run(image, 'fill', '/frag', str(size))
        self.check(f'fragmented {name}: written', rc == 0, out)
        rc, out = self.fsdrv_run(image, 'ranges', '/frag')
        ranges = [tuple(map(int, line.split())) for line in out.decode().splitlines()] if rc == 0 else []
        self.check(f'fragmented {name}: one range a block', len(ranges) == 12 and
                   ranges[-1] == (11 * block, block - 100) and all(length == block for _, length in ranges[:-1]), out)
        self.clean(image, f'fragmented {name}')
        self.compare(image, f'fragmented {name}', read_only=False, expected_files={'frag': fill_bytes(size)})
        rc, out = self.fsdrv_run(image, 'rm', '/frag')
        self.check(f'fragmented {name}: removed', rc == 0, out)
        self.clean(image, f'fragmented {name} removed')
        self.check(f'fragmented {name}: blocks freed',
                   self.fsdrv_run(image, 'df')[1].split()[1] == str(14 * block).encode())
        os.remove(image)

    def failing_write(self):
        """A file whose data cannot be written: the command fails, the volume stays sound, and the
        same command on the next mount succeeds."""
        image, trial = os.path.join(self.work, 'failing.hfs'), os.path.join(self.work, 'trial.hfs')
        with open(image, 'wb') as f:
            f.truncate(16 << 20)
        self.run(['mkfs.hfsplus', '-v', 'failing', image])
        shutil.copyfile(image, trial)
        self.fsdrv_run(trial, 'fill', '/f', '100000')
        ids = {line.partition('\t')[2]: line.split(' ', 1)[1].split(':')[0]
               for line in self.run(['fls', '-p', '-f', 'hfs', trial])[1].decode().splitlines()}
        stat = self.run(['istat', '-f', 'hfs', trial, ids.get('f', '0')])[1].decode()
        blocks = re.search(r'Data Fork Blocks:\s*(\d+)-(\d+)', stat)
        if not self.check('failing write: where the data goes', blocks is not None, stat):
            return
        first, last = int(blocks[1]) * 8, (int(blocks[2]) + 1) * 8
        rc, out = self.fsdrv_run(image, 'fill', '/f', '100000', fail_write=f'{first}:{last - first}')
        self.check('failing write: reported', rc == 2 and b'error 0x4000' in out, out)
        self.clean(image, 'failing write')
        rc, out = self.fsdrv_run(image, 'fill', '/f', '100000')
        self.check('failing write: retried', rc == 0, out)
        self.clean(image, 'failing write retried')
        ids = {line.partition('\t')[2]: line.split(' ', 1)[1].split(':')[0]
               for line in self.run(['fls', '-p', '-f', 'hfs', image])[1].decode().splitlines()}
        self.check('failing write: bytes after the retry',
                   self.run(['icat', '-f', 'hfs', image, ids.get('f', '0')])[1] == fill_bytes(100000))

    def variant(self, name, options, megabytes):
        image = os.path.join(self.work, name.replace(' ', '-') + '.hfs')
        with open(image, 'wb') as f:
            f.truncate(megabytes << 20)
        rc, out = self.run(['mkfs.hfsplus'] + options + ['-v', 'posix', image])
        if not self.check(f'{name}: mkfs', rc == 0, out):
            return
        if '-s' in options:
            # An HFSX volume keeps a count of folders in every folder; mkfs.hfsplus leaves the root
            # folder without the flag that says so, which fsck.hfsplus sets.
            rc, out = self.run(['fsck.hfsplus', '-fy', image])
            self.check(f'{name}: folder count flag set', b'repaired successfully' in out, out)
        self.clean(image, f'{name} new')
        expected = {}
        for number, step in enumerate(STEPS, 1):
            script = ''.join('\t'.join(line) + '\n' for line, _ in step).encode()
            rc, out = self.fsdrv_run(image, 'batch', data=script)
            errors = re.findall(r'error (0x[0-9A-F]+)', out.decode())
            wanted = [code for _, code in step if code]
            self.check(f'{name} step {number}: errors', rc == 0 and errors == wanted, f'{errors} / {wanted}')
            self.clean(image, f'{name} step {number}')
            self.apply(step, expected)
            # fls after the metadata changes and at the end (on the plain volume after every step);
            # istat and icat at the end, and on the plain volume also after the metadata changes.
            if number in (1, 3) and options:
                continue
            ours = self.compare(image, f'{name} step {number}', read_only=False, expected_files=expected,
                                full=number == 4 or (number == 2 and not options))
            if number == 2:
                self.check(f'{name}: hard link counted twice', ours.get('d/hard', [''] * 6)[5] == '2' and
                           ours.get('f1', [''] * 6)[5] == '2', str(ours.get('d/hard')))
                for path in ('f1', 'd/hard'):
                    f = ours.get(path, [''] * 12)
                    self.check(f'{name}: {path} shows the change made through the link',
                               f[2:5] == ['100604', '7', '8'] and [f[8], f[10], f[11]] ==
                               ['1100000000000', '1200000000000', '1300000000000'], str(f))
                self.check(f'{name}: non-BMP target', ours.get('s2', [''] * 15)[14] == NON_BMP_TARGET)
                self.check(f'{name}: link keeps its type', ours.get('slink', ['', ''])[1:3] == ['l', '120600'],
                           str(ours.get('slink')))
        if not options:
            self.backups(image, ours)
            # Bytes from stdin: a new file, then a write into it.
            self.fsdrv_run(image, 'put', '/put', data=b'bytes from stdin')
            rc, out = self.fsdrv_run(image, 'write', '/put', '6', data=b'FROM')
            rc, data = self.fsdrv_run(image, 'cat', '/put')
            self.check(f'{name}: put and write', rc == 0 and data == b'bytes FROM stdin', data)
            self.clean(image, f'{name} put and write')
            # A file locked through its catalog record refuses writes and size changes, and reads.
            self.fsdrv_run(image, 'hfs', 'lock', '/put')
            errors = [self.fsdrv_run(image, 'write', '/put', '0', data=b'x')[1],
                      self.fsdrv_run(image, 'poke', '/put', '10', '1')[1],
                      self.fsdrv_run(image, 'truncate', '/put', '1')[1]]
            rc, data = self.fsdrv_run(image, 'cat', '/put')
            self.check(f'{name}: locked file', errors == [b'error 0x40017\n'] * 3 and data == b'bytes FROM stdin',
                       f'{errors} {data}')
            self.clean(image, f'{name} locked file')
        if megabytes == 16:
            # A full disk refuses the growth and leaves the volume sound; the file object shows a
            # full disk as a short count (any other failure would be an error).
            rc, out = self.fsdrv_run(image, 'fill', '/huge', str((megabytes + 1) << 20))
            self.check(f'{name}: full disk refused', rc == 0 and out == b'written 0\n', out)
            self.clean(image, f'{name} full disk')
        os.remove(image)

    def backups(self, image, listing):
        """fsdrv backup of a file, a hard link to it, a folder and a symbolic link: the kinds in
        order, kind 4 equal to icat, kinds 5 and 6 equal to the listing (which istat confirmed)."""
        for path, kinds in (('d/big2', [1, 4, 6, 5, 7]), ('d', [1, 6, 5, 7]), ('s2', [1, 6, 5, 7]),
                            ('hl', [1, 4, 6, 5, 7])):
            if path == 'hl':
                # Last, as it changes its folder: a hard link is backed up as the file it leads to.
                rc, out = self.fsdrv_run(image, 'ln', '/d/big2', '/hl')
                self.check('backup: hard link made', rc == 0, out)
                listing = dict(listing, hl=listing['d/big2'])
            rc, out = self.run(['fls', '-r', '-p', '-f', 'hfs', image])
            ids = {line.partition('\t')[2]: line.split(' ', 1)[1].split(':')[0] for line in out.decode().splitlines()}
            rc, out = self.fsdrv_run(image, 'backup', '/' + path)
            streams = backup_streams(out.decode()) if rc == 0 else []
            got = dict(streams)
            if not self.check(f'backup {path}: kinds', rc == 0 and [k for k, _ in streams] == kinds, out[:300]):
                continue
            f = listing[path]
            posix = got[6]
            self.check(f'backup {path}: POSIX record',
                       int.from_bytes(posix[8:12], 'little') == int(f[3]) and
                       int.from_bytes(posix[12:16], 'little') == int(f[4]) and
                       int.from_bytes(posix[16:20], 'little') == int(f[2], 8), posix.hex())
            self.check(f'backup {path}: times', int.from_bytes(got[5][:8], 'little') == int(f[8]) and
                       int.from_bytes(got[5][8:], 'little') == int(f[10]), got[5].hex())
            if 4 in got:
                icat = self.run(['icat', '-f', 'hfs', image, ids[path]])[1]
                self.check(f'backup {path}: data equals icat', got[4] == icat, f'{len(got[4])} / {len(icat)}')
            # Kind 7: the Finder info, then (but for a folder) the resource fork, here empty.
            attributes = extended_attributes(got[7])
            expected = [('com.apple.FinderInfo', 32)] + ([('com.apple.ResourceFork', 0)] if path != 'd' else [])
            self.check(f'backup {path}: kind 7', attributes is not None and
                       [(n, len(v)) for n, v in attributes] == expected, got[7].hex())
        rc, out = self.fsdrv_run(image, 'backup', '/d/big2', '4')
        kinds = [k for k, _ in backup_streams(out.decode())] if rc == 0 else []
        self.check('backup under flag 4: no data', kinds == [1, 6, 5, 7], out[:200])
        rc, out = self.fsdrv_run(image, 'backup', '/s2', '4')
        self.check('backup of a link under flag 4', b'error 0x40019' in out, out)

    @staticmethod
    def apply(step, files):
        for line, code in step:
            if code:
                continue
            command = line[0]
            if command == 'fill':
                files[line[1][1:]] = fill_bytes(int(line[2]))
            elif command == 'poke':
                path, offset, count = line[1][1:], int(line[2]), int(line[3])
                data = bytearray(files[path])
                data.extend(bytes(max(0, offset + count - len(data))))
                data[offset:offset + count] = fill_bytes(count, offset)
                files[path] = bytes(data)
                if path == 'f1':
                    files['d/hard'] = files[path]
            elif command == 'truncate':
                path, size = line[1][1:], int(line[2])
                files[path] = files[path][:size] + bytes(max(0, size - len(files[path])))
            elif command == 'ln' and line[1] != '-s':
                files[line[2][1:]] = files[line[1][1:]]
            elif command == 'mv' and line[1][1:] in files:
                files[line[2][1:]] = files.pop(line[1][1:])
            elif command == 'rm':
                files.pop(line[1][1:], None)

    def cleanup(self):
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    tester = Tester(sys.argv[1])
    try:
        tester.xorriso()
        tester.failing_write()
        with ThreadPoolExecutor(max_workers=3) as pool:
            futures = [pool.submit(tester.variant, *v) for v in VARIANTS]
            futures += [pool.submit(tester.fragmented, *v) for v in FRAGMENTED]
            for future in futures:
                future.result()
    finally:
        tester.cleanup()
    tester.checks.finish()


if __name__ == '__main__':
    main()
