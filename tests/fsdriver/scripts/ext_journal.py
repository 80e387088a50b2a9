#!/usr/bin/env python3
"""Journal recovery: changes made by debugfs on a copy of a volume are
written into the volume's journal as transactions (debugfs jo/jw/jc); the
command-line driver must show what debugfs shows after its own recovery
(jr) on another copy without changing the image, and after a change leave
it clean with the journal empty.

    ext_journal.py FSDRV [CASE...]   (refused-after-replay and the names of CASES)
"""
import hashlib
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ext_common import Checks, Env, Image, pattern  # noqa: E402

MAGIC = bytes.fromhex('c03b3998')

# (name, mke2fs arguments, journal open arguments, writable, the journal's
# checksum feature as dumpe2fs names it).  debugfs gives a journal sums of
# version 2 or 3 only on a volume with metadata checksums (which the driver
# mounts read-only); elsewhere "-c" gives the old commit sums whatever the
# version asked for.
CASES = [
    ('ext3-32bit-tags', ['-t', 'ext3', '-b', '1024'], [], True, None),
    ('ext4-64bit-tags', ['-t', 'ext4', '-b', '4096', '-O', '^metadata_csum,64bit'], [], True, None),
    ('ext4-csum-v1', ['-t', 'ext4', '-b', '1024', '-O', '^metadata_csum'], ['-c', '-v', '1'], True,
     'journal_checksum'),
    ('ext4-csum-v2', ['-t', 'ext4', '-b', '1024', '-O', '^64bit'], ['-c', '-v', '2'], False, 'journal_checksum_v2'),
    ('ext4-csum-v2-64bit', ['-t', 'ext4', '-b', '4096', '-O', '64bit'], ['-c', '-v', '2'], False,
     'journal_checksum_v2'),
    ('ext4-csum-v3', ['-t', 'ext4', '-b', '4096'], ['-c'], False, 'journal_checksum_v3'),
]


def blocks_of(path, size):
    data = open(path, 'rb').read()
    return [data[i:i + size] for i in range(0, len(data), size)]


def snapshot(image, out):
    """Listing (without times of the root's own entries) and extracted bytes."""
    listing = image.fsdrv('ls', '-l', '-r', '/').stdout.decode()
    os.makedirs(out)
    image.fsdrv('extract', out)
    files = {}
    for root, _, names in os.walk(out):
        for n in names:
            p = os.path.join(root, n)
            files[os.path.relpath(p, out)] = open(p, 'rb').read()
    return listing, files


def journal_case(checks, env, case):
    name, mkfs, jo_args, writable, feature = case
    source = env.path(name + '.src')
    os.makedirs(os.path.join(source, 'dir'))
    with open(os.path.join(source, 'dir', 'kept.txt'), 'wb') as f:
        f.write(b'kept\n')
    image = Image(env, name + '.img', 24, mkfs, source=source)
    block = int(re.search(r'^Block size:\s+(\d+)', env.run(['dumpe2fs', '-h', image.file]).stdout.decode(),
                          re.M).group(1))
    # The changes: made on a copy by debugfs, then logged into the original.
    changed = env.path(name + '.changed')
    shutil.copy(image.file, changed)
    added = env.path('added.bin')
    with open(added, 'wb') as f:
        # Its first block starts with the journal's magic: logged escaped.
        f.write(MAGIC + pattern(220 * 1024, 5)[4:])
    script = env.path('changes.cmd')
    with open(script, 'w') as f:
        f.write(f'write {added} added.bin\nmkdir newdir\nwrite {added} dir/second.bin\n')
    env.run(['debugfs', '-w', '-f', script, changed])
    old = blocks_of(image.file, block)
    new = blocks_of(changed, block)
    differ = [i for i in range(len(old)) if old[i] != new[i]]
    checks.check(f'{name} changes', len(differ) > 100, str(len(differ)))
    # Transaction 1: most blocks (several descriptor blocks); transaction 2:
    # the rest; transaction 3 revokes one block of transaction 1 that holds
    # file data, so its old bytes stay.
    first, second = differ[:-10], differ[-10:]
    revoked = first[len(first) // 2]
    commands = ['jo ' + ' '.join(jo_args)]
    for n, part in enumerate((first, second)):
        data = env.path(f'{name}.part{n}')
        with open(data, 'wb') as f:
            for i in part:
                f.write(new[i])
        commands.append(f'jw -b {",".join(map(str, part))} {data}')
    commands.append(f'jw -r {revoked}')
    commands.append('jc')
    image.debugfs(commands, write=True)
    dump = env.run(['dumpe2fs', '-h', image.file]).stdout.decode()
    checks.check(f'{name} needs recovery', 'needs_recovery' in dump, dump[:300])
    features = re.search(r'^Journal features:\s+(.*)$', dump, re.M)
    journal_features = features.group(1).split() if features else []
    checks.check(f'{name} journal sums', (feature in journal_features) if feature else
                 not any(f.startswith('journal_checksum') for f in journal_features), str(journal_features))
    log = env.run(['debugfs', '-R', 'logdump', image.file]).stdout.decode()
    # With 1 KiB blocks the first transaction needs more than one descriptor block.
    descriptors = 3 if block == 1024 else 2
    checks.check(f'{name} logged', log.count('commit block') == 3 and log.count('revoke table') == 1 and
                 log.count('descriptor block') >= descriptors, log[-400:])

    recovered = env.path(name + '.recovered')
    shutil.copy(image.file, recovered)
    env.run(['debugfs', '-w', '-R', 'jr', recovered])
    theirs_image = Image.__new__(Image)
    theirs_image.__dict__.update(image.__dict__, file=recovered)
    digest = hashlib.sha256(open(image.file, 'rb').read()).hexdigest()
    ours = snapshot(image, env.path(name + '.ours'))
    theirs = snapshot(theirs_image, env.path(name + '.theirs'))
    checks.check(f'{name} listing as recovered', ours[0] == theirs[0], f'{ours[0][:400]}\n--\n{theirs[0][:400]}')
    checks.check(f'{name} bytes as recovered', ours[1] == theirs[1], str(sorted(set(ours[1]) ^ set(theirs[1]))))
    checks.check(f'{name} escaped block', ours[1].get('added.bin', b'')[:4] == MAGIC)
    checks.check(f'{name} read-only use unchanged', hashlib.sha256(open(image.file, 'rb').read()).hexdigest() == digest)
    if not writable:
        result = image.fsdrv('mkdir', '/afterwards', check=False)
        checks.check(f'{name} refuses writes', b'error 0x4000C' in result.stdout, result.stdout.decode())
        checks.check(f'{name} refused write unchanged',
                     hashlib.sha256(open(image.file, 'rb').read()).hexdigest() == digest)
        return
    # A home write that fails while the first change puts the replayed
    # blocks home: the change is refused and the volume stays marked as
    # needing recovery, its journal whole, so that the next mount and the
    # checkers replay it again.
    home = sorted(b for b in first if b != revoked)
    failing = home[len(home) // 2] * (block // 512)
    result = env.run([env.fsdrv_path, '--fail-write', f'{failing}:1', image.file, 'mkdir', '/afterwards'], check=False)
    checks.check(f'{name} failed home write refused', result.returncode == 2 and b'error 0x40003' in result.stdout,
                 result.stdout.decode())
    dump = env.run(['dumpe2fs', '-h', image.file]).stdout.decode()
    checks.check(f'{name} still needs recovery after a failed home write', 'needs_recovery' in dump, dump[:300])
    log = env.run(['debugfs', '-R', 'logdump', image.file]).stdout.decode()
    checks.check(f'{name} journal kept after a failed home write', log.count('commit block') == 3, log[-400:])
    retried = env.path(name + '.retried')
    shutil.copy(image.file, retried)
    boot = env.run(['e2fsck', '-p', retried], check=False)
    checks.check(f'{name} boot-time check replays after a failed home write', boot.returncode in (0, 1),
                 f'{boot.returncode} {boot.stdout.decode(errors="replace")}{boot.stderr.decode(errors="replace")}')
    retried_image = Image.__new__(Image)
    retried_image.__dict__.update(image.__dict__, file=retried)
    replayed = snapshot(retried_image, env.path(name + '.replayed'))
    checks.check(f'{name} replayed after a failed home write', replayed[1] == theirs[1],
                 str(sorted(set(replayed[1]) ^ set(theirs[1]))))
    image.fsdrv('mkdir', '/afterwards')
    clean, text = image.fsck()
    checks.check(f'{name} clean after write', clean, text[-600:])
    dump = env.run(['dumpe2fs', '-h', image.file]).stdout.decode()
    checks.check(f'{name} recovery flag cleared', 'needs_recovery' not in dump)
    checks.check(f'{name} journal empty', re.search(r'^Journal start:\s+0$', dump, re.M) is not None, dump[-400:])
    log = env.run(['debugfs', '-R', 'logdump', image.file]).stdout.decode()
    checks.check(f'{name} no transaction', 'descriptor block' not in log, log[-300:])
    after = snapshot(image, env.path(name + '.after'))
    checks.check(f'{name} replayed bytes present', after[1] == theirs[1])
    checks.check(f'{name} new entry present', '/afterwards\t' in after[0])


def refused_after_replay(checks, env):
    """Volumes whose journal is read at mount and which are refused only
    afterwards (another creator system, a feature the driver does not
    know): the driver answers "no file system" and leaves them as they
    are."""
    for name, change in (('other-system', 'ssv creator_os 1'), ('unknown-feature', 'feature inline_data')):
        image = Image(env, f'refused-{name}.img', 8, ['-t', 'ext3', '-b', '1024'])
        image.debugfs(['jo', 'jw -b 300 /dev/null', 'jc', change], write=True)
        dump = env.run(['dumpe2fs', '-h', image.file], check=False).stdout.decode()
        checks.check(f'refused {name} needs recovery', 'needs_recovery' in dump, dump[:300])
        digest = hashlib.sha256(open(image.file, 'rb').read()).hexdigest()
        result = image.fsdrv('ls', '/', check=False)
        checks.check(f'refused {name} after the replay', result.returncode == 3 and result.stdout == b'no file system\n',
                     f'{result.returncode} {result.stdout[-200:]} {result.stderr[-600:]}')
        checks.check(f'refused {name} unchanged', hashlib.sha256(open(image.file, 'rb').read()).hexdigest() == digest)


def main():
    env = Env(sys.argv[1])
    checks = Checks()
    try:
        if len(sys.argv) == 2 or 'refused-after-replay' in sys.argv[2:]:
            refused_after_replay(checks, env)
        for case in CASES:
            if len(sys.argv) > 2 and case[0] not in sys.argv[2:]:
                continue
            journal_case(checks, env, case)
    finally:
        env.cleanup()
    checks.finish()


if __name__ == '__main__':
    main()
