#!/usr/bin/env python3
"""The disk image a fuzzer's input stands for, and the command of the
project's own tool that reads it as the fuzzer does, for scripts/fuzz.sh:
writes the image beside the input, runs the tool once (sanitized tree, 120 s
at most) and prints the command and whether the fault shows there.  Prints
nothing for a target whose input no tool reads.

    fuzz_repro.py TARGET PLAN INPUT BUILD OUTDIR
"""
import os
import shlex
import struct
import subprocess
import sys


def plan_env(plan):
    """The variables of a fuzzer's plan (bash assignments) as a dict."""
    script = f'source {shlex.quote(plan)}; printf "%s\\0" "${{plan_env[@]}}"'
    out = subprocess.run(['bash', '-c', script], stdout=subprocess.PIPE, check=True).stdout.decode()
    return dict(item.split('=', 1) for item in out.split('\0') if '=' in item)


def le(data, at, count):
    return int.from_bytes(data[at:at + count], 'little') if len(data) >= at + count else 0


def padded(data, sectors):
    return bytes(data) + bytes(max(0, sectors * 512 - len(data)))


def fat_image(data, _env):
    sectors = len(data) // 512 + 1
    if len(data) >= 0x24:
        total = le(data, 0x13, 2) or le(data, 0x20, 3)
        if total > sectors:
            sectors = min(total, 32768)
    return padded(data, sectors)


def ext_image(data, _env):
    sectors = len(data) // 512 + 1
    if len(data) >= 1024 + 28:
        blocks = le(data, 1028, 3)
        log = data[1048] & 7
        sectors = max(sectors, min(blocks * (1024 << log) // 512, 32768))
    return padded(data, sectors)


def hfs_image(data, _env):
    sectors = len(data) // 512 + 1
    if len(data) >= 1536:
        block_size = int.from_bytes(data[1064:1068], 'big')
        blocks = int.from_bytes(data[1068:1072], 'big')
        wanted = block_size * blocks // 512
        if wanted > sectors:
            sectors = min(wanted, 32768)
    image = bytearray(padded(data, sectors))
    if len(data) >= 1536 and sectors > 4:
        # The fuzzer's disk reads the primary header at the alternate's place.
        image[(sectors - 2) * 512:(sectors - 1) * 512] = data[1024:1536]
    return bytes(image)


def ntfs_image(data, env):
    if not data or data[0] != 1:
        return None   # the LZNT1 decoder and the restore of records: no image
    image = bytearray(open(env['WZT_NTFS_FUZZ_BASE'], 'rb').read())
    at = 1
    while at + 5 <= len(data):
        offset = le(data, at, 4)
        length = min(data[at + 4], len(data) - at - 5)
        for k in range(length):
            image[(offset + k) % len(image)] = data[at + 5 + k]
        at += 5 + length
    return bytes(image[:len(image) // 512 * 512])


def table_image(data, _env):
    return padded(data, len(data) // 512 + 1)


def ldm_image(data, _env):
    """The compact form (sector 0, sector 6, the private region) spread out
    over a disk as large as the fuzzer's."""
    raw = bytearray(data)
    raw += bytes((len(raw) + 511) // 512 * 512 + 1024 - len(raw))
    start = int.from_bytes(raw[512 + 0x12B:512 + 0x133], 'big') % (1 << 30) if len(raw) >= 1024 else 0
    sectors = start + len(raw) // 512 + 64
    if sectors * 512 > 1 << 31:
        return None   # too large a file for a reproduction
    image = bytearray(sectors * 512)
    stored = len(raw) // 512 - 2
    image[start * 512:(start + stored) * 512] = raw[1024:1024 + stored * 512]
    image[0:512] = raw[0:512]
    image[6 * 512:7 * 512] = raw[512:1024]
    return bytes(image)


def resizer_image(data, _env):
    if len(data) < 2:
        return None
    size = (512, 1024, 2048, 4096)[data[0] & 3]
    if data[0] & 0x80:
        body = data[1:]
        length = min(le(body, 0, 4), 36 << 20)
        image = bytearray(length)
        at = 4
        while at + 6 <= len(body):
            offset = le(body, at, 4)
            count = min(le(body, at + 4, 2), len(body) - at - 6)
            at += 6
            if offset < length:
                piece = body[at:at + min(count, length - offset)]
                image[offset:offset + len(piece)] = piece
            at += count
    else:
        image = bytearray(data[1:])
    image += bytes((len(image) + size - 1) // size * size + size - len(image))
    return bytes(image), size


# target: (image maker, tool, arguments before and after the image)
TOOLS = {
    'fat_mount': (fat_image, 'tests/fsdriver/fsdrv', [], ['extract', '-']),
    'ext_mount': (ext_image, 'tests/fsdriver/fsdrv', [], ['extract', '-', 'streams']),
    'hfs_mount': (hfs_image, 'tests/fsdriver/fsdrv', ['--hfsplus'], ['extract', '-', 'streams']),
    'ntfs_mount': (ntfs_image, 'tests/fsdriver/fsdrv', [], ['extract', '-', 'streams']),
    'mbr_reader': (table_image, 'tests/fdisk/fdisk_driver', [], ['--', 'list']),
    'gpt_reader': (table_image, 'tests/fdisk/fdisk_driver', [], ['--', 'list']),
    'ldm_scan': (ldm_image, 'tests/fdisk/fdisk_driver', [], ['--', 'ldm-scan']),
    'ldm_edit': (ldm_image, 'tests/fdisk/fdisk_driver', [], ['--', 'ldm-scan']),
    'resizer': (resizer_image, 'tests/resizer/rsz', ['query', '--full'], []),
}


def main():
    target, plan, path, build, outdir = sys.argv[1:6]
    if target not in TOOLS:
        return
    maker, tool, before, after = TOOLS[target]
    made = maker(open(path, 'rb').read(), plan_env(plan))
    if made is None:
        print('   tool: (this input is not a disk image)')
        return
    place_suffix = ''
    if isinstance(made, tuple):
        made, sector = made
        place_suffix = f'%{sector}' if sector != 512 else ''
    image = os.path.join(outdir, os.path.basename(path) + '.img')
    with open(image, 'wb') as f:
        f.write(made)
    command = [os.path.join(build, tool)] + before + [image + place_suffix] + after
    try:
        result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        text = result.stderr.decode(errors='replace')
        shown = result.returncode < 0 or 'Sanitizer' in text or 'runtime error' in text
        verdict = 'the fault shows' if shown else f'no fault shows (exit {result.returncode})'
    except subprocess.TimeoutExpired:
        verdict = 'the fault shows (no answer in 120 s)'
    print(f'   tool: {shlex.join(command)}   [{verdict}]')


main()
