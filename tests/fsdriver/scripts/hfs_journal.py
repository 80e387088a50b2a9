#!/usr/bin/env python3
"""Journal replay of the HFS+ driver.  No tool here replays an HFS+ journal, so the journal is
written by hfs_common.JournalWriter after TN1150: S0 is the macOS volume grown to 12 MiB with an
empty 8 MiB journal that two files own, as on macOS; S1 is S0 after catalog changes by the
driver; the transactions hold the blocks that differ between them outside the journal.  A
read-only mount of S0 plus the journal shows S1's catalog and writes nothing; a writable one
replays it and, after one change, the volume holds S1 plus that change with an empty journal, as
sleuthkit lists it.  Also: several transactions with a cancelled block, a damaged block checksum
(that transaction and the later ones ignored), a transaction wrapping the buffer, transactions
reaching past the end or outside the volume (refused), and a journal flagged for initialisation.
fsck.hfsplus -fnd names the journal non-empty before the mount, and finds S0, S1 and the volume
after the change clean.  The replay cases again on a mkfs.hfsplus -J volume.
Usage: hfs_journal.py FSDRV DATA_DIR"""
import os
import struct
import sys

from hfs_common import (BLOCK, HEADER, Checks, Env, JournalWriter, be32, driver_listing, journal_checksum,
                        journal_header, make_journaled, sleuthkit_listing)


def listing(env, image, read_only=False):
    rc, out = env.hfs(image, 'catalog', read_only=read_only)
    return rc, driver_listing(out) if rc == 0 else out


def journal_state(image, offset):
    data = open(image, 'rb').read()
    magic, endian, start, end, size, blhdr, checksum, jhdr = struct.unpack_from('<IIQQQIII', data, offset)
    return start, end, checksum == journal_checksum(journal_header(start, end, size, blhdr, jhdr)[:36] + b'\0' * 4 + data[offset + 40:offset + 44])


def write_image(path, image):
    """Blocks of zeros stay holes: the mkfs.hfsplus volume is 256 MiB."""
    zero = bytes(BLOCK)
    with open(path, 'wb') as f:
        f.truncate(len(image))
        for at in range(0, len(image), BLOCK):
            if image[at:at + BLOCK] != zero:
                f.seek(at)
                f.write(image[at:at + BLOCK])
    return path


def fsck(env, image):
    """fsck.hfsplus -fnd: -d names a journal that still holds transactions ("Non-empty journal")."""
    return env.run(['fsck.hfsplus', '-fnd', image], check=False).stdout.decode(errors='replace')


def fsck_clean(out):
    return 'appears to be OK' in out and 'Non-empty journal' not in out


def last_free_block(image):
    """The last block before the alternate header that the allocation file leaves free."""
    header = image[HEADER:HEADER + 512]
    block_size, total = be32(header, 40), be32(header, 44)
    bitmap = be32(header, 112 + 16) * block_size
    for block in range(total - 2, 0, -1):
        if not image[bitmap + block // 8] & (0x80 >> (block % 8)):
            return block
    return None


class Journaled:
    """S0, S1 (S0 after `changes` by the driver) and images of S0 with journals holding the blocks
    that differ between them outside the journal."""

    def __init__(self, env, checks, title, s0, offset, size, changes):
        self.env, self.title, self.offset, self.size = env, title, offset, size
        self.base = open(s0, 'rb').read()
        rc, out = env.hfs(s0, 'check')
        checks.check(f'{title}: S0 mounts with an empty journal', rc == 0 and 'structure ok' in out, out)
        checks.check(f'{title}: S0 unchanged by a mount', self.base == open(s0, 'rb').read())
        s1 = write_image(env.path('s1.hfs'), self.base)
        rc, out = env.hfs(s1, 'batch', data=changes)
        checks.check(f'{title}: S1 made', rc == 0 and 'error' not in out, out)
        rc, self.s1_listing = listing(env, s1)
        for state, image in (('S0', s0), ('S1', s1)):
            out = fsck(env, image)
            checks.check(f'{title}: {state} clean', fsck_clean(out), out)
        changed = open(s1, 'rb').read()
        os.remove(s1)
        journal_blocks = range(offset // BLOCK, (offset + size) // BLOCK)
        self.blocks = [(b, changed[b * BLOCK:(b + 1) * BLOCK]) for b in range(len(self.base) // BLOCK)
                       if b not in journal_blocks and self.base[b * BLOCK:(b + 1) * BLOCK] != changed[b * BLOCK:(b + 1) * BLOCK]]
        checks.check(f'{title}: S1 differs in some blocks', len(self.blocks) >= 3, str(len(self.blocks)))
        # Free in S0 and S1: the damaged transaction writes a marker there.
        self.free_block = last_free_block(changed)

    def image(self, start=512, damage=False, edit=None):
        image = bytearray(self.base)
        writer = JournalWriter(image, self.offset, self.size, start)
        blocks = self.blocks
        third = (len(blocks) + 2) // 3
        parts = [blocks[:third], blocks[third:2 * third], blocks[2 * third:]]
        for n, part in enumerate(parts):
            entries = [(b * (BLOCK // 512), data) for b, data in part]
            if n == 1:
                entries.insert(0, (None, b'\xAA' * 1024))     # a cancelled block
            writer.transaction(entries)
        if damage:
            writer.transaction([(self.free_block * (BLOCK // 512), b'\x55' * BLOCK)], damage=True)
        writer.close()
        if edit:
            edit(image)
        return image


def replays(env, checks, journaled):
    """Three transactions (one with a cancelled block), then: a damaged transaction that is
    ignored; the same wrapping the buffer."""
    title = journaled.title
    for case, start, damage in (('plain', 512, False), ('damaged', 512, True),
                                ('wrapping', journaled.size - 8192, False)):
        name = f'{title} {case}'
        image = journaled.image(start, damage)
        path = write_image(env.path('replay.hfs'), image)
        before = write_image(env.path('replay-before.hfs'), image)
        out = fsck(env, path)
        checks.check(f'{name}: fsck sees a non-empty journal', 'Non-empty journal' in out, out)
        rc, ours = listing(env, path, read_only=True)
        checks.check(f'{name}: read-only mount shows S1', rc == 0 and ours == journaled.s1_listing, f'{ours}')
        checks.check(f'{name}: read-only mount writes nothing', env.run(['cmp', before, path], check=False).returncode == 0)
        rc, out = env.hfs(path, 'mkdir', 'after')
        checks.check(f'{name}: change after replay', rc == 0, out)
        rc, ours = listing(env, path)
        expected = dict(journaled.s1_listing)
        expected[('after', 'dir')] = 0
        checks.check(f'{name}: S1 plus the change', ours == expected, f'{sorted(map(str, set(ours) ^ set(expected)))}')
        fls = sleuthkit_listing(env, path)
        checks.check(f'{name}: fls agrees', set(fls) == {p for p, _ in ours}, f'{sorted(fls)}')
        rc, out = env.hfs(path, 'check')
        checks.check(f'{name}: structure', rc == 0 and 'structure ok' in out, out)
        journal_start, journal_end, sound = journal_state(path, journaled.offset)
        checks.check(f'{name}: journal empty', journal_start == journal_end and sound, f'{journal_start} {journal_end}')
        out = fsck(env, path)
        checks.check(f'{name}: fsck clean after the change', fsck_clean(out), out)
        attributes = be32(open(path, 'rb').read(HEADER + 8), HEADER + 4)
        checks.check(f'{name}: cleanly unmounted', attributes & 0x900 == 0x100, hex(attributes))
        block = journaled.free_block
        marker = open(path, 'rb').read()[block * BLOCK:(block + 1) * BLOCK]
        checks.check(f'{name}: ignored transaction not replayed', marker == bytes(BLOCK))
        os.remove(path)
        os.remove(before)


def mkfs_journaled(env, checks):
    """The same on a volume of mkfs.hfsplus -J (256 MiB: an 8 MiB journal, which .journal and
    .journal_info_block own), its journal initialised by a first writable mount: clean after the
    change."""
    s0 = env.path('mkfs-s0.hfs')
    with open(s0, 'wb') as f:
        f.truncate(256 << 20)
    result = env.run(['mkfs.hfsplus', '-J', '-v', 'journal', s0], check=False)
    if not checks.check('mkfs -J', result.returncode == 0, result.stderr.decode(errors='replace')):
        return
    rc, out = env.hfs(s0, 'label')
    data = open(s0, 'rb').read(HEADER + 512)
    with open(s0, 'rb') as f:
        f.seek(be32(data, HEADER + 12) * be32(data, HEADER + 40))
        info = f.read(52)
    flags, (offset, size) = be32(info, 0), struct.unpack_from('>QQ', info, 36)
    checks.check('mkfs -J: journal initialised by a writable mount', rc == 0 and flags == 1, f'{out} {flags:#x}')
    journaled = Journaled(env, checks, 'mkfs -J', s0, offset, size,
                          'mkdir\tjournaled\ncreate\tjournaled/one\ncreate\ttwo\nsymlink\tthree\n'
                          'rename\ttwo\tjournaled/secret\n')
    os.remove(s0)
    replays(env, checks, journaled)


def main():
    env = Env(sys.argv[1], sys.argv[2], more_tools=('fsck.hfsplus', 'mkfs.hfsplus'))
    checks = Checks()
    try:
        mkfs_journaled(env, checks)
        s0, offset, size = make_journaled(env, 's0.hfs')
        # The catalog's delete leaves extended attributes to the directory layer: the file deleted
        # here has none (a resource fork instead).
        macos = Journaled(env, checks, 'macOS', s0, offset, size,
                          'mkdir\tjournaled\ncreate\tjournaled/one\ncreate\ttwo\nsymlink\tthree\n'
                          'delete\ta_directory/a_resourcefork\nrename\tpasswords.txt\tjournaled/secret\n')
        replays(env, checks, macos)
        base, s1_listing = macos.base, macos.s1_listing

        def journaled(name, edit=None):
            return write_image(env.path(name), macos.image(edit=edit))

        # Transactions the scan must refuse: the mount fails and writes nothing.
        def past_end(image):
            # The header's end falls inside the first transaction.
            start, end = 512, 512 + 16384 + 4096
            image[offset:offset + 44] = journal_header(start, end, size, 16384)

        def outside(image):
            # A block aimed behind the volume's last sector.
            writer = JournalWriter(image, offset, size, 512)
            writer.transaction([(len(base) // 512, b'\x11' * BLOCK)])
            writer.close()

        def circling(image):
            # One stale transaction as long as the whole buffer, passing its
            # checksum, and the header's end inside it: walking on would
            # come back to the start forever.
            blhdr = bytearray(4096)
            data_bytes = size - 512 - 4096
            struct.pack_into('<HHIII', blhdr, 0, 2, 2, 4096 + data_bytes, 0, 0)
            struct.pack_into('<QII', blhdr, 32, 0, data_bytes, 0)
            struct.pack_into('<I', blhdr, 8, journal_checksum(bytes(blhdr[:32])))
            image[offset + 512:offset + 512 + 4096] = blhdr
            image[offset:offset + 44] = journal_header(512, 512 + 4096 + 512, size, 4096)

        def too_many_blocks(image):
            # num_blocks needs more than the block list header's 16384 bytes; the entries that
            # fit are cancelled blocks and bytes_used and end agree with all 2000.
            count = 2000
            blhdr = bytearray(16384)
            used = 16384 + (count - 1) * 512
            struct.pack_into('<HHIII', blhdr, 0, count, count, used, 0, 0)
            for i in range(1, 1023):
                struct.pack_into('<QII', blhdr, 16 + 16 * i, 0xFFFFFFFFFFFFFFFF, 512, 0)
            struct.pack_into('<I', blhdr, 8, journal_checksum(bytes(blhdr[:32])))
            image[offset + 512:offset + 512 + 16384] = blhdr
            image[offset:offset + 44] = journal_header(512, 512 + used, size, 16384)

        def bytes_used_long(image):
            # bytes_used claims a block more than the list holds; end agrees with it.
            writer = JournalWriter(image, offset, size, 512)
            writer.transaction([(8, b'\x33' * 4096)])
            writer.position += 4096
            writer.close()
            struct.pack_into('<I', image, offset + 512 + 4, 16384 + 8192)
            struct.pack_into('<I', image, offset + 512 + 8, 0)
            struct.pack_into('<I', image, offset + 512 + 8, journal_checksum(bytes(image[offset + 512:offset + 544])))

        for name, edit in (('past the end', past_end), ('outside the volume', outside), ('circling', circling),
                           ('too many blocks', too_many_blocks), ('bytes_used beyond its blocks', bytes_used_long)):
            image = journaled('bad.hfs', edit=edit)
            before = env.copy('bad-before.hfs', image)
            rc, out = env.hfs(image, 'label')
            checks.check(f'{name}: refused', rc == 3, out)
            checks.check(f'{name}: nothing written', env.run(['cmp', before, image], check=False).returncode == 0)

        # A failed write during the replay leaves the journal non-empty and fails the change: the
        # emptied header goes out only after every replayed block (the last one is the alternate
        # volume header, behind the journal header on the disk).
        image = journaled('failing.hfs')
        last = len(base) // 512 - 8
        rc, out = env.hfs(image, 'mkdir', 'after', fail_write=f'{last}:7')   # the mapper keeps the last sector
        checks.check('failing replay: change fails', rc == 2 and 'error 0x40003' in out, out)
        journal_start, journal_end, sound = journal_state(image, offset)
        checks.check('failing replay: journal still holds its transactions', journal_start != journal_end, f'{journal_start}')
        rc, ours = listing(env, image)
        expected = dict(s1_listing)
        checks.check('failing replay: a later mount replays it', rc == 0 and ours == expected,
                     f'{sorted(map(str, set(ours) ^ set(expected))) if rc == 0 else ours}')

        # A journal flagged for initialisation is initialised by a writable mount only.
        image = bytearray(base)
        info = be32(image, HEADER + 12) * BLOCK
        struct.pack_into('>I', image, info, 1 | 4)
        image[offset:offset + 512] = b'\x99' * 512
        path = env.path('init.hfs')
        open(path, 'wb').write(image)
        before = env.copy('init-before.hfs', path)
        rc, out = env.hfs(path, 'label', read_only=True)
        checks.check('needs init: read-only mount', rc == 0, out)
        checks.check('needs init: read-only writes nothing', env.run(['cmp', before, path], check=False).returncode == 0)
        rc, out = env.hfs(path, 'label')
        checks.check('needs init: writable mount', rc == 0, out)
        data = open(path, 'rb').read()
        journal_start, journal_end, sound = journal_state(path, offset)
        checks.check('needs init: header written', sound and journal_start == journal_end == 512, f'{journal_start} {journal_end}')
        checks.check('needs init: flag cleared', be32(data, info) == 1, hex(be32(data, info)))
        rc, out = env.hfs(path, 'check')
        checks.check('needs init: structure', rc == 0 and 'structure ok' in out, out)
    finally:
        env.cleanup()
    checks.finish()


if __name__ == '__main__':
    main()
