#!/usr/bin/env python3
"""Helpers of the split and merge fault matrix.

  positions TRACE            the writes of a clean run, one line each:
                             "INDEX SECTOR NTH NUMBER" (NTH: the
                             how-manieth write touching SECTOR it is, from
                             1; NUMBER: the how-manieth write request of
                             the run); of a run of writes that continue
                             each other the first, the middle and the last
  phases KIND TRACE BEFORE AFTER [DESTINATION]
                             the representative transfers of a clean run
                             of KIND (split, merge): "NAME OP SECTOR NTH
                             NUMBER"; the volumes' layouts are read from
                             the fixture BEFORE the run (a merge's
                             destination at sector DESTINATION, 83968
                             unless given) and (the new partition's as it
                             was made) AFTER it
  retried TRACE              "yes" when every failed write was written
                             again whole by a later write, else "no"
  spread TRACE COUNT         COUNT writes spread evenly over a clean run,
                             as phases prints them ("spread-K ...")
  table IMAGE ROWS           the table's verdict: "ok", or START:unwritten
                             (a FAT entry whose volume is not there) or
                             START:larger (a volume larger than its entry)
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


def write_number(rows, index):
    """Which write request of the run rows[index] is, from 1."""
    return sum(1 for op, _, _, _ in rows[:index + 1] if op == WRITE)


def nth_read(rows, index, sector):
    n = 0
    for op, s, c, _ in rows[:index + 1]:
        if op == READ and s <= sector < s + c:
            n += 1
    return n


def positions(trace):
    """Every write, but of a run of writes each starting where the one
    before it ended (the drivers write a FAT sector by sector) only the
    first, the middle and the last: a stop inside the run tears the
    structure it writes."""
    rows = load(trace)
    runs, end = [], None
    # The counts as the run goes (nth_write and write_number would walk
    # the whole trace for each write).
    touched, nth, number, written = {}, {}, {}, 0
    for i, (op, sector, count, _) in enumerate(rows):
        if op != WRITE:
            continue
        written += 1
        for s in range(sector, sector + count):
            touched[s] = touched.get(s, 0) + 1
        nth[i], number[i] = touched[sector], written
        if sector != end:
            runs.append([])
        runs[-1].append(i)
        end = sector + count
    for run in runs:
        for i in sorted({run[0], run[len(run) // 2], run[-1]}):
            print(i, rows[i][1], nth[i], number[i])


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


def phases(kind, trace, image, after, destination_start=83968):
    rows = load(trace)
    writes = [i for i, r in enumerate(rows) if r[0] == WRITE]
    boot_at = boot_writes(rows)
    boots = {rows[i][1] for i in boot_at}
    tables = [i for i in writes if is_table(rows, i, boots)]
    out = []

    def add(name, i):
        if i is None:
            return
        out.append(f'{name} {WRITE} {rows[i][1]} {nth_write(rows, i)} {write_number(rows, i)}')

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
            # Every write of the space shared out at the end: the volumes
            # and the table entries that grow and shrink around each other
            # (a handful of writes; more say the end was not told apart).
            final = [i for i in writes if i > late_boot[0]]
            if len(final) <= 32:
                for k, i in enumerate(final, 1):
                    add(f'final-{k}', i)
        add('last-table', tables[-1])
    else:
        destination = Fat(image, destination_start)
        end = tables[0] if tables else len(rows)
        in_source = lambda i: 2048 <= rows[i][1] < destination_start
        moves(add, first, rows, writes, -1, end, destination, in_source)
        add('delete-table', tables[0] if tables else None)
        grow = first(lambda i: rows[i][1] < destination_start and i not in tables, after=end)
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


def copied_tree(volume, out):
    """Every file mcopy copies out of the FAT volume IMAGE@@OFFSET, by its
    path in lower case: {path: digest}.  A damaged folder may stop the copy part way; the
    files it did not reach are looked up one by one (see census)."""
    if os.path.exists(out):
        subprocess.run(['rm', '-rf', out], check=True)
    os.makedirs(out)
    subprocess.run(['mcopy', '-s', '-n', '-i', volume, '::/*', out],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    found = {}
    for root, _, files in os.walk(out):
        for name in files:
            full = os.path.join(root, name)
            # FAT names compare without case (mcopy writes short names in
            # lower case).
            found[os.path.relpath(full, out).lower()] = digest(full)
    return found


def census(original, volumes):
    """Each file is looked for in every volume: in the whole tree copied
    out at once, and where that copy does not hold it whole, by itself, so
    that a damaged folder elsewhere on a volume does not hide it."""
    trees = [copied_tree(volume, f'census.{k}') for k, volume in enumerate(volumes)]
    for root, _, files in sorted(os.walk(original)):
        for name in sorted(files):
            full = os.path.join(root, name)
            rel = os.path.relpath(full, original)
            want = digest(full)
            whole = partial = 0
            for volume, tree in zip(volumes, trees):
                for candidate in (rel, 'OLD/' + rel):
                    have = tree.get(candidate.lower())
                    if have != want and copied(volume, candidate, 'census.bin'):
                        have = digest('census.bin')
                    if have is None:
                        continue
                    if have == want:
                        whole += 1
                    else:
                        partial += 1
            print(f'{rel.replace(" ", "_")} {whole} {partial}')


def table(image, rows):
    """The partition table against the volumes it points at: "ok", or the
    first FAT entry (START:what) whose volume is not written there
    (unwritten) or is larger than the entry (larger).  `rows` is a file of
    "START SIZE TYPE" lines."""
    with open(rows) as f:
        entries = [line.split() for line in f if line.strip()]
    with open(image, 'rb') as f:
        for start, size, kind in entries:
            if kind not in ('01', '04', '06', '0e', '0b', '0c'):
                continue
            f.seek(int(start) * 512)
            b = f.read(512)
            if len(b) < 512 or b[510:512] != b'\x55\xaa' or struct.unpack_from('<H', b, 11)[0] != 512:
                return f'{start}:unwritten'
            total = struct.unpack_from('<H', b, 19)[0] or struct.unpack_from('<I', b, 32)[0]
            if total > int(size):
                return f'{start}:larger'
    return 'ok'


def retried(trace):
    """"yes" when every write that failed was written again whole by a
    later write that did not fail (the writer retried it), else "no"."""
    rows = load(trace)
    for i, (op, sector, count, failed) in enumerate(rows):
        if op != WRITE or not failed:
            continue
        covered = set()
        for op2, s2, c2, f2 in rows[i + 1:]:
            if op2 == WRITE and not f2:
                covered.update(range(max(s2, sector), min(s2 + c2, sector + count)))
        if len(covered) < count:
            print('no')
            return
    print('yes')


def spread(trace, count):
    """`count` writes spread evenly over a clean run: "spread-K OP SECTOR
    NTH NUMBER"."""
    rows = load(trace)
    writes = [i for i, r in enumerate(rows) if r[0] == WRITE]
    for k in range(1, count + 1):
        i = writes[k * len(writes) // (count + 1)]
        print(f'spread-{k} {WRITE} {rows[i][1]} {nth_write(rows, i)} {write_number(rows, i)}')


if __name__ == '__main__':
    command = sys.argv[1]
    if command == 'positions':
        positions(sys.argv[2])
    elif command == 'phases':
        phases(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], *(int(v) for v in sys.argv[6:7]))
    elif command == 'retried':
        retried(sys.argv[2])
    elif command == 'spread':
        spread(sys.argv[2], int(sys.argv[3]))
    elif command == 'table':
        print(table(sys.argv[2], sys.argv[3]))
    elif command == 'census':
        census(sys.argv[2], sys.argv[3:])
    else:
        sys.exit(f'unknown command {command}')
