#!/usr/bin/env python3
"""Seeds of the mount fuzzers: volumes made by the peers' tools (through the
oracle scripts' own image makers) that hold every structure the drivers
read, each cut after its last non-zero byte (the fuzzers read zeros behind
an input).  Each seed is checked for what it must hold before it is kept.

    make_seeds.py fat OUT
    make_seeds.py ext OUT                 volumes, two of them needing recovery
    make_seeds.py ext-journal OUT         the journals of ext3 volumes alone
    make_seeds.py ntfs CLUSTER ROOT_NAMES FIXTURE OUT
                                          OUT/base.img, the whole volume (the
                                          fuzzers patch it), FIXTURE the
                                          libntfs-3g fixture tool
    make_seeds.py hfs FSDRV DATA_DIR OUT  journaled HFS+ and HFSX volumes
                                          whose mount replays the journal
"""
import os
import random
import re
import shutil
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'scripts'))


def fail(text):
    print(f'FAIL: {text}')
    sys.exit(1)


def cut(data):
    """The bytes up to the last non-zero one."""
    return bytes(data).rstrip(b'\0')


def keep(out, name, data):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(cut(data))


def read(path):
    with open(path, 'rb') as f:
        return f.read()


# ---- FAT -------------------------------------------------------------------------------------

def forget_next_free(path, kind):
    """mtools allocates a FAT32 volume's clusters behind the FSInfo sector's
    hint: "unknown" has it search from the first cluster, into the holes."""
    if kind != 32:
        return
    with open(path, 'r+b') as f:
        boot = f.read(512)
        f.seek(struct.unpack_from('<H', boot, 0x30)[0] * 512 + 0x1EC)
        f.write(b'\xff\xff\xff\xff')


def fat(out):
    import fat_common
    env = fat_common.Env(None)
    try:
        tree = env.path('tree')
        fat_common.make_tree(tree)
        # Folders nested deeper than the walk goes, a file at the bottom.
        deep = os.path.join(tree, *[f'Level {k} of the deep folders' for k in range(11)])
        os.makedirs(deep)
        with open(os.path.join(deep, 'bottom.txt'), 'wb') as f:
            f.write(b'bottom')
        pieces = env.path('piece')
        with open(pieces, 'wb') as f:
            f.write(b'p' * 1500)
        empty = env.path('empty')
        open(empty, 'wb').close()
        whole = env.path('whole')
        with open(whole, 'wb') as f:
            f.write(bytes(range(256)) * 160)
        # FAT12, FAT16 and FAT32 (the smallest: 512-byte clusters).
        for name, kind, kib, cluster in (('fat12-rich.img', 12, 2048, 2), ('fat16-rich.img', 16, 8192, 1),
                                         ('fat32-rich.img', 32, 34816, 1)):
            image = fat_common.Image(env, name, kind, kib, cluster=cluster, label='RICH')
            for entry in sorted(os.listdir(tree)):
                image.mcopy_in(os.path.join(tree, entry), '::/')
            # Fragmented files and a fragmented folder: small files with
            # every other one removed, a folder of empty files that grows
            # into the holes, then a file that fills the rest of them.
            env.run(['mmd', '-i', image.m(), '::/Frag'])
            for k in range(24):
                env.run(['mcopy', '-i', image.m(), pieces, f'::/Frag/piece{k:02d}.bin'])
            for k in range(0, 24, 2):
                env.run(['mdel', '-i', image.m(), f'::/Frag/piece{k:02d}.bin'])
            forget_next_free(image.file, kind)
            for k in range(40):
                env.run(['mcopy', '-i', image.m(), empty, f'::/Frag/a name long enough for several entries {k:02d}.txt'])
            forget_next_free(image.file, kind)
            env.run(['mcopy', '-i', image.m(), whole, '::/Frag/whole.bin'])
            clean, text = image.fsck_clean()
            if not clean:
                fail(f'{name}: fsck.fat: {text}')
            chains = env.run(['mshowfat', '-i', image.m(), '::/Frag/whole.bin']).stdout.decode()
            if chains.count('<') < 3:
                fail(f'{name}: whole.bin is not fragmented: {chains}')
            keep(out, name, read(image.file))
    finally:
        env.cleanup()


# ---- ext2/3/4 ------------------------------------------------------------------------------

def ext_tree(root):
    """Files of the ext seeds: hard links, fast and slow symbolic links, a
    folder of 300 names (indexed by e2fsck -D), deep folders, and a file of
    eight pieces between holes (more extents than an inode holds)."""
    os.makedirs(os.path.join(root, 'dir', 'sub'))
    with open(os.path.join(root, 'hello.txt'), 'wb') as f:
        f.write(b'hello')
    os.link(os.path.join(root, 'hello.txt'), os.path.join(root, 'dir', 'hard link'))
    with open(os.path.join(root, 'dir', 'sub', 'twenty'), 'wb') as f:
        f.write(b'x' * 20000)
    with open(os.path.join(root, 'pieces'), 'wb') as f:
        for k in range(8):
            f.seek(k * 8192)
            f.write(bytes([65 + k]) * 1024)
    os.symlink('hello.txt', os.path.join(root, 'fast'))
    os.symlink('t' * 80, os.path.join(root, 'slow'))
    big = os.path.join(root, 'Big')
    os.makedirs(big)
    for k in range(300):
        with open(os.path.join(big, f'entry {k:03d} with a longer name.txt'), 'wb') as f:
            f.write(str(k).encode())
    deep = os.path.join(root, *[f'level{k}' for k in range(11)])
    os.makedirs(deep)
    with open(os.path.join(deep, 'bottom'), 'wb') as f:
        f.write(b'bottom')


def ext(out):
    import ext_common
    env = ext_common.Env(None)
    try:
        tree = env.path('tree')
        ext_tree(tree)
        value = env.path('value')
        with open(value, 'wb') as f:
            f.write(b'v' * 700)
        logged = env.path('logged')
        with open(logged, 'wb') as f:
            f.write(b'L' * 16384)
        # name, size (MiB), mke2fs options, the size of a journal added
        # after the files and left needing recovery (MiB) and the options
        # its transactions are written with (checksums of version 2 and 3
        # need metadata_csum)
        kinds = (
            ('ext2-rich.img', 4, ['-t', 'ext2', '-b', '1024', '-N', '512'], None, None),
            ('ext3-rich.img', 4, ['-t', 'ext3', '-b', '1024', '-N', '512', '-O', '^has_journal'], 1, ''),
            ('ext4-rich.img', 6, ['-t', 'ext4', '-b', '1024', '-N', '512', '-O', '^metadata_csum,^has_journal'], 1,
             '-c'),
            ('ext4-csum2-rich.img', 6, ['-t', 'ext4', '-b', '1024', '-N', '512', '-O', 'metadata_csum,^has_journal'], 1,
             '-c -v 2'),
            ('ext4-csum3-4k-rich.img', 12, ['-t', 'ext4', '-b', '4096', '-N', '512', '-O', 'metadata_csum,^has_journal'],
             4, '-c -v 3'),
        )
        for name, mib, options, journal, journal_options in kinds:
            image = ext_common.Image(env, name, mib, options, source=tree)
            image.debugfs(['mknod dev c 300 5', 'mknod pipe p', 'ea_set /hello.txt user.note hi',
                           f'ea_set -f {value} /dir/sub/twenty user.big', 'ea_set /dir trusted.t x'], write=True)
            # Every folder indexed: the big one gets an htree.
            env.run(['e2fsck', '-fyD', image.file], check=False)
            clean, text = image.fsck()
            if not clean:
                fail(f'{name}: e2fsck: {text}')
            flags = re.search(r'Flags: (0x[0-9a-f]+)', image.debugfs(['stat /Big']))
            if not flags or not int(flags.group(1), 16) & 0x1000:
                fail(f'{name}: /Big has no index')
            if 'ext4' in name and '(ETB' not in image.debugfs(['stat /pieces']):
                fail(f'{name}: /pieces has no extent tree block')
            if journal:
                env.run(['tune2fs', '-J', f'size={journal}', image.file])
                first = int(image.debugfs(['bmap /dir/sub/twenty 0']).split()[-1])
                image.debugfs([f'jo {journal_options}', f'jw -b {first},{first + 1} {logged}', 'jc',
                               f'jo {journal_options}', f'jw -r {first + 1}', f'jw -b {first + 2} {logged}', 'jc'],
                              write=True)
                if 'needs_recovery' not in env.run(['dumpe2fs', '-h', image.file], check=False).stdout.decode():
                    fail(f'{name}: needs no recovery')
                dump = image.debugfs(['logdump'])
                if 'revoke' not in dump.lower():
                    fail(f'{name}: no revoke record in the journal: {dump}')
            keep(out, name, read(image.file))
    finally:
        env.cleanup()


def ext_journal(out):
    """The journals of ext3 and ext4 volumes (1 KiB blocks) holding
    transactions: plain tags, checksums of version 1, 2 and 3 (the later two
    need metadata_csum), 32- and 64-bit block numbers, an
    escaped block (it starts with the journal's magic), revocations and a
    transaction left without its commit."""
    import ext_common
    env = ext_common.Env(None)
    try:
        escaped = env.path('escaped')
        with open(escaped, 'wb') as f:
            f.write((bytes([0xC0, 0x3B, 0x39, 0x98]) + bytes(1020)) * 2)
        plain = env.path('plain')
        with open(plain, 'wb') as f:
            f.write(b'P' * 3072)
        ext3 = ['-t', 'ext3']
        csum = ['-t', 'ext4', '-O', 'metadata_csum']
        for name, options, open_options in (('plain', ext3, ''), ('csum1', ext3, '-c'), ('csum2-64bit', csum, '-c -v 2'),
                                            ('csum3-64bit', csum, '-c -v 3'),
                                            ('csum3-32bit', ['-t', 'ext4', '-O', 'metadata_csum,^64bit'], '-c -v 3')):
            image = ext_common.Image(env, f'j-{name}.img', 8, options + ['-b', '1024', '-J', 'size=1'])
            image.debugfs([f'jo {open_options}', 'jw -b 300,301 ' + escaped, 'jw -r 300', 'jc',
                           f'jo {open_options}', 'jw -b 400,401,402 ' + plain, 'jw -r 301,401', 'jc',
                           f'jo {open_options}', 'jw -b 500 ' + plain], write=True)
            if image.debugfs(['logdump']).count('Found expected') < 5:
                fail(f'journal {name}: the transactions were not written')
            start = int(image.debugfs(['bmap <8> 0']).split()[-1])
            data = read(image.file)[start * 1024:(start + 64) * 1024]
            keep(out, name, data)
    finally:
        env.cleanup()


# ---- NTFS ----------------------------------------------------------------------------------

def ntfs(cluster, root_names, fixture, out):
    """A 4 MiB volume: mkntfs, then through libntfs-3g compressed files in a
    compressed folder, sparse files, a file whose 40 named streams need an
    attribute list, a hard link, a DOS name, an object id, a junction, a
    symbolic link, a folder of 300 names (index blocks) and resident and
    non-resident values (the read matrix's own filler); and `root_names`
    files in the root."""
    import ntfs_read
    env = ntfs_read.Env(None, fixture)
    try:
        volume = ntfs_read.Volume(env, 'base', 512, cluster, False, False, size_mib=4, label='FUZZ')
        ntfs_read.fill_with_fixture_tool(env, volume, random.Random(96), cluster, False)
        # Names enough in the root for its index to need blocks, when asked.
        small = env.path('small')
        with open(small, 'wb') as f:
            f.write(b'small\n')
        for k in range(root_names):
            env.run(['ntfscp', '-f', volume.fs, small, f'a file in the root with a longer name {k}'])
        for path in ('/M/Comp/text.txt', '/M/sparse.bin', '/M/listed.bin', '/M/hard.txt', '/M/symlink',
                     '/M/Big/Entry 0299 CASE.txt'):
            env.run(['ntfsinfo', '-F', path, volume.fs])
        listed = env.run(['ntfsinfo', '-v', '-F', '/M/listed.bin', volume.fs]).stdout.decode(errors='replace')
        if '$ATTRIBUTE_LIST' not in listed:
            fail('/M/listed.bin has no attribute list')
        big = env.run(['ntfsinfo', '-v', '-F', '/M/Big', volume.fs]).stdout.decode(errors='replace')
        if '$INDEX_ALLOCATION' not in big:
            fail('/M/Big has no index blocks')
        shutil.copyfile(volume.fs, os.path.join(out, 'base.img'))
    finally:
        env.cleanup()


# ---- HFS+ ----------------------------------------------------------------------------------

def hfs(fsdrv, data, out):
    """The macOS-made volume grown to 12 MiB with an 8 MiB journal (the
    journal scripts' maker), and in that journal, as three transactions
    (one with a cancelled block), what the driver then wrote there: 300
    files in one folder (a catalog of depth 2 or more), a file written into
    one-block holes (more extents than its record holds: overflow records),
    hard links, a symbolic link and deep folders.  The volume's
    own compressed files, extended attribute, resource fork and symbolic
    link stay.  As HFS+ and as HFSX.  The alternate header is left out: the
    fuzzer reads the primary in its place."""
    import hfs_common
    import hfs_journal
    env = hfs_common.Env(fsdrv, data, more_tools=('fsck.hfsplus',))
    try:
        s0, offset, size = hfs_common.make_journaled(env, 's0.hfs')
        changes = ['mkdir\tMany'] + [f'create\tMany/a file among many {k:03d}' for k in range(300)]
        changes += ['create\tturns', 'fill\tturns\t0\t40000\t1', 'link\thard one\tturns', 'link\tMany/hard two\tturns',
                    'symlink\tlink to nowhere']
        path = ''
        for k in range(11):
            path += f'deep{k}/'
            changes.append(f'mkdir\t{path[:-1]}')
        # A file in one-block holes, more extents than its record holds:
        # the free space filled (by a file of zeros, which the journal need
        # not hold), small files with every other one removed, the file.
        probe = env.copy('probe.hfs', s0)
        rc, answer = env.hfs(probe, 'batch', data='\n'.join(changes) + '\n')
        if rc != 0 or 'error' in answer:
            fail(f'the changes: {answer}')
        free = hfs_common.be32(read(probe), hfs_common.HEADER + 48)
        os.remove(probe)
        changes += ['create\tfiller', f'truncate\tfiller\t{(free - 64) * hfs_common.BLOCK}']
        changes += [f'create\thole{k:02d}' for k in range(56)]
        changes += [f'fill\thole{k:02d}\t0\t4096\t{k}' for k in range(56)]
        changes += [f'delete\thole{k:02d}' for k in range(0, 56, 2)]
        changes += ['create\tscattered', f'fill\tscattered\t0\t{24 * hfs_common.BLOCK}\t7', 'delete\tfiller']
        checks = hfs_common.Checks()
        journaled = hfs_journal.Journaled(env, checks, 'seed', s0, offset, size, '\n'.join(changes) + '\n')
        if checks.failed:
            fail('the journaled volume')
        image = journaled.image()
        # What the changes made: the catalog's depth and overflow records.
        s1 = bytearray(read(s0))
        for block, content in journaled.blocks:
            s1[block * hfs_common.BLOCK:(block + 1) * hfs_common.BLOCK] = content
        header = s1[hfs_common.HEADER:hfs_common.HEADER + 512]
        block_size = hfs_common.be32(header, 40)
        catalog = hfs_common.be32(header, 272 + 16) * block_size
        extents = hfs_common.be32(header, 192 + 16) * block_size
        depth = struct.unpack_from('>H', s1, catalog + 14)[0]
        overflow = hfs_common.be32(s1, extents + 14 + 6)
        if depth < 2 or overflow == 0:
            fail(f'catalog depth {depth}, {overflow} overflow records')
        image[len(image) - hfs_common.HEADER:len(image) - hfs_common.HEADER + 512] = bytes(512)
        keep(out, 'hfsplus-journaled.img', image)
        struct.pack_into('>HH', image, hfs_common.HEADER, 0x4858, 5)
        keep(out, 'hfsx-journaled.img', image)
    finally:
        env.cleanup()


def main():
    kind, args = sys.argv[1], sys.argv[2:]
    args[-1] = os.path.abspath(args[-1])   # the output folder (an image maker may change folders)
    os.environ['PATH'] = os.environ.get('PATH', '') + ':/usr/sbin:/sbin'
    if kind == 'fat':
        fat(*args)
    elif kind == 'ext':
        ext(*args)
    elif kind == 'ext-journal':
        ext_journal(*args)
    elif kind == 'ntfs':
        ntfs(int(args[0]), int(args[1]), args[2], args[3])
    elif kind == 'hfs':
        hfs(*args)
    else:
        fail(f'unknown kind {kind}')


main()
