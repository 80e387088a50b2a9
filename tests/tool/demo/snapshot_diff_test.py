#!/usr/bin/env python3
"""The snapshot comparison of the end-to-end run on small made-up machines:
footprint removals and documented side effects pass; collateral removals,
leftovers and undocumented edits are reported."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
T = '\t'


def reg(keys):
    """A registry export: {key: {name: data}}, written as the reg tool does (UTF-16)."""
    lines = ['Windows Registry Editor Version 5.00', '']
    for key, values in keys.items():
        lines.append('[%s]' % key)
        for name, data in values.items():
            lines.append(('@=%s' % data) if name == '' else '"%s"=%s' % (name, data))
        lines.append('')
    return ('\r\n'.join(lines) + '\r\n').encode('utf-16')


def snapshot(root, name, hklm, files):
    d = os.path.join(root, name)
    os.makedirs(d)
    with open(os.path.join(d, 'HKLM.reg'), 'wb') as f:
        f.write(reg(hklm))
    with open(os.path.join(d, 'HKU.reg'), 'wb') as f:
        f.write(reg({'HKEY_USERS\\S-1-5-21-0-0-0-1000': {},
                     'HKEY_USERS\\S-1-5-21-0-0-0-1000\\Volatile Environment': {}}))
    with open(os.path.join(d, 'files.txt'), 'w') as f:
        for kind, path in files:
            f.write('%s\t0\tdrive_c/%s\n' % (kind, path.replace('\\', '/')))
    return d


def run(root, before, after, lists):
    env = os.path.join(root, 'env')
    with open(env, 'w') as f:
        f.write('ProgramFiles=C:\\Program Files\n')
    names = []
    for i, text in enumerate(lists):
        if text == '--remaining':
            names.append(text)
            continue
        n = os.path.join(root, 'list%d.txt' % i)
        with open(n, 'w') as f:
            f.write(text)
        names.append(n)
    p = subprocess.run([sys.executable, os.path.join(HERE, 'snapshot_diff.py'), before, after, env] + names,
                       capture_output=True, text=True)
    return p.returncode, p.stdout.splitlines()


SW = 'HKEY_LOCAL_MACHINE\\Software'
BASE = {SW: {}, SW + '\\Run': {'Other': '"x"'}, SW + '\\Wow6432Node': {}}
FOOTPRINT = ''.join([
    'key' + T + '64' + T + 'HKLM' + T + 'Software\\Corvane\\Product\n',
    'value' + T + '32' + T + 'HKLM' + T + 'Software\\Run' + T + 'Mine' + T + 'sz' + T + 'x\n',
    'multipiece' + T + '64' + T + 'HKLM' + T + 'Software\\Lists' + T + 'Filters' + T + 'mine\n',
    'file' + T + '%ProgramFiles%\\Corvane\\app.exe\n',
])
SIDE = 'side' + T + 'file' + T + 'added' + T + r'^C:\\logs\\[^\\]+\.log$' + T + 'logs\n'


def machine(extra_keys=None, files=None):
    keys = dict(BASE)
    keys.update(extra_keys or {})
    return keys, files or []


def main():
    failures = []

    def check(name, expect_rc, expect_lines, before, after, lists):
        with tempfile.TemporaryDirectory() as root:
            b = snapshot(root, 'b', *before)
            a = snapshot(root, 'a', *after)
            rc, lines = run(root, b, a, lists)
        if rc != expect_rc or sorted(lines) != sorted(expect_lines):
            failures.append('%s: rc %d, lines %r' % (name, rc, lines))

    seeded = {
        SW + '\\Corvane': {}, SW + '\\Corvane\\Product': {'A': '"1"'}, SW + '\\Corvane\\Product\\Sub': {},
        SW + '\\Wow6432Node\\Run': {'Mine': '"x"', 'Theirs': '"y"'},
        SW + '\\Lists': {'Filters': 'hex(7):6d,00,00,00'},
    }
    files = [('d', 'Program Files'), ('d', 'Program Files/Corvane'), ('f', 'Program Files/Corvane/app.exe'),
             ('d', 'logs')]
    cleaned = {SW + '\\Wow6432Node\\Run': {'Theirs': '"y"'}, SW + '\\Lists': {'Filters': 'hex(7):00,00'}}
    after_files = [('d', 'Program Files'), ('d', 'logs'), ('f', 'logs/run.log')]

    # A clean run: the product's key with its parent, its value, its piece
    # of a shared list, its file and folder; a log beside.
    check('clean run', 0, [], machine(seeded, files), machine(cleaned, after_files), [FOOTPRINT, SIDE])

    # Collateral: another product's value and a folder's other file.
    collateral = dict(cleaned)
    collateral[SW + '\\Wow6432Node\\Run'] = {}
    check('collateral', 1,
          ['value removed: HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Run\\Theirs',
           'file removed: C:\\Program Files\\Corvane\\other.txt'],
          machine(seeded, files + [('f', 'Program Files/Corvane/other.txt')]),
          machine(collateral, after_files), [FOOTPRINT, SIDE])

    # Against the machine before the product came: a leftover key, an
    # undocumented new file, an edit of a shared value that is not the
    # product's piece.
    pre_product = dict(cleaned)
    residue = dict(cleaned)
    residue[SW + '\\Corvane\\Product'] = {'A': '"1"'}
    residue[SW + '\\Run'] = {'Other': '"changed"'}
    check('residue', 1,
          ['key added: HKEY_LOCAL_MACHINE\\Software\\Corvane\\Product',
           'value added: HKEY_LOCAL_MACHINE\\Software\\Corvane\\Product\\A',
           'value changed: HKEY_LOCAL_MACHINE\\Software\\Run\\Other',
           'file added: C:\\temp.dat'],
          machine(pre_product, after_files), machine(residue, after_files + [('f', 'temp.dat')]),
          [FOOTPRINT, SIDE])

    # What may remain: a listed item present afterwards passes only when
    # named after --remaining.
    kept = dict(cleaned)
    kept[SW + '\\Corvane'] = {}
    kept[SW + '\\Corvane\\Kept'] = {'B': '"2"'}
    remaining = 'key' + T + '64' + T + 'HKLM' + T + 'Software\\Corvane\\Kept\n'
    check('remaining allowed', 0, [], machine(pre_product, after_files), machine(kept, after_files),
          [FOOTPRINT, SIDE, '--remaining', remaining])
    check('remaining not allowed', 1,
          ['key added: HKEY_LOCAL_MACHINE\\Software\\Corvane\\Kept',
           'value added: HKEY_LOCAL_MACHINE\\Software\\Corvane\\Kept\\B'],
          machine(pre_product, after_files), machine(kept, after_files), [FOOTPRINT, SIDE])

    # A key Wine shows in both views (same values under both paths) is one key.
    twin = {SW + '\\Shared\\Mine': {'P': '"1"'}, SW + '\\Wow6432Node\\Shared\\Mine': {'P': '"1"'}}
    listed = 'value' + T + '64' + T + 'HKLM' + T + 'Software\\Shared\\Mine' + T + 'P' + T + 'sz' + T + '1\n'
    check('shared key', 0, [], machine(twin), machine(), [listed])

    for f in failures:
        print('FAIL ' + f)
    print('%d passed, %d failed' % (6 - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
