#!/usr/bin/env python3
"""Fault matrix of the file-system drivers: for a create, a write that grows
a file, a delete and a rename into another folder (both ways between the
root and a folder), every write the operation makes is failed in turn, one
position at a time, through the command-line driver's --fail-write
FIRST:COUNT:N, which fails the Nth write into that write's own sectors:
once, as a write that would work when tried again, or with ":N+" from then
on, as a sector that went bad.  What is left on the volume is judged by
the Linux tools: the peer's checker (reading its output), the peer's reader
and the driver itself after a new mount list every file and compare its
bytes with what it held before.  A change whose device flush fails must be
reported too.

A position fails the matrix when a file that existed before the operation
is missing or has other bytes (the file the operation changes may hold its
bytes from before or after the change, a grown file its old bytes followed
by zeros, a renamed file may be listed under either name or both), when
the failure is reported as success, or when the checker finds clusters or
blocks in use that it calls free (the next allocation would overwrite
them).  Whatever else the checker reports (lost clusters, orphaned records,
counts, two names of a renamed file) is shown in the table: a checker
mends it.

    fault_matrix.py FSDRV KIND [--positions LIST] [--operations LIST] [--modes LIST] [--ntfs-fixture PATH]
      KIND: ntfs, ext or fat
      --positions: "all" (the default), "sample" (the first two, the middle
                   and the last two of each operation), "ends" (the first,
                   the middle and the last) or numbers (1-based,
                   comma separated; positions beyond an operation's writes
                   are skipped)
      --operations: some of create,grow,delete,rename,move (default all)
      --modes: some of bad,once (default both): the failing write's sectors
               fail from then on, or that write alone fails
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

CHECKERS = {
    'ntfs': ('mkntfs', 'ntfsfix', 'ntfsresize', 'ntfsls', 'ntfscat'),
    'ext': ('mke2fs', 'e2fsck', 'debugfs'),
    'fat': ('mkfs.fat', 'fsck.fat', 'mcopy', 'mmd'),
}


def pattern(size, offset=0):
    """Byte i of a file is (offset + i) mod 251, as fsdrv fill and poke write it."""
    return bytes((offset + i) % 251 for i in range(size))


def seeded(size, seed):
    return bytes((i * 7 + seed * 31 + (i >> 9)) & 0xFF for i in range(size))


# The files on the volume before each operation (made by the peer's tools).
FILES = {
    '/keep.bin': seeded(20000, 1),
    '/grow.bin': pattern(5000),
    '/d/a.txt': b'a file beside the others\n' * 3,
    '/d/gone.bin': seeded(9000, 2),
    '/d/moved.bin': seeded(7000, 3),
    '/e/b.txt': b'the other folder\n',
    '/up.bin': seeded(6000, 4),
}
FOLDERS = ('/d', '/e')

# name -> (fsdrv arguments, the file it changes, its name afterwards); a
# rename in each direction, since the order in which a folder and the root
# reach the disk depends on where they lie.
OPERATIONS = {
    'create': (['fill', '/d/new.bin', '30000'], '/d/new.bin', None),
    'grow': (['poke', '/grow.bin', '5000', '20000'], '/grow.bin', None),
    'delete': (['rm', '/d/gone.bin'], '/d/gone.bin', None),
    'rename': (['mv', '/d/moved.bin', '/moved.bin'], '/d/moved.bin', '/moved.bin'),
    'move': (['mv', '/up.bin', '/e/up.bin'], '/up.bin', '/e/up.bin'),
}


class Env:
    def __init__(self, fsdrv, kind):
        self.fsdrv = fsdrv
        self.work = tempfile.mkdtemp(prefix=f'fault-{kind}-')
        self.env = dict(os.environ, LC_ALL='C', TZ='UTC', E2FSPROGS_FAKE_TIME='1700000000', MKE2FS_DETERMINISTIC='1')
        self.env['PATH'] = self.env.get('PATH', '') + ':/usr/sbin:/sbin'
        rc = self.path('mtoolsrc')
        with open(rc, 'w') as f:
            f.write('default_codepage=437\nmtools_skip_check=1\n')
        self.env['MTOOLSRC'] = rc
        self.env['MTOOLS_SKIP_CHECK'] = '1'
        for tool in CHECKERS[kind]:
            if not shutil.which(tool, path=self.env['PATH']):
                print(f'missing tool {tool}')
                sys.exit(1 if os.environ.get('CI') == 'true' else 77)

    def run(self, args, data=None, check=True):
        result = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        if check and result.returncode != 0:
            raise RuntimeError(f'{args} failed ({result.returncode}): {result.stdout.decode(errors="replace")}'
                               f'{result.stderr.decode(errors="replace")}')
        return result

    def path(self, name):
        return os.path.join(self.work, name)

    def host_file(self, name, data):
        path = self.path(name)
        with open(path, 'wb') as f:
            f.write(data)
        return path


# ---- the file systems -----------------------------------------------------------------------------------------------

class Ntfs:
    name = 'ntfs'

    def __init__(self, env, fixture):
        self.env = env
        self.fixture = fixture

    def make(self, image):
        with open(image, 'wb') as f:
            f.truncate(8 << 20)
        self.env.run(['mkntfs', '-F', '-Q', '-q', '-c', '4096', image])
        script = ''.join(f'mkdir\t{folder}\n' for folder in FOLDERS)
        for n, (path, data) in enumerate(sorted(FILES.items())):
            host = self.env.host_file(f'src{n}', data)
            script += f'create\t{path}\nwrite\t{path}\t\t0\t{host}\n'
        self.env.run([self.fixture, image], data=script.encode())

    def files(self, image):
        """path -> bytes as ntfs-3g reads them; None when the tree cannot be read."""
        listing = self.env.run(['ntfsls', '-R', '-F', '-p', '/', image], check=False)
        if listing.returncode != 0:
            return None
        files = {}
        directory = None
        for line in listing.stdout.decode(errors='replace').splitlines():
            if line.endswith(':') and line.startswith('/'):
                directory = line[:-1].rstrip('/')
                continue
            if not line or directory is None or line.endswith('/') or line.startswith('$'):
                continue
            path = directory + '/' + line
            data = self.env.run(['ntfscat', image, path], check=False)
            files[path] = data.stdout if data.returncode == 0 else None
        return files

    def check(self, image, _operation):
        """(danger, note): ntfsfix -n and ntfsresize --info read by their output."""
        notes = []
        danger = False
        fix = self.env.run(['ntfsfix', '-n', image], check=False)
        text = (fix.stdout + fix.stderr).decode(errors='replace')
        if fix.returncode != 0 or 'processed successfully' not in text:
            notes.append('ntfsfix: ' + short(text))
        info = self.env.run(['ntfsresize', '--info', '--force', '--no-progress-bar', image], check=False)
        text = (info.stdout + info.stderr).decode(errors='replace')
        missing = len(re.findall(r'missing cluster in \$Bitmap', text))
        extra = len(re.findall(r'extra cluster in \$Bitmap', text))
        if missing:
            danger = True
            notes.append(f'{missing} used cluster runs marked free')
        if extra:
            notes.append(f'{extra} free cluster runs marked used')
        if info.returncode != 0 and not missing and not extra:
            notes.append('ntfsresize: ' + short(text))
        return danger, '; '.join(notes) or 'clean'


class Ext:
    name = 'ext'

    def __init__(self, env, _fixture):
        self.env = env

    def make(self, image):
        tree = self.env.path('tree')
        shutil.rmtree(tree, ignore_errors=True)
        for folder in FOLDERS:
            os.makedirs(tree + folder)
        for path, data in FILES.items():
            with open(tree + path, 'wb') as f:
                f.write(data)
        with open(image, 'wb') as f:
            f.truncate(8 << 20)
        self.env.run(['mke2fs', '-q', '-F', '-t', 'ext4', '-b', '1024', '-O', '^metadata_csum', '-E', 'root_owner=0:0',
                      '-d', tree, image])

    def files(self, image):
        out = self.env.path('rdump')
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        dump = self.env.run(['debugfs', '-R', f'rdump / {out}', image], check=False)
        if dump.returncode != 0:
            return None
        return host_tree(out, skip=('/lost+found',))

    def check(self, image, _operation):
        result = self.env.run(['e2fsck', '-fn', image], check=False)
        text = (result.stdout + result.stderr).decode(errors='replace')
        lines = [l for l in text.splitlines() if l.strip() and not re.match(r'(Pass \d|e2fsck \d|\S+: \d+/\d+ files)', l)]
        danger = []
        for line in lines:
            # "+" in a bitmap difference: in use, marked free.  Blocks two
            # files claim, entries naming freed inodes.
            if re.search(r'bitmap differences:.*\+', line) or 'multiply-claimed' in line or \
                    'deleted/unused inode' in line or 'claimed by' in line:
                danger.append(line.strip())
        if danger:
            return True, short('; '.join(danger))
        noted = [l.strip() for l in lines if not l.strip().startswith('Fix? no') and l.strip() not in ('', 'no')]
        return False, short('; '.join(noted)) if lines else 'clean'


class Fat:
    name = 'fat'

    def __init__(self, env, _fixture):
        self.env = env

    def make(self, image):
        with open(image, 'wb') as f:
            f.truncate(8 << 20)
        self.env.run(['mkfs.fat', '-F', '16', '-s', '2', '-i', '12345678', image])
        for folder in FOLDERS:
            self.env.run(['mmd', '-i', image, '::' + folder])
        for n, (path, data) in enumerate(sorted(FILES.items())):
            self.env.run(['mcopy', '-i', image, self.env.host_file(f'src{n}', data), '::' + path])

    def files(self, image):
        out = self.env.path('mcopy')
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        listing = self.env.run(['mdir', '-/', '-b', '-i', image, '::/'], check=False)
        if listing.returncode != 0:
            return None
        files = {}
        for line in listing.stdout.decode(errors='replace').splitlines():
            path = line.strip()[2:] if line.startswith('::') else None
            if not path or path.endswith('/'):
                continue
            data = self.env.run(['mcopy', '-n', '-i', image, '::' + path, '-'], check=False)
            files['/' + path.lstrip('/')] = data.stdout if data.returncode == 0 else None
        return files

    def check(self, image, operation):
        result = self.env.run(['fsck.fat', '-n', image], check=False)
        text = result.stdout.decode(errors='replace') + result.stderr.decode(errors='replace')
        lines = [l for l in text.splitlines() if l.strip() and not l.startswith('fsck.fat ') and
                 not re.search(r': \d+ files?, \d+/\d+ clusters', l) and not l.startswith('Leaving filesystem')]
        danger = [l for l in lines if re.search(r'cross-linked|free cluster|beyond|bad cluster', l, re.I)]
        # Two entries over one chain: a rename's two names are the state a
        # failed rename may leave; any other pair is damage.
        for first, second in re.findall(r'(\S+)\s+and\s+(\S+)\s+share clusters', text):
            names = {os.path.basename(first).upper(), os.path.basename(second).upper()}
            if not (operation in ('rename', 'move') and len(names) == 1 and names <= {'MOVED.BIN', 'UP.BIN'}):
                danger.append(f'{first} and {second} share clusters')
        if danger:
            return True, short('; '.join(danger))
        return False, short('; '.join(l.strip() for l in lines)) if lines else 'clean'


def short(text, limit=110):
    text = ' '.join(text.split())
    return text if len(text) <= limit else text[:limit - 3] + '...'


def host_tree(root, skip=()):
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            full = os.path.join(directory, name)
            path = '/' + os.path.relpath(full, root)
            if any(path == s or path.startswith(s + '/') for s in skip):
                continue
            with open(full, 'rb') as f:
                files[path] = f.read()
    return files


# ---- the driver -----------------------------------------------------------------------------------------------------

def driver_files(env, image):
    """path -> bytes as the driver reads them after a new mount; None when it cannot."""
    out = env.path('extract')
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    result = env.run([env.fsdrv, image, 'extract', out], check=False)
    if result.returncode != 0:
        return None
    return host_tree(out, skip=('/lost+found',))


def trace(env, args, image, fail=None):
    command = [env.fsdrv, '--trace-writes'] + (['--fail-write', fail] if fail else []) + [image] + args
    result = env.run(command, check=False)
    writes = []
    for line in result.stderr.decode(errors='replace').splitlines():
        match = re.match(r'write (\d+) (\d+)( failed)?$', line)
        if match:
            writes.append((int(match.group(1)), int(match.group(2)), bool(match.group(3))))
    return result, writes


def occurrences(writes):
    """For each write, the N of --fail-write FIRST:COUNT:N that fails exactly it."""
    numbered = []
    for k, (first, count, _) in enumerate(writes):
        n = sum(1 for f, c, _ in writes[:k + 1] if f < first + count and first < f + c)
        numbered.append(f'{first}:{count}:{n}')
    return numbered


def judge_files(files, operation, subject, renamed=None):
    """Problems with the files of a listing: missing files, other bytes."""
    if files is None:
        return ['tree unreadable']
    problems = []
    for path, data in FILES.items():
        got = files.get(path)
        if path == subject and operation == 'delete':
            if path in files and got != data:
                problems.append(f'{path} changed')
            continue
        if path == subject and renamed:
            moved = files.get(renamed)
            if got is None and moved is None:
                problems.append(f'{path} LOST')
            for name, value in ((path, got), (renamed, moved)):
                if name in files and value != data:
                    problems.append(f'{name} changed')
            continue
        if path == subject and operation == 'grow':
            grown = pattern(25000)
            if got is None:
                problems.append(f'{path} LOST')
            elif got not in (data, grown) and got != data + bytes(len(grown) - len(data)):
                problems.append(f'{path} neither old nor new')
            continue
        if got is None:
            problems.append(f'{path} LOST' if path not in files else f'{path} unreadable')
        elif got != data:
            problems.append(f'{path} changed')
    if operation == 'create' and subject in files and files[subject] is None:
        problems.append(f'{subject} unreadable')
    return problems


def sample(count, picks=None):
    picks = picks or {1, 2, (count + 1) // 2, count - 1, count}
    return sorted(p for p in picks if 1 <= p <= count)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('fsdrv')
    parser.add_argument('kind', choices=('ntfs', 'ext', 'fat'))
    parser.add_argument('--positions', default='all')
    parser.add_argument('--operations', default=','.join(OPERATIONS))
    parser.add_argument('--modes', default='bad,once')
    parser.add_argument('--ntfs-fixture')
    args = parser.parse_args()
    env = Env(args.fsdrv, args.kind)
    system = {'ntfs': Ntfs, 'ext': Ext, 'fat': Fat}[args.kind](env, args.ntfs_fixture)
    if args.kind == 'ntfs' and not (args.ntfs_fixture and os.path.exists(args.ntfs_fixture)):
        print('ntfs_fixture missing')
        sys.exit(1)
    base = env.path('base.img')
    system.make(base)
    failed = 0
    try:
        danger, note = system.check(base, None)
        if danger or note != 'clean' or judge_files(system.files(base), None, None):
            print(f'the fixture is not clean: {note}')
            sys.exit(1)
        # A change whose writes all succeed but whose device flush fails is
        # a failed change.
        image = env.path('work.img')
        shutil.copy(base, image)
        flush = env.run([env.fsdrv, '--fail-flush', image, 'mkdir', '/d/flushed'], check=False)
        if flush.returncode != 2 or b'error 0x40003' not in flush.stdout:
            failed += 1
            print(f'a failed device flush was not reported: {flush.returncode} {flush.stdout!r}  <-- FAIL')
        else:
            print('a failed device flush is reported: error 0x40003')
        print(f'{"operation":9} {"pos":>3} {"failed write":18} {"answer":8} {"after":>5}  {"checker":40} files')
        for operation in args.operations.split(','):
            command, subject, renamed = OPERATIONS[operation]
            image = env.path('work.img')
            shutil.copy(base, image)
            result, writes = trace(env, command, image)
            danger, note = system.check(image, operation)
            problems = judge_files(system.files(image), operation, subject, renamed) + \
                judge_files(driver_files(env, image), operation, subject, renamed)
            done_ok = result.returncode == 0 and not danger and not problems
            failed += not done_ok
            print(f'{operation:9} {"-":>3} {"(none)":18} {"ok" if result.returncode == 0 else "FAILED":8} {"":>5}  '
                  f'{note[:40]:40} {", ".join(problems) or "as expected"}{"" if done_ok else "  <-- FAIL"}',
                  flush=True)
            numbered = occurrences(writes)
            if args.positions == 'all':
                positions = range(1, len(writes) + 1)
            elif args.positions == 'sample':
                positions = sample(len(writes))
            elif args.positions == 'ends':
                positions = sample(len(writes), {1, (len(writes) + 1) // 2, len(writes)})
            else:
                positions = [int(p) for p in args.positions.split(',') if 0 < int(p) <= len(writes)]
            for position, mode in [(p, m) for p in positions for m in args.modes.split(',')]:
                shutil.copy(base, image)
                fail = numbered[position - 1] + ('+' if mode == 'bad' else '')
                result, seen = trace(env, command, image, fail)
                hit = [k for k, w in enumerate(seen) if w[2]]
                after = len(seen) - 1 - hit[0] if hit else 0
                answer = re.search(rb'error (0x[0-9A-F]+)', result.stdout)
                answer = answer.group(1).decode() if answer else ('ok' if result.returncode == 0 else '?')
                danger, note = system.check(image, operation)
                peer = judge_files(system.files(image), operation, subject, renamed)
                ours = judge_files(driver_files(env, image), operation, subject, renamed)
                problems = [f'peer: {p}' for p in peer] + [f'driver: {p}' for p in ours]
                bad = bool(problems) or danger or not hit or result.returncode == 0
                if not hit:
                    problems.append('the write was not met')
                elif result.returncode == 0:
                    problems.append('failure reported as success')
                failed += bad
                print(f'{operation:9} {position:3} {fail:18} {answer:8} {after:5}  {note[:40]:40} '
                      f'{", ".join(problems) or "kept"}{"  <-- FAIL" if bad else ""}', flush=True)
        print(f'{failed} failing rows')
        sys.exit(1 if failed else 0)
    finally:
        shutil.rmtree(env.work, ignore_errors=True)


if __name__ == '__main__':
    main()
