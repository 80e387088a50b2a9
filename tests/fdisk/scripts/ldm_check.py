#!/usr/bin/env python3
"""Checks of the dynamic-disk script tests.

  ldm_check.py ldmtool [--disks-only] SCAN.json IMAGE...
      compares the image driver's ldm-scan output with ldmtool's "show"
      commands on the same images: groups, disks, volumes and partitions
      with every field both report (only the groups and disks with
      --disks-only).

  ldm_check.py describe GROUP VOLUME IMAGE... > DESC
      ldmtool's description of a volume: type, size, chunk and, per
      partition in column order, its device, first sector and size.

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
      multi-block record cleared); prints the name of the record hit.
"""
import concurrent.futures
import json
import struct
import subprocess
import sys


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
                expect('volume %s %s' % (volume['name'], key), volume.get(key), want.get(key))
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
        if kind == 'toc-zero':
            for n in tocs:
                t = sector(n)
                t[0x0C:0x14] = bytes(8)
                put(n, t)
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


def describe(group, volume, images):
    v = ldmtool(images, 'volume', group, volume)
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


def main():
    if sys.argv[1] == 'ldmtool':
        if sys.argv[2] == '--disks-only':
            return compare_ldmtool(sys.argv[3], sys.argv[4:], True)
        return compare_ldmtool(sys.argv[2], sys.argv[3:])
    if sys.argv[1] == 'describe':
        return describe(sys.argv[2], sys.argv[3], sys.argv[4:])
    if sys.argv[1] == 'assemble':
        return assemble(sys.argv[2], sys.argv[3])
    if sys.argv[1] == 'parity':
        return parity(sys.argv[2])
    if sys.argv[1] == 'damage':
        return damage(sys.argv[2], sys.argv[3])
    print('unknown command', file=sys.stderr)
    return 64


if __name__ == '__main__':
    sys.exit(main())
