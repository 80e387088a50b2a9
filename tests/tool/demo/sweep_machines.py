#!/usr/bin/env python3
"""A wider table of machines for the disk steps, not run by CI: shapes the
fixed table of machines.py leaves out, each judged as that table judges.

    sweep_machines.py build DEMO_DISKS LDM_ARCHIVE OUT
        builds machines.py's parts, then this table's machines into OUT, and
        writes OUT/machines.txt with this table's rows in place of the
        fixed table's.

Run it through the disk-steps test under Wine, from the source tree with
the Windows tree built (about two minutes):

    WZT_MACHINES=sweep WZT_BUILD=build/win64 WZT_DISK_CASES='REGEX' \
        cmake/wine-run.sh build/win64/wine-template --one-server --script tests/tool/disk_steps.sh

It prints what each machine's run wrote as allowed, every fault, and a
table with one row per machine: its name, the outcome it must have, the
verdict.  WZT_KEEP_DISKS=FOLDER keeps every machine before and after.
The machines of 3 and 16 TiB are sparse files: the folder must be on a file
system that takes files of 16 TiB less 4 KiB (ext4 of 4 KiB blocks does).
"""
import os
import struct
import sys
import uuid
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machines as m  # noqa: E402

BASIC_DATA = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
LINUX_DATA = "0FC63DAF-8483-4772-8E79-3D69D8477DE4"
GPT_ENTRIES = 128


def write_gpt(path, sector_size, total, parts, disk_guid, hybrid=()):
    """A GPT of `parts` (type text, unique text, first, last, name) on a disk
    of TOTAL sectors: the protective MBR (with up to three more HYBRID
    entries (type, first, count) beside its 0xEE entry), both headers and
    both entry arrays."""
    array = bytearray(GPT_ENTRIES * 128)
    for i, (kind, unique, first, last, name) in enumerate(parts):
        array[i * 128:(i + 1) * 128] = (uuid.UUID(kind).bytes_le + uuid.UUID(unique).bytes_le +
                                       struct.pack("<QQQ", first, last, 0) +
                                       name.encode("utf-16-le").ljust(72, b"\0"))
    array_sectors = len(array) // sector_size
    array_crc = zlib.crc32(array)

    def header(mine, other, entries):
        h = bytearray(struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x10000, 92, 0, 0, mine, other,
                                  2 + array_sectors, total - 2 - array_sectors, uuid.UUID(disk_guid).bytes_le,
                                  entries, GPT_ENTRIES, 128, array_crc))
        h[16:20] = struct.pack("<I", zlib.crc32(bytes(h)))
        return bytes(h).ljust(sector_size, b"\0")

    mbr = bytearray(sector_size)
    mbr[446:462] = m.entry(0xEE, 1, min(total - 1, 0xFFFFFFFF))
    for i, (kind, first, count) in enumerate(hybrid):
        mbr[462 + 16 * i:478 + 16 * i] = m.entry(kind, first, count)
    mbr[510:512] = b"\x55\xaa"
    with open(path, "r+b") as f:
        f.write(mbr)
        f.seek(sector_size)
        f.write(header(1, total - 1, 2))
        f.write(array)
        f.seek((total - 1 - array_sectors) * sector_size)
        f.write(array)
        f.write(header(total - 1, 1, total - 1 - array_sectors))


def copy(source, target):
    m.run("cp", "--sparse=always", source, target)


def kvt_volume(path, sectors, sector_size, bits=16, extra=()):
    """The hidden partition's FAT volume as the product leaves it."""
    m.fat_volume(path, sectors, sector_size, bits, "CORVANE KV", "5A170003",
                 [(m.KVT_FILES[0], m.kvt_record()), (m.KVT_FILES[1] + "/vault.ini", b"vault 1\r\n")] + list(extra))


def build(demo, ldm_archive, out):
    m.build(demo, ldm_archive, out)
    parts = os.path.join(out, "parts")

    def part(name):
        return os.path.join(parts, name)

    disk0 = os.path.join(demo, "disk0.img")
    gpt = os.path.join(demo, "disk1.img")
    plain = os.path.join(demo, "disk2.img")
    no_kvt = part("no-kvt.img")
    kvt0 = (0, m.KVT[0], m.KVT[1])
    fat16_4k = part("fat16-4k.vol")
    kvt_4k = part("kvt-4k.vol")
    t = m.Table(out)

    # ---- other sector sizes -------------------------------------------------------
    # A GPT disk of 4096-byte sectors: a basic data FAT16 volume labelled as
    # the hidden partition (another type: not it) and a Linux partition.
    image = part("gpt-4k.img")
    m.blank(image, 64 << 20)
    write_gpt(image, 4096, 16384, [(BASIC_DATA, "11111111-2222-4333-8444-555555555555", 256, 256 + 4096 - 1, "Backups"),
                                   (LINUX_DATA, "11111111-2222-4333-8444-666666666666", 4352, 12000, "Linux")],
              "11111111-2222-4333-8444-000000000001")
    kvt_volume(part("gpt-kvt-4k.vol"), 4096, 4096)
    m.copy_range(part("gpt-kvt-4k.vol"), 0, image, 256 * 4096, 4096 * 4096)
    t.machine("a 4K GPT disk beside", "deleted", [(disk0, 512, {}), (image, 4096, {})], kvt0)
    t.machine("a 4K GPT disk and no hidden partition", "none", [(no_kvt, 512, {}), (image, 4096, {})])

    # The hidden partition as a logical partition on a 4K disk, second of
    # three logicals, and as the first.
    for name, order in (("middle", ("fat", "kvt", "linux")), ("first", ("kvt", "fat", "linux"))):
        image = part("4k-logical-%s.img" % name)
        m.blank(image, 160 << 20)
        sizes = {"fat": 4096, "kvt": 8704, "linux": 4096}
        kinds = {"fat": 0x06, "kvt": 0xBC, "linux": 0x83}
        # MBR: a FAT16 primary, then the extended partition from 4608.
        ext_first, ext_count = 4608, 40960 - 4608
        m.write_mbr(image, 4096, [(0x06, 256, 4096, False), (0x05, ext_first, ext_count, False)], 0x4B344B10)
        m.copy_range(fat16_4k, 0, image, 256 * 4096, 4096 * 4096)
        at = ext_first
        hidden = None
        for i, v in enumerate(order):
            ebr = bytearray(4096)
            ebr[446:462] = m.entry(kinds[v], 256, sizes[v])
            nxt = at + 256 + sizes[v]
            if i + 1 < len(order):
                ebr[462:478] = m.entry(0x05, nxt - ext_first, 256 + sizes[order[i + 1]])
            ebr[510:512] = b"\x55\xaa"
            with open(image, "r+b") as f:
                f.seek(at * 4096)
                f.write(ebr)
            source = kvt_4k if v == "kvt" else fat16_4k if v == "fat" else None
            if source:
                m.copy_range(source, 0, image, (at + 256) * 4096, sizes[v] * 4096)
            if v == "kvt":
                hidden = (1, at + 256, sizes[v])
            at = nxt
        t.machine("the hidden partition as the %s logical on a 4K disk" % name, "deleted",
                  [(no_kvt, 512, {}), (image, 4096, {})], hidden)

    # Disks of 1024- and 2048-byte sectors, holding the hidden partition and
    # beside it.
    for size in (1024, 2048):
        image = part("kvt-%d.img" % size)
        count = (34 << 20) // size
        m.blank(image, (40 << 20) + (2 << 20))
        kvt_volume(part("kvt-%d.vol" % size), count, size)
        first = (1 << 20) // size
        m.write_mbr(image, size, [(0x06, first + count, (4 << 20) // size, False), (0xBC, first, count, False)],
                    0x4B000000 + size)
        m.copy_range(part("kvt-%d.vol" % size), 0, image, first * size, count * size)
        m.fat_volume(part("fat-%d.vol" % size), (4 << 20) // size, size, 12, "DATA%d" % size, "4B00%04X" % size,
                     [("notes.txt", b"sectors of %d bytes\r\n" % size)])
        m.copy_range(part("fat-%d.vol" % size), 0, image, (first + count) * size, 4 << 20)
        t.machine("the hidden partition on a disk of %d-byte sectors" % size, "deleted",
                  [(no_kvt, 512, {}), (image, size, {})], (1, first, count))
        t.machine("a disk of %d-byte sectors beside" % size, "deleted", [(disk0, 512, {}), (image, size, {})], kvt0)

    # Sector sizes no disk of today has, beside: 520 bytes (no power of
    # two), 8 KiB and 64 KiB, each with an MBR naming a FAT16 partition of
    # zeros and a Linux one.
    odd = []
    for size in (520, 8192, 65536):
        image = part("sectors-%d.img" % size)
        m.blank(image, 32 << 20)
        sectors = (32 << 20) // size
        m.write_mbr(image, size, [(0x06, 16, sectors // 2, False), (0x83, 16 + sectors // 2, sectors // 4, False)],
                    0x0DD00000 + size)
        odd.append((image, size, {}))
    t.machine("disks of 520-, 8192- and 65536-byte sectors beside", "deleted", [(disk0, 512, {})] + odd, kvt0)
    # The demonstration disk 0 served with 4096-byte sectors: its entries
    # count 512-byte sectors, so the hidden partition's lies past the end.
    t.machine("a table of 512-byte sectors on a 4K disk", "none", [(disk0, 4096, {}), (gpt, 512, {})])
    # A GPT written for 512-byte sectors on a 4K disk, and one written for
    # 4096-byte sectors on a 512-byte disk, beside.
    t.machine("GPTs of the other sector size beside", "deleted",
              [(disk0, 512, {}), (gpt, 4096, {}), (part("gpt-4k.img"), 512, {})], kvt0)

    # Images whose size is no whole number of sectors: the hidden partition's
    # 4K disk 2 KiB longer, and the demonstration disk 0 100 bytes longer.
    image = part("4k-kvt-odd.img")
    copy(part("4k-kvt.img"), image)
    with open(image, "r+b") as f:
        f.truncate(os.path.getsize(part("4k-kvt.img")) + 2048)
    t.machine("the hidden partition on a 4K disk of a size no whole number of sectors", "deleted",
              [(no_kvt, 512, {}), (image, 4096, {})], (1, 4608, 8704))
    image = part("disk0-odd.img")
    copy(disk0, image)
    with open(image, "r+b") as f:
        f.truncate(os.path.getsize(disk0) + 100)
    t.machine("the hidden partition on a disk of a size no whole number of sectors", "deleted",
              [(image, 512, {}), (gpt, 512, {})], kvt0)

    # ---- damaged tables -----------------------------------------------------------
    # A partition that runs past the disk's end, beside.
    image = part("past-end.img")
    m.blank(image, 64 << 20)
    m.write_mbr(image, 512, [(0x0C, 2048, 40960, False), (0x07, 43008, 131072, False)], 0x9A57E7D0)
    t.machine("a partition past the disk's end beside", "deleted", [(disk0, 512, {}), (image, 512, {})], kvt0)
    # An extended chain whose last link leads past the disk's end, beside
    # and on the hidden partition's disk (the hidden partition the middle
    # logical).
    image = part("link-past-end.img")
    copy(part("loop.img"), image)
    _, found = m.partitions(image, 512)
    last_ebr = [p for p in found if p[0] > 22528][1][0] - 2048
    with open(image, "r+b") as f:
        f.seek(last_ebr * 512 + 446 + 16)
        f.write(m.entry(0x05, 200000 - 22528, 2048))
    t.machine("an extended link past the disk's end beside", "deleted", [(disk0, 512, {}), (image, 512, {})], kvt0)
    image = part("logical-1-link-past-end.img")
    copy(part("logical-1.img"), image)
    tables = m.mbr_chain(image, 512)
    last = tables[-1][0]
    ext_first = tables[1][0]
    with open(image, "r+b") as f:
        f.seek(last * 512 + 446 + 16)
        f.write(m.entry(0x05, (m.DISK0_SECTORS + 16384) * 2 - ext_first, 2048))
    _, listed = m.partitions(part("logical-1.img"), 512)
    kvt_logical = next(p for p in listed if p[2] == "bc")
    t.machine("the hidden partition as the middle logical of a chain leading past the disk's end", "deleted",
              [(image, 512, {}), (gpt, 512, {})], (0, kvt_logical[0], kvt_logical[1]))
    # The hidden partition itself past the disk's end: disk 0 cut inside it.
    image = part("disk0-cut.img")
    copy(disk0, image)
    with open(image, "r+b") as f:
        f.truncate((m.KVT[0] + m.KVT[1] // 2) * 512)
    t.machine("the hidden partition past its disk's end", "deleted", [(image, 512, {}), (gpt, 512, {})], kvt0)
    # Overlapping partitions beside, and the hidden partition overlapping the
    # tools partition behind it.
    image = part("overlap.img")
    m.blank(image, 64 << 20)
    m.write_mbr(image, 512, [(0x0C, 2048, 40960, False), (0x07, 32768, 40960, False)], 0x0F0F0F0F)
    t.machine("overlapping partitions beside", "deleted", [(disk0, 512, {}), (image, 512, {})], kvt0)
    image = part("disk0-overlap.img")
    copy(disk0, image)
    with open(image, "r+b") as f:
        f.seek(446 + 2 * 16)
        f.write(m.entry(0xBC, m.KVT[0], m.KVT[1] + 4096))
    t.machine("the hidden partition overlapping the next", "deleted", [(image, 512, {}), (gpt, 512, {})],
              (0, m.KVT[0], m.KVT[1] + 4096))
    # The hidden partition the disk's only active one.
    image = part("kvt-active.img")
    copy(disk0, image)
    with open(image, "r+b") as f:
        for i in range(4):
            f.seek(446 + 16 * i)
            f.write(b"\x80" if i == 2 else b"\x00")
    t.machine("the hidden partition as the active one", "deleted", [(image, 512, {}), (gpt, 512, {})], kvt0)
    # The other entries' CHS fields written by another geometry (16 heads,
    # as small disks' tools do) and as the LBA-only mark FE FF FF.
    for name, address in (("of 16 heads", lambda lba: m.chs(lba, heads=16)),
                          ("of the LBA-only mark", lambda lba: b"\xfe\xff\xff")):
        image = part("kvt-chs-%s.img" % name.split()[-1])
        copy(disk0, image)
        with open(image, "r+b") as f:
            for i in (0, 1, 3):
                f.seek(446 + 16 * i + 8)
                lba_first, lba_count = struct.unpack("<II", f.read(8))
                f.seek(446 + 16 * i + 1)
                f.write(address(lba_first))
                f.seek(446 + 16 * i + 5)
                f.write(address(lba_first + lba_count - 1))
        t.machine("the hidden partition beside entries whose CHS fields are %s" % name, "deleted",
                  [(image, 512, {}), (gpt, 512, {})], kvt0)
    # The hidden partition's entry in the first and in the last slot, the
    # others in slots out of disk order.
    for name, order in (("first", (2, 3, 0, 1)), ("last", (1, 0, 3, 2))):
        image = part("kvt-slot-%s.img" % name)
        copy(disk0, image)
        with open(image, "r+b") as f:
            f.seek(446)
            slots = [f.read(16) for _ in range(4)]
            f.seek(446)
            f.write(b"".join(slots[i] for i in order))
        t.machine("the hidden partition's entry in the %s slot" % name, "deleted",
                  [(image, 512, {}), (gpt, 512, {})], kvt0)
    # Entries of the hidden type that name no room: at sector 0, of no
    # sectors; two extended partitions in one MBR and an extended partition
    # of no sectors, beside; a GPT whose both headers fail their checks,
    # beside.
    image = part("kvt-at-zero.img")
    copy(no_kvt, image)
    with open(image, "r+b") as f:
        f.seek(446 + 2 * 16)
        f.write(m.entry(0xBC, 0, m.KVT[1]))
    t.machine("the hidden type at sector 0", "none", [(image, 512, {}), (gpt, 512, {})])
    image = part("kvt-empty-entry.img")
    copy(disk0, image)
    with open(image, "r+b") as f:
        f.seek(446 + 2 * 16 + 12)
        f.write(bytes(4))
    t.machine("the hidden type of no sectors", "none", [(image, 512, {}), (gpt, 512, {})])
    image = part("two-extended.img")
    copy(part("loop.img"), image)
    with open(image, "r+b") as f:
        f.seek(446 + 2 * 16)
        f.write(m.entry(0x0F, 22528, 4096) + m.entry(0x05, 100000, 0))
    t.machine("two extended partitions and one of no sectors beside", "deleted",
              [(disk0, 512, {}), (image, 512, {})], kvt0)
    image = part("both-gpt-bad.img")
    copy(part("bad-gpt.img"), image)
    with open(image, "r+b") as f:
        f.seek(os.path.getsize(image) - 512 + 16)
        crc = f.read(4)
        f.seek(os.path.getsize(image) - 512 + 16)
        f.write(bytes(b ^ 0xFF for b in crc))
    t.machine("a GPT whose headers both fail beside", "deleted", [(disk0, 512, {}), (image, 512, {})], kvt0)
    # The hidden partition as the only logical partition: its record is the
    # extended partition's first and only one.
    image = part("only-logical.img")
    m.blank(image, (m.DISK0_SECTORS + 16384) * 512)
    m.sfdisk(image, "label: dos\nlabel-id: 0x5A17C0DF\nunit: sectors\nstart=%d, size=%d, type=b, bootable\n"
                    "start=%d, type=5\nstart=%d, size=%d, type=bc\n" % (m.SYSTEM + (m.DATA[0],) + m.KVT))
    m.copy_range(disk0, 0, image, 0, 440)
    m.copy_range(disk0, m.SYSTEM[0] * 512, image, m.SYSTEM[0] * 512, m.SYSTEM[1] * 512)
    _, listed = m.partitions(image, 512)
    only = next(p for p in listed if p[2] == "bc")
    m.copy_range(disk0, m.KVT[0] * 512, image, only[0] * 512, m.KVT[1] * 512)
    t.machine("the hidden partition as the only logical", "deleted", [(image, 512, {}), (gpt, 512, {})],
              (0, only[0], only[1]))
    # The same in an extended partition of the LBA type, and in one of the
    # type other systems give it: the engine walks only 0x05 and 0x0F
    # containers, so 0x85 is a data partition whose inside it never reads.
    for kind, outcome, hidden in ((0x0F, "deleted", (0, only[0], only[1])), (0x85, "none", None)):
        other = part("only-logical-%02x.img" % kind)
        copy(image, other)
        with open(other, "r+b") as f:
            f.seek(446 + 16 + 4)
            f.write(bytes([kind]))
        t.machine("the hidden partition as the only logical of an extended partition of type 0x%02X" % kind,
                  outcome, [(other, 512, {}), (gpt, 512, {})], hidden)

    # Beside the hidden partition (a primary), an extended partition whose
    # first record is empty, and one whose first record only links to a
    # second that holds the tools partition.
    for name, link in (("an empty extended partition", False), ("an extended record with only a link", True)):
        image = part("disk0-%s.img" % ("link-only" if link else "empty-extended"))
        copy(disk0, image)
        ext = (m.TOOLS[0], 10240)
        with open(image, "r+b") as f:
            f.seek(446 + 3 * 16)
            f.write(m.entry(0x05, *ext))
            first = bytearray(512)
            first[510:512] = b"\x55\xaa"
            if link:
                first[462:478] = m.entry(0x05, 1024, 1024 + 6144)
                second = bytearray(512)
                second[446:462] = m.entry(0x01, 1024, 6144)
                second[510:512] = b"\x55\xaa"
                f.seek((ext[0] + 1024) * 512)
                f.write(second)
            f.seek(ext[0] * 512)
            f.write(first)
        t.machine("the hidden partition beside %s" % name, "deleted", [(image, 512, {}), (gpt, 512, {})], kvt0)

    # Beside the hidden partition (a primary), the tools partition as the
    # logical partition of an extended partition whose record is damaged:
    # without its signature, linking back to itself, unreadable.
    def tools_logical(name, change):
        image = part("disk0-tools-%s.img" % name)
        copy(disk0, image)
        ext = m.TOOLS[0]
        m.copy_range(disk0, m.TOOLS[0] * 512, image, (ext + 2048) * 512, m.TOOLS[1] * 512)
        with open(image, "r+b") as f:
            f.seek(446 + 3 * 16)
            f.write(m.entry(0x05, ext, m.DISK0_SECTORS - ext))
            record = bytearray(512)
            record[446:462] = m.entry(0x01, 2048, m.TOOLS[1])
            record[510:512] = b"\x55\xaa"
            change(record)
            f.seek(ext * 512)
            f.write(record)
        return image, ext
    for name, change in (("without its signature", lambda r: r.__setitem__(slice(510, 512), b"\0\0")),
                         ("linking to itself", lambda r: r.__setitem__(slice(462, 478), m.entry(0x05, 0, 2048))),
                         ("unreadable", lambda r: None)):
        image, ext = tools_logical(name.split()[0], change)
        settings = {"FailReadFirst": ext, "FailReadCount": 1} if name == "unreadable" else {}
        t.machine("the hidden partition beside an extended record %s" % name, "deleted",
                  [(image, 512, settings), (gpt, 512, {})], kvt0)

    # A chain of 1100 logical partitions of one sector each, more than a walk
    # reads: beside, and behind the hidden partition on its disk.
    def long_chain(image, ext_first, records):
        with open(image, "r+b") as f:
            for i in range(records):
                record = bytearray(512)
                record[446:462] = m.entry(0x83, 1, 1)
                if i + 1 < records:
                    record[462:478] = m.entry(0x05, 2 * (i + 1), 2)
                record[510:512] = b"\x55\xaa"
                f.seek((ext_first + 2 * i) * 512)
                f.write(record)
    image = part("long-chain.img")
    m.blank(image, 8 << 20)
    m.write_mbr(image, 512, [(0x05, 2048, 2 * 1100, False)], 0x10C11A17)
    long_chain(image, 2048, 1100)
    t.machine("a chain of 1100 logical partitions beside", "deleted", [(disk0, 512, {}), (image, 512, {})], kvt0)
    image = part("disk0-long-chain.img")
    copy(disk0, image)
    with open(image, "r+b") as f:
        f.seek(446 + 3 * 16)
        f.write(m.entry(0x05, m.TOOLS[0], 2 * 1100))
    long_chain(image, m.TOOLS[0], 1100)
    t.machine("the hidden partition beside a chain of 1100 logical partitions", "deleted",
              [(image, 512, {}), (gpt, 512, {})], kvt0)

    # The hidden partition as the first logical, the record after it without
    # its signature.
    image = part("logical-0-bad-second.img")
    copy(part("logical-0.img"), image)
    tables = m.mbr_chain(image, 512)
    with open(image, "r+b") as f:
        f.seek(tables[2][0] * 512 + 510)
        f.write(b"\0\0")
    kvt_first = next(e for e in tables[1][1] if e[0] == 0xBC)
    t.machine("the hidden partition as the first logical before a record without its signature", "deleted",
              [(image, 512, {}), (gpt, 512, {})], (0, kvt_first[1], kvt_first[2]))
    for order, name in ((0, "first"), (1, "middle")):
        image = part("logical-%d-loop.img" % order)
        copy(part("logical-%d.img" % order), image)
        chain = m.mbr_chain(image, 512)
        with open(image, "r+b") as f:
            f.seek(chain[-1][0] * 512 + 446 + 16)
            f.write(m.entry(0x05, 0, 2048))   # the last record links back to the first
        hidden = next(e for t_, es in chain for e in es if e[0] == 0xBC)
        t.machine("the hidden partition as the %s logical of a looping chain" % name, "deleted",
                  [(image, 512, {}), (gpt, 512, {})], (0, hidden[1], hidden[2]))
    t.machine("the hidden partition as the first logical before an unreadable record", "deleted",
              [(part("logical-0.img"), 512, {"FailReadFirst": tables[2][0], "FailReadCount": 1}), (gpt, 512, {})],
              (0, kvt_first[1], kvt_first[2]))

    # Hybrid MBRs: the GPT disk's MBR also names its basic data partition
    # (0x0C); a GPT disk whose MBR also names its basic data partition as
    # the hidden type.
    image = part("hybrid.img")
    copy(gpt, image)
    with open(image, "r+b") as f:
        f.seek(446)
        f.write(m.entry(0xEE, 1, 18431) + m.entry(0x0C, 18432, 69632))
    t.machine("a hybrid MBR beside", "deleted", [(disk0, 512, {}), (image, 512, {})], kvt0)
    image = part("hybrid-kvt.img")
    copy(gpt, image)
    m.copy_range(disk0, m.KVT[0] * 512, image, 18432 * 512, m.KVT[1] * 512)
    with open(image, "r+b") as f:
        f.seek(446)
        f.write(m.entry(0xEE, 1, 18431) + m.entry(0xBC, 18432, 69632))
    t.machine("the hidden type in a hybrid MBR", "none", [(no_kvt, 512, {}), (image, 512, {})])

    # ---- large disks ----------------------------------------------------------------
    # 3 TiB of 512-byte sectors with the hidden partition ending where the
    # MBR's reach ends; 16 TiB of 4096-byte sectors (the most an MBR of that
    # size reaches) with it as the last sector's partition.
    image = part("3t.img")
    m.blank(image, 3 << 40)
    first = 0xFFFFFFFF - m.KVT[1] - 1024
    m.write_mbr(image, 512, [(0x0C, 2048, 0x10000000, True), (0xBC, first, m.KVT[1], False)], 0x37B37B00)
    m.copy_range(disk0, m.KVT[0] * 512, image, first * 512, m.KVT[1] * 512)
    t.machine("the hidden partition at 2 TiB on a 3 TiB disk", "deleted", [(no_kvt, 512, {}), (image, 512, {})],
              (1, first, m.KVT[1]))
    image = part("16t.img")
    total = 0xFFFFFFFF
    m.blank(image, total * 4096)
    first = total - 8704 - 256
    m.write_mbr(image, 4096, [(0x06, 256, 4096, False), (0xBC, first, 8704, False)], 0x16716700)
    m.copy_range(fat16_4k, 0, image, 256 * 4096, 4096 * 4096)
    m.copy_range(kvt_4k, 0, image, first * 4096, 8704 * 4096)
    t.machine("the hidden partition at the end of a 16 TiB 4K disk", "deleted", [(no_kvt, 512, {}), (image, 4096, {})],
              (1, first, 8704))
    image = part("16t-gpt.img")
    m.blank(image, total * 4096)
    write_gpt(image, 4096, total, [(BASIC_DATA, "11111111-2222-4333-8444-777777777777", total - 8704 - 256,
                                    total - 256 - 1, "Backups")], "11111111-2222-4333-8444-000000000016")
    m.copy_range(part("gpt-kvt-4k.vol"), 0, image, (total - 8704 - 256) * 4096, 4096 * 4096)
    t.machine("a 16 TiB 4K GPT disk beside", "deleted", [(disk0, 512, {}), (image, 4096, {})], kvt0)

    # ---- the hidden partition's volume ------------------------------------------------
    def disk0_with(name, change):
        image = part(name)
        copy(disk0, image)
        change(image)
        return image

    def kvt_mtools(image, *command):
        m.run(command[0], "-i", "%s@@%d" % (image, m.KVT[0] * 512), *command[1:])

    def boot_field(offset, data):
        def change(image):
            with open(image, "r+b") as f:
                f.seek(m.KVT[0] * 512 + offset)
                f.write(data)
        return change

    def fat32_root():
        with open(disk0, "rb") as f:
            boot = os.pread(f.fileno(), 512, m.KVT[0] * 512)
        reserved, fats, per_fat, root = (struct.unpack_from("<H", boot, 14)[0], boot[16],
                                         struct.unpack_from("<I", boot, 36)[0], struct.unpack_from("<I", boot, 44)[0])
        per_cluster = boot[13]
        data = reserved + fats * per_fat
        return reserved, fats, per_fat, root, data + (root - 2) * per_cluster

    reserved, fats, per_fat, root_cluster, root_sector = fat32_root()

    def fat_entry(cluster, value):
        def change(image):
            with open(image, "r+b") as f:
                for copy in range(fats):
                    f.seek((m.KVT[0] + reserved + copy * per_fat) * 512 + cluster * 4)
                    f.write(struct.pack("<I", value))
        return change

    t.machine("the hidden partition's root looping on itself", "none",
              [(disk0_with("kvt-root-loop.img", fat_entry(root_cluster, root_cluster)), 512, {}), (gpt, 512, {})])
    t.machine("the hidden partition's root cluster free in the table", "none",
              [(disk0_with("kvt-root-free.img", fat_entry(root_cluster, 0)), 512, {}), (gpt, 512, {})])
    t.machine("the hidden partition's root cluster past the volume", "none",
              [(disk0_with("kvt-root-far.img", boot_field(44, struct.pack("<I", 0x0FFFFFF0))), 512, {}),
               (gpt, 512, {})])
    t.machine("the hidden partition's boot sector of zeros", "none",
              [(disk0_with("kvt-boot-zero.img", boot_field(0, bytes(512))), 512, {}), (gpt, 512, {})])
    t.machine("the hidden partition's sectors per cluster 0", "none",
              [(disk0_with("kvt-spc0.img", boot_field(13, b"\0")), 512, {}), (gpt, 512, {})])

    def deleted_file(image):
        with open(os.path.join(parts, "gone.txt"), "wb") as f:
            f.write(b"gone\r\n")
        kvt_mtools(image, "mcopy", os.path.join(parts, "gone.txt"), "::/gone.txt")
        kvt_mtools(image, "mdel", "::/gone.txt")

    t.machine("the hidden partition's root with a deleted entry", "deleted",
              [(disk0_with("kvt-deleted-entry.img", deleted_file), 512, {}), (gpt, 512, {})], kvt0)
    t.machine("the hidden partition's root with a folder", "data",
              [(disk0_with("kvt-folder.img", lambda i: kvt_mtools(i, "mmd", "::/Backups")), 512, {}), (gpt, 512, {})])

    # The hidden type and label over another file system: NTFS and ext4
    # labelled "CORVANE KV" in the hidden partition.
    for name, command in (("NTFS", ["mkntfs", "-q", "-F", "-f", "-L", "CORVANE KV"]),
                          ("ext4", ["mkfs.ext4", "-q", "-F", "-L", "CORVANE KV"])):
        volume = part("kvt-%s.vol" % name)
        m.blank(volume, m.KVT[1] * 512)
        m.run(*(command + [volume]))
        image = part("kvt-%s.img" % name)
        copy(disk0, image)
        with open(image, "r+b") as f:
            f.seek(m.KVT[0] * 512)
            f.write(bytes(m.KVT[1] * 512))
        m.copy_range(volume, 0, image, m.KVT[0] * 512, m.KVT[1] * 512)
        t.machine("the hidden partition holding %s" % name, "failed-or-none", [(image, 512, {}), (gpt, 512, {})])
    # A FAT volume larger than its partition: the hidden partition's entry
    # names half of it.
    image = part("kvt-half.img")
    copy(disk0, image)
    with open(image, "r+b") as f:
        f.seek(446 + 2 * 16)
        f.write(m.entry(0xBC, m.KVT[0], m.KVT[1] // 2))
    t.machine("the hidden partition's volume larger than its partition", "failed-or-none",
              [(image, 512, {}), (gpt, 512, {})])
    # Sector sizes of the volume and of its disk that differ: a FAT volume
    # of 512-byte sectors on a 4K disk, one of 4096-byte sectors on a disk of
    # 512-byte sectors.
    image = part("4k-kvt-512.img")
    copy(part("4k-kvt.img"), image)
    kvt_volume(part("kvt-512-small.vol"), 8704 * 8, 512, bits=32)
    m.copy_range(part("kvt-512-small.vol"), 0, image, 4608 * 4096, 8704 * 4096)
    t.machine("the hidden partition of 512-byte FAT sectors on a 4K disk", "failed-or-none",
              [(no_kvt, 512, {}), (image, 4096, {})])
    image = part("kvt-4k-on-512.img")
    copy(disk0, image)
    with open(image, "r+b") as f:
        f.seek(m.KVT[0] * 512)
        f.write(bytes(m.KVT[1] * 512))
    m.copy_range(kvt_4k, 0, image, m.KVT[0] * 512, 8704 * 4096)
    with open(image, "r+b") as f:
        f.seek(446 + 2 * 16)
        f.write(m.entry(0xBC, m.KVT[0], 8704 * 8))
    t.machine("the hidden partition of 4096-byte FAT sectors on a disk of 512-byte sectors", "failed-or-none",
              [(image, 512, {}), (gpt, 512, {})])

    # The hidden partition of FAT32: as made; with its second table of
    # zeros (the first is the one read); with its first table of zeros (the
    # root's chain is lost: not taken for the hidden partition); with table
    # mirroring off and the second the active one, the first of zeros.
    kvt32 = part("kvt-32.vol")
    kvt_volume(kvt32, m.KVT[1], 512, bits=32)
    with open(kvt32, "rb") as f:
        boot = f.read(512)
    reserved32, fat_sectors = struct.unpack_from("<H", boot, 14)[0], struct.unpack_from("<I", boot, 36)[0]
    for name, flags, zeroed, outcome in (("as made", None, None, "deleted"),
                                         ("with its second table of zeros", None, 1, "deleted"),
                                         ("with its first table of zeros", None, 0, "none"),
                                         ("with the second table active and the first of zeros", 0x81, 0, "deleted")):
        image = part("kvt-fat32-%s.img" % name.replace(" ", "-"))
        copy(disk0, image)
        m.copy_range(kvt32, 0, image, m.KVT[0] * 512, m.KVT[1] * 512)
        with open(image, "r+b") as f:
            if flags is not None:
                f.seek(m.KVT[0] * 512 + 40)
                f.write(struct.pack("<H", flags))
            if zeroed is not None:
                f.seek((m.KVT[0] + reserved32 + zeroed * fat_sectors) * 512)
                f.write(bytes(fat_sectors * 512))
        t.machine("the hidden partition of FAT32 %s" % name, outcome, [(image, 512, {}), (gpt, 512, {})],
                  kvt0 if outcome == "deleted" else None)

    # ---- reads that fail at one place ------------------------------------------------
    t.machine("a bad sector in the hidden partition's root", "none",
              [(disk0, 512, {"FailReadFirst": m.KVT[0] + root_sector, "FailReadCount": 1}), (gpt, 512, {})])
    t.machine("a bad sector in the hidden partition's table", "none",
              [(disk0, 512, {"FailReadFirst": m.KVT[0] + reserved, "FailReadCount": 1}), (gpt, 512, {})])
    t.machine("a bad sector in the hidden partition's boot sector", "none",
              [(disk0, 512, {"FailReadFirst": m.KVT[0], "FailReadCount": 1}), (gpt, 512, {})])
    t.machine("a bad sector at the end of the hidden partition", "deleted",
              [(disk0, 512, {"FailReadFirst": m.KVT[0] + m.KVT[1] - 1, "FailReadCount": 1}), (gpt, 512, {})], kvt0)
    logical1 = part("logical-1.img")
    tables = m.mbr_chain(logical1, 512)
    t.machine("an unreadable first extended record before the hidden partition", "none",
              [(logical1, 512, {"FailReadFirst": tables[1][0], "FailReadCount": 1}), (gpt, 512, {})])
    t.machine("an unreadable first extended record beside", "deleted",
              [(disk0, 512, {}), (part("loop.img"), 512, {"FailReadFirst": 22528, "FailReadCount": 1})], kvt0)

    # ---- more than one, and disks that are not there ------------------------------------
    # The hidden partition on a dynamic disk: an MBR entry beside the
    # dynamic disk's own, in space the disk group does not use.
    image = part("dynamic-kvt.img")
    copy(part("dynamic.img"), image)
    kvt_volume(part("kvt-small.vol"), 3072, 512, bits=12)
    with open(image, "r+b") as f:
        f.seek(446 + 16)
        f.write(m.entry(0xBC, 96768, 3072))
    m.copy_range(part("kvt-small.vol"), 0, image, 96768 * 512, 3072 * 512)
    t.machine("the hidden partition on a dynamic disk", "none", [(no_kvt, 512, {}), (image, 512, {})])
    # Two hidden partitions: on two disks (the first disk's goes), and two
    # on one disk (the tools partition made a second one).
    second = part("second.img")
    t.machine("two hidden partitions on two disks", "deleted", [(disk0, 512, {}), (second, 512, {})], kvt0)
    image = part("two-kvt.img")
    copy(disk0, image)
    kvt_volume(part("kvt-tools.vol"), m.TOOLS[1], 512)
    m.copy_range(part("kvt-tools.vol"), 0, image, m.TOOLS[0] * 512, m.TOOLS[1] * 512)
    with open(image, "r+b") as f:
        f.seek(446 + 3 * 16 + 4)
        f.write(b"\xbc")
    t.machine("two hidden partitions on one disk", "deleted", [(image, 512, {}), (gpt, 512, {})], kvt0)
    # A drive whose image is missing, one of no bytes and one shorter than a
    # sector, beside the hidden partition's disk.
    for name, size in (("empty", 0), ("short", 100)):
        with open(part("%s.img" % name), "wb") as f:
            f.write(b"\x55" * size)
    t.machine("drives without a whole sector beside", "deleted",
              [(part("empty.img"), 512, {}), (disk0, 512, {}), (None, 512, {}), (part("short.img"), 4096, {})],
              (1,) + kvt0[1:])
    with open(os.path.join(out, "machines.txt"), "w") as f:
        for name, outcome, folder in t.rows:
            f.write("%s\t%s\t%s\n" % (folder, outcome, name))
    return 0


def main(argv):
    if len(argv) == 5 and argv[1] == "build":
        return build(argv[2], argv[3], argv[4])
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
