#!/usr/bin/env python3
"""The HFS+ driver reading the macOS-made volume: its catalog against sleuthkit (fls, istat) and
7-Zip, its label, the header checks of a mount (byte patches: refused, read-only, writable),
and that neither a read-only mount nor an unchanged writable one writes anything.
Usage: hfs_read.py FSDRV DATA_DIR"""
import re
import sys

from hfs_common import HEADER, Checks, Env, be32, driver_listing, put16, put32, sleuthkit_listing


def main():
    env = Env(sys.argv[1], sys.argv[2])
    checks = Checks()
    try:
        image = env.copy('read.hfs')
        rc, out = env.hfs(image, 'catalog')
        checks.check('catalog lists', rc == 0, out)
        ours = driver_listing(out)
        theirs = sleuthkit_listing(env, image)
        checks.check('same entries as fls', set(path for path, _ in ours) == set(theirs),
                     f'{sorted(ours)} / {sorted(theirs)}')
        for (path, kind), size in ours.items():
            if path not in theirs:
                continue
            their_kind, cnid = theirs[path]
            checks.check(f'kind of {path}', kind == their_kind, f'{kind} / {their_kind}')
            stat = env.run(['istat', '-f', 'hfs', image, str(cnid)]).stdout.decode()
            match = re.search(r'^Size:\s+(\d+)', stat, re.M)
            if kind != 'dir':
                checks.check(f'size of {path}', match and int(match.group(1)) == size, f'{size} / {match and match.group(1)}')
        # 7-Zip names the volume by its root folder: the label is that name.
        rc, label = env.hfs(image, 'label')
        listing = env.run(['7zz', 'l', '-slt', '-thfs', image]).stdout.decode()
        roots = set(re.findall(r'^Path = ([^/\n]+)$', listing, re.M)) - {'read.hfs'}
        checks.check('label is the root thread name', rc == 0 and label.strip() in roots, f'{label!r} / {roots}')
        sizes = dict(re.findall(r'^Path = [^/\n]+/(.+)\nFolder = -\nSize = (\d+)', listing, re.M))
        for (path, kind), size in ours.items():
            if kind == 'file' and path in sizes:
                checks.check(f'7zz size of {path}', int(sizes[path]) == size, f'{size} / {sizes[path]}')
        rc, out = env.hfs(image, 'check')
        checks.check('structure', rc == 0 and 'structure ok' in out, out)
        checks.check('reading writes nothing', env.run(['cmp', env.volume, image], check=False).returncode == 0)

        # The same volume inside an MBR partition (type 0xAF) at sector 2048.
        volume = open(env.volume, 'rb').read()
        disk = env.path('mbr.img')
        with open(disk, 'wb') as f:
            f.truncate(2048 * 512 + len(volume) + 1024 * 1024)
        env.run(['sfdisk', '--no-reread', '--no-tell-kernel', disk],
                data=f'label: dos\nstart=2048, size={len(volume) // 512}, type=af\n'.encode())
        with open(disk, 'r+b') as f:
            f.seek(2048 * 512)
            f.write(volume)
        result = env.run([env.fsdrv, '--partition', '1', '--hfsplus', disk, 'hfs', 'catalog'], check=False)
        checks.check('inside an MBR partition', result.returncode == 0 and driver_listing(result.stdout.decode()) == ours,
                     result.stdout.decode()[:300])

        # Header patches: each copy is refused (nothing written), read-only or writable.
        def both(patch):
            def apply(data):
                patch(data, HEADER)
                patch(data, len(data) - HEADER)
            return apply
        cases = [
            ('H+ version 5', both(lambda d, h: put16(d, h + 2, 5)), 'refused'),
            ('HX version 4', both(lambda d, h: put16(d, h, 0x4858)), 'refused'),
            ('HX version 5', both(lambda d, h: (put16(d, h, 0x4858), put16(d, h + 2, 5))), 'writable'),
            ('block size 3072', both(lambda d, h: put32(d, h + 40, 3072)), 'refused'),
            ('catalog fork empty', both(lambda d, h: (put32(d, h + 272, 0), put32(d, h + 276, 0))), 'refused'),
            ('extents fork short', both(lambda d, h: put32(d, h + 192 + 12, be32(d, h + 192 + 12) + 1)), 'refused'),
            ('software lock', both(lambda d, h: put32(d, h + 4, be32(d, h + 4) | 0x8000)), 'read-only'),
            ('hardware lock', both(lambda d, h: put32(d, h + 4, be32(d, h + 4) | 0x80)), 'read-only'),
            ('left mounted', both(lambda d, h: put32(d, h + 4, (be32(d, h + 4) & ~0x100) | 0x800)), 'read-only'),
        ]
        for name, patch, outcome in cases:
            data = bytearray(open(env.volume, 'rb').read())
            patch(data)
            patched = env.path('patched.hfs')
            open(patched, 'wb').write(data)
            original = env.copy('patched-before.hfs', patched)
            rc, out = env.hfs(patched, 'mkdir', 'probe')
            if outcome == 'refused':
                checks.check(f'{name}: refused', rc == 3, f'{rc} {out}')
            elif outcome == 'read-only':
                checks.check(f'{name}: read-only', rc == 2 and 'error 0x4000C' in out, f'{rc} {out}')
            else:
                checks.check(f'{name}: writable', rc == 0, f'{rc} {out}')
            if outcome != 'writable':
                checks.check(f'{name}: nothing written', env.run(['cmp', original, patched], check=False).returncode == 0)
        # A mount handed an allocation bitmap is read-only whatever the volume says.
        image = env.copy('bitmap.hfs')
        rc, out = env.hfs(image, 'mkdir', 'probe', read_only=True)
        checks.check('caller bitmap: read-only', rc == 2 and 'error 0x4000C' in out, out)
        checks.check('caller bitmap: nothing written', env.run(['cmp', env.volume, image], check=False).returncode == 0)
    finally:
        env.cleanup()
    checks.finish()


if __name__ == '__main__':
    main()
