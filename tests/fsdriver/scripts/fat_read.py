#!/usr/bin/env python3
"""Read matrix: FAT12/16/32 images made by mkfs.fat and filled by mcopy,
listed and read by the command-line driver, compared with mdir, mcopy, fls,
mattrib, fatlabel and fsck.fat.

    fat_read.py FSDRV
"""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fat_common import Checks, Env, Image, make_tree, minute_text  # noqa: E402

# (fat type, KiB, sector size, sectors per cluster, FAT copies, in an MBR partition)
MATRIX = [
    (12, 2048, 512, 1, 2, False),
    (12, 4096, 512, 4, 1, True),
    (12, 8192, 4096, 1, 2, False),
    (16, 20480, 512, 1, 2, False),
    (16, 65536, 512, 8, 1, True),
    (16, 524288, 512, 128, 2, False),
    (16, 65536, 4096, 2, 2, False),
    (32, 40960, 512, 1, 2, False),
    (32, 300000, 512, 8, 1, True),
    (32, 300000, 4096, 1, 2, False),
]


def expected_paths(files):
    paths = set()
    for rel in files:
        parts = rel.split('/')
        for k in range(1, len(parts) + 1):
            paths.add('/' + '/'.join(parts[:k]))
    return paths


def read_case(checks, env, files, source, case):
    fat, kib, sector, cluster, fats, partitioned = case
    name = f'fat{fat}-{kib}k-s{sector}-c{cluster}-f{fats}{"-mbr" if partitioned else ""}'
    image = Image(env, name + '.img', fat, kib, sector=sector, cluster=cluster, fats=fats,
                  partitioned=partitioned, label='CORVANE KV')
    env.run(['mcopy', '-s', '-i', image.m()] + [os.path.join(source, e) for e in sorted(os.listdir(source))] + ['::/'])
    env.run(['mattrib', '-i', image.m(), '+h', '::/readme.txt'])
    env.run(['mattrib', '-i', image.m(), '+r', '+s', '::/x.tar.gz'])
    ours = image.listing()
    checks.check(f'{name} names', set(ours) == expected_paths(files),
                 f'{sorted(set(ours) ^ expected_paths(files))[:5]}')
    extracted = env.path(name + '.ours')
    os.mkdir(extracted)
    image.fsdrv('extract', extracted)
    theirs_dir = env.path(name + '.mcopy')
    os.mkdir(theirs_dir)
    env.run(['mcopy', '-s', '-n', '-i', image.m(), '::/*', theirs_dir])
    for rel, data in files.items():
        entry = ours.get('/' + rel)
        if not checks.check(f'{name} size {rel[:20]}', entry and entry['size'] == len(data), str(entry)):
            continue
        with open(os.path.join(extracted, rel), 'rb') as f:
            content = f.read()
        checks.check(f'{name} content {rel[:20]}', content == data, f'{len(content)} bytes')
        with open(os.path.join(theirs_dir, rel), 'rb') as f:
            checks.check(f'{name} mcopy {rel[:20]}', f.read() == content)
        bytes_per_cluster = sector * cluster
        rounded = -(-len(data) // bytes_per_cluster) * bytes_per_cluster
        checks.check(f'{name} allocated {rel[:20]}', entry['alloc'] == rounded, f'{entry["alloc"]} != {rounded}')
    # One read through the byte-stream command too.
    checks.check(f'{name} cat', image.fsdrv('cat', '/big.bin').stdout == files['big.bin'])
    # Short and long names, times to the minute, sizes: mdir.
    theirs = image.mdir()
    checks.check(f'{name} mdir names', set(theirs) == set(ours), f'{sorted(set(theirs) ^ set(ours))[:5]}')
    for path, (short, long_name, minute, size) in theirs.items():
        entry = ours.get(path)
        if not entry:
            continue
        leaf = path.rsplit('/', 1)[1]
        our_short = entry['short'] if entry['short'] else leaf
        checks.check(f'{name} short {path[:30]}', our_short == short, f'{our_short!r} != {short!r}')
        checks.check(f'{name} long {path[:30]}', (entry['short'] is not None) == (long_name is not None))
        checks.check(f'{name} time {path[:30]}', minute_text(entry['wtime']) == minute,
                     f'{minute_text(entry["wtime"])} != {minute}')
        if size is not None:
            checks.check(f'{name} mdir size {path[:30]}', entry['size'] == size)
    # Long names through another reader.
    # fls cuts names of more than about 70 characters.
    fls_names = {p for p in image.fls() if len(p) < 64}
    short_ours = {p for p in ours if len(p) < 64}
    checks.check(f'{name} fls', fls_names == short_ours, f'{sorted(fls_names ^ short_ours)[:5]}')
    # Attributes.
    out = env.run(['mattrib', '-/', '-i', image.m(), '::/']).stdout.decode()
    for line in out.splitlines():
        flags, _, path = line.partition('::')
        if path in ('/', '') or path not in ours:
            continue
        bits = (0x20 if 'A' in flags else 0) | (0x02 if 'H' in flags else 0) | \
               (0x04 if 'S' in flags else 0) | (0x01 if 'R' in flags else 0)
        checks.check(f'{name} attributes {path[:30]}', ours[path]['attr'] & 0x27 == bits,
                     f'{ours[path]["attr"]:02X} vs {flags!r}')
    # Label and free space.
    label = image.fsdrv('label').stdout.decode().rstrip('\n')
    fatlabel = env.run(['fatlabel', image.file + ('.vol' if partitioned else '')], check=False) if not partitioned \
        else None
    if fatlabel is not None:
        checks.check(f'{name} label', label == fatlabel.stdout.decode().strip(), label)
    checks.check(f'{name} label text', label == 'CORVANE KV', label)
    total, free, available = map(int, image.fsdrv('df').stdout.split())
    fsck = image.fsck()
    match = re.search(r'(\d+)/(\d+) clusters', fsck.stdout.decode())
    if checks.check(f'{name} fsck summary', fsck.returncode == 0 and match, fsck.stdout.decode()):
        used, count = int(match.group(1)), int(match.group(2))
        checks.check(f'{name} free', free == (count - used) * sector * cluster and free == available,
                     f'{free} vs {(count - used) * sector * cluster}')
    fsname = image.fsdrv('fsname').stdout.decode().strip()
    checks.check(f'{name} fsname', fsname == ('FAT32' if fat == 32 else 'FAT16'), fsname)


def label_cases(checks, env):
    """The label: a root entry wins over the boot sector; NUL and trailing
    spaces; case kept."""
    image = Image(env, 'label.img', 16, 20480, label='BOOTLABEL')
    root = image_root_offset(image)
    with open(image.file, 'r+b') as f:
        f.seek(root)
        entry = f.read(32)
        checks.check('label entry made', entry[11] == 0x08, entry.hex())
        f.seek(root)
        f.write(b'Corvane Kv ' + entry[11:])
    checks.check('label lower case kept', image.fsdrv('label').stdout.decode().strip('\n') == 'Corvane Kv')
    with open(image.file, 'r+b') as f:
        f.seek(root)
        f.write(b'\xe5')
    checks.check('deleted label entry: boot sector label',
                 image.fsdrv('label').stdout.decode().strip('\n') == 'BOOTLABEL')
    with open(image.file, 'r+b') as f:
        f.seek(root)
        f.write(b'AB\0\0      \x08')
    checks.check('label NUL becomes space, trailing dropped', image.fsdrv('label').stdout.decode().strip('\n') == 'AB')


def image_root_offset(image):
    with open(image.file, 'rb') as f:
        boot = f.read(512)
    reserved, = struct.unpack_from('<H', boot, 0x0E)
    fats = boot[0x10]
    fat_size, = struct.unpack_from('<H', boot, 0x16)
    return (reserved + fats * fat_size) * 512


def hidden_partition_case(checks, env):
    image = Image(env, 'kvt.img', 32, 40960, partitioned=True, label='CORVANE KV')
    env.run(['mmd', '-i', image.m(), '::/7E2F0537_E793_4461_B7B6_73A47574E9C1'])
    meta = env.path('.meta')
    with open(meta, 'wb') as f:
        f.write(b'meta')
    image.mcopy_in(meta, '::/.meta')
    env.run(['mattrib', '-i', image.m(), '+h', '::/.meta'])
    out = image.fsdrv('ls', '/').stdout.decode().splitlines()
    names = sorted(line.split('\t')[0] for line in out)
    checks.check('hidden partition root', names == ['/.meta', '/7E2F0537_E793_4461_B7B6_73A47574E9C1'], str(names))
    checks.check('hidden partition label', image.fsdrv('label').stdout.decode().strip('\n') == 'CORVANE KV')


def host_full_case(checks, env):
    """A file the host cannot take (a full disk: the target is /dev/full)
    fails the extraction; the files before it are whole."""
    image = Image(env, 'full.img', 16, 20480, label='FULL')
    first, second = env.path('a.bin'), env.path('b.bin')
    with open(first, 'wb') as f:
        f.write(bytes(range(256)) * 300)
    with open(second, 'wb') as f:
        f.write(b'\x5a' * 70000)
    image.mcopy_in(first, '::/a.bin')
    image.mcopy_in(second, '::/b.bin')
    out = env.path('full.out')
    os.mkdir(out)
    os.symlink('/dev/full', os.path.join(out, 'b.bin'))
    run = image.fsdrv('extract', out, check=False)
    checks.check('extract onto a full disk fails', run.returncode == 4 and b'cannot write' in run.stderr,
                 f'status {run.returncode}: {run.stderr[-200:]!r}')
    with open(os.path.join(out, 'a.bin'), 'rb') as f:
        checks.check('extract onto a full disk: earlier file whole', f.read() == bytes(range(256)) * 300)


def main():
    env = Env(sys.argv[1])
    checks = Checks()
    try:
        source = env.path('tree')
        files = make_tree(source)
        for case in MATRIX:
            read_case(checks, env, files, source, case)
        label_cases(checks, env)
        hidden_partition_case(checks, env)
        host_full_case(checks, env)
    finally:
        env.cleanup()
    checks.finish()


if __name__ == '__main__':
    main()
