#!/usr/bin/env python3
"""Empty NTFS volumes written by `rsz format --kind 10`, judged by the
ntfs-3g tools and by the project's NTFS driver:

  - ntfsinfo -m: version 1.2, the sector, cluster, record and index sizes,
    the cluster count and the places of the MFT and its mirror the layout
    planned; the label and the dirty flag asked for;
  - ntfsfix -n and ntfsresize --info --force exit 0 (no "mismatch"), and
    ntfssecaudit -a finds no error in the security descriptors;
  - ntfsls -s lists the system files of records 0 to 10;
  - ntfscp writes a file that ntfscat reads back;
  - the driver (fsdrv) mounts the volume, writes a file and a folder that
    ntfscat and ntfsls see, and reads ntfscp's file; ntfsfix -n is still clean;
  - the resizer's own reading side accepts the volume (query --full);
  - every format draws a new serial number;
  - a write that fails part-way is reported, not passed over;
  - the layout of a copy of an mkntfs volume takes the demand its full
    read counted, moved by the cluster-size factor, and refuses a cluster
    of 3 sectors and a target too small.

    ntfs_format.py RSZ FSDRV
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ntfs_common import Checks, Env  # noqa: E402

SYSTEM_FILES = ['$MFT', '$MFTMirr', '$LogFile', '$Volume', '$AttrDef', '.', '$Bitmap', '$Boot', '$BadClus',
                '$Quota', '$UpCase']

# name, MiB, sector bytes, rsz options, cluster bytes, record bytes, index bytes
CASES = [
    ('auto300', 300, 512, [], 512, 1024, 4096),
    ('auto1g', 1024, 512, [], 2048, 1024, 4096),
    ('auto4g', 4096, 512, [], 4096, 1024, 4096),
    ('sector4k', 256, 4096, [], 4096, 4096, 4096),
    ('cluster64k', 300, 512, ['--block-size', '128'], 65536, 1024, 4096),
    ('cluster64k_sector4k', 256, 4096, ['--block-size', '16'], 65536, 4096, 4096),
    ('floor', 64, 512, ['--record-floor', '8', '--mark-dirty', '--label', 'Fresh Vol'], 4096, 4096, 4096),
]


def planned_places(cluster, record):
    """The MFT and mirror clusters a format with these sizes uses."""
    boot = 0x1FFF // cluster + 1
    mft = boot + 1
    records = ((record * 16 - 1) // cluster + 1) * cluster // record
    mft_clusters = records * record // cluster
    index = 4096 if record < 4096 else record
    mirror = mft + mft_clusters + 0x1FFFF // cluster + 35999 // cluster + 1 + (index - 1) // cluster + 2
    return mft, mirror


def main():
    rsz, fsdrv = sys.argv[1], sys.argv[2]
    env = Env(rsz)
    checks = Checks()
    payload = env.path('payload')
    with open(payload, 'wb') as f:
        f.write(bytes((i * 7 + 3) % 251 for i in range(150000)))
    serials = set()
    try:
        for name, mib, sector, options, cluster, record, index in CASES:
            image = env.path(name + '.img')
            with open(image, 'wb') as f:
                f.truncate(mib << 20)
            place = image if sector == 512 else f'{image}%{sector}'
            out = env.rsz('format', '--kind', '10', *options, place)
            if not checks.equal(f'{name} format', (out['rc'], out.get('error', '')), (0, '')):
                os.remove(image)
                continue
            checks.equal(f'{name} cluster', int(out['sectors_per_block']) * sector, cluster)
            with open(image, 'rb') as f:
                serials.add(f.read(0x50)[0x48:0x50])

            info = {}
            text = env.run(['ntfsinfo', '-m', '-f', image]).stdout.decode(errors='replace')
            for line in text.splitlines():
                key, sep, value = line.strip().partition(':')
                if sep and key.strip() not in info:
                    info[key.strip()] = value.strip()
            mft, mirror = planned_places(cluster, record)
            checks.equal(f'{name} ntfsinfo', {k: info.get(k) for k in (
                'Volume Version', 'Sector Size', 'Cluster Size', 'MFT Record Size', 'Index Block Size',
                'Volume Size in Clusters', 'LCN of Data Attribute for FILE_MFT',
                'LCN of Data Attribute for File_MFTMirr')}, {
                'Volume Version': '1.2', 'Sector Size': str(sector), 'Cluster Size': str(cluster),
                'MFT Record Size': str(record), 'Index Block Size': str(index),
                'Volume Size in Clusters': out['blocks'], 'LCN of Data Attribute for FILE_MFT': str(mft),
                'LCN of Data Attribute for File_MFTMirr': str(mirror)})
            if '--mark-dirty' in options:
                checks.equal(f'{name} dirty', info.get('Volume Flags'), '0x0001 DIRTY')
                checks.equal(f'{name} label', info.get('Volume Name'), 'Fresh Vol')
            else:
                checks.equal(f'{name} clean', info.get('Volume Flags'), '0x0000')

            def consistent(when):
                fix = env.run(['ntfsfix', '-n', image], check=False)
                checks.equal(f'{name} ntfsfix {when}', fix.returncode, 0)
                resize = env.run(['ntfsresize', '--info', '--force', image], check=False)
                report = (resize.stdout + resize.stderr).decode(errors='replace')
                checks.check(f'{name} ntfsresize {when}', resize.returncode == 0 and 'mismatch' not in report,
                             report[-600:])
                audit = env.run(['ntfssecaudit', '-a', image], check=False)
                text = (audit.stdout + audit.stderr).decode(errors='replace')
                checks.check(f'{name} ntfssecaudit {when}', audit.returncode == 0 and 'No errors were found' in text,
                             text[-600:])

            consistent('fresh')
            listing = env.run(['ntfsls', '-f', '-s', '-a', image]).stdout.decode(errors='replace').split()
            checks.equal(f'{name} system files', sorted(n for n in listing if n.startswith('$') or n == '.'),
                         sorted(SYSTEM_FILES))
            query = env.rsz('query', '--full', '--kinds', '0x400', place)
            checks.equal(f'{name} own reading', (query['rc'], query.get('kind')), (0, '10'))

            env.run(['ntfscp', '-f', image, payload, 'copied.bin'])
            checks.check(f'{name} ntfscat', env.run(['ntfscat', '-f', image, 'copied.bin']).stdout ==
                         open(payload, 'rb').read())

            driver = [fsdrv] + (['--sector-size', str(sector)] if sector != 512 else []) + [image]
            put = env.run(driver + ['put', '/driver.bin'], check=False, data=open(payload, 'rb').read()[:70000])
            checks.equal(f'{name} driver put', put.returncode, 0)
            checks.equal(f'{name} driver mkdir', env.run(driver + ['mkdir', '/folder'], check=False).returncode, 0)
            checks.check(f'{name} driver reads ntfscp', env.run(driver + ['cat', '/copied.bin'], check=False).stdout
                         == open(payload, 'rb').read())
            checks.check(f'{name} ntfscat reads driver', env.run(['ntfscat', '-f', image, 'driver.bin']).stdout ==
                         open(payload, 'rb').read()[:70000])
            names = env.run(['ntfsls', '-f', image]).stdout.decode(errors='replace').split()
            checks.equal(f'{name} root after writes', sorted(names), ['copied.bin', 'driver.bin', 'folder'])
            consistent('written')
            os.remove(image)
        checks.equal('serials drawn afresh', len(serials), len(CASES))
        checks.check('serials not zero', bytes(8) not in serials)

        # Layouts of a copy of an mkntfs volume (4 KiB clusters, a file of 3
        # MB): the demand the reading side counted, moved by the cluster
        # factor; refusals of a cluster of 3 sectors and of a target too small.
        source = env.path('source.img')
        with open(source, 'wb') as f:
            f.truncate(64 << 20)
        env.run(['mkntfs', '-F', '-Q', '-q', '-c', '4096', source])
        env.run(['ntfscp', '-f', source, payload, 'payload.bin'])
        big = env.path('big.bin')
        with open(big, 'wb') as f:
            f.write(os.urandom(3 << 20))
        env.run(['ntfscp', '-f', source, big, 'big.bin'])
        target = env.path('target.img')
        with open(target, 'wb') as f:
            f.truncate(48 << 20)
        full = env.rsz('query', '--full', '--kinds', '0x400', source)
        demand = [int(full[f'demand{k}']) for k in range(5)] + [0, 0, 0]
        for size, shift in ((0, 0), (4, -1), (2, -2), (16, 1), (128, 4)):
            out = env.rsz('layout', '--kind', '10', '--kinds', '0x400', '--block-size', str(size), source, target)
            if not checks.equal(f'copy layout {size}', (out['rc'], out.get('error', '')), (0, '')):
                continue
            checks.equal(f'copy layout {size} cluster', int(out['sectors_per_block']), size or 8)
            want = [demand[k + shift] if 0 <= k + shift < 8 else 0 for k in range(8)]
            for k in range(-shift):
                want[k] = demand[0] << (-shift - k)
            got = [int(out[f'demand{k}']) for k in range(8) if f'demand{k}' in out]
            checks.equal(f'copy layout {size} demand', got, want[:len(got)])
        for size, place, error in ((3, target, 'Resize impossible'), (0, f'{target}:0:8192', 'Resize impossible')):
            out = env.rsz('layout', '--kind', '10', '--kinds', '0x400', '--block-size', str(size), source, place)
            checks.equal(f'copy layout {size} onto {place} refused', (out['rc'], out.get('error')), (1, error))
        os.remove(source)
        os.remove(target)

        # A write failing in the middle of the format (a sector of the MFT)
        # is reported as a failure.
        image = env.path('failing.img')
        with open(image, 'wb') as f:
            f.truncate(64 << 20)
        out = env.rsz('format', '--kind', '10', '--fail-write', '40', image)
        checks.check('failed write reported', out['rc'] == 1 and 'Write error' in out.get('error', ''), str(out))
        os.remove(image)
    finally:
        env.cleanup()
    checks.finish()


if __name__ == '__main__':
    main()
