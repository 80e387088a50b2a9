"""Shared helpers of the FAT oracle scripts: images made by mkfs.fat and
mtools, the command-line driver, and the checks that compare them."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# Local time with a daylight-saving rule, pinned for every tool.
TZ = 'CET-1CEST,M3.5.0,M10.5.0/3'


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


class Env:
    def __init__(self, fsdrv):
        self.fsdrv = fsdrv
        self.work = tempfile.mkdtemp(prefix='fat-oracle-')
        rc = os.path.join(self.work, 'mtoolsrc')
        with open(rc, 'w') as f:
            f.write('default_codepage=437\nmtools_skip_check=1\n')
        self.env = dict(os.environ, TZ=TZ, LC_ALL='C.UTF-8', MTOOLSRC=rc, MTOOLS_SKIP_CHECK='1')
        self.env['PATH'] = self.env.get('PATH', '') + ':/usr/sbin:/sbin'
        os.environ['TZ'] = TZ
        time.tzset()
        for tool in ('mkfs.fat', 'fsck.fat', 'mdir', 'mcopy', 'mmd', 'mattrib', 'mshowfat', 'fatlabel', 'fls', 'sfdisk', 'cmp'):
            if not shutil.which(tool, path=self.env['PATH']):
                print(f'missing oracle tool {tool}')
                sys.exit(1)

    def run(self, args, data=None, check=True):
        result = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        if check and result.returncode != 0:
            raise RuntimeError(f'{args} failed ({result.returncode}): {result.stderr.decode(errors="replace")}'
                               f'{result.stdout.decode(errors="replace")}')
        return result

    def path(self, name):
        return os.path.join(self.work, name)

    def cleanup(self):
        shutil.rmtree(self.work, ignore_errors=True)


class Image:
    """A FAT volume in an image file, alone or as partition 1 of an MBR disk."""

    def __init__(self, env, name, fat, size_kib, sector=512, cluster=None, fats=2, partitioned=False,
                 label=None, root_entries=None, extra=()):
        self.env = env
        self.file = env.path(name)
        self.sector = sector
        self.partitioned = partitioned
        self.offset = 2048 if partitioned else 0   # in sectors
        total = size_kib * 1024 + self.offset * sector
        with open(self.file, 'wb') as f:
            f.truncate(total)
        if partitioned:
            env.run(['sfdisk', '-q', self.file],
                    data=f'label: dos\nstart={self.offset}, type=c\n'.encode())
        args = ['mkfs.fat', '-F', str(fat), '-S', str(sector), '-f', str(fats)]
        if cluster:
            args += ['-s', str(cluster)]
        if label:
            args += ['-n', label]
        if root_entries:
            args += ['-r', str(root_entries)]
        if partitioned:
            args += ['--offset', str(self.offset)]
        args += list(extra)
        args += [self.file, str(size_kib * 1024 // 1024)]
        env.run(args)

    # ---- tools -------------------------------------------------------------
    def m(self):
        return f'{self.file}@@{self.offset * self.sector}' if self.offset else self.file

    def fsdrv(self, *args, data=None, check=True, options=()):
        cmd = [self.env.fsdrv, '--sector-size', str(self.sector)] + list(options)
        if self.partitioned:
            cmd += ['--partition', '1']
        return self.env.run(cmd + [self.file] + list(args), data=data, check=check)

    def fsck(self):
        args = ['fsck.fat', '-n', '-c', '437']
        if self.offset:
            # fsck.fat has no offset option: check a copy of the volume.
            copy = self.file + '.vol'
            self.env.run(['dd', f'if={self.file}', f'of={copy}', 'bs=1M', f'skip={self.offset * self.sector}',
                          'iflag=skip_bytes', 'conv=sparse', 'status=none'])
            return self.env.run(args + [copy], check=False)
        return self.env.run(args + [self.file], check=False)

    def fsck_clean(self):
        """fsck.fat exits 0 and prints nothing but its version and summary."""
        result = self.fsck()
        lines = [l for l in result.stdout.decode(errors='replace').splitlines() if l.strip()]
        extra = [l for l in lines if not l.startswith('fsck.fat ') and not re.search(r': \d+ files?, \d+/\d+ clusters', l)]
        return result.returncode == 0 and not extra, result.stdout.decode(errors='replace')

    def mcopy_in(self, source, target):
        self.env.run(['mcopy', '-s', '-i', self.m(), source, target])

    def mcat(self, path):
        return self.env.run(['mcopy', '-n', '-i', self.m(), '::' + path, '-']).stdout

    def listing(self):
        """fsdrv ls -r /: path -> dict."""
        out = self.fsdrv('ls', '-r', '/').stdout.decode()
        entries = {}
        for line in out.splitlines():
            path, short, size, attr, kind, wtime, ctime, atime, alloc, ident = line.split('\t')
            entries[path] = dict(short=None if short == '-' else short, size=int(size), attr=int(attr, 16),
                                 kind=kind, wtime=int(wtime), ctime=int(ctime), atime=int(atime), alloc=int(alloc),
                                 id=int(ident))
        return entries

    def mdir(self):
        """mdir -/ -a: path -> (short display, long name or None, 'YYYY-MM-DD HH:MM', size or None)."""
        out = self.env.run(['mdir', '-/', '-a', '-i', self.m(), '::/']).stdout.decode()
        entries = {}
        directory = None
        pattern = re.compile(r'^(.{8}) (.{3}) +(<DIR>|\d+) +(\d{4}-\d\d-\d\d) +(\d+):(\d\d)(?:  (\S.*?))? ?$')
        for line in out.splitlines():
            if line.startswith('Directory for ::'):
                directory = line[len('Directory for ::'):]
                continue
            match = pattern.match(line)
            if not match or directory is None:
                continue
            name, ext, size, date, hour, minute, long_name = match.groups()
            name, ext = name.rstrip(), ext.rstrip()
            if name in ('.', '..'):
                continue
            short = name + ('.' + ext if ext else '')
            shown = long_name if long_name else short
            path = (directory.rstrip('/') + '/' + shown) if directory != '/' else '/' + shown
            entries[path] = (short, long_name or None, f'{date} {int(hour):02d}:{minute}',
                             None if size == '<DIR>' else int(size))
        return entries

    def fls(self, deleted=False):
        args = ['fls', '-r', '-p']
        if deleted:
            args.append('-d')
        if self.offset:
            args += ['-o', str(self.offset)]
        if self.sector != 512:
            args += ['-b', str(self.sector)]
        out = self.env.run(args + [self.file]).stdout.decode(errors='replace')
        names = set()
        for line in out.splitlines():
            kind, _, rest = line.partition(' ')
            name = rest.split(':\t', 1)[1] if ':\t' in rest else ''
            if not name or name.startswith('$') or '(Volume Label Entry)' in name:
                continue
            names.add('/' + name)
        return names


def minute_text(milliseconds):
    return time.strftime('%Y-%m-%d %H:%M', time.localtime(milliseconds // 1000))


def make_tree(root, seed=1):
    """A source tree of awkward names and sizes; returns relative path -> bytes."""
    import random
    rng = random.Random(seed)
    files = {
        'readme.txt': b'hello\n',
        'EMPTY.DAT': b'',
        'Program Files/app.exe': bytes(rng.getrandbits(8) for _ in range(513)),
        'Program Files/data/deep/leaf.bin': bytes(rng.getrandbits(8) for _ in range(5000)),
        '\u00e9 \u00df \u03a9.txt': b'x',
        '\u4e2d\u6587\u6587\u4ef6.txt': b'cjk' * 100,
        'a+b.c': b'abc',
        'x.tar.gz': b'tar',
        'ABCDEFGHIJKLM': b'13',
        'ABCDEFGHIJKLMN': b'14',
        ('L' * 251) + '.txt': b'long',
        'big.bin': bytes(rng.getrandbits(8) for _ in range(150000)),
        'sector.bin': bytes(rng.getrandbits(8) for _ in range(512)),
        'sector1.bin': bytes(rng.getrandbits(8) for _ in range(511)),
    }
    for rel, data in files.items():
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'wb') as f:
            f.write(data)
    return files
