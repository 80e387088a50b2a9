#!/usr/bin/env python3
"""The table of machines of the disk-steps test: their disks, built from the
demonstration disks (make_disks.sh), and the judge of each disk after a run.

    machines.py build DEMO_DISKS LDM_ARCHIVE OUT
        makes OUT/<machine>/diskN.img for every machine of the table, a copy
        of each as OUT/<machine>/before/diskN.img is not kept: the images
        stay as built, and OUT/<machine>/machine.json says what each disk
        is (image, sector size, the raw-disk library's settings of its
        drive) and where the hidden partition lies; OUT/machines.txt lists
        "name<TAB>expected outcome" in the table's order.
    machines.py judge MACHINE_DIR AFTER_DIR
        compares every disk of the machine with the image of the same name
        in AFTER_DIR and prints one line per byte range that a run must not
        have written (exits 1 when there is any), and each allowance the
        run made use of.

Judging.  On a disk without the hidden partition every byte must be as
built.  On the hidden partition's disk a run may write, and the judge
names each range it lets pass:
  - the hidden partition's own sectors (the launcher's state is cleared
    there before the partition goes);
  - the hidden partition's table entry, which must read as empty, when it
    is a primary;
  - for a logical partition, its extended boot record and the link entry
    that pointed at it: the record is spliced out of the chain (the entry
    before it then links to the record after it, or ends the chain);
  - the boot flag of one MBR entry when no data entry of the MBR was
    active before (writing a table marks one active);
  - the type byte of another entry, where it changes to the form the
    engine normalises it to (FAT12/16 by size 0x04 or 0x06, FAT12 keeps
    0x01, FAT32 0x0B, extended 0x05).
After the run fdisk, told the disk's sector size, must list the disk's
partitions as before without the hidden one.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import image_digest  # noqa: E402

ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")

# The demonstration's disk 0 (make_disks.sh), in 512-byte sectors.
SYSTEM = (2048, 704512)
DATA = (706560, 32768)
KVT = (739328, 69632)
TOOLS = (808960, 8192)
DISK0_SECTORS = 819200
KVT_FILES = ("7E2F0537_E793_4461_B7B6_73A47574E9C1", ".meta")
EXTENDED = (0x05, 0x0F, 0x85)
# The sectors that 1024 cylinders of 255 heads and 63 sectors reach.
CHS_REACH = 1024 * 255 * 63


def run(*command, stdin=None):
    return subprocess.run(command, input=stdin, check=True, capture_output=True, text=True, env=ENV).stdout


# ---- building -------------------------------------------------------------------

def copy_range(source, source_byte, target, target_byte, length):
    """Copies LENGTH bytes, keeping holes (only what the source holds)."""
    with open(source, "rb") as s, open(target, "r+b") as t:
        fd = s.fileno()
        for first, last in image_digest.data_extents(fd, source_byte, source_byte + length):
            at = first
            while at < last:
                block = os.pread(fd, min(1 << 20, last - at), at)
                if not block:
                    break
                if block.count(0) != len(block):
                    os.pwrite(t.fileno(), block, target_byte + at - source_byte)
                at += len(block)


def blank(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def sfdisk(path, script):
    run("sfdisk", "-q", path, stdin=script)


def partitions(path, sector_size):
    """The label fdisk finds, told the sector size, and (start, count, type)
    of every partition it lists."""
    out = run("fdisk", "-b", str(sector_size), "-l", path)
    label = next((line.split(":", 1)[1].strip() for line in out.splitlines() if line.startswith("Disklabel type")), "")
    columns = "Start,Sectors,Type-UUID" if label == "gpt" else "Start,Sectors,Id"
    lines = run("fdisk", "-b", str(sector_size), "-l", "-o", columns, path).splitlines()
    header = next((i for i, line in enumerate(lines) if line.split()[:2] == ["Start", "Sectors"]), None)
    found = []
    for line in lines[header + 1:] if header is not None else []:
        fields = line.split()
        if len(fields) < 3:
            break
        found.append((int(fields[0]), int(fields[1]), fields[2].lower()))
    return label, found


def chs(lba, heads=255, per_track=63):
    cylinder = lba // (heads * per_track)
    if cylinder > 1023:
        return bytes((0xFE, 0xFF, 0xFF))
    head = (lba // per_track) % heads
    sector = lba % per_track + 1
    return bytes((head, sector | ((cylinder >> 2) & 0xC0), cylinder & 0xFF))


def entry(kind, first, count, active=False):
    return struct.pack("<B3sB3sII", 0x80 if active else 0, chs(first), kind, chs(first + count - 1), first, count)


def write_mbr(path, sector_size, entries, signature):
    """An MBR of up to four (type, first, count, active) entries in a sector
    of SECTOR_SIZE bytes."""
    sector = bytearray(sector_size)
    sector[440:444] = struct.pack("<I", signature)
    for i, e in enumerate(entries):
        sector[446 + 16 * i:462 + 16 * i] = entry(*e)
    sector[510:512] = b"\x55\xaa"
    with open(path, "r+b") as f:
        f.write(sector)


def fat_volume(path, sectors, sector_size, bits, label, serial, files):
    """A FAT volume of SECTORS sectors of SECTOR_SIZE bytes made by mkfs.fat,
    holding the given files (path below the root, bytes)."""
    if os.path.exists(path):
        os.unlink(path)
    run("mkfs.fat", "-C", "-F", str(bits), "-S", str(sector_size), "-s", "1", "-i", serial, "-n", label,
        path, str(sectors * sector_size // 1024))
    with tempfile.TemporaryDirectory() as folder:
        for name, data in files:
            if "/" in name:
                run("mmd", "-D", "s", "-i", path, "::/" + name.rsplit("/", 1)[0])
            source = os.path.join(folder, "file")
            with open(source, "wb") as f:
                f.write(data)
            run("mcopy", "-i", path, source, "::/" + name)


def kvt_record():
    return "{7E2F0537-E793-4461-B7B6-73A47574E9C1}\nKeepvault\n1\n".encode("utf-16-le")


class Table:
    def __init__(self, out):
        self.out = out
        self.rows = []

    def machine(self, name, outcome, disks, hidden=None):
        """disks: (image made by a builder, sector size, drive settings);
        hidden: (disk index, first sector, sector count) or None."""
        folder = os.path.join(self.out, name.replace(" ", "_"))
        os.makedirs(folder, exist_ok=True)
        described = []
        for index, (image, sector_size, settings) in enumerate(disks):
            target = os.path.join(folder, "disk%d.img" % index)
            if os.path.exists(target):
                os.unlink(target)
            # No image: the library's settings name a file that is not there.
            if image:
                os.link(image, target)   # the built images are never written
            described.append({"image": "disk%d.img" % index, "sector_size": sector_size, "settings": settings,
                              "missing": not image})
        with open(os.path.join(folder, "machine.json"), "w") as f:
            json.dump({"name": name, "outcome": outcome, "disks": described,
                       "hidden": None if hidden is None else
                       {"disk": hidden[0], "first": hidden[1], "count": hidden[2]}}, f, indent=1)
        self.rows.append((name, outcome, os.path.basename(folder)))


def build(demo, ldm_archive, out):
    os.makedirs(out, exist_ok=True)
    parts = os.path.join(out, "parts")
    os.makedirs(parts, exist_ok=True)
    disk0 = os.path.join(demo, "disk0.img")
    gpt = os.path.join(demo, "disk1.img")
    plain = os.path.join(demo, "disk2.img")

    def part(name):
        return os.path.join(parts, name)

    # The demonstration disk 0 without its hidden partition's entry.
    shutil.copyfile(disk0, part("no-kvt.img"))
    with open(part("no-kvt.img"), "r+b") as f:
        f.seek(446 + 2 * 16)
        f.write(bytes(16))

    # A disk of 4096-byte sectors beside: a FAT16 volume of type 0x06 and a
    # Linux partition of zeros running to the end of the disk.
    blank(part("4k-beside.img"), 64 << 20)
    fat_volume(part("fat16-4k.vol"), 4096, 4096, 16, "DATA4K", "4B000001", [("notes.txt", b"4K sectors\r\n")])
    write_mbr(part("4k-beside.img"), 4096, [(0x06, 256, 4096, False), (0x83, 4352, 16384 - 4352, False)],
              0x4B344B01)
    copy_range(part("fat16-4k.vol"), 0, part("4k-beside.img"), 256 * 4096, 4096 * 4096)

    # The hidden partition on a disk of 4096-byte sectors, beside a FAT16
    # volume of type 0x06; no entry is active.
    blank(part("4k-kvt.img"), 128 << 20)
    fat_volume(part("kvt-4k.vol"), 8704, 4096, 16, "CORVANE KV", "5A170003",
               [(KVT_FILES[0], kvt_record()), (KVT_FILES[1] + "/vault.ini", b"vault 1\r\n")])
    write_mbr(part("4k-kvt.img"), 4096, [(0x06, 256, 4096, False), (0xBC, 4608, 8704, False)], 0x4B344B02)
    copy_range(part("fat16-4k.vol"), 0, part("4k-kvt.img"), 256 * 4096, 4096 * 4096)
    copy_range(part("kvt-4k.vol"), 0, part("4k-kvt.img"), 4608 * 4096, 8704 * 4096)

    # Disk 0 with the data, hidden and tools volumes as logical partitions
    # in the three orders.
    volumes = {"data": (DATA, 4), "kvt": (KVT, 0xBC), "tools": (TOOLS, 1)}
    logical_layouts = {}
    for order in (("kvt", "data", "tools"), ("data", "kvt", "tools"), ("data", "tools", "kvt")):
        image = part("logical-%s.img" % order.index("kvt"))
        blank(image, (DISK0_SECTORS + 16384) * 512)
        script = ["label: dos", "label-id: 0x5A17C0DE", "unit: sectors",
                  "start=%d, size=%d, type=b, bootable" % SYSTEM,
                  "start=%d, type=5" % DATA[0]]
        script += ["size=%d, type=%x" % (volumes[v][0][1], volumes[v][1]) for v in order]
        sfdisk(image, "\n".join(script) + "\n")
        copy_range(disk0, 0, image, 0, 440)   # the boot code as the demonstration has it
        copy_range(disk0, SYSTEM[0] * 512, image, SYSTEM[0] * 512, SYSTEM[1] * 512)
        _, found = partitions(image, 512)
        logicals = [p for p in found if p[0] > DATA[0]]
        places = {}
        for name, p in zip(order, logicals):
            copy_range(disk0, volumes[name][0][0] * 512, image, p[0] * 512, volumes[name][0][1] * 512)
            places[name] = p
        logical_layouts[order.index("kvt")] = (image, places["kvt"])

    # The hidden partition as a third primary of an MBR disk without an
    # active entry that also holds a decoy of its type (the demonstration's
    # disk 2, grown).
    image = part("second.img")
    shutil.copyfile(plain, image)
    with open(image, "r+b") as f:
        f.truncate(260000 * 512)
    second_kvt = (174080, KVT[1])
    with open(image, "r+b") as f:
        f.seek(446 + 2 * 16)
        f.write(entry(0xBC, *second_kvt))
    copy_range(disk0, KVT[0] * 512, image, second_kvt[0] * 512, KVT[1] * 512)

    # A looping chain of extended boot records: the second record links
    # back to the first.
    image = part("loop.img")
    blank(image, 64 << 20)
    sfdisk(image, "label: dos\nlabel-id: 0x100B100B\nunit: sectors\n"
                  "start=2048, size=20480, type=c\nstart=22528, type=5\nsize=20480, type=7\nsize=20480, type=7\n")
    _, found = partitions(image, 512)
    second_ebr = [p for p in found if p[0] > 22528][1][0] - 2048
    with open(image, "r+b") as f:
        f.seek(second_ebr * 512 + 446 + 16)
        f.write(entry(0x05, 0, 2048))

    # A GPT disk whose primary header fails its CRC (the backup is whole).
    image = part("bad-gpt.img")
    shutil.copyfile(gpt, image)
    with open(image, "r+b") as f:
        f.seek(512 + 16)
        crc = f.read(4)
        f.seek(512 + 16)
        f.write(bytes(b ^ 0xFF for b in crc))

    # A dynamic disk made by Windows (libldm's test data).
    with tarfile.open(ldm_archive) as archive:
        member = archive.getmember("ldm-2003r2-simple-1.img")
        with archive.extractfile(member) as source, open(part("dynamic.img"), "wb") as target:
            while True:
                block = source.read(1 << 20)
                if not block:
                    break
                if block.count(0) == len(block):
                    target.seek(len(block), 1)
                else:
                    target.write(block)
            target.truncate(member.size)

    every_read_fails = {"FailReadFirst": 0, "FailReadCount": 0xFFFFFFFF}
    # The record of the second logical of the looping disk unreadable.
    ebr_unreadable = {"FailReadFirst": second_ebr, "FailReadCount": 1}

    t = Table(out)
    kvt0 = (0, KVT[0], KVT[1])
    t.machine("a 4K disk beside", "deleted", [(disk0, 512, {}), (gpt, 512, {}), (part("4k-beside.img"), 4096, {})],
              kvt0)
    t.machine("the hidden partition on a 4K disk", "deleted",
              [(part("no-kvt.img"), 512, {}), (part("4k-kvt.img"), 4096, {})], (1, 4608, 8704))
    for index, name in ((0, "first"), (1, "middle"), (2, "last")):
        image, p = logical_layouts[index]
        t.machine("the hidden partition as the %s logical" % name, "deleted", [(image, 512, {}), (gpt, 512, {})],
                  (0, p[0], p[1]))
    t.machine("the hidden partition on a second disk", "deleted",
              [(part("no-kvt.img"), 512, {}), (gpt, 512, {}), (part("second.img"), 512, {})],
              (2, second_kvt[0], second_kvt[1]))
    t.machine("a looping extended chain", "deleted", [(disk0, 512, {}), (part("loop.img"), 512, {})], kvt0)
    t.machine("a GPT with a bad header", "deleted", [(disk0, 512, {}), (part("bad-gpt.img"), 512, {})], kvt0)
    t.machine("a dynamic disk", "deleted", [(disk0, 512, {}), (part("dynamic.img"), 512, {})], kvt0)
    t.machine("an unreadable disk", "deleted", [(disk0, 512, {}), (plain, 512, every_read_fails)], kvt0)
    t.machine("an unreadable extended boot record", "deleted",
              [(disk0, 512, {}), (part("loop.img"), 512, ebr_unreadable)], kvt0)
    t.machine("no hidden partition at all", "none",
              [(part("no-kvt.img"), 512, {}), (part("4k-beside.img"), 4096, {}), (part("loop.img"), 512, {}),
               (part("bad-gpt.img"), 512, {}), (part("dynamic.img"), 512, {}), (plain, 512, every_read_fails)])
    with open(os.path.join(out, "machines.txt"), "w") as f:
        for name, outcome, folder in t.rows:
            f.write("%s\t%s\t%s\n" % (folder, outcome, name))
    return 0


# ---- judging ------------------------------------------------------------------------

def differing(before, after):
    """(first, last + 1) byte ranges in which the two images differ."""
    ranges = []
    with open(before, "rb") as b, open(after, "rb") as a:
        size = max(os.fstat(b.fileno()).st_size, os.fstat(a.fileno()).st_size)
        if os.fstat(b.fileno()).st_size != os.fstat(a.fileno()).st_size:
            ranges.append((min(os.fstat(b.fileno()).st_size, os.fstat(a.fileno()).st_size), size))
        chunks = set()
        for f in (b, a):
            for first, last in image_digest.data_extents(f.fileno(), 0, size):
                chunks.update(range(first // image_digest.CHUNK, (last + image_digest.CHUNK - 1) // image_digest.CHUNK))
        for chunk in sorted(chunks):
            at = chunk * image_digest.CHUNK
            x = os.pread(b.fileno(), image_digest.CHUNK, at).ljust(image_digest.CHUNK, b"\0")
            y = os.pread(a.fileno(), image_digest.CHUNK, at).ljust(image_digest.CHUNK, b"\0")
            if x == y:
                continue
            i = 0
            while i < len(x):
                if x[i] != y[i]:
                    j = i
                    while j < len(x) and x[j] != y[j]:
                        j += 1
                    if ranges and ranges[-1][1] == at + i:
                        ranges[-1] = (ranges[-1][0], at + j)
                    else:
                        ranges.append((at + i, at + j))
                    i = j
                else:
                    i += 1
    return ranges


def read_sector(path, sector, size):
    with open(path, "rb") as f:
        return os.pread(f.fileno(), size, sector * size).ljust(size, b"\0")


def mbr_chain(path, sector_size):
    """The tables of an MBR disk: [(table sector, [(type, first, count,
    boot) * 4 as absolute sectors])], the MBR first, then the extended boot
    records along their links (a loop ends the walk)."""
    tables = []
    mbr = read_sector(path, 0, sector_size)
    if mbr[510:512] != b"\x55\xaa":
        return tables

    def entries(sector, base_data, base_link):
        found = []
        for i in range(4):
            boot, kind, first, count = struct.unpack_from("<B3xB3xII", sector, 446 + 16 * i)
            base = base_link if kind in EXTENDED else base_data
            found.append((kind, base + first if kind else 0, count, boot))
        return found

    tables.append((0, entries(mbr, 0, 0)))
    extended = next((e for e in tables[0][1] if e[0] in EXTENDED), None)
    if not extended:
        return tables
    seen = set()
    ebr = extended[1]
    while ebr and ebr not in seen and len(seen) < 128:
        seen.add(ebr)
        sector = read_sector(path, ebr, sector_size)
        if sector[510:512] != b"\x55\xaa":
            break
        found = entries(sector, ebr, extended[1])
        tables.append((ebr, found))
        link = next((e for e in found if e[0] in EXTENDED), None)
        ebr = link[1] if link else 0
    return tables


def normalised(kind, count, lba=False):
    """The types a write of the table may give an entry of type KIND; LBA:
    an MBR entry that ends past the CHS reach of its disk (or past the disk),
    which takes the LBA form when the system gave its volume a letter."""
    if kind in (0x01, 0x04, 0x06, 0x0E):
        # Only the small-volume code has an LBA twin (0x04 and 0x0E).
        return {0x01, 0x06 if count > 0xFFFF else 0x04} | ({0x0E} if lba and count <= 0xFFFF else set())
    if kind in (0x0B, 0x0C):
        return {0x0B} | ({0x0C} if lba else set())
    if kind in EXTENDED:
        return {0x05}
    return set()


def judge_disk(before, after, sector_size, hidden):
    problems = []
    ranges = differing(before, after)
    if hidden is None:
        return ["bytes %d-%d changed on a disk without the hidden partition" % (a, b - 1) for a, b in ranges]
    first, count = hidden["first"], hidden["count"]
    disk_sectors = os.path.getsize(before) // sector_size
    allowed = []   # (first byte, last byte + 1, reason)
    allowed.append((first * sector_size, (first + count) * sector_size, "the hidden partition's own sectors"))
    tables = mbr_chain(before, sector_size)
    after_tables = {t[0]: t[1] for t in mbr_chain(after, sector_size)}
    # The hidden partition's own entry goes: when it was the only active
    # one, the MBR written without it has none.
    had_active = any(e[3] & 0x80 and e[0] and e[0] not in EXTENDED and
                     not (e[0] == 0xBC and e[1] == first and e[2] == count) for e in tables[0][1]) if tables else True
    hidden_table = None
    for table, entries in tables:
        for i, e in enumerate(entries):
            at = table * sector_size + 446 + 16 * i
            if e[0] == 0xBC and e[1] == first and e[2] == count:
                hidden_table = (table, i)
                if table == 0:
                    allowed.append((at, at + 16, "the hidden partition's entry"))
                    if after_tables.get(0) and after_tables[0][i][0] != 0:
                        problems.append("the hidden partition's entry is still there after the run")
                continue
            if e[0] == 0:
                continue
            kind_after = read_sector(after, table, sector_size)[446 + 16 * i + 4]
            lba = table == 0 and e[1] + e[2] > min(disk_sectors, CHS_REACH)
            if kind_after != e[0] and kind_after in normalised(e[0], e[2], lba):
                allowed.append((at + 4, at + 5, "the normalised type 0x%02X of the entry at byte %d" % (kind_after, at)))
            if table == 0 and not had_active:
                allowed.append((at, at + 1, "the boot flag of the entry at byte %d (no entry was active)" % at))
    if hidden_table is None:
        problems.append("the hidden partition is in none of the disk's tables before the run")
    else:
        # A logical partition: its record goes out of the chain; the link
        # that named it now names the record after it (or nothing).
        # Writing a table also splices out every other record that holds no
        # data partition and at most one link (the repair of an empty
        # record).  The links of the other records count from the first
        # one: when the first record goes, every link is counted anew.  A
        # record the engine rewrites carries its 14-byte block at bytes
        # 426-439.
        ebr = hidden_table[0] if hidden_table[0] != 0 else None
        empty = [table for table, entries in tables[1:]
                 if not any(e[0] and e[0] not in EXTENDED for e in entries)
                 and sum(e[0] in EXTENDED for e in entries) <= 1]
        if ebr is not None:
            allowed.append((ebr * sector_size + 426, ebr * sector_size + 512, "the spliced-out extended boot record"))
        why = ("counted anew by the splice" if ebr is not None else
               "counted anew by the repair of the empty record at sector %s" % ", ".join(map(str, empty)))
        for table, entries in tables:
            for i, e in enumerate(entries):
                if e[0] in EXTENDED and (ebr is not None or empty):
                    at = table * sector_size + 446 + 16 * i
                    allowed.append((at, at + 16, "a link of the extended chain, " + why))
            if table != 0 and table != ebr:
                block = read_sector(after, table, sector_size)[426:440]
                if block != read_sector(before, table, sector_size)[426:440]:
                    if block[:11] != bytes(11) or sum(block) % 256 or struct.unpack_from("<H", block, 12)[0] != 14:
                        problems.append("the 14-byte block of the record at sector %d is %s" % (table, block.hex()))
                    else:
                        allowed.append((table * sector_size + 426, table * sector_size + 440,
                                        "the 14-byte block of the rewritten record at sector %d" % table))
    used = []
    for a, b in ranges:
        at = a
        while at < b:
            reason = next((r for r in allowed if r[0] <= at < r[1]), None)
            if reason is None:
                stop = next((r[0] for r in sorted(allowed) if r[0] > at), b)
                stop = min(stop, b)
                problems.append("bytes %d-%d (sector %d) changed: %s -> %s" % (
                    at, stop - 1, at // sector_size, read_range(before, at, min(stop, at + 16)).hex(),
                    read_range(after, at, min(stop, at + 16)).hex()))
                at = stop
            else:
                used.append(reason[2])
                at = min(b, reason[1])
    # What an independent reader makes of the tables.
    label, before_list = partitions(before, sector_size)
    label_after, after_list = partitions(after, sector_size)
    want = [p for p in before_list if not (p[0] == first and p[1] == count)]
    got = after_list
    # The extended partition's own entry follows its first record; fdisk
    # lists the partitions of a looping chain again and again, each counts
    # once.
    strip = (lambda ps: list(dict.fromkeys((p[0], p[1]) for p in ps if p[2] not in ("5", "f", "85"))))
    if label != label_after or strip(want) != strip(got):
        problems.append("fdisk lists %s %s after the run, wanted %s %s" % (label_after, got, label, want))
    for reason in dict.fromkeys(used):
        print("written as allowed: %s" % reason)
    return problems


def read_range(path, first, last):
    with open(path, "rb") as f:
        return os.pread(f.fileno(), last - first, first)


def judge(folder, after_folder):
    with open(os.path.join(folder, "machine.json")) as f:
        machine = json.load(f)
    hidden = machine["hidden"]
    failed = 0
    for index, disk in enumerate(machine["disks"]):
        if disk.get("missing"):
            if os.path.exists(os.path.join(after_folder, disk["image"])):
                print("disk %d: a file was made where the library's settings name none" % index)
                failed += 1
            continue
        before = os.path.join(folder, disk["image"])
        after = os.path.join(after_folder, disk["image"])
        problems = judge_disk(before, after, disk["sector_size"],
                              hidden if hidden and hidden["disk"] == index else None)
        for problem in problems:
            print("disk %d: %s" % (index, problem))
        failed += len(problems)
    return 1 if failed else 0


def main(argv):
    if len(argv) == 5 and argv[1] == "build":
        return build(argv[2], argv[3], argv[4])
    if len(argv) == 4 and argv[1] == "judge":
        return judge(argv[2], argv[3])
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
