#!/usr/bin/env python3
"""Catalog changes by the HFS+ driver on copies of the macOS-made volume, judged by sleuthkit:
after every batch fls lists exactly what the driver lists, the trees and counts are sound and the
volume is marked cleanly unmounted.  Files, folders, symbolic links, hard links, renames and
deletes down to the original tree; Greek, Cyrillic, fullwidth and joiner names (a second name
that folds alike is refused); hundreds of long names in random order (split nodes and a new level); a write failing in the
flush.  Usage: hfs_write.py FSDRV DATA_DIR"""
import random
import sys

from hfs_common import HEADER, Checks, Env, be32, driver_listing, sleuthkit_listing


def state(env, image):
    rc, out = env.hfs(image, 'catalog')
    ours = driver_listing(out) if rc == 0 else {}
    # sleuthkit shows a hard link as the file it leads to.
    return {path: 'file' if kind == 'hardlink' else kind for path, kind in ours}, sleuthkit_listing(env, image)


def judge(env, checks, image, name, expected_errors=0):
    ours, theirs = state(env, image)
    checks.check(f'{name}: fls lists what the driver lists',
                 set(ours) == set(theirs) and all(ours[p] == theirs[p][0] for p in ours),
                 f'only ours {sorted(set(ours) - set(theirs))[:5]} only fls {sorted(set(theirs) - set(ours))[:5]}')
    rc, out = env.hfs(image, 'check')
    checks.check(f'{name}: structure', rc == 0 and 'structure ok' in out, out)
    attributes = be32(open(image, 'rb').read(HEADER + 8), HEADER + 4)
    checks.check(f'{name}: cleanly unmounted', attributes & 0x900 == 0x100, hex(attributes))
    return ours


def batch(env, image, lines):
    return env.hfs(image, 'batch', data=''.join('\t'.join(line) + '\n' for line in lines))


def main():
    env = Env(sys.argv[1], sys.argv[2])
    checks = Checks()
    try:
        image = env.copy('write.hfs')
        original, _ = state(env, image)
        names = ['Σίσυφος', 'ДОМ', 'ＡＢＣ', 'a\u200cb']
        rc, out = batch(env, image, [
            ['mkdir', 'd1'], ['mkdir', 'd1/d2'], ['create', 'd1/f'], ['create', 'd1/d2/deep'],
            ['symlink', 'sl'], ['link', 'd1/hl', 'passwords.txt'],
        ] + [['create', n] for n in names])
        checks.check('first batch', rc == 0 and 'error' not in out, out)
        ours = judge(env, checks, image, 'first batch')
        checks.check('hard link in fls', ours.get('d1/hl') == 'file' and ours.get('passwords.txt') == 'file', str(ours))
        # Names that fold like existing ones are the same names.
        rc, out = batch(env, image, [['create', n] for n in ['σίσυφος', 'дом', 'ａｂｃ', 'ab', 'A_DIRECTORY']])
        checks.check('folded names refused', out.count('error 0x40013') == 5, out)
        # A change of case only renames the item; a name another item has is refused.
        rc, out = batch(env, image, [['rename', 'd1/f', 'moved'], ['rename', 'd1/d2', 'd3'],
                                     ['rename', 'moved', 'MOVED'], ['rename', 'MOVED', 'sl'],
                                     ['delete', 'a_directory/another_file']])
        checks.check('renames', out.count('error 0x40009') == 1 and out.count('error') == 1, out)
        ours = judge(env, checks, image, 'renames')
        checks.check('renamed by case', 'MOVED' in ours and 'moved' not in ours, str(sorted(ours)))
        # Down to the original tree again (the hard-linked file keeps its inode).
        rc, out = batch(env, image, [['delete', 'd1/hl'], ['delete', 'd3/deep'], ['rmdir', 'd3'], ['delete', 'moved'],
                                     ['rmdir', 'd1'], ['delete', 'sl'], ['create', 'a_directory/another_file']]
                        + [['delete', n] for n in names])
        checks.check('deletes', rc == 0 and 'error' not in out, out)
        final = judge(env, checks, image, 'deletes')
        inode = '^^^^HFS+ Private Data/iNode23'
        checks.check('back to the original tree', set(final) == set(original) | {inode},
                     f'{sorted(set(final) ^ set(original))}')

        # Hundreds of long names in random order, in two mounts, then all removed.
        image = env.copy('many.hfs')
        rng = random.Random(37)
        long_names = ['%03d-%s' % (n, ''.join(rng.choice('abcdefghij') for _ in range(90))) for n in range(600)]
        rng.shuffle(long_names)
        for part in (long_names[:300], long_names[300:]):
            rc, out = batch(env, image, [['mkdir' if len(n) % 2 else 'create', n] for n in part])
            checks.check('long names created', rc == 0 and 'error' not in out, out[:200])
        ours = judge(env, checks, image, 'long names')
        checks.check('long names listed', sum(1 for p in ours if p[:3].isdigit()) == 600)
        rng.shuffle(long_names)
        rc, out = batch(env, image, [['rmdir' if len(n) % 2 else 'delete', n] for n in long_names])
        checks.check('long names removed', rc == 0 and 'error' not in out, out[:200])
        ours = judge(env, checks, image, 'long names removed')
        checks.check('tree as before', set(ours) == set(original), f'{sorted(set(ours) ^ set(original))[:5]}')

        # A write failing in the flush fails the change and leaves the volume marked mounted.
        image = env.copy('failing.hfs')
        catalog = be32(open(image, 'rb').read(HEADER + 512), HEADER + 272 + 16)
        rc, out = env.hfs(image, 'mkdir', 'lost', fail_write=f'{catalog * 8}:160')
        checks.check('failed flush reported', rc == 2 and 'error 0x40003' in out, out)
        attributes = be32(open(image, 'rb').read(HEADER + 8), HEADER + 4)
        checks.check('failed flush: not cleanly unmounted', attributes & 0x900 == 0x800, hex(attributes))
        rc, out = env.hfs(image, 'mkdir', 'later')
        checks.check('failed flush: next mount read-only', rc == 2 and 'error 0x4000C' in out, out)
    finally:
        env.cleanup()
    checks.finish()


if __name__ == '__main__':
    main()
