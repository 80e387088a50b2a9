#!/usr/bin/env python3
"""An NTFS volume whose log still holds work (restart pages with a client in
use and no clean mark, written into $LogFile by ntfscp) is not resized in
place: rsz answers "Journal contains unfinished transactions" and the image
is byte for byte what it was.  The same volume with clean restart pages is
not refused for its log.  A volume marked dirty (ntfsfix leaves the mark for
chkdsk, and ntfsresize then refuses it as scheduled for a check) is neither
changed in place nor copied: "Resize impossible", caused by the dirty mark,
with nothing written; once ntfsfix -d clears the mark it is shrunk.

    ntfs_unclean.py RSZ
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'fsdriver', 'scripts'))
from ntfs_common import Checks, Env, digest  # noqa: E402
from ntfs_log import LOG_SIZE, PAGE, restart_page  # noqa: E402

JOURNAL = 'Journal contains unfinished transactions'


def volume(env, name, clean):
    image = env.path(name + '.img')
    with open(image, 'wb') as f:
        f.truncate(32 << 20)
    env.run(['mkntfs', '-F', '-Q', '-q', image])
    data = env.path('data.bin')
    with open(data, 'wb') as f:
        f.write(bytes(range(256)) * 400)
    env.run(['ntfscp', '-f', image, data, 'data.bin'])
    log = env.path('log.bin')
    with open(log, 'wb') as f:
        f.write(restart_page(clean, 0x2000, 0x1800, 0x2400))
        f.write(restart_page(clean, 0x2000, 0x1800, 0x2400))
        f.write(b'\xff' * (LOG_SIZE - 2 * PAGE))
    env.run(['ntfscp', '-f', '-i', image, log, '2'])
    return image


def main():
    env = Env(sys.argv[1])
    checks = Checks()
    try:
        sectors = (32 << 20) // 512
        for clean in (False, True):
            name = 'clean' if clean else 'unclean'
            image = volume(env, name, clean)
            before = digest(image)
            # Shrunk in place, and moved up within the same image (overlapping).
            for target in (f'{image}:0:{sectors - 8192}', f'{image}:2048:{sectors - 2048}'):
                out = env.rsz('resize', '--kind', '10', '--kinds', '0x400', image, target)
                if clean:
                    checks.check(f'{name} {target} not refused for its log', JOURNAL not in out.get('error', ''),
                                 str(out))
                else:
                    checks.equal(f'{name} {target} refused', (out['rc'], out.get('error')), (1, JOURNAL))
                    checks.equal(f'{name} {target} image unchanged', digest(image), before)
            if not clean:
                # A copy onto another image leaves the source and its log as they are.
                other = env.path('other.img')
                with open(other, 'wb') as f:
                    f.truncate(32 << 20)
                out = env.rsz('resize', '--kind', '10', '--kinds', '0x400', image, other)
                checks.check(f'{name} copy not refused for its log', JOURNAL not in out.get('error', ''), str(out))
                checks.equal(f'{name} source unchanged by the copy', digest(image), before)
                os.remove(other)
            os.remove(image)
        # The dirty mark.
        image = volume(env, 'dirty', True)
        env.run(['ntfsfix', image])
        scheduled = 'Volume is scheduled for check'
        info = env.run(['ntfsresize', '--info', image], check=False).stdout.decode(errors='replace')
        checks.check('ntfsfix left the volume marked for a check', scheduled in info, info)
        before = digest(image)
        other = env.path('other.img')
        with open(other, 'wb') as f:
            f.truncate(32 << 20)
        blank = digest(other)
        for target in (f'{image}:0:{sectors - 8192}', other):
            out = env.rsz('resize', '--kind', '10', '--kinds', '0x400', image, target)
            checks.equal(f'dirty onto {target} refused', (out['rc'], out.get('error'), out.get('partly_written')),
                         (1, 'Resize impossible', '0'))
            checks.check(f'dirty onto {target}: the cause names the mark', 'marked dirty' in out.get('cause', ''),
                         str(out))
            checks.equal(f'dirty onto {target}: the volume unchanged', digest(image), before)
            checks.equal(f'dirty onto {target}: the other image unchanged', digest(other), blank)
        env.run(['ntfsfix', '-d', image])
        info = env.run(['ntfsresize', '--info', image], check=False).stdout.decode(errors='replace')
        checks.check('ntfsfix -d cleared the mark', scheduled not in info, info)
        out = env.rsz('resize', '--kind', '10', '--kinds', '0x400', image, f'{image}:0:{sectors - 8192}')
        checks.equal('shrunk once the mark is cleared', out['rc'], 0)
        check = env.run(['ntfsresize', '--info', '--force', image], check=False)
        checks.equal('ntfsresize reads the shrunk volume', check.returncode, 0)
        os.remove(other)
        os.remove(image)
    finally:
        env.cleanup()
    checks.finish()


if __name__ == '__main__':
    main()
