#!/usr/bin/env python3
"""What a cleanup run changed on the demonstration machine, and whether each
change is allowed.

  snapshot_diff.py <before dir> <after dir> <environment> <allowed list>...
                   [--remaining <list>...]

A snapshot directory holds HKLM.reg and HKU.reg (exports of the whole
registry by Wine's reg tool: the 32-bit view is the Wow6432Node keys inside
them) and files.txt (every file and folder of the prefix's drive C, one
"<kind>\t<size>\t<path>" line each).

<environment> is the output of "cmd /c set" for the program's user: the
lists' %NAME% fields are expanded with it.

Every removed, added or changed key, value, file or folder must be covered
by a line of an allowed list (the demonstration helper's item lists, plus
the side effects):

  key     <view> <root> <path>                a key and all below it
  value   <view> <root> <key> <name> ...      one value (removed)
  multipiece <view> <root> <key> <name> ...   a string taken out of the value
  pathpiece <folder>                          a folder taken out of the user's Path
  service <name> ...                          the service's key
  user | group <name> ...                     the account in the stand-in store
  file | dir <path>                           a file; a folder and all below it
  shortcut <path> ...                         a shortcut file
  side    <what> <change> <pattern> <why>     a documented side effect: what is
          "key", "value" or "file"; change is "removed", "added", "changed" or
          "any"; pattern a regular expression over the full path (value paths
          are key path, "\\", name), matched case-insensitively

Items of the lists after --remaining may be there afterwards although they
were not before (what a run could not remove, as it should).

A key or folder that is removed because a listed item lay in it (the
product's own parent keys and folders) is covered too; whatever else it held
is judged on its own lines.  Prints every change that no line covers and
exits 1 when there is one.
"""
import os
import re
import sys


def same_classes(lowered):
    """Wine shows the 32-bit classes twice: under Software\\Classes\\Wow6432Node
    and under Software\\Wow6432Node\\Classes.  One spelling for both."""
    alias = 'hkey_local_machine\\software\\wow6432node\\classes'
    if lowered == alias or lowered.startswith(alias + '\\'):
        return 'hkey_local_machine\\software\\classes\\wow6432node' + lowered[len(alias):]
    return lowered


def twin(lowered):
    """The same key seen from the other registry view: Wine shares some keys
    between the views (HKCR\\AppID, the profile list, ...), and the export
    then shows them under both paths."""
    for a, b in (('hkey_local_machine\\software\\classes\\wow6432node\\', 'hkey_local_machine\\software\\classes\\'),
                 ('hkey_local_machine\\software\\wow6432node\\', 'hkey_local_machine\\software\\')):
        if lowered.startswith(a):
            return b + lowered[len(a):]
        if lowered.startswith(b) and not lowered.startswith(b + 'wow6432node\\'):
            return a + lowered[len(b):]
    return None


def read_environment(path):
    env = {}
    with open(path, encoding='utf-8', errors='replace') as f:
        for line in f:
            line = line.rstrip('\r\n')
            if '=' in line:
                name, value = line.split('=', 1)
                env[name.lower()] = value
    return env


def expand(text, env):
    return re.sub(r'%([^%]+)%', lambda m: env.get(m.group(1).lower(), m.group(0)), text)


def read_reg(path):
    """Keys (lowered -> shown) and values ((key lowered, name lowered) -> data)."""
    with open(path, 'rb') as f:
        raw = f.read()
    text = raw.decode('utf-16') if raw[:2] in (b'\xff\xfe', b'\xfe\xff') else raw.decode('utf-8', 'replace')
    text = text.replace('\r\n', '\n').replace('\\\n  ', '')
    keys, values = {}, {}
    key = None
    for line in text.split('\n'):
        if line.startswith('[') and line.endswith(']'):
            key = line[1:-1]
            keys[same_classes(key.lower())] = key
            continue
        if key is None or not line or line.startswith(';'):
            continue
        if line.startswith('@='):
            name, data = '', line[2:]
        elif line.startswith('"'):
            i, name = 1, ''
            while i < len(line) and line[i] != '"':
                if line[i] == '\\' and i + 1 < len(line):
                    i += 1
                name += line[i]
                i += 1
            data = line[i + 2:]
        else:
            continue
        values[(same_classes(key.lower()), name.lower())] = (key, name, data)
    return keys, values


def read_files(path):
    entries = {}
    with open(path, encoding='utf-8', errors='replace') as f:
        for line in f:
            kind, size, p = line.rstrip('\n').split('\t', 2)
            win = 'C:' + p[len('drive_c'):].replace('/', '\\')
            entries[win.lower()] = (kind, size if kind == 'f' else '', win)
    return entries


ROOTS = {'HKLM': 'HKEY_LOCAL_MACHINE', 'HKCU': None, 'HKCR': 'HKEY_LOCAL_MACHINE\\Software\\Classes',
         'HKU': 'HKEY_USERS'}


def user_root(hku_keys):
    """The interactive user's key under HKEY_USERS (the one with a Volatile Environment)."""
    for k in hku_keys.values():
        m = re.match(r'(HKEY_USERS\\S-1-5-21-[^\\]+)\\Volatile Environment$', k, re.I)
        if m:
            return m.group(1)
    for k in hku_keys.values():
        m = re.match(r'(HKEY_USERS\\S-1-5-21-[^\\]+)$', k, re.I)
        if m:
            return m.group(1)
    return 'HKEY_USERS\\.DEFAULT'


def full_key(view, root, path, hkcu):
    """The key's path in the export (64-bit reg tool: the 32-bit view lies
    under Wow6432Node)."""
    path = path.strip('\\')
    if root == 'HKCU':
        return hkcu + '\\' + path
    if root == 'HKCR':
        base = 'HKEY_LOCAL_MACHINE\\Software\\Classes'
        return base + ('\\Wow6432Node\\' if view == '32' else '\\') + path
    if root == 'HKLM':
        if view == '32' and path.lower().startswith('software\\'):
            rest = path[len('software\\'):]
            if rest.lower().startswith('classes\\'):
                return 'HKEY_LOCAL_MACHINE\\Software\\Classes\\Wow6432Node\\' + rest[len('classes\\'):]
            return 'HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\' + rest
        return 'HKEY_LOCAL_MACHINE\\' + path
    return root + '\\' + path


class Allowed:
    def __init__(self, hkcu, env):
        self.hkcu = hkcu
        self.env = env
        self.keys = []        # lowered key paths: the key and all below
        self.values = set()   # (key lowered, name lowered): removed
        self.edited = set()   # (key lowered, name lowered): changed
        self.paths = []       # (lowered path, is folder)
        self.side = []        # (what, change, regex)

    def key(self, view, root, path):
        return same_classes(full_key(view, root, path, self.hkcu).lower())

    def add_file(self, name):
        with open(name, encoding='utf-8') as f:
            for raw in f:
                line = raw.rstrip('\r\n')
                if not line.strip() or line.lstrip().startswith('#'):
                    continue
                p = line.split('\t')
                kind = p[0]
                if kind != 'side' and kind not in ('value', 'multipiece'):
                    p = [expand(x, self.env) for x in p]
                if kind == 'key':
                    self.keys.append(self.key(p[1], p[2], p[3]))
                elif kind == 'value':
                    self.values.add((self.key(p[1], p[2], expand(p[3], self.env)), p[4].lower()))
                elif kind == 'multipiece':
                    self.edited.add((self.key(p[1], p[2], expand(p[3], self.env)), p[4].lower()))
                elif kind == 'pathpiece':
                    self.edited.add((self.key('0', 'HKCU', 'Environment'), 'path'))
                elif kind == 'service':
                    self.keys.append(('HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\' + p[1]).lower())
                elif kind in ('user', 'group'):
                    store = 'Users' if kind == 'user' else 'Groups'
                    self.keys.append(('HKEY_LOCAL_MACHINE\\System\\WztStandins\\Netapi32\\%s\\%s' % (store, p[1])).lower())
                elif kind in ('file', 'dir', 'shortcut'):
                    self.paths.append((p[1].rstrip('\\').lower(), kind == 'dir'))
                elif kind == 'side':
                    self.side.append((p[1], p[2], re.compile(p[3], re.I)))
                # process and pending items change nothing stored

    def side_effect(self, what, change, path):
        return any(w == what and c in (change, 'any') and r.search(path) for w, c, r in self.side)

    def key_covered(self, lowered):
        if any(lowered == k or lowered.startswith(k + '\\') for k in self.keys):
            return True
        # A parent key of a listed item.
        below = lowered + '\\'
        return (any(k.startswith(below) for k in self.keys) or
                any(k.startswith(below) or k == lowered for k, _ in self.values | self.edited))

    def value_covered(self, key_lowered, name_lowered, change):
        if change == 'removed':
            return (key_lowered, name_lowered) in self.values or \
                any(key_lowered == k or key_lowered.startswith(k + '\\') for k in self.keys)
        return change == 'changed' and (key_lowered, name_lowered) in self.edited

    def path_covered(self, lowered):
        for p, folder in self.paths:
            if lowered == p or (folder and lowered.startswith(p + '\\')) or p.startswith(lowered + '\\'):
                return True
        return False


def main():
    before, after = sys.argv[1], sys.argv[2]
    keys_b, values_b = {}, {}
    keys_a, values_a = {}, {}
    for root in ('HKLM', 'HKU'):
        k, v = read_reg(os.path.join(before, root + '.reg'))
        keys_b.update(k)
        values_b.update(v)
        k, v = read_reg(os.path.join(after, root + '.reg'))
        keys_a.update(k)
        values_a.update(v)
    env = read_environment(sys.argv[3])
    allowed = Allowed(user_root(keys_b), env)
    remaining = Allowed(user_root(keys_b), env)
    target = allowed
    for name in sys.argv[4:]:
        if name == '--remaining':
            target = remaining
            continue
        target.add_file(name)

    def values_of(values, key):
        return sorted((n, d) for (k, n), (_, _, d) in values.items() if k == key)

    def shared(lowered, keys, values):
        """The key's twin in the other view when both show the same key."""
        other = twin(lowered)
        if other and other in keys and values_of(values, lowered) == values_of(values, other):
            return other
        return None

    def key_removed_ok(lowered):
        if allowed.key_covered(lowered):
            return True
        other = shared(lowered, keys_b, values_b)
        return bool(other) and allowed.key_covered(other)

    def empty_parent(lowered, lists):
        """A key without values that held or led to listed items: made by
        seeding them (the product's own keys are listed items)."""
        return not values_of(values_a, lowered) and (
            any(k.startswith(lowered + '\\') for l in lists for k in l.keys) or
            any(k == lowered or k.startswith(lowered + '\\') for l in lists for k, _ in l.values | l.edited))

    problems = []
    for lowered in sorted(set(keys_b) - set(keys_a)):
        if not key_removed_ok(lowered) and not allowed.side_effect('key', 'removed', keys_b[lowered]):
            problems.append('key removed: ' + keys_b[lowered])
    for lowered in sorted(set(keys_a) - set(keys_b)):
        if allowed.side_effect('key', 'added', keys_a[lowered]) or remaining.key_covered(lowered):
            continue
        if empty_parent(lowered, (allowed, remaining)):
            continue
        problems.append('key added: ' + keys_a[lowered])
    for k in sorted(set(values_b) | set(values_a)):
        old, new = values_b.get(k), values_a.get(k)
        if old and new and old[2] == new[2]:
            continue
        shown = old or new
        path = shown[0] + '\\' + shown[1]
        change = 'removed' if new is None else 'added' if old is None else 'changed'
        if allowed.value_covered(k[0], k[1], change):
            continue
        if change == 'removed':
            other = shared(k[0], keys_b, values_b)
            if other and allowed.value_covered(other, k[1], change):
                continue
        if change == 'added' and remaining.value_covered(k[0], k[1], 'removed'):
            continue
        if allowed.side_effect('value', change, path):
            continue
        problems.append('value %s: %s' % (change, path))

    files_b = read_files(os.path.join(before, 'files.txt'))
    files_a = read_files(os.path.join(after, 'files.txt'))
    for lowered in sorted(set(files_b) | set(files_a)):
        old, new = files_b.get(lowered), files_a.get(lowered)
        if old == new:
            continue
        shown = (old or new)[2]
        change = 'removed' if new is None else 'added' if old is None else 'changed'
        if change == 'removed' and allowed.path_covered(lowered):
            continue
        # A folder left empty that only leads to listed files: made by seeding.
        if change == 'added' and (old or new)[0] == 'd' and \
                any(p.startswith(lowered + '\\') for l in (allowed, remaining) for p, _ in l.paths) and \
                not any(f.startswith(lowered + '\\') and files_a[f][0] != 'd' for f in files_a):
            continue
        if allowed.side_effect('file', change, shown):
            continue
        problems.append('file %s: %s' % (change, shown))

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
