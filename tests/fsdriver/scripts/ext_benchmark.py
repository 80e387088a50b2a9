#!/usr/bin/env python3
"""Benchmark (not a test): the command-line driver against debugfs on a
1 GiB ext4 volume holding about 600 MB in 1000 files.

    ext_benchmark.py FSDRV [WORKDIR]

Prints the seconds of each side and the ratios debugfs/fsdrv (above 1.0:
the driver is faster): reading the whole tree out (fsdrv extract against
debugfs rdump, target 1.0 or more) and writing it in (fsdrv batch of fill
commands against debugfs write commands, target 0.8 or more).  Use a
release build of fsdrv: the sanitizers of the test build slow it down many
times.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

FILES = 1000
SIZES = [(i * 7919) % 1200 * 1024 + 1000 for i in range(FILES)]   # about 600 MB in all


def run(args, data=None):
    started = time.monotonic()
    subprocess.run(args, input=data, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - started


def main():
    fsdrv = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix='ext-bench-', dir=sys.argv[2] if len(sys.argv) > 2 else None)
    try:
        tree = os.path.join(work, 'tree')
        os.makedirs(tree)
        for i, size in enumerate(SIZES):
            with open(os.path.join(tree, f'f{i:04d}.bin'), 'wb') as f:
                f.write(bytes(k % 251 for k in range(251)) * (size // 251) + bytes(size % 251))
        total = sum(SIZES)
        full = os.path.join(work, 'full.img')
        subprocess.run(['mke2fs', '-q', '-F', '-t', 'ext4', '-O', '^metadata_csum', '-d', tree, full, '1G'], check=True)

        ours_out, theirs_out = os.path.join(work, 'ours'), os.path.join(work, 'theirs')
        os.makedirs(ours_out), os.makedirs(theirs_out)
        read_ours = run([fsdrv, full, 'extract', ours_out])
        read_theirs = run(['debugfs', '-R', f'rdump / {theirs_out}', full])

        empty_ours, empty_theirs = os.path.join(work, 'w1.img'), os.path.join(work, 'w2.img')
        for image in (empty_ours, empty_theirs):
            subprocess.run(['mke2fs', '-q', '-F', '-t', 'ext4', '-O', '^metadata_csum', image, '1G'], check=True)
        batch = ''.join(f'fill\t/f{i:04d}.bin\t{size}\n' for i, size in enumerate(SIZES)).encode()
        write_ours = run([fsdrv, empty_ours, 'batch'], data=batch)
        script = os.path.join(work, 'write.cmd')
        with open(script, 'w') as f:
            for i in range(FILES):
                f.write(f'write {os.path.join(tree, f"f{i:04d}.bin")} f{i:04d}.bin\n')
        write_theirs = run(['debugfs', '-w', '-f', script, empty_theirs])

        print(f'{FILES} files, {total / 1e6:.0f} MB')
        print(f'read:  fsdrv {read_ours:.2f} s, debugfs {read_theirs:.2f} s, ratio {read_theirs / read_ours:.2f} (target 1.0)')
        print(f'write: fsdrv {write_ours:.2f} s, debugfs {write_theirs:.2f} s, ratio {write_theirs / write_ours:.2f} '
              '(target 0.8)')
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
