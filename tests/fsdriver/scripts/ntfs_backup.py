#!/usr/bin/env python3
"""Backups of NTFS files and directories through the command-line driver,
checked against what ntfs-3g, ntfscat and istat read from the same volume:
the attribute word, the times, and the Win32 backup stream with the
security descriptor, the object identifier, the reparse point, the data
stream, a named stream and a sparse stream as blocks of its allocated
ranges; the flags that leave out the descriptor or the unnamed stream.
Every entry is then restored onto a fresh volume and compared (bytes,
named stream, times, descriptor, reparse data, sparse layout), a sparse
file written into and grown, damaged streams refused.  An encrypted file
gives the raw export of its "$EFS" value and stored sectors.

    ntfs_backup.py FSDRV
"""
import datetime
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

from ntfs_write import CLUSTER, Checks, run

TOOLS = ('mkntfs', 'ntfs-3g', 'ntfscat', 'istat', 'getfattr', 'ntfsfix', 'ntfsresize', 'ntfssecaudit')


def backup(fsdrv, image, path, flags=0):
    """kind -> the kind's stream, from fsdrv's records."""
    out = run([fsdrv, image, 'backup', path, str(flags)]).stdout.decode()
    streams = {}
    for kind, _, data in re.findall(r'^record (\d+) (\d+) ([0-9a-f]*)$', out, re.M):
        streams[int(kind)] = streams.get(int(kind), b'') + bytes.fromhex(data)
    return streams


def win_streams(data):
    """The Win32 backup stream as (id, attributes, name, bytes) tuples."""
    streams = []
    at = 0
    while at < len(data):
        ident, attributes, size, name_length = struct.unpack_from('<IIQI', data, at)
        name = data[at + 20:at + 20 + name_length].decode('utf-16-le')
        at += 20 + name_length
        streams.append((ident, attributes, name, data[at:at + size]))
        at += size
    return streams


def getfattr(mount, path, name):
    out = run(['getfattr', '-h', '-n', name, '-e', 'hex', mount + path]).stdout.decode()
    return bytes.fromhex(re.search(name + r'=0x([0-9a-f]+)', out).group(1))


def standard_times(image, inode):
    """Creation and modification time of $STANDARD_INFORMATION in ms."""
    out = run(['istat', image, str(inode)]).stdout.decode(errors='replace')
    section = out.split('$STANDARD_INFORMATION Attribute Values:')[1]

    def millis(label):
        text = re.search(label + r':\s*(\d+-\d+-\d+ \d+:\d+:\d+)\.(\d+)', section)
        moment = datetime.datetime.strptime(text.group(1), '%Y-%m-%d %H:%M:%S').replace(tzinfo=datetime.timezone.utc)
        return int(moment.timestamp()) * 1000 + int(text.group(2)[:3])
    return millis('Created'), millis('File Modified')


def record_text(records):
    """Records as fsdrv backup prints them."""
    return ''.join(f'record {kind} {len(data)} {data.hex()}\n' for kind, data in records).encode()


def round_trip(checks, fsdrv, work, source, inodes):
    """Every entry backed up is restored onto a fresh volume: the same
    bytes, names, times, descriptor and reparse data, and a volume the
    checkers accept."""
    target = os.path.join(work, 'target.img')
    with open(target, 'wb') as f:
        f.truncate(16 << 20)
    run(['mkntfs', '-F', '-Q', '-q', '-c', str(CLUSTER), target])
    paths = ['/plain.txt', '/sparse.bin', '/dir', '/J', '/many']
    for path in paths:
        out = run([fsdrv, source, 'backup', path]).stdout
        result = run([fsdrv, target, 'restore', path], data=out, check=False)
        checks.check(f'restore {path}', result.returncode == 0, result.stdout + result.stderr)
    for path in ('/plain.txt', '/sparse.bin'):
        checks.check(f'restore {path}: ntfscat reads the same bytes',
                     run(['ntfscat', target, path]).stdout == run(['ntfscat', source, path]).stdout)
    checks.check('restore: the named stream',
                 run(['ntfscat', '-a', '0x80', '-n', 'extra', target, '/plain.txt']).stdout ==
                 run(['ntfscat', '-a', '0x80', '-n', 'extra', source, '/plain.txt']).stdout)
    # Flags: no descriptor applied, no times restored.
    out = run([fsdrv, source, 'backup', '/plain.txt']).stdout
    result = run([fsdrv, target, 'restore', '/plain-flags', str(1 | 2)], data=out, check=False)
    checks.check('restore with flags', result.returncode == 0, result.stdout)
    checks.check('restore with flags: the descriptor is not applied',
                 run([fsdrv, target, 'sd', '/plain-flags']).stdout != run([fsdrv, source, 'sd', '/plain.txt']).stdout)
    checks.check('restore with flags: the times are now',
                 standard_times(target, ntfsls_inode(target, 'plain-flags'))[0] >
                 standard_times(source, inodes['plain.txt'])[0])
    checks.check('restore with flags: the bytes', run(['ntfscat', target, '/plain-flags']).stdout ==
                 run(['ntfscat', source, '/plain.txt']).stdout)
    # The sparse layout comes back: the same blocks at the same offsets,
    # the same attribute word (sparse bit included), and ntfs-3g's view.
    ours, theirs = backup(fsdrv, target, '/sparse.bin'), backup(fsdrv, source, '/sparse.bin')
    checks.check('restore: the sparse layout', ours.get(1) == theirs.get(1) and ours.get(2) == theirs.get(2),
                 (ours.get(1), theirs.get(1)))
    info = run(['ntfsinfo', '-v', '-i', str(ntfsls_inode(target, 'sparse.bin')), target], check=False).stdout.decode()
    checks.check('restore: ntfsinfo sees holes', info.count('<HOLE>') == 2 and 'Compressed size:\t 8192' in info, info[-800:])
    # The same records seven bytes per read (the attribute word whole, the
    # restore's first read) restore the same file.
    out = run([fsdrv, source, 'backup', '/many']).stdout
    result = run([fsdrv, target, 'restore', '/many-bytewise', '0', '7'], data=out, check=False)
    checks.check('restore in small chunks', result.returncode == 0, result.stdout)
    checks.check('restore in small chunks: the same streams', all(
        run(['ntfscat', '-a', '0x80', '-n', f'stream-{k:02d}', target, '/many-bytewise']).stdout == bytes([k]) * (100 + k)
        for k in range(40)) and run(['ntfscat', target, '/many-bytewise']).stdout == b'many')
    checks.check('restore: forty named streams', all(
        run(['ntfscat', '-a', '0x80', '-n', f'stream-{k:02d}', target, '/many']).stdout == bytes([k]) * (100 + k)
        for k in range(40)))
    checks.check('restore: the many streams spread over several records',
                 len(re.findall(r'from mft record (\d+)', run(['ntfsinfo', '-i', str(ntfsls_inode(target, 'many')), target])
                                .stdout.decode(errors='replace'))) > 40)
    restored = {}
    for line in run(['ntfsls', '-i', target]).stdout.decode().splitlines():
        number, name = line.split(None, 1)
        restored[name] = int(number)
    for name in ('plain.txt', 'sparse.bin', 'dir', 'J'):
        checks.check(f'restore {name}: creation and modification times',
                     standard_times(target, restored[name]) == standard_times(source, inodes[name]))
    for path in paths:
        ours = run([fsdrv, target, 'sd', path]).stdout
        checks.check(f'restore {path}: the descriptor', ours == run([fsdrv, source, 'sd', path]).stdout, ours)
    directory = win_streams(backup(fsdrv, target, '/dir').get(2, b''))
    checks.check('restore: the directory\'s named stream', [(s[0], s[2], s[3]) for s in directory[1:]] ==
                 [(4, ':tag:$DATA', b'on the directory')], directory[1:])
    run(['ntfs-3g', '-o', 'ro', target, os.path.join(work, 'mnt')])
    try:
        checks.check('restore: the reparse data ntfs-3g reads',
                     getfattr(os.path.join(work, 'mnt'), '/J', 'system.ntfs_reparse_data') ==
                     win_by_id(backup(fsdrv, source, '/J'), 8))
    finally:
        run(['umount', os.path.join(work, 'mnt')])
    result = run(['ntfsfix', '-n', target], check=False)
    checks.check('restore: ntfsfix -n', result.returncode == 0, result.stdout.decode(errors='replace'))
    text = run(['ntfsresize', '--info', '--force', '--no-progress-bar', target], check=False)
    checks.check('restore: ntfsresize --info', text.returncode == 0 and b'mismatch' not in text.stdout + text.stderr,
                 (text.stdout + text.stderr)[-400:])
    text = run(['ntfssecaudit', '-a', target], check=False)
    checks.check('restore: ntfssecaudit -a', b'No errors were found' in text.stdout + text.stderr and
                 b'** ' not in text.stdout + text.stderr, (text.stdout + text.stderr)[-600:])
    # Writes into a hole of the restored sparse file take clusters there
    # only; growth adds a hole.
    before = run(['ntfscat', target, '/sparse.bin']).stdout
    run([fsdrv, target, 'poke', '/sparse.bin', '2097000', '5000'])
    run([fsdrv, target, 'truncate', '/sparse.bin', '5000000'])
    expected = (before[:2097000] + bytes((2097000 + k) % 251 for k in range(5000)) + before[2102000:]).ljust(5000000, b'\0')
    checks.check('sparse write: ntfscat reads the bytes', run(['ntfscat', target, '/sparse.bin']).stdout == expected)
    blocks = [(struct.unpack_from('<Q', s[3])[0], len(s[3]) - 8) for s in
              win_streams(backup(fsdrv, target, '/sparse.bin').get(2, b'')) if s[0] == 9]
    checks.check('sparse write: a block of three clusters at the write, a hole to the end',
                 blocks == [(0, CLUSTER), (1 << 20, CLUSTER), (2097000 // CLUSTER * CLUSTER, 3 * CLUSTER), (5000000, 0)], blocks)
    result = run(['ntfsfix', '-n', target], check=False)
    text = run(['ntfsresize', '--info', '--force', '--no-progress-bar', target], check=False)
    checks.check('sparse write: ntfsfix -n and ntfsresize --info', result.returncode == 0 and text.returncode == 0 and
                 b'mismatch' not in text.stdout + text.stderr, (text.stdout + text.stderr)[-400:])
    # Damaged streams are refused before anything is kept for them.
    bad = [(1, struct.pack('<I', 0x20)), (2, struct.pack('<IIQI', 4, 0, 1, 40) + ':a:$INDEX_ALLOCATION'.encode('utf-16-le') + b'x')]
    result = run([fsdrv, target, 'restore', '/bad-name'], data=record_text(bad), check=False)
    checks.check('restore: a stream name other than :NAME:$DATA is refused', b'error 0x4000D' in result.stdout,
                 result.stdout)
    bad = [(1, struct.pack('<I', 0x20)), (2, struct.pack('<IIQI', 3, 2, 0x10001, 0))]
    result = run([fsdrv, target, 'restore', '/bad-sd'], data=record_text(bad), check=False)
    checks.check('restore: a descriptor over 64 KiB is refused', b'error 0x4000D' in result.stdout, result.stdout)


def ntfsls_inode(image, name):
    for line in run(['ntfsls', '-i', image]).stdout.decode().splitlines():
        number, entry = line.split(None, 1)
        if entry == name:
            return int(number)
    return None


def encrypted_export(checks, fsdrv, work, fixture=None):
    """An encrypted file's backup is its raw export: the "$EFS" value as
    sleuthkit reads it and the data sectors as stored.  The file is made
    through ntfs-3g mounts, or without a mount by the fixture tool (which
    also marks the file and its data encrypted)."""
    label = 'efs, fixture tool' if fixture else 'efs'
    image = os.path.join(work, 'efs.img')
    with open(image, 'wb') as f:
        f.truncate(16 << 20)
    run(['mkntfs', '-F', '-Q', '-q', '-c', str(CLUSTER), image])
    mount = os.path.join(work, 'mnt')
    stored = bytes((k * 7) % 256 for k in range(5000))
    efs = bytearray(512)
    struct.pack_into('<IIII', efs, 0, len(efs), 0, 2, 0)
    struct.pack_into('<I', efs, 0x48, 0x54)
    if fixture:
        source = os.path.join(work, 'ciphertext')
        with open(source, 'wb') as f:
            f.write(stored)
        run([fixture, image], data=f'create\t/enc\nwrite\t/enc\t\t0\t{source}\nefs\t/enc\t{bytes(efs).hex()}\n'.encode())
    else:
        run(['ntfs-3g', image, mount])
        try:
            with open(mount + '/enc', 'wb') as f:
                f.write(stored)
        finally:
            run(['umount', mount])
        # ntfs-3g's raw setter gives the file its "$EFS" (and answers with an
        # error after doing so).
        run(['ntfs-3g', '-o', 'efs_raw', image, mount])
        try:
            try:
                os.setxattr(mount + '/enc', 'system.ntfs_efsinfo', bytes(efs))
            except OSError:
                pass
        finally:
            run(['umount', mount])
    inode = ntfsls_inode(image, 'enc')
    istat = run(['istat', image, str(inode)]).stdout.decode(errors='replace')
    efs_id = re.search(r'\$LOGGED_UTILITY_STREAM \((256-\d+)\)\s+Name: \$EFS', istat)
    data_id = re.search(r'\$DATA \((128-\d+)\)', istat)
    if not checks.check(f'{label}: the fixture has $EFS', efs_id and data_id, istat[-600:]):
        return
    if fixture:
        # The fixture tool marks the file and its data encrypted (the mount's
        # raw setter only adds "$EFS").  Decrypting needs the system's crypto
        # library, which a native build does not have: reading the data
        # refuses, the raw export below still works.
        result = subprocess.run([fsdrv, image, 'cat', '/enc'], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        checks.check(f'{label}: reading the data refuses', result.returncode == 2 and
                     result.stdout.decode(errors='replace').lower().split() == ['error', '0x4000e'], result.stdout[-200:])
    records = backup(fsdrv, image, '/enc')
    checks.check(f'{label}: no plain data stream', [s[0] for s in win_streams(records.get(2, b''))] == [3],
                 [s[0] for s in win_streams(records.get(2, b''))])
    export = records.get(3, b'')
    marker = lambda text: text.encode('utf-16-le')
    checks.check(f'{label}: the export header', export[:20] == struct.pack('<I', 0x100) + marker('ROBS') + bytes(8), export[:20].hex())
    checks.check(f'{label}: the $EFS stream block', export[20:50] == struct.pack('<I', 30) + marker('NTFS') + bytes(12) +
                 struct.pack('<I', 2) + b'\x10\x19', export[20:50].hex())
    value = run(['icat', image, f'{inode}-{efs_id.group(1)}']).stdout
    checks.check(f'{label}: the $EFS segment holds what icat reads', export[50:66] == struct.pack('<I', 16 + len(value)) +
                 marker('GURE') + bytes(4) and export[66:66 + len(value)] == value == bytes(efs))
    at = 66 + len(value)
    name = marker('::$DATA')
    checks.check(f'{label}: the data stream block', export[at:at + 28 + len(name)] == struct.pack('<I', 28 + len(name)) +
                 marker('NTFS') + bytes(12) + struct.pack('<I', len(name)) + name)
    segment = export[at + 28 + len(name):]
    sector = 512
    fields = struct.unpack_from('<I8sIQIII', segment, 0)
    checks.check(f'{label}: one data segment of the stored sectors',
                 fields[0] == sector + 5120 and fields[1] == marker('GURE') and fields[3] == 0 and fields[4] == sector - 16 and
                 fields[5] == fields[6] == 5000 and segment[38:42] == bytes([12, 12, 12, 1]) and
                 struct.unpack_from('<HI', segment, 42) == (1, 5120) and len(segment) == sector + 5120, segment[:48].hex())
    checks.check(f'{label}: the sectors as icat reads them',
                 segment[sector:sector + 5000] == run(['icat', image, f'{inode}-{data_id.group(1)}']).stdout == stored)


def encrypted_units(checks, fsdrv, work, fixture):
    """The raw export of an encrypted stream with holes cuts it into units of
    2^u clusters, u the header's compression-unit exponent: one the format
    does not have (46: a unit of 2^58 bytes; 64: a shift past the word) is
    refused as damage."""
    image = os.path.join(work, 'units.img')
    with open(image, 'wb') as f:
        f.truncate(16 << 20)
    run(['mkntfs', '-F', '-Q', '-q', '-c', str(CLUSTER), image])
    source = os.path.join(work, 'ciphertext')
    with open(source, 'wb') as f:
        f.write(bytes(range(256)) * 20)
    efs = bytearray(512)
    struct.pack_into('<IIII', efs, 0, len(efs), 0, 2, 0)
    struct.pack_into('<I', efs, 0x48, 0x54)
    # Written past its end: the stream starts with a hole.
    run([fixture, image], data=f'create\t/holes\nwrite\t/holes\t\t200000\t{source}\nefs\t/holes\t{bytes(efs).hex()}\n'.encode())
    inode = ntfsls_inode(image, 'holes')
    base = open(image, 'rb').read()
    record = struct.unpack_from('<Q', base, 0x30)[0] * base[0x0D] * 512 + inode * 1024
    at = record + struct.unpack_from('<H', base, record + 0x14)[0]
    while struct.unpack_from('<I', base, at)[0] != 0x80:
        at += struct.unpack_from('<I', base, at + 4)[0]
    checks.check('units: the stream is encrypted and non-resident',
                 base[at + 8] == 1 and struct.unpack_from('<H', base, at + 0x0C)[0] & 0x4000)
    for exponent in (46, 64):
        damaged = bytearray(base)
        damaged[at + 0x22] = exponent
        with open(image, 'wb') as f:
            f.write(damaged)
        result = subprocess.run([fsdrv, image, 'backup', '/holes'], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        checks.check(f'units of 2^{exponent} clusters: refused', result.returncode == 2 and
                     result.stdout.decode(errors='replace').split()[:2] == ['error', '0x4000D'],
                     f'{result.returncode} {result.stdout[:60]!r} {result.stderr[-300:]!r}')


def win_by_id(records, ident):
    return b''.join(s[3] for s in win_streams(records.get(2, b'')) if s[0] == ident)


def main():
    path = os.environ.get('PATH', '') + ':/usr/sbin:/sbin'
    for tool in TOOLS:
        if not shutil.which(tool, path=path):
            print(f'{tool} missing')
            sys.exit(1 if os.environ.get('CI') == 'true' else 77)
    fsdrv = sys.argv[1]
    checks = Checks()
    work = tempfile.mkdtemp(prefix='ntfs-backup-')
    try:
        image = os.path.join(work, 'v.img')
        with open(image, 'wb') as f:
            f.truncate(16 << 20)
        run(['mkntfs', '-F', '-Q', '-q', '-c', str(CLUSTER), image])
        mount = os.path.join(work, 'mnt')
        os.mkdir(mount)
        plain = bytes(k % 251 for k in range(30000))
        named = b'named stream bytes ' * 300
        object_id = bytes(range(1, 17))
        run(['ntfs-3g', image, mount])
        try:
            with open(mount + '/plain.txt', 'wb') as f:
                f.write(plain)
            os.setxattr(mount + '/plain.txt', 'user.extra', named)
            os.setxattr(mount + '/plain.txt', 'system.ntfs_object_id', object_id)
            with open(mount + '/sparse.bin', 'wb') as f:
                f.write(b'A' * CLUSTER)
                f.seek(1 << 20)
                f.write(b'B' * CLUSTER)
                f.truncate(3 << 20)
            # Named streams enough to spread the file over several records.
            with open(mount + '/many', 'wb') as f:
                f.write(b'many')
            for k in range(40):
                os.setxattr(mount + '/many', f'user.stream-{k:02d}', bytes([k]) * (100 + k))
            os.mkdir(mount + '/dir')
            os.setxattr(mount + '/dir', 'user.tag', b'on the directory')
            acl = getfattr(mount, '/plain.txt', 'system.ntfs_acl')
        finally:
            run(['umount', mount])
        run([fsdrv, image, 'ln', '-s', 'C:\\target', '/J'])
        run(['ntfs-3g', '-o', 'ro', image, mount])
        try:
            reparse = getfattr(mount, '/J', 'system.ntfs_reparse_data')
        finally:
            run(['umount', mount])
        inodes = {}
        for line in run(['ntfsls', '-i', image]).stdout.decode().splitlines():
            number, name = line.split(None, 1)
            inodes[name] = int(number)

        records = backup(fsdrv, image, '/plain.txt')
        checks.check('plain: the records in order', list(records) == [1, 5, 2], list(records))
        checks.check('plain: the attribute word', records.get(1) == struct.pack('<I', 0x20), records.get(1))
        created, modified = standard_times(image, inodes['plain.txt'])
        checks.check('plain: the times', records.get(5) == struct.pack('<QQ', modified, created),
                     (records.get(5, b'').hex(), modified, created))
        streams = win_streams(records.get(2, b''))
        checks.check('plain: security, object id, data, named stream',
                     [(s[0], s[1], s[2]) for s in streams] == [(3, 2, ''), (7, 0, ''), (1, 0, ''), (4, 0, ':extra:$DATA')],
                     [(s[0], s[1], s[2]) for s in streams])
        by_id = {s[0]: s[3] for s in streams}
        checks.check('plain: the descriptor ntfs-3g reads', by_id.get(3) == acl)
        volume_id = bytes(16)
        checks.check('plain: the object id, born here', by_id.get(7) == object_id + volume_id + object_id + bytes(16),
                     by_id.get(7, b'').hex())
        checks.check('plain: the data ntfscat reads', by_id.get(1) == run(['ntfscat', image, '/plain.txt']).stdout == plain)
        checks.check('plain: the named stream ntfscat reads',
                     by_id.get(4) == run(['ntfscat', '-a', '0x80', '-n', 'extra', image, '/plain.txt']).stdout == named)

        streams = win_streams(backup(fsdrv, image, '/plain.txt', 1 | 4).get(2, b''))
        checks.check('flags: no descriptor, no unnamed stream', [s[0] for s in streams] == [7, 4], [s[0] for s in streams])

        streams = win_streams(backup(fsdrv, image, '/sparse.bin').get(2, b''))
        layout = [(s[0], s[1], s[2], len(s[3])) for s in streams[1:]]
        checks.check('sparse: a header of size 0, then a block per range and an empty one at the end',
                     layout == [(1, 8, '', 0), (9, 8, '', CLUSTER + 8), (9, 8, '', CLUSTER + 8), (9, 8, '', 8)], layout)
        whole = run(['ntfscat', image, '/sparse.bin']).stdout
        blocks = [(struct.unpack_from('<Q', s[3])[0], s[3][8:]) for s in streams if s[0] == 9]
        checks.check('sparse: blocks at the allocated ranges', [b[0] for b in blocks] == [0, 1 << 20, 3 << 20],
                     [b[0] for b in blocks])
        checks.check('sparse: block bytes as ntfscat reads them',
                     all(whole[start:start + len(data)] == data for start, data in blocks) and len(whole) == 3 << 20)

        records = backup(fsdrv, image, '/dir')
        checks.check('directory: attribute word with 0x10', struct.unpack('<I', records.get(1, bytes(4)))[0] & 0x10)
        streams = win_streams(records.get(2, b''))
        checks.check('directory: its named stream only', [(s[0], s[2], s[3]) for s in streams[1:]] ==
                     [(4, ':tag:$DATA', b'on the directory')], streams[1:])
        streams = win_streams(backup(fsdrv, image, '/J').get(2, b''))
        checks.check('junction: the reparse data ntfs-3g reads', [s[3] for s in streams if s[0] == 8] == [reparse],
                     [s[0] for s in streams])
        round_trip(checks, fsdrv, work, image, inodes)
        encrypted_export(checks, fsdrv, work)
        encrypted_export(checks, fsdrv, work, sys.argv[3] if len(sys.argv) > 3 else 'ntfs_fixture-missing')
        encrypted_units(checks, fsdrv, work, sys.argv[3] if len(sys.argv) > 3 else 'ntfs_fixture-missing')
    finally:
        shutil.rmtree(work, ignore_errors=True)
    checks.finish()


if __name__ == '__main__':
    main()
