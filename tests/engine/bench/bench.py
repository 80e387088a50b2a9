#!/usr/bin/env python3
"""Helpers of the deep-chain benchmark: best-of-N timing of a command and
the listings of the drivers and their peers as "start length type" lines.

    bench.py time RUNS COMMAND...        best wall seconds of RUNS runs
    bench.py engine-mbr | engine-scheme | fdisk-mbr | mmls | mmls-scheme |
             fdisk-gpt | sgdisk                 (the listing on stdin)"""
import re
import subprocess
import sys
import time

CONTAINERS = (0x05, 0x0F, 0x85)
# sgdisk's short codes of the GPT types the benchmark's disk uses.
GPT_CODES = {
    '0FC63DAF-8483-4772-8E79-3D69D8477DE4': '8300',
    'EBD0A0A2-B9E5-4433-87C0-68B6B72699C7': '0700',
    '0657FD6D-A4AB-43C4-84E5-0933C84B4F4F': '8200',
    'C12A7328-F81F-11D2-BA4B-00A0C93EC93B': 'EF00',
}


def best_time(runs, command):
    best = None
    for _ in range(runs):
        begin = time.perf_counter()
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - begin
        if done.returncode != 0:
            sys.exit(f"{command[0]} failed with status {done.returncode}")
        best = elapsed if best is None else min(best, elapsed)
    print(f"{best:.4f}")


def fields(line):
    return dict(kv.split('=', 1) for kv in line.split()[1:] if '=' in kv)


def driver_mbr(scheme=False):
    """engine_driver's and fdisk_driver's used MBR partitions; with `scheme`
    also the whole-disk scheme the object model found in the MBR (0xEE on a
    GPT disk, whose tables it leaves to the engine core)."""
    rows = []
    for line in sys.stdin:
        if scheme and line.startswith('disk '):
            kind = int(fields(line)['scheme'], 16)
            if kind:
                print(f"scheme {kind:02x}")
        if not line.startswith('mbr '):
            continue
        f = fields(line)
        if f.get('free') == '0' and int(f['type'], 16) not in CONTAINERS:
            rows.append((int(f['start']), int(f['size']), int(f['type'], 16)))
    emit(rows)


def mmls(scheme=False):
    """mmls's allocated data partitions (its slot column wraps on deep chains);
    with `scheme` a protective 0xEE partition as the disk's scheme."""
    rows = []
    for line in sys.stdin:
        m = re.match(r'\s*\d+:\s+(?!Meta)\S+\s+(\d+)\s+\d+\s+(\d+)\s+.*\(0x([0-9a-f]+)\)\s*$', line)
        if not m or int(m.group(3), 16) in CONTAINERS:
            continue
        if scheme and int(m.group(3), 16) == 0xEE:
            print("scheme ee")
            continue
        rows.append((int(m.group(1)), int(m.group(2)), int(m.group(3), 16)))
    emit(rows)


def fdisk_gpt():
    rows = []
    for line in sys.stdin:
        if not line.startswith('gpt '):
            continue
        f = fields(line)
        if f.get('free') == '0':
            rows.append((int(f['start']), int(f['size']), GPT_CODES.get(f['typeguid'].upper(), f['typeguid'])))
    emit(rows, gpt=True)


def sgdisk():
    rows = []
    started = False
    for line in sys.stdin:
        if line.startswith('Number'):
            started = True
            continue
        parts = line.split()
        if started and len(parts) >= 6:
            first, last = int(parts[1]), int(parts[2])
            rows.append((first, last - first + 1, parts[5]))
    emit(rows, gpt=True)


def emit(rows, gpt=False):
    for start, length, kind in sorted(rows):
        print(f"{start} {length} {kind}" if gpt else f"{start} {length} {kind:02x}")


def main():
    command = sys.argv[1]
    if command == 'time':
        best_time(int(sys.argv[2]), sys.argv[3:])
    elif command in ('engine-mbr', 'fdisk-mbr'):
        driver_mbr()
    elif command == 'engine-scheme':
        driver_mbr(scheme=True)
    elif command == 'mmls':
        mmls()
    elif command == 'mmls-scheme':
        mmls(scheme=True)
    elif command == 'fdisk-gpt':
        fdisk_gpt()
    elif command == 'sgdisk':
        sgdisk()
    else:
        sys.exit(f"unknown command {command}")


if __name__ == '__main__':
    main()
