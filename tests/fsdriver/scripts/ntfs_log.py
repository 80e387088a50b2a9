#!/usr/bin/env python3
"""The first change of a mount and the NTFS log: restart pages written with
ntfscp into $LogFile, a write through the command-line driver, then the
pages, the data and the volume checked with ntfscat, ntfsfix and
ntfs-3g.probe.  Also times set in place: $STANDARD_INFORMATION, FILE_NAME
and the index entry in the root's resident index and in an index block,
checked with istat, ntfsls and ntfsfix.

    ntfs_log.py FSDRV
"""
import os
import datetime
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

TOOLS = ('mkntfs', 'ntfscp', 'ntfscat', 'ntfsfix', 'ntfs-3g.probe', 'ntfsls', 'istat')
PAGE = 4096
LOG_SIZE = 2 << 20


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


def run(args, data=None, check=True):
    env = dict(os.environ, PATH=os.environ.get('PATH', '') + ':/usr/sbin:/sbin')
    result = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if check and result.returncode != 0:
        raise RuntimeError(f'{args} failed ({result.returncode}): {result.stderr.decode(errors="replace")}')
    return result


def restart_page(clean, oldest, restart, current):
    """A version 1.1 restart page with one in-use client "NTFS", protected
    by its update sequence (number 1)."""
    page = bytearray(PAGE)
    count = PAGE // 512 + 1
    area = 0x30
    struct.pack_into('<4sHHQIIHHH', page, 0, b'RSTR', 0x1E, count, 0, PAGE, PAGE, area, 1, 1)
    bits = LOG_SIZE.bit_length()
    struct.pack_into('<QHHHHIHHQIHH', page, area, current, 1, 0xFFFF, 0, 2 if clean else 0, 67 - bits,
                     0x40 + 160, 0x40, LOG_SIZE, 0, 0x30, 0x40)
    client = area + 0x40
    struct.pack_into('<QQHHH', page, client, oldest, restart, 0xFFFF, 0xFFFF, 1)
    struct.pack_into('<I', page, client + 0x1C, 8)
    page[client + 0x20:client + 0x28] = 'NTFS'.encode('utf-16-le')
    struct.pack_into('<H', page, 0x1E, 1)
    for i in range(1, count):
        page[0x1E + 2 * i:0x20 + 2 * i] = page[512 * i - 2:512 * i]
        page[512 * i - 2:512 * i] = b'\x01\x00'
    return bytes(page)


def unprotect(page):
    """The page in memory form, or None when its update sequence is broken."""
    page = bytearray(page)
    offset, count = struct.unpack_from('<HH', page, 4)
    number = page[offset:offset + 2]
    for i in range(1, count):
        if page[512 * i - 2:512 * i] != number:
            return None
        page[512 * i - 2:512 * i] = page[offset + 2 * i:offset + 2 * i + 2]
    return bytes(page)


def make_volume(work, name, clean, rng):
    image = os.path.join(work, name + '.img')
    with open(image, 'wb') as f:
        f.truncate(16 << 20)
    run(['mkntfs', '-F', '-Q', '-q', image])
    data = rng.randbytes(100000)
    source = os.path.join(work, 'data.bin')
    with open(source, 'wb') as f:
        f.write(data)
    run(['ntfscp', '-f', image, source, '/data.bin'])
    with open(source, 'wb') as f:
        f.write(b'small resident file\n')
    run(['ntfscp', '-f', image, source, '/small.txt'])
    log = os.path.join(work, 'log.bin')
    with open(log, 'wb') as f:
        f.write(restart_page(clean, 0x2000, 0x1800, 0x2400))
        f.write(restart_page(clean, 0x2000, 0x1800, 0x2400))
        f.write(b'\xff' * (LOG_SIZE - 2 * PAGE))
    run(['ntfscp', '-f', '-i', image, log, '2'])
    return image, data


def clean_case(checks, fsdrv, work, rng):
    image, data = make_volume(work, 'clean', True, rng)
    patch = rng.randbytes(5000)
    result = run([fsdrv, image, 'write', '/data.bin', '1000'], data=patch, check=False)
    checks.check('clean: write accepted', result.returncode == 0, result.stdout.decode())
    expected = data[:1000] + patch + data[6000:]
    checks.check('clean: data', run(['ntfscat', image, '/data.bin']).stdout == expected)
    result = run([fsdrv, image, 'write', '/small.txt', '0'], data=b'SMALL', check=False)
    checks.check('clean: resident write accepted', result.returncode == 0, result.stdout.decode())
    checks.check('clean: resident data', run(['ntfscat', image, '/small.txt']).stdout == b'SMALL resident file\n')
    log = run(['ntfscat', '-i', '2', image]).stdout
    for index in range(2):
        page = unprotect(log[index * PAGE:(index + 1) * PAGE])
        if not checks.check(f'clean: page {index} update sequence', page is not None):
            continue
        current, = struct.unpack_from('<Q', page, 0x30)
        oldest, restart = struct.unpack_from('<QQ', page, 0x30 + 0x40)
        checks.check(f'clean: page {index} client LSNs', (oldest, restart) == (0, 0), f'{oldest:x} {restart:x}')
        checks.check(f'clean: page {index} current LSN', current == 0x1800, f'{current:x}')
    result = run(['ntfsfix', '-n', image], check=False)
    checks.check('clean: ntfsfix -n', result.returncode == 0, result.stdout.decode())
    result = run(['ntfs-3g.probe', '--readwrite', image], check=False)
    checks.check('clean: ntfs-3g opens it read-write', result.returncode == 0, result.stderr.decode())


def istat_times(image, inode):
    """(creation, modification, access) in ms of $STANDARD_INFORMATION and
    of the first $FILE_NAME."""
    text = run(['istat', '-z', 'UTC', image, str(inode)]).stdout.decode()
    result = []
    for section in (text.split('$STANDARD_INFORMATION Attribute Values:')[1], text.split('$FILE_NAME Attribute Values:')[1]):
        times = []
        for label in ('Created', 'File Modified', 'Accessed'):
            m = re.search(label + r':\t(\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+)\.(\d{3})', section)
            stamp = datetime.datetime(*map(int, m.groups()[:6]), tzinfo=datetime.timezone.utc)
            times.append(int(stamp.timestamp()) * 1000 + int(m.group(7)))
        result.append(tuple(times))
    return result


def times_case(checks, fsdrv, work, rng):
    image, data = make_volume(work, 'times', True, rng)
    source = os.path.join(work, 'one')
    with open(source, 'wb') as f:
        f.write(b'1')
    # Enough names for the root's index to need blocks.
    for k in range(60):
        run(['ntfscp', '-f', image, source, f'/name-{k:02d}-with-a-longer-name.txt'])
    inodes = {line.split()[1]: int(line.split()[0]) for line in run(['ntfsls', '-i', image]).stdout.decode().splitlines()}
    before = run(['ntfsls', '-l', image]).stdout
    for path, times in (('/data.bin', (1600000000123, 1500000000456, 1700000000789)),
                        ('/name-30-with-a-longer-name.txt', (1400000000001, 1300000000002, 1450000000003))):
        result = run([fsdrv, image, 'settimes', path] + [str(t) for t in times], check=False)
        checks.check(f'times: {path} accepted', result.returncode == 0, result.stdout.decode())
        write, creation, access = times
        got = istat_times(image, inodes[path[1:]])
        checks.check(f'times: {path} in the record', got == [(creation, write, access)] * 2, str(got))
        fields = run([fsdrv, image, 'ls', '/']).stdout.decode().splitlines()
        entry = [line.split('\t') for line in fields if line.startswith(path + '\t')][0]
        checks.check(f'times: {path} in the index entry', (int(entry[5]), int(entry[6]), int(entry[7])) == times, str(entry))
        checks.check(f'times: {path} size kept', int(entry[2]) == (len(data) if path == '/data.bin' else 1), str(entry))
    # Read-only and hidden set, archive cleared: the record's flags and the
    # index entry's; the modification time is stamped.
    result = run([fsdrv, image, 'attrib', '/name-10-with-a-longer-name.txt', '+rh', '-a'], check=False)
    checks.check('attributes: accepted', result.returncode == 0, result.stdout.decode())
    text = run(['istat', image, str(inodes['name-10-with-a-longer-name.txt'])]).stdout.decode()
    flags = [line for line in text.splitlines() if line.startswith('Flags:')]
    checks.check('attributes: in the record', len(flags) == 2 and all('Read Only' in f and 'Hidden' in f and 'Archive' not in f for f in flags),
                 str(flags))
    fields = run([fsdrv, image, 'ls', '/']).stdout.decode().splitlines()
    entry = [line.split('\t') for line in fields if line.startswith('/name-10-with-a-longer-name.txt\t')][0]
    checks.check('attributes: in the index entry', entry[3] == '03', str(entry))
    result = run(['ntfsfix', '-n', image], check=False)
    checks.check('times: ntfsfix -n', result.returncode == 0, result.stdout.decode())
    result = run(['ntfs-3g.probe', '--readwrite', image], check=False)
    checks.check('times: ntfs-3g opens it read-write', result.returncode == 0, result.stderr.decode())
    after = run(['ntfsls', '-l', image]).stdout
    checks.check('times: names unchanged', [l.split()[-1] for l in before.splitlines()] == [l.split()[-1] for l in after.splitlines()])


def unclean_case(checks, fsdrv, work, rng):
    image, data = make_volume(work, 'unclean', False, rng)
    before = open(image, 'rb').read()
    # The oracle agrees that the volume holds work to replay.
    result = run(['ntfs-3g.probe', '--readwrite', image], check=False)
    checks.check('unclean: ntfs-3g refuses read-write', result.returncode != 0, result.stdout.decode())
    for path, offset in (('/data.bin', '0'), ('/small.txt', '0')):
        result = run([fsdrv, image, 'write', path, offset], data=b'XYZ', check=False)
        checks.check(f'unclean: {path} refused', result.stdout.decode().startswith('error 0x4000C'),
                     result.stdout.decode())
    # Deleting is a change too: refused before anything is written.
    result = run([fsdrv, image, 'rm', '/small.txt'], check=False)
    checks.check('unclean: delete refused', result.stdout.decode().startswith('error 0x4000C'), result.stdout.decode())
    checks.check('unclean: image unchanged', open(image, 'rb').read() == before)


def main():
    ci = os.environ.get('CI') == 'true'
    path = os.environ.get('PATH', '') + ':/usr/sbin:/sbin'
    for tool in TOOLS:
        if not shutil.which(tool, path=path):
            print(f'missing oracle tool {tool}')
            sys.exit(1 if ci else 77)
    fsdrv = sys.argv[1]
    work = tempfile.mkdtemp(prefix='ntfs-log-')
    checks = Checks()
    rng = random.Random(116)
    try:
        clean_case(checks, fsdrv, work, rng)
        unclean_case(checks, fsdrv, work, rng)
        times_case(checks, fsdrv, work, rng)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    checks.finish()


if __name__ == '__main__':
    main()
