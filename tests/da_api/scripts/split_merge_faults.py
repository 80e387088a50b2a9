#!/usr/bin/env python3
"""Helpers of the split and merge fault matrix.

  positions TRACE            the writes of a clean run, one line each:
                             "INDEX SECTOR NTH" (NTH: the how-manieth
                             write touching SECTOR it is, from 1); of a
                             run of writes that continue each other only
                             the first
  phases KIND TRACE BEFORE AFTER
                             the representative transfers of a clean run
                             of KIND (split, merge): "NAME OP SECTOR NTH";
                             the volumes' layouts are read from the
                             fixture BEFORE the run and (the new
                             partition's as it was made) AFTER it
  census ORIGINAL VOLUME...  how many FAT volumes (IMAGE@@OFFSET, read
                             with mcopy) hold each file of the ORIGINAL
                             tree whole (at its path or under OLD/), and
                             how many hold a namesake that is not whole:
                             "PATH WHOLE PARTIAL"

A trace line (the command driver's --trace) is
"KEY OP SECTOR COUNT FAILED", OP 2 read, 3 write, 4 flush.
"""
import hashlib
import os
import struct
import subprocess
import sys

READ, WRITE = 2, 3


def load(trace):
    rows = []
    with open(trace) as f:
        for line in f:
            key, op, sector, count, failed = (int(v) for v in line.split())
            rows.append((op, sector, count, failed))
    return rows


def nth_write(rows, index):
    """Which write touching the first sector of rows[index] it is."""
    _, sector, _, _ = rows[index]
    n = 0
    for op, s, c, _ in rows[:index + 1]:
        if op == WRITE and s <= sector < s + c:
            n += 1
    return n


def nth_read(rows, index, sector):
    n = 0
    for op, s, c, _ in rows[:index + 1]:
        if op == READ and s <= sector < s + c:
            n += 1
    return n


def positions(trace):
    """Every write, but of a run of writes each starting where the one
    before it ended (the drivers write a table sector by sector) only the
    first."""
    rows = load(trace)
    end = None
    for i, (op, sector, count, _) in enumerate(rows):
        if op != WRITE:
            continue
        if sector != end:
            print(i, sector, nth_write(rows, i))
        end = sector + count


class Fat:
    """The areas of a FAT volume from its boot sector."""

    def __init__(self, image, start):
        with open(image, 'rb') as f:
            f.seek(start * 512)
            b = f.read(512)
        per_sector = struct.unpack_from('<H', b, 11)[0]
        if per_sector != 512 or b[510:512] != b'\x55\xaa':
            raise ValueError(f'no FAT boot sector at {start}')
        self.cluster = b[13]
        reserved = struct.unpack_from('<H', b, 14)[0]
        fats = b[16]
        roots = struct.unpack_from('<H', b, 17)[0]
        fat_size = struct.unpack_from('<H', b, 22)[0] or struct.unpack_from('<I', b, 36)[0]
        self.start = start
        self.fat = (start + reserved, start + reserved + fats * fat_size)
        self.data = self.fat[1] + (roots * 32 + 511) // 512
        fsinfo = struct.unpack_from('<H', b, 48)[0] if roots == 0 else 0
        self.fsinfo = start + fsinfo if 0 < fsinfo < reserved else None

    def in_fat(self, sector):
        return self.fat[0] <= sector < self.fat[1]

    def in_folders(self, sector):
        # The fixed root folder, and on FAT32 the root's first cluster.
        return self.fat[1] <= sector < self.data + self.cluster


def is_table(rows, i, boots):
    op, sector, count, _ = rows[i]
    return op == WRITE and count == 1 and (sector == 0 or sector + 128 in boots)


FLUSH = 4


def boot_writes(rows):
    """Boot sectors: a one-sector write that follows a flush, with a write
    of the sector after it among the writes between the flushes around it
    (the file system's other areas, written before it and after it), and
    not the first of a run of one-sector writes (a FAT written sector by
    sector)."""
    boots = []
    for i in range(1, len(rows)):
        op, sector, count, _ = rows[i]
        if op != WRITE or count != 1 or rows[i - 1][0] != FLUSH:
            continue
        k = i - 1
        while k >= 0 and rows[k][0] == FLUSH:
            k -= 1
        around = []
        while k >= 0 and rows[k][0] == WRITE:
            around.append(rows[k])
            k -= 1
        after = [r for r in rows[i + 1:] if r[0] != READ]
        nxt = after[0] if after else None
        if nxt and nxt[0] == WRITE and nxt[1] == sector + 1 and nxt[2] == 1:
            continue
        for r in after:
            if r[0] != WRITE:
                break
            around.append(r)
        if any(s <= sector + 1 < s + c for _, s, c, _ in around):
            boots.append(i)
    return boots


def moves(add, first, rows, writes, start, end, destination, in_source):
    """The rows of the move between two writes: the first file's data, the
    first write of a folder the move makes on the destination, the middle
    of a large file (a 7 MiB chunk that continues the one before it), the
    destination's FAT, its FSInfo sector, and the source's removal: its
    first write (the FAT driver writes the FAT first) and its last (the
    folders last)."""
    inside = lambda i: start < i < end
    data = lambda i: inside(i) and rows[i][1] >= destination.data and rows[i][2] > 1
    add('first-file', first(data))
    # A new folder's cluster: the driver writes it alone after the FAT that
    # holds it and before the flush that orders it ahead of the entry naming
    # it (a file's data goes before its FAT).
    before = {i: k for k, i in zip(writes, writes[1:])}
    folder = lambda i: (inside(i) and rows[i][1] >= destination.data and rows[i][2] == destination.cluster and
                        i + 1 < len(rows) and rows[i + 1][0] == FLUSH and
                        i in before and destination.in_fat(rows[before[i]][1]))
    add('destination-first-folder', first(folder))
    big = [i for i in writes if data(i) and rows[i][2] >= 14336]
    ends = {rows[i][1] + rows[i][2] for i in big}
    add('middle-of-large-file', next((i for i in big if rows[i][1] in ends), None))
    add('destination-fat', first(lambda i: inside(i) and destination.in_fat(rows[i][1])))
    # FAT32's FSInfo sector: the free count, written by the driver's
    # dismounts after its FAT; its last write of the move.
    fsinfo = [i for i in writes if inside(i) and rows[i][1] == destination.fsinfo]
    add('destination-fsinfo', fsinfo[-1] if fsinfo and destination.fsinfo else None)
    source = [i for i in writes if inside(i) and in_source(i)]
    add('source-removal-first', source[0] if source else None)
    add('source-removal-last', source[-1] if source else None)


def phases(kind, trace, image, after):
    rows = load(trace)
    writes = [i for i, r in enumerate(rows) if r[0] == WRITE]
    boot_at = boot_writes(rows)
    boots = {rows[i][1] for i in boot_at}
    tables = [i for i in writes if is_table(rows, i, boots)]
    out = []

    def add(name, i):
        if i is None:
            return
        out.append(f'{name} {WRITE} {rows[i][1]} {nth_write(rows, i)}')

    def first(cond, after=-1, before=None):
        for i in writes:
            if i > after and (before is None or i < before) and cond(i):
                return i
        return None

    if kind == 'split':
        cut_end = tables[0]
        add('cut-first-write', writes[0])
        add('cut-boot-sector', first(lambda i: rows[i][1] == 2048, before=cut_end))
        add('cut-table', cut_end)
        create_boot = first(lambda i: i in boot_at and rows[i][1] != 2048, after=cut_end)
        add('create-boot-sector', create_boot)
        create_table = first(lambda i: i in tables and rows[i][1] != 0, after=create_boot)
        add('create-extended-table', create_table)
        # The new partition's areas as its creation wrote them: the run
        # moves it later, and that sector is not written again.
        try:
            destination = Fat(after, rows[create_boot][1])
        except ValueError as error:
            sys.exit(str(error))
        move_start = max(i for i in tables if i < first(lambda i: i not in tables, after=create_table))
        late_boot = [i for i in boot_at if i > move_start]
        move_end = late_boot[0] if late_boot else len(rows)
        in_source = lambda i: 0 < rows[i][1] < destination.start - 128
        moves(add, first, rows, writes, move_start, move_end, destination, in_source)
        if late_boot:
            add('last-resize-boot-sector', late_boot[0])
            add('last-extended-table', first(lambda i: i in tables and rows[i][1] != 0, after=late_boot[0]))
        add('last-table', tables[-1])
    else:
        destination = Fat(image, 83968)
        end = tables[0] if tables else len(rows)
        in_source = lambda i: 2048 <= rows[i][1] < 83968
        moves(add, first, rows, writes, -1, end, destination, in_source)
        add('delete-table', tables[0] if tables else None)
        grow = first(lambda i: rows[i][1] < 83968 and i not in tables, after=end)
        add('growth-first-write', grow)
        add('growth-boot-sector', first(lambda i: i in boot_at, after=end))
        add('last-table', tables[-1] if tables else None)
    print('\n'.join(out))


def digest(path):
    with open(path, 'rb') as f:
        return hashlib.sha256(f.read()).hexdigest()


def copied(volume, path, out):
    """The file at `path` of the FAT volume IMAGE@@OFFSET copied to `out`."""
    if os.path.exists(out):
        os.remove(out)
    subprocess.run(['mcopy', '-n', '-i', volume, '::/' + path, out],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return os.path.isfile(out)


def census(original, volumes):
    """Each file is looked up by itself in every volume: a damaged folder
    elsewhere on a volume does not hide it."""
    for root, _, files in sorted(os.walk(original)):
        for name in sorted(files):
            full = os.path.join(root, name)
            rel = os.path.relpath(full, original)
            want = digest(full)
            whole = partial = 0
            for volume in volumes:
                for candidate in (rel, 'OLD/' + rel):
                    if copied(volume, candidate, 'census.bin'):
                        if digest('census.bin') == want:
                            whole += 1
                        else:
                            partial += 1
            print(f'{rel.replace(" ", "_")} {whole} {partial}')


if __name__ == '__main__':
    command = sys.argv[1]
    if command == 'positions':
        positions(sys.argv[2])
    elif command == 'phases':
        phases(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    elif command == 'census':
        census(sys.argv[2], sys.argv[3:])
    else:
        sys.exit(f'unknown command {command}')
