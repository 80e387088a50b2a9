"""Shared pieces of the NTFS processor's script tests: volumes made by mkntfs
and filled through an ntfs-3g mount (ntfscp where FUSE is not usable),
rsz's answers parsed, and what ntfsinfo, ntfscluster, ntfslabel, fls and
istat say about the same volume."""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

TOOLS = ('mkntfs', 'ntfscp', 'ntfsinfo', 'ntfscluster', 'ntfslabel', 'ntfscat', 'ntfsfix', 'ntfsresize', 'ntfsls',
         'ntfssecaudit', 'fls', 'ils',
         'istat', 'ntfs-3g', 'setfattr')


def digest(path):
    """The SHA-256 of a whole file (an image compared before and after)."""
    with open(path, 'rb') as f:
        return hashlib.sha256(f.read()).hexdigest()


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

    def equal(self, name, got, want):
        return self.check(name, got == want, f'got {got!r}, want {want!r}')

    def finish(self):
        print(f'{self.passed} passed, {self.failed} failed')
        sys.exit(1 if self.failed or not self.passed else 0)


class Env:
    def __init__(self, rsz):
        os.environ['PATH'] += ':/usr/sbin:/sbin'
        missing = [t for t in TOOLS if not shutil.which(t)]
        if missing:
            print('missing tools: ' + ' '.join(missing))
            sys.exit(1)   # a missing oracle is a failure, never a pass
        self.rsz_tool = rsz
        self.work = tempfile.mkdtemp(prefix='ntfs-rsz-')
        self.env = dict(os.environ, LC_ALL='C.UTF-8', TZ='UTC')
        self.mountable = None

    def path(self, name):
        return os.path.join(self.work, name)

    def run(self, args, check=True, data=None):
        result = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        if check and result.returncode != 0:
            raise RuntimeError(f'{args}: exit {result.returncode}: {result.stderr.decode(errors="replace")}')
        return result

    def cleanup(self):
        mnt = self.path('mnt')
        if os.path.ismount(mnt):
            subprocess.run(['umount', mnt], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.work, ignore_errors=True)

    # ---- rsz ----
    def rsz(self, *args, check=False):
        result = self.run([self.rsz_tool] + list(args), check=False)
        values = {}
        for line in result.stdout.decode(errors='replace').splitlines():
            key, sep, value = line.partition('=')
            if sep:
                values[key] = value
        values['rc'] = result.returncode
        # rsz prints a request's error as error=...; a failure of its own goes to stderr.
        values.setdefault('error', result.stderr.decode(errors='replace').strip())
        return values


class Volume:
    """An image made by mkntfs: SECTOR-byte sectors, CLUSTER-byte clusters."""

    def __init__(self, env, name, sector, cluster, size_mib=48, label='NTFS RSZ'):
        self.env = env
        self.image = env.path(name + '.img')
        self.sector = sector
        self.cluster = cluster
        with open(self.image, 'wb') as f:
            f.truncate(size_mib << 20)
        env.run(['mkntfs', '-F', '-q', '-f', '-s', str(sector), '-c', str(cluster), '-L', label, self.image])

    def place(self):
        return f'{self.image}%{self.sector}' if self.sector != 512 else self.image

    def query(self, *options):
        return self.env.rsz('query', '--kinds', '0x400', *options, self.place())

    def mount(self):
        """The volume's mount point, or None when FUSE is not usable here."""
        mnt = self.env.path('mnt')
        os.makedirs(mnt, exist_ok=True)
        if self.env.mountable is False:
            return None
        # The daemon keeps any pipe it inherits open: its output goes nowhere.
        subprocess.run(['ntfs-3g', self.image, mnt], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=self.env.env)
        self.env.mountable = os.path.ismount(mnt)
        return mnt if self.env.mountable else None

    def unmount(self):
        self.env.run(['umount', self.env.path('mnt')])

    def serial(self):
        with open(self.image, 'rb') as f:
            return f.read(0x50)[0x48:0x50].hex()

    # ---- oracles ----
    def ntfsinfo(self):
        out = self.env.run(['ntfsinfo', '-m', '-f', self.image]).stdout.decode(errors='replace')
        values = {}
        for line in out.splitlines():
            key, sep, value = line.strip().partition(':')
            if sep:
                values[key.strip()] = value.strip()
        return values

    def ntfscluster_free(self):
        out = self.env.run(['ntfscluster', '-f', '-i', self.image]).stdout.decode(errors='replace')
        return int(re.search(r'clusters of free space\s*:\s*(\d+)', out).group(1))

    def label(self):
        # ntfslabel's refusal of the volume stands in for the label.
        result = self.env.run(['ntfslabel', '-f', self.image], check=False)
        return (result.stdout if result.returncode == 0 else result.stderr).decode(errors='replace').strip()

    def fls_entries(self):
        """(kind, inode, path) of every allocated name fls lists."""
        out = self.env.run(['fls', '-r', '-u', '-p', '-o', '0', '-b', str(self.sector), self.image],
                           check=False).stdout.decode(errors='replace')
        entries = []
        for line in out.splitlines():
            m = re.match(r'^(\S+) (?:\* )?(\d+)(?:-\d+-\d+)?:\t(.*)$', line)
            if m:
                entries.append((m.group(1), int(m.group(2)), m.group(3)))
        return entries

    def fls_counts(self):
        """Files, directories (the root included) and names beyond one per
        file, among records 16 and up in real directories."""
        files, dirs, names = set(), set(), 0
        for kind, inode, path in self.fls_entries():
            last = path.rsplit('/', 1)[-1]
            if inode < 16 or kind.startswith('V') or ':' in last or path.startswith('$Extend/'):
                continue
            if kind.endswith('d'):
                dirs.add(inode)
            else:
                files.add(inode)
                names += 1
        return len(files), len(dirs) + 1, names - len(files)

    def clusters_of(self, record, type_name=None, stream=None):
        """The clusters istat lists for one attribute of a record (for every
        non-resident attribute without a type name)."""
        out = self.env.run(['istat', '-b', str(self.sector), self.image, str(record)]).stdout.decode(errors='replace')
        clusters, taking = [], False
        for line in out.splitlines():
            if line.startswith('Type: '):
                found = re.search(r'Name: (\S+)', line)
                name = found.group(1) if found else ''
                taking = 'Non-Resident' in line and (type_name is None or (
                    line.startswith(f'Type: {type_name} ') and (stream is None and name == 'N/A' or name == stream)))
                continue
            if taking:
                if not line.strip():
                    taking = False
                    continue
                clusters += [int(x) for x in line.split()]
        return clusters

    def clusters_of_records(self, records):
        """Every cluster istat lists for the records: istat runs only for
        the records that hold a non-resident attribute or an attribute list
        (read from the MFT itself); a record whose attributes are all
        resident owns no cluster."""
        mft = self.clusters_of(0, '$DATA')
        clusters = set()
        with open(self.image, 'rb') as f:
            boot = f.read(0x48)
            per_record = struct.unpack_from('<b', boot, 0x40)[0]
            record_bytes = self.cluster * per_record if per_record > 0 else 1 << -per_record
            for n in sorted(records):
                offset, r = n * record_bytes, bytearray()
                while len(r) < record_bytes and offset // self.cluster < len(mft):
                    f.seek(mft[offset // self.cluster] * self.cluster + offset % self.cluster)
                    piece = min(record_bytes - len(r), self.cluster - offset % self.cluster)
                    r += f.read(piece)
                    offset += piece
                if len(r) < record_bytes or r[:4] != b'FILE':
                    clusters |= set(self.clusters_of(n))
                    continue
                usa = struct.unpack_from('<H', r, 4)[0]
                for i in range(record_bytes // self.sector):
                    end = self.sector * (i + 1)
                    r[end - 2:end] = r[usa + 2 + 2 * i:usa + 4 + 2 * i]
                at, outside = struct.unpack_from('<H', r, 0x14)[0], False
                while at + 16 <= record_bytes and struct.unpack_from('<I', r, at)[0] != 0xFFFFFFFF:
                    kind, length = struct.unpack_from('<II', r, at)
                    if kind == 0x20 or r[at + 8] or length < 16:
                        outside = True
                        break
                    at += length
                if outside:
                    clusters |= set(self.clusters_of(n))
        return clusters

    def record_sector(self, n, record_bytes=1024):
        """The first sector of MFT record n, through istat's list of $MFT's clusters."""
        mft = self.clusters_of(0, '$DATA')
        offset = n * record_bytes
        return mft[offset // self.cluster] * (self.cluster // self.sector) + offset % self.cluster // self.sector

    def snapshot_changes(self, sectors):
        """A file of sectors for rsz query --snapshot --changes."""
        path = self.env.path('changes')
        with open(path, 'w') as f:
            f.write(''.join(f'{s}\n' for s in sectors))
        return path

    def bitmap_used(self, clusters):
        data = self.env.run(['ntfscat', '-f', '-i', '6', self.image]).stdout
        return sum(bin(data[i // 8] >> (i % 8) & 1).count('1') for i in range(clusters))


def tree_counts(root):
    """Files, names and data bytes of a filled tree, by inode."""
    seen = {}
    names = 0
    for base, dirs, files in os.walk(root):
        for f in files:
            st = os.lstat(os.path.join(base, f))
            seen[st.st_ino] = st.st_size
            names += 1
    return len(seen), names - len(seen), sum(seen.values())
