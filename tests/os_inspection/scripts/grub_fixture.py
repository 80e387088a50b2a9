#!/usr/bin/env python3
"""GRUB Legacy 0.97 stages placed on disk images the way its installer does,
and read back independently of the system under test.

grub-legacy is unpacked from Debian's package (apt-get download, dpkg-deb -x),
never installed.  Its 32-bit `grub` shell is not used: stage 2 is copied with
mcopy, its sectors come from mshowfat and the volume's boot sector, and stage
1's fields and stage 2's block list are written at GRUB's offsets (stage1.S:
boot drive 0x40, stage 2 sector 0x44, segment 0x48; start.S: block list from
0x1F8 down, 8 bytes an entry).

  grub_fixture.py stages OUT_DIR
  grub_fixture.py runs IMAGE PART_START PATH            absolute sector runs of a file
  grub_fixture.py install MBR_IMAGE STAGE2_IMAGE PART_START PATH DRIVE [STAGE15]
  grub_fixture.py read MBR_IMAGE STAGE2_IMAGE           stage 1 fields and block list
"""
import os
import re
import shutil
import struct
import subprocess
import sys

SECTOR = 512


def stages(out):
    cache = os.path.join(os.path.expanduser('~'), '.cache', 'wzt-cleanup', 'grub-legacy')
    unpacked = os.path.join(cache, 'x', 'usr', 'lib', 'grub', 'x86_64-pc')
    if not os.path.exists(os.path.join(unpacked, 'stage2')):
        os.makedirs(cache, exist_ok=True)
        debs = [f for f in os.listdir(cache) if f.startswith('grub-legacy_') and f.endswith('.deb')]
        if not debs:
            subprocess.run(['apt-get', 'download', 'grub-legacy'], cwd=cache, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            debs = [f for f in os.listdir(cache) if f.startswith('grub-legacy_') and f.endswith('.deb')]
        subprocess.run(['dpkg-deb', '-x', os.path.join(cache, debs[0]), os.path.join(cache, 'x')], check=True)
    os.makedirs(out, exist_ok=True)
    for name in ('stage1', 'stage2', 'fat_stage1_5'):
        shutil.copy(os.path.join(unpacked, name), os.path.join(out, name))


def runs(image, part_start, path):
    """The file's absolute sectors as [first, count] runs of whole sectors."""
    env = dict(os.environ, MTOOLS_SKIP_CHECK='1')
    with open(image, 'rb') as f:
        f.seek(part_start * SECTOR)
        boot = f.read(SECTOR)
    per_sector, spc, reserved, fats, root_entries = struct.unpack_from('<HBHBH', boot, 11)
    fat16_size = struct.unpack_from('<H', boot, 22)[0]
    fat_size = fat16_size or struct.unpack_from('<I', boot, 36)[0]
    data = reserved + fats * fat_size + (root_entries * 32 + per_sector - 1) // per_sector
    out = subprocess.run(['mshowfat', '-i', '%s@@%d' % (image, part_start * SECTOR), '::/' + path],
                         env=env, capture_output=True, text=True, check=True).stdout
    sectors = []
    for first, last in re.findall(r'<(\d+)(?:-(\d+))?>', out):
        last = last or first
        for cluster in range(int(first), int(last) + 1):
            base = part_start + data + (cluster - 2) * spc
            sectors.extend(range(base, base + spc))
    file_size = file_length(image, part_start, path)
    blocks = (file_size + SECTOR - 1) // SECTOR
    sectors = sectors[:blocks]
    result = []
    for s in sectors:
        if result and result[-1][0] + result[-1][1] == s:
            result[-1][1] += 1
        else:
            result.append([s, 1])
    return result


def file_length(image, part_start, path):
    env = dict(os.environ, MTOOLS_SKIP_CHECK='1')
    data = subprocess.run(['mtype', '-i', '%s@@%d' % (image, part_start * SECTOR), '::/' + path],
                          env=env, capture_output=True, check=True).stdout
    return len(data)


def install(mbr_image, stage2_image, part_start, path, drive, stage15=None, stage_dir=None):
    stage_dir = stage_dir or os.path.dirname(os.path.abspath(__file__))
    file_runs = runs(stage2_image, part_start, path)
    with open(os.path.join(stage_dir, 'stage1'), 'rb') as f:
        stage1 = f.read()
    with open(mbr_image, 'r+b') as f:
        mbr = bytearray(f.read(SECTOR))
        mbr[0:0x1B8] = stage1[0:0x1B8]           # the table, the disk signature and 0x55AA stay
        mbr[0x40] = drive
        struct.pack_into('<I', mbr, 0x44, file_runs[0][0])
        struct.pack_into('<H', mbr, 0x48, 0x0800)
        f.seek(0)
        f.write(mbr)
        if stage15:
            with open(stage15, 'rb') as s:
                f.seek(SECTOR)
                f.write(s.read())
    # Stage 1 loads the first sector; the list holds the rest.
    blocks = [list(r) for r in file_runs]
    blocks[0][0] += 1
    blocks[0][1] -= 1
    if blocks[0][1] == 0:
        blocks.pop(0)
    segment = 0x0820
    with open(stage2_image, 'r+b') as f:
        f.seek(file_runs[0][0] * SECTOR)
        first = bytearray(f.read(SECTOR))
        index = 0
        while struct.unpack_from('<H', first, 0x1F8 - 8 * index + 4)[0] != 0:
            struct.pack_into('<IHH', first, 0x1F8 - 8 * index, 0, 0, 0)
            index += 1
        for i, (start, count) in enumerate(blocks):
            struct.pack_into('<IHH', first, 0x1F8 - 8 * i, start, count, segment)
            segment += count * 0x20
        f.seek(file_runs[0][0] * SECTOR)
        f.write(first)


def read(mbr_image, stage2_image):
    with open(mbr_image, 'rb') as f:
        mbr = f.read(SECTOR)
    drive = mbr[0x40]
    sector, = struct.unpack_from('<I', mbr, 0x44)
    segment, = struct.unpack_from('<H', mbr, 0x48)
    print('drive %d sector %d segment %d' % (drive, sector, segment))
    with open(stage2_image, 'rb') as f:
        f.seek(sector * SECTOR)
        first = f.read(SECTOR)
    for i in range(64):
        start, count, seg = struct.unpack_from('<IHH', first, 0x1F8 - 8 * i)
        if count == 0:
            break
        print('block %d %d %d' % (start, count, seg))


def main():
    command = sys.argv[1]
    if command == 'stages':
        stages(sys.argv[2])
    elif command == 'runs':
        for start, count in runs(sys.argv[2], int(sys.argv[3]), sys.argv[4]):
            print(start, count)
    elif command == 'install':
        stage15 = sys.argv[7] if len(sys.argv) > 7 else None
        install(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], int(sys.argv[6], 0), stage15,
                os.environ.get('GRUB_STAGES'))
    elif command == 'read':
        read(sys.argv[2], sys.argv[3])
    else:
        sys.exit('unknown command ' + command)


if __name__ == '__main__':
    main()
