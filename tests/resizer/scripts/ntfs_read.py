#!/usr/bin/env python3
"""Query matrix of the NTFS processor: volumes made by mkntfs with 512 and
4096-byte sectors and clusters of 512 bytes to 64 KiB, filled through an
ntfs-3g mount (directories, hard links, a sparse file, compressed files,
a file whose names need an attribute list, a big directory, a page file in
the root), read by rsz quickly and fully and compared with ntfsinfo,
ntfscluster, ntfslabel, fls, istat and ntfscat.

    ntfs_read.py RSZ
"""
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ntfs_common import Checks, Env, Volume, tree_counts  # noqa: E402

# (sector size, cluster size, entries of the big directory)
MATRIX = [
    (512, 512, 200),
    (512, 1024, 200),
    (512, 4096, 3000),
    (512, 16384, 200),
    (512, 65536, 200),
    (4096, 4096, 200),
    (4096, 8192, 200),
]


def write(path, size, rng):
    with open(path, 'wb') as f:
        f.write(rng.randbytes(size))


def fill(volume, rng, big):
    """Fills the volume; returns (files, extra names, data bytes) as written."""
    mnt = volume.mount()
    if mnt is None:
        # No FUSE here: plain files copied in by ntfscp.
        sizes = [0, 1, 700, 5000, 100000]
        for i, size in enumerate(sizes):
            src = volume.env.path(f'src{i}')
            write(src, size, rng)
            volume.env.run(['ntfscp', '-f', volume.image, src, f'file{i}'])
        return len(sizes), 0, sum(sizes)
    os.makedirs(os.path.join(mnt, 'dir', 'sub'))
    for i, size in enumerate([0, 1, 700, 5000, 100000, 1 << 20]):
        write(os.path.join(mnt, f'file{i}'), size, rng)
        write(os.path.join(mnt, 'dir', 'sub', f'deep{i}'), size // 3, rng)
    os.link(os.path.join(mnt, 'file3'), os.path.join(mnt, 'dir', 'file3 again'))
    with open(os.path.join(mnt, 'sparse.bin'), 'wb') as f:
        f.truncate(8 << 20)
        f.seek(4 << 20)
        f.write(b'middle')
    write(os.path.join(mnt, 'pagefile.sys'), 256 << 10, rng)
    # Enough long names to push the file's attributes into an attribute list.
    os.makedirs(os.path.join(mnt, 'links'))
    write(os.path.join(mnt, 'links', 'many'), 3000, rng)
    for i in range(40):
        os.link(os.path.join(mnt, 'links', 'many'), os.path.join(mnt, 'links', f'{i:03d}' + 'n' * 200))
    os.makedirs(os.path.join(mnt, 'big'))
    for i in range(big):
        write(os.path.join(mnt, 'big', f'entry {i:05d} with a longer name'), i % 7, rng)
    if volume.cluster <= 4096:
        comp = os.path.join(mnt, 'comp')
        os.makedirs(comp)
        volume.env.run(['setfattr', '-h', '-v', '0x00000800', '-n', 'system.ntfs_attrib_be', comp])
        with open(os.path.join(comp, 'text.txt'), 'wb') as f:
            f.write(b'compressible line of text\n' * 20000)
    counts = tree_counts(mnt)
    volume.unmount()
    return counts


def check_volume(checks, env, sector, cluster, big, rng):
    name = f'{sector}-{cluster}'
    volume = Volume(env, name, sector, cluster, size_mib=64)
    files, extra, data_bytes = fill(volume, rng, big)
    full = volume.query('--full')
    if not checks.equal(f'{name} full query', (full['rc'], full.get('kind')), (0, '10')):
        print(full['error'])
        return
    info = volume.ntfsinfo()
    checks.equal(f'{name} clusters', full['blocks'], info['Volume Size in Clusters'])
    checks.equal(f'{name} free clusters (ntfsinfo)', full['free_blocks'], info['Free Clusters'].split()[0])
    checks.equal(f'{name} free clusters (ntfscluster)', int(full['free_blocks']), volume.ntfscluster_free())
    checks.equal(f'{name} label', full['label'], volume.label())
    checks.equal(f'{name} serial', full['id'], volume.serial() + '0' * 16)
    checks.equal(f'{name} sectors per cluster', int(full['sectors_per_block']), cluster // sector)
    fls_files, fls_dirs, fls_extra = volume.fls_counts()
    checks.equal(f'{name} files', int(full['files']), fls_files)
    checks.equal(f'{name} directories', int(full['directories']), fls_dirs)
    checks.equal(f'{name} extra names', int(full['extra_names']), fls_extra)
    checks.equal(f'{name} files as written', (int(full['files']), int(full['extra_names'])), (files, extra))
    checks.equal(f'{name} data bytes', int(full['file_bytes']), data_bytes)
    checks.equal(f'{name} condition', full['condition'], '0x0')
    # Through a snapshot that announces records and both bitmaps as changing:
    # the same totals as the full read.
    spc = cluster // sector
    changes = [volume.record_sector(n) for n in (70, 20, 3, 40)]
    changes += [volume.clusters_of(0, '$BITMAP')[0] * spc, volume.clusters_of(6, '$DATA')[-1] * spc]
    snap = volume.query('--snapshot', '--changes', volume.snapshot_changes(changes))
    keys = ['free_blocks', 'files', 'directories', 'extra_names', 'file_bytes', 'free_records', 'log_clusters',
            'condition', 'bad_blocks'] + [f'demand{i}' for i in range(8)]
    checks.equal(f'{name} snapshot read', (snap['rc'], snap['error'], [snap.get(k) for k in keys]),
                 (0, '', [full.get(k) for k in keys]))
    quick = volume.query('--quick')
    checks.equal(f'{name} quick free clusters', (quick['rc'], quick['free_blocks']), (0, full['free_blocks']))

    # The clusters to copy: $Bitmap less the MFT bitmap, $LogFile and $Bitmap.
    clusters = int(full['blocks'])
    system = set(volume.clusters_of(0, '$BITMAP')) | set(volume.clusters_of(2, '$DATA')) | \
        set(volume.clusters_of(6, '$DATA'))
    bitmap = env.rsz('bitmap', '--kinds', '0x400', volume.place())
    checks.equal(f'{name} used-cluster bitmap', (bitmap['rc'], bitmap.get('bits'), bitmap.get('used')),
                 (0, str(clusters), str(volume.bitmap_used(clusters) - len(system))))
    # Without the page file of the root: its clusters leave the bitmap.
    pagefile = [inode for kind, inode, path in volume.fls_entries() if path == 'pagefile.sys']
    if pagefile:
        paged = env.rsz('bitmap', '--kinds', '0x400', '--exclude-pagefiles', volume.place())
        checks.equal(f'{name} bitmap without the page file', (paged['rc'], paged.get('used')),
                     (0, str(int(bitmap['used']) - len(set(volume.clusters_of(pagefile[0], '$DATA'))))))
        # The copy leaves the page file out, the target keeps room for it.
        checks.equal(f'{name} demand table keeps the page file', [paged.get(f'demand{i}') for i in range(8)],
                     [bitmap.get(f'demand{i}') for i in range(8)])
        checks.equal(f'{name} demand table of the bitmap query', bitmap.get('demand0'), bitmap.get('used'))
    demand = int(full['demand0'])
    checks.equal(f'{name} demand table matches the bitmap', demand, int(bitmap.get('used', -1)))
    os.remove(volume.image)


def main():
    env = Env(sys.argv[1])
    checks = Checks()
    rng = random.Random(41)
    try:
        for sector, cluster, big in MATRIX:
            check_volume(checks, env, sector, cluster, big, rng)
    finally:
        env.cleanup()
    checks.finish()


if __name__ == '__main__':
    main()
