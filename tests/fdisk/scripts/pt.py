#!/usr/bin/env python3
"""Small helpers of the partition engine's script tests: normalise tool
outputs, walk and patch MBR/EBR chains, GPT checks."""
import json
import random
import struct
import sys
import zlib


def engine_mbr():
    for line in sys.stdin:
        f = dict(kv.split('=', 1) for kv in line.split()[1:])
        if line.startswith('mbr') and f['free'] == '0':
            print(f"{f['start']} {f['size']} {int(f['type'], 16):02x}")


def engine_gpt():
    for line in sys.stdin:
        f = dict(kv.split('=', 1) for kv in line.split()[1:])
        if line.startswith('gpt') and f['free'] == '0':
            print(f"{f['start']} {int(f['start']) + int(f['size']) - 1} {f['typeguid']} {f['unique']}")
        elif line.startswith('mbr') and f['free'] == '0':
            print(f"mbr {f['start']} {f['size']} {int(f['type'], 16):02x}")


def sfdisk():
    text = sys.stdin.read()
    data = json.loads(text[text.index('{'):])  # sfdisk may warn on stdout first
    seen = set()
    rows = []
    for p in data['partitiontable'].get('partitions', []):
        t = int(p['type'], 16)
        if t in (0x05, 0x0F, 0x85) or p['start'] in seen:
            continue
        seen.add(p['start'])
        rows.append((p['start'], p['size'], t))
    for s, n, t in sorted(rows):
        print(f"{s} {n} {t:02x}")


def mmls():
    """sleuthkit's mmls: the allocated data partitions as "start size type"."""
    import re
    rows = []
    for line in sys.stdin:
        m = re.match(r'\s*\d+:\s+\d+:\d+\s+(\d+)\s+\d+\s+(\d+)\s+.*\(0x([0-9a-f]+)\)', line)
        if m and int(m.group(3), 16) not in (0x05, 0x0F, 0x85):
            rows.append((int(m.group(1)), int(m.group(2)), int(m.group(3), 16)))
    for s, n, t in sorted(set(rows)):
        print(f"{s} {n} {t:02x}")


def sgdisk(path):
    """sgdisk -p/-i of every partition: start end typeguid uniqueguid."""
    import subprocess
    out = subprocess.run(['sgdisk', '-p', path], capture_output=True, text=True).stdout
    numbers = []
    started = False
    for line in out.splitlines():
        if line.startswith('Number'):
            started = True
            continue
        if started and line.strip():
            numbers.append(line.split()[0])
    rows = []
    for n in numbers:
        info = subprocess.run(['sgdisk', '-i', n, path], capture_output=True, text=True).stdout
        d = {}
        for l in info.splitlines():
            if ':' in l:
                k, v = l.split(':', 1)
                d[k.strip()] = v.strip()
        t = d['Partition GUID code'].split()[0]
        u = d['Partition unique GUID']
        rows.append((int(d['First sector'].split()[0]), int(d['Last sector'].split()[0]), t, u))
    for r in sorted(rows):
        print(f"{r[0]} {r[1]} {r[2]} {r[3]}")


def entries(f, sector):
    f.seek(sector * 512 + 446)
    b = f.read(64)
    return [list(struct.unpack('<B3sB3sII', b[i * 16:i * 16 + 16])) for i in range(4)]


def chain(path):
    """Table sectors of the MBR and the EBR chain (loops stop)."""
    with open(path, 'rb') as f:
        out = [0]
        ext = [e for e in entries(f, 0) if e[2] in (5, 0x0F, 0x85)]
        if not ext:
            return out
        base = ext[0][4]
        ebr = base
        while ebr not in out:
            out.append(ebr)
            link = [e for e in entries(f, ebr) if e[2] in (5, 0x0F, 0x85)]
            if not link:
                break
            ebr = base + link[0][4]
        return out


def hide(path, table, slot, mode):
    """Hides an entry: stored type 0xBB or 0x00, real type in the hidden-type area."""
    with open(path, 'r+b') as f:
        off = table * 512
        f.seek(off + 446 + 16 * slot + 4)
        real = f.read(1)[0]
        f.seek(off + 446 + 16 * slot + 4)
        f.write(bytes([int(mode, 16)]))
        f.seek(off + 0x1AA)
        area = bytearray(f.read(14))
        area[4 + slot] = real
        area[12:14] = struct.pack('<H', 14)
        area[11] = 0
        area[11] = (-sum(area)) & 0xFF
        f.seek(off + 0x1AA)
        f.write(area)


def hidden_area(path, table):
    """Prints marker, checksum state and the four hidden-type bytes."""
    with open(path, 'rb') as f:
        f.seek(table * 512 + 0x1AA)
        area = f.read(14)
        marker = struct.unpack('<H', area[12:14])[0]
        ok = sum(area) & 0xFF == 0
        print(f"marker={marker} sum_ok={int(ok)} types={area[4:8].hex()}")


def bootcode(path):
    rnd = random.Random(1234)
    with open(path, 'r+b') as f:
        f.write(bytes(rnd.randrange(256) for _ in range(440)))


def changed_sectors(a, b):
    with open(a, 'rb') as fa, open(b, 'rb') as fb:
        i = 0
        while True:
            x, y = fa.read(512), fb.read(512)
            if not x and not y:
                break
            if x != y:
                print(i)
            i += 1


def gpt_arrays_equal(path, sector_size='512'):
    """Both headers valid, both arrays equal and matching their CRCs."""
    ss = int(sector_size)
    with open(path, 'rb') as f:
        f.seek(0, 2)
        n = f.tell() // ss
        res = []
        for lba in (1, n - 1):
            f.seek(lba * ss)
            h = bytearray(f.read(92))
            crc = struct.unpack('<I', h[16:20])[0]
            h2 = bytearray(h)
            h2[16:20] = b'\0\0\0\0'
            ok = zlib.crc32(bytes(h2)) == crc
            arr_lba, count, size, acrc = struct.unpack('<QIII', h[72:92])
            f.seek(arr_lba * ss)
            arr = f.read(count * size)
            res.append((ok, zlib.crc32(arr) == acrc, arr))
        print(int(res[0][0] and res[1][0] and res[0][1] and res[1][1] and res[0][2] == res[1][2]))


def fdisk_list():
    """fdisk -l's partition rows as "start end" (extended containers out)."""
    started = False
    for line in sys.stdin:
        if line.startswith('Device'):
            started = True
            continue
        if started and line.strip():
            f = line.replace('*', ' ').split()
            if 'Extended' in line:
                continue
            print(f"{f[1]} {f[2]}")


def engine_ranges():
    """The engine's used partitions as "start end"."""
    for line in sys.stdin:
        f = dict(kv.split('=', 1) for kv in line.split()[1:])
        if f.get('free') == '0' and not line.startswith('raw'):
            print(f"{f['start']} {int(f['start']) + int(f['size']) - 1}")


def entry_bytes(path, sector, sector_size='512'):
    """The four 16-byte entries of a table sector, in hex."""
    with open(path, 'rb') as f:
        f.seek(int(sector) * int(sector_size) + 446)
        print(f.read(64).hex())


def sfdisk_script(path):
    """An sfdisk script that makes the same primary, extended and first
    logical entries (start, size, type) as the MBR of `path`."""
    with open(path, 'rb') as f:
        print('label: dos')
        ext = None
        for e in entries(f, 0):
            if e[2] == 0:
                continue
            print(f"start={e[4]}, size={e[5]}, type={e[2]:x}")
            if e[2] in (5, 0x0F, 0x85):
                ext = e[4]
        if ext is not None:
            for e in entries(f, ext):
                if e[2] not in (0, 5, 0x0F, 0x85):
                    print(f"start={ext + e[4]}, size={e[5]}, type={e[2]:x}")


if __name__ == '__main__':
    cmd = sys.argv[1]
    args = sys.argv[2:]
    if cmd == 'engine-mbr':
        engine_mbr()
    elif cmd == 'engine-gpt':
        engine_gpt()
    elif cmd == 'sfdisk':
        sfdisk()
    elif cmd == 'mmls':
        mmls()
    elif cmd == 'sgdisk':
        sgdisk(*args)
    elif cmd == 'chain':
        print(' '.join(map(str, chain(*args))))
    elif cmd == 'hide':
        hide(args[0], int(args[1]), int(args[2]), args[3])
    elif cmd == 'hidden-area':
        hidden_area(args[0], int(args[1]))
    elif cmd == 'bootcode':
        bootcode(*args)
    elif cmd == 'changed':
        changed_sectors(*args)
    elif cmd == 'fdisk-list':
        fdisk_list()
    elif cmd == 'engine-ranges':
        engine_ranges()
    elif cmd == 'entry-bytes':
        entry_bytes(*args)
    elif cmd == 'sfdisk-script':
        sfdisk_script(*args)
    elif cmd == 'gpt-arrays':
        gpt_arrays_equal(*args)
    else:
        sys.exit(f"unknown command {cmd}")
