#!/usr/bin/env python3
"""Checks of the dynamic-disk script tests.

  ldm_check.py ldmtool [--disks-only] SCAN.json IMAGE...
      compares the image driver's ldm-scan output with ldmtool's "show"
      commands on the same images: groups, disks, volumes and partitions
      with every field both report (only the groups and disks with
      --disks-only).

  ldm_check.py describe [--scan SCAN.json] GROUP VOLUME IMAGE... > DESC
      ldmtool's description of a volume: type, size, chunk and, per
      partition in column order, its device, first sector and size (with
      --scan, the partitions in the column and offset order of the image
      driver's ldm-scan output).

  ldm_check.py assemble DESC OUT
      writes the sectors of the described volume to OUT, assembled here
      (simple, spanned, striped, mirrored, RAID-5 left-symmetric).

  ldm_check.py parity DESC
      prints the number of stripes of a RAID-5 volume whose columns do not
      XOR to zero.

  ldm_check.py damage IMAGE KIND
      damages the database of an MBR dynamic disk in place: toc-zero (every
      TOCBLOCK sequence 0), vmdb-version (VMDB 4.11), slot-bound (VMDB slot
      bound 0xFFFFFFFF), fragment-count (the first multi-block record says
      0xFFFF blocks), drop-fragment (the second block of the first
      multi-block record cleared), toc:OFFSET:SEQUENCE (the TOCBLOCK at
      OFFSET in the private region gets SEQUENCE and a config area moved
      onto empty sectors), privhead:MAJOR:MINOR (the version of both
      PRIVHEAD copies that are read), vmdb:STATE:DELTA (the VMDB's state
      set, DELTA added to its timestamp), tear:NAME (the first block of the
      record named NAME torn: from byte 0x40 on it holds what a write cut
      short left, bytes no field can be read from); prints the name of the
      record hit.

  ldm_check.py free IMAGE...
      each present disk's free regions, from ldmtool's partitions: one line
      "DISK start=SECTOR size=COUNT" each, sorted.

  ldm_check.py records IMAGE...
      the records of each dynamic disk's database, one line each: the
      image's number in the list, RID, record header and body in
      hexadecimal, sorted by RID.

  ldm_check.py where IMAGE...
      per image: its name, the private region's start and length, and the
      config area's first sector.

  ldm_check.py stored IMAGE...
      checks the databases of the disks of one group as a store leaves
      them: every PRIVHEAD copy and TOCBLOCK with a right checksum and one
      sequence number, VMDB consistent with the record counts, both commit
      ids equal to the highest of the records and to the KLOG's last (and
      the previous one below it), unique RIDs, each volume's and plex's
      child count equal to its plexes and sub-disks, the
      records packed from slot 4 with group numbers 1, 2, ... and empty
      slots behind, and the same config area and timestamps on every disk.
"""
import concurrent.futures
import json
import struct
import subprocess
import sys
import uuid


def ldmtool(images, *words):
    args = ['ldmtool']
    for image in images:
        args += ['-d', image]
    out = subprocess.run(args + ['show'] + list(words), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True).stdout
    return json.loads(out)


def compare_ldmtool(scan_path, images, disks_only=False):
    scan = json.load(open(scan_path))
    problems = []
    pool = concurrent.futures.ThreadPoolExecutor(4)

    def expect(what, got, want):
        if got != want:
            problems.append('%s: engine %r, ldmtool %r' % (what, got, want))

    listed = json.loads(subprocess.run(['ldmtool', 'scan'] + images, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, check=True).stdout)
    expect('groups', sorted(g['guid'] for g in scan['groups']), sorted(listed))
    for group in scan['groups']:
        guid = group['guid']
        dg = ldmtool(images, 'diskgroup', guid)
        expect('group name', group['name'], dg['name'])
        expect('volumes of ' + guid, sorted(v['name'] for v in group['volumes']), sorted(dg['volumes']))
        expect('disks of ' + guid, sorted(d['name'] for d in group['disks']), sorted(dg['disks']))
        wants = pool.map(lambda d: ldmtool(images, 'disk', guid, d['name']), group['disks'])
        for disk, want in zip(group['disks'], wants):
            for key in want:
                expect('disk %s %s' % (disk['name'], key), disk.get(key), want[key])
        if disks_only:
            continue
        wants = pool.map(lambda v: ldmtool(images, 'volume', guid, v['name']), group['volumes'])
        for volume, want in zip(group['volumes'], wants):
            for key in ('name', 'guid', 'type', 'size', 'chunk-size', 'hint'):
                # ldmtool shows a volume without a drive hint with none.
                got = volume.get(key)
                if key == 'hint' and got == '':
                    got = None
                # ldmtool calls a concatenation of several partitions spanned
                # even when they all lie on one disk, which is a simple volume.
                if key == 'type' and got == 'simple' and want.get(key) == 'spanned' and \
                        len({p['disk'] for p in volume['partitions']}) == 1:
                    got = 'spanned'
                expect('volume %s %s' % (volume['name'], key), got, want.get(key))
            expect('partitions of ' + volume['name'], sorted(p['name'] for p in volume['partitions']),
                   sorted(want['partitions']))
            pws = pool.map(lambda p: ldmtool(images, 'partition', guid, p['name']), volume['partitions'])
            for part, pw in zip(volume['partitions'], pws):
                for key in pw:
                    expect('partition %s %s' % (part['name'], key), part.get(key), pw[key])
    for p in problems:
        print(p)
    return 1 if problems else 0


def damage(path, kind):
    with open(path, 'r+b') as f:
        def sector(n):
            f.seek(n * 512)
            return bytearray(f.read(512))

        def put(n, data):
            f.seek(n * 512)
            f.write(bytes(data))

        head = sector(6)
        assert head[:8] == b'PRIVHEAD'
        private = struct.unpack('>Q', head[0x12B:0x133])[0]
        tocs = [private + 1, private + 2, private + 2046, private + 2045]
        toc = sector(tocs[0])
        config = private + struct.unpack('>Q', toc[0x22 + 0x0C:0x22 + 0x14])[0]
        vmdb = sector(config)
        if kind.startswith('privhead:'):
            major, minor = (int(v) for v in kind.split(':')[1:])
            length = struct.unpack('>Q', head[0x133:0x13B])[0]
            # Sector 6 and the copy at the region's end, with their checksums.
            for n in (6, private + length - 1):
                h = sector(n)
                assert h[:8] == b'PRIVHEAD'
                h[0x0C:0x10] = struct.pack('>HH', major, minor)
                h[0x0A:0x0C] = struct.pack('>H', header_checksum(h))
                put(n, h)
            return 0
        if kind.startswith('toc:'):
            offset, sequence = (int(v) for v in kind.split(':')[1:])
            assert offset in (1, 2, 2046, 2045)
            t = sector(private + offset)
            assert t[:8] == b'TOCBLOCK'
            t[0x0C:0x14] = struct.pack('>Q', sequence)
            # The first entry's start: sector 1800 of the region lies between
            # the log and the TOCBLOCKs at the end, and is empty.
            t[0x22 + 0x0C:0x22 + 0x14] = struct.pack('>Q', 1800)
            put(private + offset, t)
            return 0
        if kind == 'toc-zero':
            for n in tocs:
                t = sector(n)
                t[0x0C:0x14] = bytes(8)
                put(n, t)
            return 0
        if kind.startswith('vmdb:'):
            state, delta = (int(v) for v in kind.split(':')[1:])
            vmdb[0x10:0x12] = struct.pack('>H', state)
            stamp = struct.unpack('>Q', vmdb[0xBD:0xC5])[0]
            vmdb[0xBD:0xC5] = struct.pack('>Q', stamp + delta)
            put(config, vmdb)
            return 0
        if kind == 'vmdb-version':
            vmdb[0x14:0x16] = struct.pack('>H', 11)
            put(config, vmdb)
            return 0
        if kind == 'slot-bound':
            vmdb[0x04:0x08] = b'\xff\xff\xff\xff'
            put(config, vmdb)
            return 0
        last = struct.unpack('>I', vmdb[4:8])[0]
        slots = {}
        for slot in range(4, last + 1):
            data = sector(config + slot // 4)[(slot % 4) * 128:(slot % 4 + 1) * 128]
            if data[:4] == b'VBLK' and struct.unpack('>H', data[14:16])[0]:
                slots[slot] = data
        if kind.startswith('tear:'):
            wanted = kind[5:].encode()
            for slot, data in sorted(slots.items()):
                if struct.unpack('>H', data[12:14])[0] != 0:
                    continue
                name_length = data[0x18 + 1 + data[0x18]]
                if bytes(data[0x18 + 2 + data[0x18]:0x18 + 2 + data[0x18] + name_length]) != wanted:
                    continue
                block = sector(config + slot // 4)
                at = (slot % 4) * 128
                block[at + 0x40:at + 128] = b'\xff' * (128 - 0x40)
                put(config + slot // 4, block)
                print(wanted.decode())
                return 0
            print('no record %s' % wanted.decode(), file=sys.stderr)
            return 1
        for slot, data in sorted(slots.items()):
            number, count = struct.unpack('>HH', data[12:16])
            if number != 0 or count < 2:
                continue
            name_length = data[0x18 + 1 + data[0x18]]
            name = bytes(data[0x18 + 2 + data[0x18]:0x18 + 2 + data[0x18] + name_length]).decode()
            group = data[8:12]
            if kind == 'fragment-count':
                target, new = slot, bytearray(data)
                new[14:16] = b'\xff\xff'
            else:
                target = next(s for s, d in sorted(slots.items()) if d[8:12] == group and d[12:14] == b'\x00\x01')
                new = bytearray(slots[target])
                new[14:16] = bytes(2)   # an empty slot
                new[8:14] = bytes(6)
            block = sector(config + target // 4)
            block[(target % 4) * 128:(target % 4 + 1) * 128] = new
            put(config + target // 4, block)
            print(name)
            return 0
        print('no multi-block record', file=sys.stderr)
        return 1


def header_checksum(sector):
    return (sum(sector) - sector[0x0A] - sector[0x0B]) & 0xFFFF


class Database:
    """The private region of an MBR dynamic disk as headers and slots."""

    def __init__(self, path):
        with open(path, 'rb') as f:
            def sector(n):
                f.seek(n * 512)
                return bytes(f.read(512))
            if sector(0)[450] == 0xEE:
                # GPT: the private region is the metadata partition, its
                # PRIVHEAD copies 192 sectors before its end and at its end.
                header = sector(1)
                table, count, size = struct.unpack('<QII', header[0x48:0x58])
                f.seek(table * 512)
                entries = f.read(count * size)
                meta = uuid.UUID('5808C8AA-7E8F-42E0-85D2-E1E90434CFB3').bytes_le
                first, last = next(struct.unpack('<QQ', entries[i + 0x20:i + 0x30])
                                   for i in range(0, len(entries), size) if entries[i:i + 16] == meta)
                self.privhead = sector(last)
                self.private = first
                self.privheads = [sector(last - 191)]
            else:
                self.privhead = sector(6)
                self.private = struct.unpack('>Q', self.privhead[0x12B:0x133])[0]
                copies = [struct.unpack('>Q', self.privhead[o:o + 8])[0] for o in (0x20, 0x28)]
                self.privheads = [self.privhead] + [sector(self.private + c) for c in copies]
            assert self.privhead[:8] == b'PRIVHEAD', path
            length = struct.unpack('>Q', self.privhead[0x133:0x13B])[0]
            self.private = struct.unpack('>Q', self.privhead[0x12B:0x133])[0]
            self.end_privhead = sector(self.private + length - 1)
            # Windows leaves some of the four places empty.
            self.tocs = [t for t in (sector(self.private + o) for o in (1, 2, 2046, 2045)) if t[:8] == b'TOCBLOCK']
            toc = self.tocs[0]
            entry = lambda i, o, w: struct.unpack('>Q', toc[0x22 + 0x22 * i + o:0x22 + 0x22 * i + o + w])[0]
            self.config = self.private + entry(0, 0x0C, 8)
            self.config_size = entry(0, 0x14, 8)
            self.log = self.private + entry(1, 0x0C, 8)
            self.vmdb = sector(self.config)
            f.seek(self.config * 512)
            self.area = f.read(self.config_size * 512)
            self.klog = [sector(self.log), sector(self.log + 1)]
        self.bound = min(struct.unpack('>I', self.vmdb[4:8])[0], self.config_size * 4 - 1)

    def slot(self, n):
        return self.area[n * 128:(n + 1) * 128]

    def records(self):
        """{rid: (header, body)} of the complete records."""
        blocks = {}
        for n in range(4, self.bound + 1):
            s = self.slot(n)
            if s[:4] == b'VBLK' and struct.unpack('>H', s[14:16])[0]:
                blocks[(s[8:12], struct.unpack('>H', s[12:14])[0])] = s
        found = {}
        for (group, number), s in blocks.items():
            if number:
                continue
            count = struct.unpack('>H', s[14:16])[0]
            parts = [blocks.get((group, k)) for k in range(count)]
            if None in parts:
                continue
            payload = s[0x18:] + b''.join(p[0x10:] for p in parts[1:])
            length = struct.unpack('>I', s[0x14:0x18])[0]
            rid_length = payload[0]
            rid = int.from_bytes(payload[1:1 + rid_length], 'big')
            found[rid] = (s[0x10:0x18], payload[:length])
        return found


class Body:
    """A record body: big-endian numbers, varnums and counted texts."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def number(self, width):
        value = int.from_bytes(self.data[self.at:self.at + width], 'big')
        self.at += width
        return value

    def varnum(self):
        return self.number(self.number(1))

    def skip(self, count):
        self.at += count


def fields(head, body):
    """Kind, RID, name, commit id, NumChild and parent RID of a record."""
    kind = head[3] & 0x0F
    b = Body(body)
    rid = b.varnum()
    length = b.number(1)
    name = bytes(b.data[b.at:b.at + length]).decode('latin-1')
    b.skip(length)
    commit, children, parent = 0, None, None
    if kind == 1:
        b.skip(b.number(1))          # VolType
        b.skip(b.number(1))          # comment
        b.skip(14 + 1)               # VolState, VolType number
        b.varnum()                   # VolNum
        b.skip(4)                    # VolFlags
        children = b.varnum()
        commit = b.number(8)
    elif kind == 2:
        b.skip(b.number(1))          # PlxState
        b.skip(1 + 4)                # Layout, PlxFlags
        children = b.varnum()
        commit = b.number(8)
        b.skip(8)
        parent = b.varnum()
    elif kind == 3:
        b.skip(4)
        commit = b.number(8)
        b.skip(16)                   # Start, VolOff
        b.varnum()                   # Size
        parent = b.varnum()
    elif kind in (4, 5):
        if head[3] >> 4 == 3:
            b.skip(b.number(1))      # GUID text
        else:
            b.skip(32)
        if kind == 4:
            b.skip(b.number(1))      # AltName
        b.skip(4)
        commit = b.number(8)
    return kind, rid, name, commit, children, parent


def records(paths):
    for number, path in enumerate(paths):
        for rid, (head, body) in sorted(Database(path).records().items()):
            print(number, rid, head.hex(), body.hex())
    return 0


def where(paths):
    for path in paths:
        db = Database(path)
        print(path, db.private, struct.unpack('>Q', db.privhead[0x133:0x13B])[0], db.config)
    return 0


def stored(paths):
    problems = []
    dbs = [Database(p) for p in paths]
    be64 = lambda b, o: struct.unpack('>Q', b[o:o + 8])[0]
    be32 = lambda b, o: struct.unpack('>I', b[o:o + 4])[0]
    first = dbs[0]
    for path, db in zip(paths, dbs):
        def expect(what, good):
            if not good:
                problems.append('%s: %s' % (path, what))
        heads = db.privheads + [db.end_privhead]
        sequence = be64(db.privhead, 0x18)
        for i, h in enumerate(heads):
            expect('PRIVHEAD %d checksum' % i, header_checksum(h) == struct.unpack('>H', h[0x0A:0x0C])[0])
            expect('PRIVHEAD %d sequence' % i, be64(h, 0x18) == sequence)
            expect('PRIVHEAD %d timestamp' % i, be64(h, 0x10) == be64(first.privhead, 0x10))
        for i, t in enumerate(db.tocs):
            expect('TOCBLOCK %d checksum' % i, header_checksum(t) == struct.unpack('>H', t[0x0A:0x0C])[0])
            expect('TOCBLOCK %d sequence' % i, be64(t, 0x0C) == sequence)
        v = db.vmdb
        expect('VMDB state', struct.unpack('>H', v[0x10:0x12])[0] == 1)
        expect('VMDB timestamp', be64(v, 0xBD) == be64(first.vmdb, 0xBD))
        expect('config area equal to the first disk\'s', db.area == first.area)
        commit = be64(v, 0x75)
        expect('commit ids', be64(v, 0x7D) == commit)
        for i, k in enumerate(db.klog):
            expect('KLOG %d' % i, k[:4] == b'KLOG' and k[0x18] == 3 and be64(k, 0x19) == commit - 1 and
                   be64(k, 0x21) == commit and k[4:0x10] == bytes(12) and k[0x29:] == bytes(512 - 0x29))
        # Slots: records packed from slot 4, group numbers 1, 2, ... in slot
        # order, then empty slots.
        group, number, count, ended = 0, 0, 0, False
        kinds = {}
        for n in range(4, db.bound + 1):
            s = db.slot(n)
            used = s[:4] == b'VBLK' and struct.unpack('>H', s[14:16])[0] != 0
            if not used:
                ended = True
                expect('empty slot %d' % n, s[:4] in (b'VBLK', bytes(4)) and s[8:] == bytes(120) and
                       (s[:4] == bytes(4) or be32(s, 4) == n))
                continue
            expect('used slot %d behind an empty one' % n, not ended)
            expect('slot number %d' % n, be32(s, 4) == n)
            g, k, c = be32(s, 8), struct.unpack('>H', s[12:14])[0], struct.unpack('>H', s[14:16])[0]
            if number + 1 < count:
                expect('block of slot %d' % n, (g, k, c) == (group, number + 1, count))
                number += 1
            else:
                expect('group number of slot %d' % n, g == group + 1 and k == 0)
                group, number, count = g, 0, c
                kind = s[0x13] & 0x0F
                kinds[kind] = kinds.get(kind, 0) + 1
        # Commit ids, RIDs and child counts of the records themselves.
        decoded = [fields(head, body) for head, body in db.records().values()]
        # A deleted record takes the highest commit id with it; the VMDB
        # keeps the one it had, so that commit ids never fall.
        expect('0x75 below the highest commit id', commit >= max(d[3] for d in decoded))
        expect('RIDs unique', len({d[1] for d in decoded}) == len(decoded))
        for kind, rid, name, _, children, _ in decoded:
            if children is not None:
                have = sum(1 for d in decoded if d[5] == rid and d[0] == kind + 1)
                expect('NumChild of %s' % name, children == have)
        for kind, offsets in ((1, (0xA1, 0x85)), (2, (0xA5, 0x89)), (3, (0xA9, 0x8D)), (4, (0x91,))):
            for o in offsets:
                expect('VMDB count at 0x%X' % o, be32(v, o) == kinds.get(kind, 0))
    for p in problems:
        print(p)
    return 1 if problems else 0


def describe(group, volume, images, scan=None):
    v = ldmtool(images, 'volume', group, volume)
    if scan:
        # ldmtool lists the partitions in the order of their records; the
        # engine's scan gives each one's column and offset.
        where = {p['name']: (p['column'], p['offset'])
                 for g in json.load(open(scan))['groups'] for x in g['volumes'] for p in x['partitions']}
        v['partitions'].sort(key=lambda name: where[name])
    pool = concurrent.futures.ThreadPoolExecutor(4)
    partitions = list(pool.map(lambda name: ldmtool(images, 'partition', group, name), v['partitions']))
    disks = list(pool.map(lambda p: ldmtool(images, 'disk', group, p['disk']), partitions))
    v['parts'] = [(d['device'], d['data-start'] + p['start'], p['size']) for p, d in zip(partitions, disks)]
    json.dump(v, sys.stdout)
    return 0


def columns(desc_path):
    v = json.load(open(desc_path))
    return v, v['parts']


def read_sectors(device, sector, count):
    data = bytearray(count * 512)
    with open(device, 'rb') as f:
        f.seek(sector * 512)
        f.readinto(data)
    return memoryview(data)


def assemble(desc, out):
    v, parts = columns(desc)
    size, chunk = v['size'], v['chunk-size']
    with open(out, 'wb') as f:
        if v['type'] in ('simple', 'spanned'):
            for device, start, count in parts:
                f.write(read_sectors(device, start, count))
        elif v['type'] == 'mirrored':
            device, start, count = parts[0]
            f.write(read_sectors(device, start, count))
        elif v['type'] in ('striped', 'RAID5'):
            cols = [read_sectors(d, s, n) for d, s, n in parts]
            m = len(cols)
            k = m if v['type'] == 'striped' else m - 1
            step = chunk * 512
            for c in range(size // chunk):
                stripe, d = c // k, c % k
                if v['type'] == 'striped':
                    column = d
                else:
                    parity = k - stripe % m
                    column = (parity + d + 1) % m
                f.write(cols[column][stripe * step:(stripe + 1) * step])
        else:
            print('cannot assemble', v['type'], file=sys.stderr)
            return 1
        f.truncate(size * 512)
    return 0


def parity(desc):
    v, parts = columns(desc)
    chunk = v['chunk-size']
    cols = [read_sectors(d, s, n) for d, s, n in parts]
    rows = min(len(c) for c in cols) // 512
    bad = 0
    for stripe in range(rows // chunk):
        acc = 0
        for c in cols:
            acc ^= int.from_bytes(c[stripe * chunk * 512:(stripe + 1) * chunk * 512], 'little')
        bad += acc != 0
    print(bad)
    return 0


def free(images):
    """Each present disk's free regions, by ldmtool: the gaps its partitions
    leave in its data area, as absolute sectors."""
    listed = json.loads(subprocess.run(['ldmtool', 'scan'] + images, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, check=True).stdout)
    lines = []
    for guid in listed:
        group = ldmtool(images, 'diskgroup', guid)
        used = {}
        for name in group['volumes']:
            for part in ldmtool(images, 'volume', guid, name)['partitions']:
                p = ldmtool(images, 'partition', guid, part)
                used.setdefault(p['disk'], []).append((p['start'], p['size']))
        for name in group['disks']:
            disk = ldmtool(images, 'disk', guid, name)
            if not disk.get('present'):
                continue
            at = 0
            for start, size in sorted(used.get(name, [])) + [(disk['data-size'], 0)]:
                if start > at:
                    lines.append('%s start=%d size=%d' % (name, disk['data-start'] + at, start - at))
                at = max(at, start + size)
    print('\n'.join(sorted(lines)))
    return 0


def main():
    if sys.argv[1] == 'ldmtool':
        if sys.argv[2] == '--disks-only':
            return compare_ldmtool(sys.argv[3], sys.argv[4:], True)
        return compare_ldmtool(sys.argv[2], sys.argv[3:])
    if sys.argv[1] == 'describe':
        if sys.argv[2] == '--scan':
            return describe(sys.argv[4], sys.argv[5], sys.argv[6:], sys.argv[3])
        return describe(sys.argv[2], sys.argv[3], sys.argv[4:])
    if sys.argv[1] == 'assemble':
        return assemble(sys.argv[2], sys.argv[3])
    if sys.argv[1] == 'parity':
        return parity(sys.argv[2])
    if sys.argv[1] == 'records':
        return records(sys.argv[2:])
    if sys.argv[1] == 'where':
        return where(sys.argv[2:])
    if sys.argv[1] == 'stored':
        return stored(sys.argv[2:])
    if sys.argv[1] == 'free':
        return free(sys.argv[2:])
    if sys.argv[1] == 'damage':
        return damage(sys.argv[2], sys.argv[3])
    print('unknown command', file=sys.stderr)
    return 64


if __name__ == '__main__':
    sys.exit(main())
