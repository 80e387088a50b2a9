"""Shared helpers of the ext2/3/4 oracle scripts: images made by mke2fs -d
and debugfs, the command-line driver, and the checks that compare them with
debugfs, e2fsck, dumpe2fs and the sleuthkit tools."""
import calendar
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

TOOLS = ('mke2fs', 'debugfs', 'e2fsck', 'dumpe2fs', 'tune2fs', 'fls', 'icat', 'sfdisk', 'cmp')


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
        self.fsdrv_path = fsdrv
        self.work = tempfile.mkdtemp(prefix='ext-oracle-')
        # Pinned creation times and UUIDs keep the images reproducible.
        self.env = dict(os.environ, TZ='UTC', LC_ALL='C.UTF-8', E2FSPROGS_FAKE_TIME='1700000000',
                        MKE2FS_DETERMINISTIC='1')
        self.env['PATH'] = self.env.get('PATH', '') + ':/usr/sbin:/sbin'
        os.environ['TZ'] = 'UTC'
        time.tzset()
        for tool in TOOLS:
            if not shutil.which(tool, path=self.env['PATH']):
                print(f'missing oracle tool {tool}')
                sys.exit(1 if os.environ.get('CI') == 'true' else 77)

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
    """An ext volume in an image file, alone or as partition 1 of an MBR disk."""

    def __init__(self, env, name, size_mib, mkfs_args, source=None, sector=512, partitioned=False):
        self.env = env
        self.file = env.path(name)
        self.sector = sector
        self.partitioned = partitioned
        self.offset = 1 << 20 if partitioned else 0
        with open(self.file, 'wb') as f:
            f.truncate(size_mib * (1 << 20) + self.offset)
        if partitioned:
            env.run(['sfdisk', '-q', self.file], data=f'label: dos\nstart={self.offset // 512}, type=83\n'.encode())
        args = ['mke2fs', '-q', '-F', '-E', f'offset={self.offset}' if partitioned else 'root_owner=0:0']
        args += list(mkfs_args)
        if source:
            args += ['-d', source]
        args += [self.file, f'{size_mib * 1024}k']
        env.run(args)

    def debugfs(self, commands, write=False):
        script = self.env.path('debugfs.cmd')
        with open(script, 'w') as f:
            f.write('\n'.join(commands) + '\n')
        if write and self.partitioned:
            raise RuntimeError('debugfs writes only whole-volume images here')
        args = ['debugfs'] + (['-w'] if write else []) + ['-f', script]
        result = self.env.run(args + [self.volume_path()])
        return result.stdout.decode(errors='replace')

    def volume_path(self):
        if not self.partitioned:
            return self.file
        # The oracles read the partition through a copy of its bytes.
        part = self.file + '.part'
        with open(self.file, 'rb') as src, open(part, 'wb') as dst:
            src.seek(self.offset)
            shutil.copyfileobj(src, dst, 1 << 20)
        return part

    def fsdrv(self, *args, data=None, check=True):
        cmd = [self.env.fsdrv_path]
        if self.sector != 512:
            cmd += ['--sector-size', str(self.sector)]
        if self.partitioned:
            cmd += ['--partition', '1']
        cmd += [self.file] + [str(a) for a in args]
        result = self.env.run(cmd, data=data, check=check)
        return result

    def listing(self):
        out = self.fsdrv('ls', '-l', '-r', '/').stdout.decode()
        entries = {}
        for line in out.splitlines():
            f = line.split('\t')
            entries[f[0]] = dict(kind=f[1], mode=int(f[2], 8), uid=int(f[3]), gid=int(f[4]), links=int(f[5]),
                                 size=int(f[6]), allocated=int(f[7]), mtime=int(f[8]), ctime=int(f[9]),
                                 crtime=int(f[10]), atime=int(f[11]), major=int(f[12]), minor=int(f[13]),
                                 target=f[14], first=int(f[15]), id=int(f[16]))
        return entries

    def fsck(self):
        """(clean, output): e2fsck -fn exits 0 and prints only its passes and summary."""
        result = self.env.run(['e2fsck', '-fn', self.volume_path()], check=False)
        text = result.stdout.decode(errors='replace') + result.stderr.decode(errors='replace')
        lines = [l for l in text.splitlines() if l.strip()]
        extra = [l for l in lines if not re.match(r'(Pass \d|e2fsck \d|\S+: \d+/\d+ files)', l)]
        return result.returncode == 0 and not extra, text


STAT_TIME = re.compile(r'^\s*(ctime|atime|mtime|crtime):\s+0x([0-9a-f]+)(?::([0-9a-f]+))? -- (.*)$')


def parse_stats(text):
    """debugfs "stat" blocks (one per inode) keyed by inode number."""
    stats = {}
    current = None
    for line in text.splitlines():
        m = re.match(r'Inode: (\d+)\s+Type: (.+?)\s+Mode:\s+(\d+)', line)
        if m:
            current = stats.setdefault(int(m.group(1)), {'type': m.group(2), 'mode': int(m.group(3), 8)})
            continue
        if current is None:
            continue
        m = re.match(r'User:\s+(\d+)\s+Group:\s+(\d+).*Size: (\d+)', line)
        if m:
            current.update(uid=int(m.group(1)), gid=int(m.group(2)), size=int(m.group(3)))
        m = re.match(r'Links: (\d+)\s+Blockcount: (\d+)', line)
        if m:
            current.update(links=int(m.group(1)), blockcount=int(m.group(2)))
        m = STAT_TIME.match(line)
        if m:
            stamp = calendar.timegm(time.strptime(m.group(4).strip(), '%a %b %d %H:%M:%S %Y'))
            nanos = (int(m.group(3), 16) >> 2) if m.group(3) else 0
            current[m.group(1)] = stamp * 1000 + nanos // 1000000
        m = re.search(r'Device major/minor number: (\d+):(\d+)', line)
        if m:
            current.update(major=int(m.group(1)), minor=int(m.group(2)))
        m = re.match(r'Fast link dest: "(.*)"', line)
        if m:
            current['target'] = m.group(1)
    return stats


def pattern(size, seed):
    """Deterministic, incompressible-enough bytes."""
    block = bytes((i * 131 + seed * 7 + (i >> 8)) & 0xFF for i in range(65536))
    return (block * (size // len(block) + 1))[:size]
