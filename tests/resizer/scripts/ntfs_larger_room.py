#!/usr/bin/env python3
"""A change into clusters eight times larger in place writes file data only
where the old layout keeps nothing: the groups whose new places hold
clusters the old layout still reads go to clusters free in both layouts.  A
volume whose free room cannot take them (or the MFT's one run) is refused
before anything is written (rsz answers "Resize impossible", the image stays
byte for byte what it was); the same volume copied onto another image is not
refused, and a volume with room enough is changed in place and reads clean.

    ntfs_larger_room.py RSZ
"""
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ntfs_common import Checks, Env, digest  # noqa: E402

SECTORS = (32 << 20) // 512
SMALL = 400            # files of five clusters, placed after the large one
SMALL_BYTES = 20000
# (name, bytes of the large file, refused in place)
# The first leaves the MFT its run but not the data theirs; the second not
# even the MFT.
CASES = (
    ('full', 12000000, True),
    ('fuller', 16000000, True),
    ('room', 4000000, False),
)


def volume(env, name, large):
    image = env.path(name + '.img')
    with open(image, 'wb') as f:
        f.truncate(32 << 20)
    env.run(['mkntfs', '-F', '-Q', '-q', '-c', '4096', image])
    rng = random.Random(name)
    data = env.path('data.bin')
    with open(data, 'wb') as f:
        f.write(rng.randbytes(large))
    env.run(['ntfscp', '-f', image, data, 'large'])
    for i in range(SMALL):
        with open(data, 'wb') as f:
            f.write(rng.randbytes(SMALL_BYTES))
        env.run(['ntfscp', '-f', image, data, f'f{i}'])
    os.remove(data)
    return image


def clean(env, image, start):
    view = env.path('view.img')
    with open(image, 'rb') as f, open(view, 'wb') as g:
        f.seek(start * 512)
        g.write(f.read())
    result = env.run(['ntfsfix', '-n', view], check=False)
    os.remove(view)
    return result.returncode == 0


def main():
    env = Env(sys.argv[1])
    checks = Checks()
    block = ['--kind', '10', '--kinds', '0x400', '--block-size', '64']
    try:
        for name, large, refused in CASES:
            image = volume(env, name, large)
            before = digest(image)
            # Onto another image: never refused for the room over the source.
            other = env.path('other.img')
            with open(other, 'wb') as f:
                f.truncate(32 << 20)
            out = env.rsz('resize', *block, image, other)
            checks.equal(f'{name} copy done', (out['rc'], out.get('error', '')), (0, ''))
            if out['rc'] == 0:
                checks.check(f'{name} copy clean', clean(env, other, int(out['start'])))
            checks.equal(f'{name} source unchanged by the copy', digest(image), before)
            os.remove(other)
            # In place.
            out = env.rsz('resize', *block, f'{image}:0:{SECTORS}', f'{image}:0:{SECTORS}')
            if refused:
                checks.equal(f'{name} refused in place', (out['rc'], out.get('error')), (1, 'Resize impossible'))
                checks.equal(f'{name} nothing written', out.get('partly_written'), '0')
                checks.equal(f'{name} image unchanged', digest(image), before)
            else:
                checks.equal(f'{name} changed in place', (out['rc'], out.get('error', '')), (0, ''))
                if out['rc'] == 0:
                    checks.check(f'{name} clean in place', clean(env, image, int(out['start'])))
            os.remove(image)
    finally:
        env.cleanup()
    checks.finish()


if __name__ == '__main__':
    main()
