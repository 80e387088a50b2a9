#!/usr/bin/env python3
"""A small reader and writer of dynamic-disk databases, written from the
on-disk layout alone (it shares nothing with the engine).

  ldm.py dump IMAGE
      prints the PRIVHEAD, TOCBLOCK and VMDB fields of an MBR dynamic disk
      and every record of its config area (kind, version, flags, RID, name
      and the fields of its kind).

  ldm.py write OUTDIR LAYOUT DISKS MIB [--fill]
      writes a new disk group of DISKS MBR dynamic disks of MIB MiB each,
      OUTDIR/disk-1.img ... (sparse), holding one volume "Volume1" over all
      of them: LAYOUT raid5 or striped (64 KiB chunks), each disk giving its
      whole public region.  With --fill the public regions hold random
      bytes (RAID-5: the last disk the XOR of the others at each offset, so
      that every stripe's parity holds whichever column carries it).
      Prints the volume's size in sectors.
"""
import os
import struct
import sys
import uuid

SECTOR = 512
PRIVATE = 2048          # private region: the last 2048 sectors of the disk
PUBLIC_START = 63
CONFIG_START, CONFIG_SIZE = 17, 1481
LOG_START, LOG_SIZE = 1498, 224
CHUNK = 128             # sectors
FILETIME = 130000000000000000


# ---- encodings ---------------------------------------------------------------

def varnum(value):
    data = value.to_bytes(8, 'big').lstrip(b'\0')
    return bytes([len(data)]) + data


def varstr(text):
    data = text.encode()
    return bytes([len(data)]) + data


def guid_text(raw):
    return str(uuid.UUID(bytes_le=raw))


def checksum(sector):
    return sum(b for i, b in enumerate(sector) if i not in (0x0A, 0x0B)) & 0xFFFF


def with_checksum(sector):
    struct.pack_into('>H', sector, 0x0A, checksum(sector))
    return bytes(sector)


class Reader:
    def __init__(self, data, position=0):
        self.data, self.position = data, position

    def take(self, n):
        chunk = self.data[self.position:self.position + n]
        if len(chunk) != n:
            raise ValueError('record ends early')
        self.position += n
        return chunk

    def fixed(self, n):
        return int.from_bytes(self.take(n), 'big')

    def varnum(self):
        return self.fixed(self.take(1)[0])

    def varstr(self):
        return self.take(self.take(1)[0]).decode(errors='replace')


# ---- records -----------------------------------------------------------------

KINDS = {1: 'volume', 2: 'plex', 3: 'subdisk', 4: 'disk', 5: 'group'}


def record(kind, rid, name, body, flags=0, version=3):
    """The record's blocks: a body that does not fit one block goes on in the next."""
    stream = varnum(rid) + varstr(name) + body
    blocks = []
    first, rest = stream[:128 - 0x18], stream[128 - 0x18:]
    blocks.append(struct.pack('>HBBI', 0, flags, version * 16 + kind, len(stream)) + first)
    while rest:
        blocks.append(rest[:128 - 0x10])
        rest = rest[128 - 0x10:]
    if len(blocks[-1]) == (128 - 0x18 if len(blocks) == 1 else 128 - 0x10):
        blocks.append(b'')      # a body ending on the block's last byte takes one more block
    return blocks


def parse_record(kind, version, flags, body):
    r = Reader(body)
    fields = {'rid': r.varnum(), 'name': r.varstr()}
    if kind == 1 and version in (3, 4, 5):
        fields.update(voltype=r.varstr(), comment=r.varstr(), state=r.take(14).rstrip(b'\0').decode(),
                      typenum=r.fixed(1), volnum=r.varnum(), volflags=r.fixed(4), children=r.varnum(),
                      commit=r.fixed(8), id=r.fixed(8), size=r.varnum(), drl=r.varnum())
        if version >= 4:
            fields['parttype'] = r.fixed(4)
        if version >= 5:
            fields['guid'] = guid_text(r.take(16))
    elif kind == 2 and version == 3:
        fields.update(state=r.varstr(), layout=r.fixed(1), plexflags=r.fixed(4), children=r.varnum(),
                      commit=r.fixed(8), unknown=r.fixed(8), parent=r.varnum(), logpart=r.varnum())
        if flags & 0x10:
            fields.update(chunk=r.varnum(), columns=r.varnum())
    elif kind == 3 and version == 3:
        fields.update(sdflags=r.fixed(4), commit=r.fixed(8), start=r.fixed(8), voloff=r.fixed(8),
                      size=r.varnum(), plex=r.varnum(), disk=r.varnum())
        if flags & 0x08:
            fields['column'] = r.varnum()
    elif kind in (4, 5) and version == 3:
        fields['guid'] = r.varstr()
        if kind == 4:
            fields.update(altname=r.varstr(), diskflags=r.fixed(4), commit=r.fixed(8))
        else:
            fields.update(groupflags=r.fixed(4), commit=r.fixed(8))
            if flags & 0x08:
                fields.update(copies1=r.varnum(), copies2=r.varnum())
    elif kind in (4, 5) and version == 4:
        fields['guid'] = guid_text(r.take(16))
        r.take(16)
    return fields


def dump(path):
    with open(path, 'rb') as f:
        f.seek(6 * SECTOR)
        head = f.read(SECTOR)
        if head[:8] != b'PRIVHEAD':
            sys.exit(f'{path}: no PRIVHEAD at sector 6')
        start, length = struct.unpack_from('>QQ', head, 0x12B)
        pub_start, pub_length = struct.unpack_from('>QQ', head, 0x11B)
        print(f'privhead {struct.unpack_from(">HH", head, 0x0C)} disk {head[0x30:0x70].rstrip(bytes(1)).decode()}'
              f' group {head[0xB0:0xF0].rstrip(bytes(1)).decode()} name {head[0xF0:0x10F].rstrip(bytes(1)).decode()}'
              f' public {pub_start}+{pub_length} private {start}+{length}')
        f.seek((start + CONFIG_START) * SECTOR)
        area = f.read(CONFIG_SIZE * SECTOR)
    bound = struct.unpack_from('>I', area, 4)[0]
    print(f'vmdb bound {bound} state {struct.unpack_from(">H", area, 0x10)[0]} version'
          f' {struct.unpack_from(">HH", area, 0x12)}')
    slots = {}
    for n in range(4, min(bound + 1, CONFIG_SIZE * 4)):
        block = area[n * 128:(n + 1) * 128]
        if block[:4] == b'VBLK' and struct.unpack_from('>H', block, 0x0E)[0]:
            group, number, count = struct.unpack_from('>IHH', block, 8)
            slots[(group, number)] = (n, count, block)
    for (group, number), (n, count, block) in sorted(slots.items(), key=lambda item: item[1][0]):
        status, flags, kindver, length = struct.unpack_from('>HBBI', block, 0x10)
        if number or status:
            continue
        body = block[0x18:]
        for k in range(1, count):
            if (group, k) not in slots:
                body = None
                break
            body += slots[(group, k)][2][0x10:]
        if body is None:
            print(f'slot {n}: record of group {group} misses a block')
            continue
        kind, version = kindver & 15, kindver >> 4
        fields = parse_record(kind, version, flags, body[:length])
        print(f'slot {n} {KINDS.get(kind, kind)} v{version} flags {flags:#x}: {fields}')


# ---- a new group -------------------------------------------------------------

def fill(paths, layout, length):
    """Random public regions; a RAID-5 group's last disk XORs the others."""
    files = [open(path, 'r+b') for path in paths]
    try:
        step = 2048     # sectors: 1 MiB
        for sector in range(0, length, step):
            n = min(step, length - sector) * SECTOR
            blocks = [os.urandom(n) for _ in files[:-1]]
            if layout == 'raid5':
                parity = 0
                for block in blocks:
                    parity ^= int.from_bytes(block, 'little')
                blocks.append(parity.to_bytes(n, 'little'))
            else:
                blocks.append(os.urandom(n))
            for f, block in zip(files, blocks):
                f.seek((PUBLIC_START + sector) * SECTOR)
                f.write(block)
    finally:
        for f in files:
            f.close()


def write_group(out, layout, count, mib, random_fill=False):
    sectors = mib * 2048
    private_start = sectors - PRIVATE
    public_length = private_start - PUBLIC_START
    public_length -= public_length % CHUNK
    columns = count
    data_columns = columns - 1 if layout == 'raid5' else columns
    volume_size = public_length * data_columns
    group_guid = uuid.uuid4()
    host_guid = uuid.uuid4()
    disk_guids = [uuid.uuid4() for _ in range(count)]
    name = 'BenchDg0'
    commit = 10

    # RIDs as Windows numbers them, from 1025: group, disks, volume, plex, sub-disks.
    rid = 1025
    records = [record(5, rid, name, varstr(str(group_guid)) + struct.pack('>IQ', 0, commit) + varnum(0xFFFFFFFF)
                      + varnum(0xFFFFFFFF), flags=0x08)]
    disk_rids = [rid + 1 + i for i in range(count)]
    for i in range(count):
        records.append(record(4, disk_rids[i], f'Disk{i + 1}', varstr(str(disk_guids[i])) + varstr('')
                              + struct.pack('>IQ', 0, commit)))
    volume_rid, plex_rid = rid + 1 + count, rid + 2 + count
    records.append(record(1, volume_rid, 'Volume1',
                          varstr('raid5' if layout == 'raid5' else 'gen') + varstr('')
                          + b'ACTIVE'.ljust(14, b'\0') + bytes([4 if layout == 'raid5' else 3]) + varnum(5)
                          + struct.pack('>I', 0x13 if layout == 'raid5' else 0x11) + varnum(1)
                          + struct.pack('>QQ', commit, volume_rid) + varnum(volume_size) + varnum(0)
                          + struct.pack('>I', 7) + uuid.uuid4().bytes_le, version=5))
    records.append(record(2, plex_rid, 'Volume1-01',
                          varstr('ACTIVE') + bytes([3 if layout == 'raid5' else 1]) + struct.pack('>I', 0)
                          + varnum(columns) + struct.pack('>QQ', commit, 0) + varnum(volume_rid) + varnum(0)
                          + varnum(CHUNK) + varnum(columns), flags=0x10))
    for i in range(count):
        records.append(record(3, plex_rid + 1 + i, f'Disk{i + 1}-01',
                              struct.pack('>IQQQ', 0, commit, 0, 0) + varnum(public_length) + varnum(plex_rid)
                              + varnum(disk_rids[i]) + (varnum(i) if i else b''), flags=0x08 if i else 0))

    config = bytearray(CONFIG_SIZE * SECTOR)
    vmdb = bytearray(SECTOR)
    vmdb[0:4] = b'VMDB'
    struct.pack_into('>IIIHHH', vmdb, 4, CONFIG_SIZE * 4, 128, 512, 1, 4, 10)
    vmdb[0x16:0x16 + len(name)] = name.encode()
    vmdb[0x35:0x35 + 36] = str(group_guid).encode()
    struct.pack_into('>QQ', vmdb, 0x75, commit, commit)
    counts = {k: 0 for k in range(1, 6)}
    for blocks in records:
        counts[blocks[0][3] & 15] += 1
    struct.pack_into('>IIII', vmdb, 0x85, counts[1], counts[2], counts[3], counts[4])
    struct.pack_into('>III', vmdb, 0xA1, counts[1], counts[2], counts[3])
    struct.pack_into('>Q', vmdb, 0xBD, FILETIME)
    config[0:SECTOR] = vmdb
    slot = 4
    for group_number, blocks in enumerate(records, start=1):
        for number, block in enumerate(blocks):
            raw = b'VBLK' + struct.pack('>IIHH', slot, group_number, number, len(blocks)) + block
            config[slot * 128:(slot + 1) * 128] = raw.ljust(128, b'\0')
            slot += 1
    for n in range(slot, CONFIG_SIZE * 4):
        config[n * 128:n * 128 + 8] = b'VBLK' + struct.pack('>I', n)

    toc = bytearray(SECTOR)
    toc[0:8] = b'TOCBLOCK'
    struct.pack_into('>Q', toc, 0x0C, 1)
    for i, (area, start, size) in enumerate((('config', CONFIG_START, CONFIG_SIZE), ('log', LOG_START, LOG_SIZE))):
        entry = 0x22 + 0x22 * i
        toc[entry + 2:entry + 2 + len(area)] = area.encode()
        struct.pack_into('>QQ', toc, entry + 0x0C, start, size)
        toc[entry + 0x1C:entry + 0x22] = bytes([0, 6, 0, 1, 0, 0])
    toc = with_checksum(toc)
    klogs = []
    for i in range(2):
        klog = bytearray(SECTOR)
        klog[0:4] = b'KLOG'
        struct.pack_into('>QIIIBQQ', klog, 4, 1028, 0, 2, i, 3, commit - 1, commit)
        klogs.append(bytes(klog))

    paths = []
    for i in range(count):
        head = bytearray(SECTOR)
        head[0:8] = b'PRIVHEAD'
        struct.pack_into('>HHQQQQ', head, 0x0C, 2, 11, FILETIME, 1, PRIVATE - 1, 1856)
        for offset, text in ((0x30, str(disk_guids[i])), (0x70, str(host_guid)), (0xB0, str(group_guid)),
                             (0xF0, name)):
            head[offset:offset + len(text)] = text.encode()
        struct.pack_into('>I', head, 0x10F, 512)
        struct.pack_into('>QQQQQQIIQQ', head, 0x11B, PUBLIC_START, private_start - PUBLIC_START, private_start,
                         PRIVATE, 2, 2045, 1, 1, CONFIG_SIZE, LOG_SIZE)
        head = with_checksum(head)
        mbr = bytearray(SECTOR)
        struct.pack_into('<BBBBBBBBII', mbr, 446, 0, 0xFE, 0xFF, 0xFF, 0x42, 0xFE, 0xFF, 0xFF, PUBLIC_START,
                         sectors - PUBLIC_START)
        struct.pack_into('<I', mbr, 440, 0x10000 + i)
        mbr[510:512] = b'\x55\xaa'
        path = os.path.join(out, f'disk-{i + 1}.img')
        paths.append(path)
        with open(path, 'wb') as f:
            f.truncate(sectors * SECTOR)

            def put(sector, data):
                f.seek(sector * SECTOR)
                f.write(data)
            put(0, mbr)
            put(6, head)
            for offset in (1856, PRIVATE - 1):
                put(private_start + offset, head)
            for offset in (1, 2, 2045, 2046):
                put(private_start + offset, toc)
            put(private_start + CONFIG_START, config)
            for k, klog in enumerate(klogs):
                put(private_start + LOG_START + k, klog)
    if random_fill:
        fill(paths, layout, public_length)
    print(volume_size)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == 'dump':
        dump(sys.argv[2])
    elif len(sys.argv) in (6, 7) and sys.argv[1] == 'write' and sys.argv[3] in ('raid5', 'striped') \
            and sys.argv[6:] in ([], ['--fill']):
        write_group(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), len(sys.argv) == 7)
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main()
