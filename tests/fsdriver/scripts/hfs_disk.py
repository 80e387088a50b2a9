#!/usr/bin/env python3
"""The macOS-made disk of the test data as a whole disk: 7-Zip expands the dmg into its parts
(protective MBR, both GPT headers and tables, the HFS+ volume, the free gap), each part is put at
the place the MBR and GPT among them give it, and sgdisk must find the joined disk sound.  fsdrv
then opens the disk as the engine does: the GPT reader finds the partition, the probe the HFS+
volume.  Its listing equals fls's without the private data folder, the files' bytes equal icat's,
a_link's target is istat's, and the backup's kind-7 streams hold a_file's "myxattr" and
a_resourcefork's 17-byte resource fork as icat reads them.  Reading writes nothing.
Usage: hfs_disk.py FSDRV DATA_DIR"""
import os
import re
import struct
import sys

from hfs_common import Checks, Env, backup_streams, extended_attributes

SECTOR = 512
GPT_PROTECTIVE = 0xEE


class GptHeader:
    def __init__(self, raw):
        self.signature = raw[:8]
        self.own_lba, self.alternate_lba = struct.unpack_from('<QQ', raw, 24)
        self.entries_lba, self.entry_count, self.entry_size = struct.unpack_from('<QII', raw, 72)


def expand(env):
    """The dmg's parts by their names without the index 7-Zip puts in front ("MBR", "hfs", ...)."""
    out = env.path('parts')
    env.run(['7zz', 'x', '-tdmg', '-y', '-o' + out, env.dmg])
    return {name.split('.', 1)[1]: open(os.path.join(out, name), 'rb').read() for name in os.listdir(out)}


def join(checks, parts, target):
    """Writes the parts at their places into `target`; answers the HFS+ partition's first sector,
    or None when the parts do not describe one whole disk."""
    mbr, hfs = parts['MBR'], parts['hfs']
    protective_type, protective_lba = mbr[0x1BE + 4], struct.unpack_from('<I', mbr, 0x1BE + 8)[0]
    if not checks.check('protective MBR', mbr[510:] == b'\x55\xaa' and protective_type == GPT_PROTECTIVE,
                        mbr[0x1BE:0x1CE].hex()):
        return None
    primary = GptHeader(parts['Primary GPT Header'])
    backup = GptHeader(parts['Backup GPT Header'])
    if not checks.check('GPT headers name each other',
                        primary.signature == backup.signature == b'EFI PART' and primary.own_lba == protective_lba
                        and primary.alternate_lba == backup.own_lba and backup.alternate_lba == primary.own_lba,
                        f'{vars(primary)} / {vars(backup)}'):
        return None
    table = parts['Primary GPT Table']
    used = [struct.unpack_from('<QQ', table, i + 32) for i in range(0, len(table), primary.entry_size)
            if any(table[i:i + 16])]
    if not checks.check('one partition, as long as the HFS+ part',
                        len(used) == 1 and (used[0][1] - used[0][0] + 1) * SECTOR == len(hfs), str(used)):
        return None
    places = sorted([(0, mbr), (primary.own_lba, parts['Primary GPT Header']), (primary.entries_lba, table),
                     (used[0][0], hfs), (backup.entries_lba, parts['Backup GPT Table']),
                     (backup.own_lba, parts['Backup GPT Header'])], key=lambda place: place[0])
    disk = bytearray((primary.alternate_lba + 1) * SECTOR)
    end = 0
    for lba, data in places:
        if not checks.check('parts in place without overlap', lba * SECTOR >= end and
                            lba * SECTOR + len(data) <= len(disk), f'{lba} {len(data)} after {end}'):
            return None
        disk[lba * SECTOR:lba * SECTOR + len(data)] = data
        end = lba * SECTOR + len(data)
    # What no part covers is the free gap 7-Zip gives as zeros.
    uncovered = len(disk) - sum(len(data) for _, data in places)
    free = parts['free']
    if not checks.check('the free part fills the rest', uncovered == len(free) and not any(free),
                        f'{uncovered} / {len(free)}'):
        return None
    with open(target, 'wb') as f:
        f.write(disk)
    return used[0][0]


def control_marks(name):
    """A name as sleuthkit prints it: control characters as '^'."""
    return ''.join('^' if ord(c) < 0x20 else c for c in name)


def main():
    env = Env(sys.argv[1], sys.argv[2], more_tools=('sgdisk', 'icat'))
    checks = Checks()
    try:
        disk = env.path('disk.img')
        start = join(checks, expand(env), disk)
        if start is None:
            checks.finish()
        before = open(disk, 'rb').read()
        # sgdisk reads the joined disk as sound, with the partition where the HFS+ part went.
        verify = env.run(['sgdisk', '-v', disk], check=False).stdout.decode()
        checks.check('sgdisk -v', 'No problems found' in verify, verify)
        listing = env.run(['sgdisk', '-p', disk]).stdout.decode()
        rows = re.findall(r'^\s+(\d+)\s+(\d+)\s+(\d+)\s+\S+ \S+\s+(\w+)', listing, re.M)
        size = os.path.getsize(env.volume) // SECTOR
        checks.check('sgdisk -p', rows == [('1', str(start), str(start + size - 1), 'AF00')], listing)

        def fsdrv(*args):
            result = env.run([env.fsdrv, '--partition', '1', disk] + list(args), check=False)
            return result.returncode, result.stdout

        rc, name = fsdrv('fsname')
        checks.check('the probe finds HFS+ in the GPT partition', rc == 0 and name.strip() == b'HFS+', name)
        fls = env.run(['fls', '-o', str(start), '-r', '-p', '-f', 'hfs', disk]).stdout.decode()
        theirs = {}
        for line in fls.splitlines():
            meta, _, path = line.partition('\t')
            if not path.startswith('$') and 'HFS+ Private Data' not in path:
                kind, cnid = meta.split(' ', 1)
                theirs[path] = ({'d/d': 'd', 'r/r': 'f', 'l/l': 'l'}.get(kind, kind), cnid.rstrip(':'))
        rc, out = fsdrv('ls', '-l', '-r', '/')
        ours = {}
        for line in out.decode().split('\n')[:-1] if rc == 0 else []:
            fields = line.split('\t')
            ours[control_marks(fields[0][1:])] = fields
        checks.check('listing equals fls', {p: (f[1], f[-1]) for p, f in ours.items()} == theirs,
                     f'{sorted(ours)} / {sorted(theirs)}')
        checks.check('the private directory data folder is listed', '.HFS+ Private Directory Data^' in ours,
                     str(sorted(ours)))

        def icat(address):
            return env.run(['icat', '-o', str(start), '-f', 'hfs', disk, address], check=False).stdout

        def istat(cnid):
            return env.run(['istat', '-o', str(start), '-f', 'hfs', disk, cnid], check=False).stdout.decode()

        for path, fields in ours.items():
            if fields[1] == 'f':
                rc, data = fsdrv('cat', '/' + path)
                checks.check(f'cat {path} equals icat', rc == 0 and data == icat(fields[-1]), f'{len(data)} bytes')
        link = ours.get('a_link', [''] * 17)
        target = re.search(r'^Symbolic link to:\s*(.*)$', istat(link[-1] or '0'), re.M)
        checks.check('a_link target', target and link[14] == target.group(1) == 'a_directory/another_file',
                     f'{link[14]} / {target and target.group(1)}')

        def backup(path):
            rc, out = fsdrv('backup', '/' + path)
            return backup_streams(out.decode()) if rc == 0 else []

        # a_link's POSIX record carries the target as UTF-16.
        streams = backup('a_link')
        checks.check('a_link backup kinds', [k for k, _ in streams] == [1, 6, 5, 7], str(streams)[:300])
        posix = dict(streams).get(6, b'')
        checks.check('a_link backup target', posix[22:-2].decode('utf-16-le', errors='replace') == link[14],
                     posix.hex())
        # Kind 7: Finder info, the resource fork, then the extended attributes, as icat reads them.
        for path, kinds, name, attribute in (('a_directory/a_file', [1, 4, 6, 5, 7], 'myxattr', 'ExATTR'),
                                             ('a_directory/a_resourcefork', [1, 6, 5, 7], 'com.apple.ResourceFork',
                                              'RSRC')):
            streams = backup(path)
            if not checks.check(f'{path} backup kinds', [k for k, _ in streams] == kinds, str(streams)[:300]):
                continue
            attributes = extended_attributes(dict(streams)[7]) or []
            names = [n for n, _ in attributes]
            expected_names = ['com.apple.FinderInfo', 'com.apple.ResourceFork'] + (
                [name] if name != 'com.apple.ResourceFork' else [])
            checks.check(f'{path} kind-7 attributes', names == expected_names, f'{names} / {dict(streams)[7].hex()}')
            stat = istat(ours.get(path, [''] * 17)[-1] or '0')
            address = re.search(r'Type: ' + attribute + r' \((\d+-\d+)\)', stat)
            value = dict(attributes).get(name)
            checks.check(f'{path} {name} equals icat', address and value == icat(f'{ours[path][-1]}-{address.group(1)}')
                         and value, f'{value} / {stat}')
            if attribute == 'RSRC':
                checks.check('the resource fork has 17 bytes', len(value or b'') == 17, value)
        checks.check('reading writes nothing', open(disk, 'rb').read() == before)
    finally:
        env.cleanup()
    checks.finish()


if __name__ == '__main__':
    main()
