#!/usr/bin/env python3
"""Benchmark (not a test): the command-line driver reading the HFS+ slice of a xorriso image that
holds about 600 MB in 1000 files, against sleuthkit's tsk_recover (and, for information, 7-Zip).

    hfs_benchmark.py FSDRV [WORKDIR]

Prints the seconds of each side (the best of a few runs, the image read once before, so that every
side reads it from the page cache) and the ratio tsk_recover/fsdrv (above 1.0: the driver is faster;
target 1.0 or more) and 7zz/fsdrv.  Every side's files must equal the tree written; a difference
ends the run with an error instead of a ratio.  Use a release build of fsdrv: the sanitizers of the
test build slow it down many times.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

FILES = 1000
SIZES = [(i * 7919) % 1200 * 1024 + 1000 for i in range(FILES)]   # about 600 MB in all
RUNS = 3


def content(size):
    return bytes(k % 251 for k in range(251)) * (size // 251) + bytes(size % 251)


def run(args):
    started = time.monotonic()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - started


def best(command, output):
    """The shortest of RUNS runs of command(folder), each into an empty folder; the last one is kept."""
    seconds = []
    for _ in range(RUNS):
        shutil.rmtree(output, ignore_errors=True)
        os.makedirs(output)
        seconds.append(run(command(output)))
    return min(seconds)


def check_tree(name, output, expected):
    """Every file written is found once under output with its bytes (folders the tools add aside)."""
    found = {}
    for folder, _, files in os.walk(output):
        for file in files:
            if file in expected:
                if file in found:
                    sys.exit(f'{name}: {file} extracted twice')
                with open(os.path.join(folder, file), 'rb') as f:
                    found[file] = hashlib.sha256(f.read()).hexdigest()
    missing = sorted(set(expected) - set(found))
    wrong = sorted(f for f in found if found[f] != expected[f])
    if missing or wrong:
        sys.exit(f'{name}: {len(missing)} files missing ({missing[:3]}), {len(wrong)} differ ({wrong[:3]})')


def main():
    fsdrv = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix='hfs-bench-', dir=sys.argv[2] if len(sys.argv) > 2 else None)
    try:
        tree = os.path.join(work, 'tree')
        os.makedirs(tree)
        expected = {}
        for i, size in enumerate(SIZES):
            data = content(size)
            expected[f'f{i:04d}.bin'] = hashlib.sha256(data).hexdigest()
            with open(os.path.join(tree, f'f{i:04d}.bin'), 'wb') as f:
                f.write(data)
        iso = os.path.join(work, 'tree.iso')
        subprocess.run(['xorriso', '-as', 'mkisofs', '-hfsplus', '-o', iso, tree], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(tree)
        table = subprocess.run(['mmls', iso], check=True, stdout=subprocess.PIPE).stdout.decode()
        fields = next(line.split() for line in table.splitlines() if 'Apple_HFS' in line)
        start, length = int(fields[2]), int(fields[4])
        image = os.path.join(work, 'slice.hfs')
        with open(iso, 'rb') as source, open(image, 'wb') as target:
            source.seek(start * 512)
            for _ in range(0, length, 2048):
                target.write(source.read(min(2048, length - _) * 512))
        os.remove(iso)

        with open(image, 'rb') as f:
            while f.read(1 << 24):
                pass
        outputs = [os.path.join(work, name) for name in ('ours', 'tsk', 'sevenzip')]
        ours = best(lambda out: [fsdrv, '--hfsplus-read-only', image, 'extract', out], outputs[0])
        tsk = best(lambda out: ['tsk_recover', '-a', '-f', 'hfs', image, out], outputs[1])
        sevenzip = best(lambda out: ['7zz', 'x', '-y', '-o' + out, image], outputs[2])
        for name, output in zip(('fsdrv', 'tsk_recover', '7zz'), outputs):
            check_tree(name, output, expected)
        print(f'{FILES} files, {sum(SIZES) / 1e6:.0f} MB, best of {RUNS} runs, every extraction equal to the tree')
        print(f'extract: fsdrv {ours:.2f} s, tsk_recover {tsk:.2f} s, ratio {tsk / ours:.2f} (target 1.0)')
        print(f'         7zz {sevenzip:.2f} s, ratio {sevenzip / ours:.2f} (for information)')
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
