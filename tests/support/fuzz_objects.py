#!/usr/bin/env python3
"""The objects of sources (or units) in the fuzzers' object folder, and
whether each is up to date, for all of them in one process (fuzz_build.sh's
fuzz_query).

    fuzz_objects.py STORE KEY GENERATED SRC ITEM...

Prints one line per item, in the order given: "1 PATH" when the object is
there and no file it was made from (its ".deps" list, one absolute path a
line) is newer, "0 PATH" otherwise.  PATH is the object under STORE/KEY, or
under STORE/KEY-GENERATED when GENERATED is not empty and the source read a
generated header the last time it was compiled (its plain list names
STORE/include/).  An item outside SRC and outside STORE/unity is an error.
A fuzzer's build asks this for every source it links, most of them long
compiled: a shell function per source costs several processes each.
"""
import os
import sys


def relative(item, store, src):
    unity = os.path.join(store, 'unity') + '/'
    if item.startswith(unity):
        return 'unity/' + item[len(unity):]
    if item.startswith(src + '/'):
        return item[len(src) + 1:]
    raise SystemExit(f'FAIL: {item} is outside {src}')


def read_deps(path):
    try:
        with open(path, encoding='utf-8', errors='surrogateescape') as f:
            return f.read().splitlines()
    except OSError:
        return None


_mtimes = {}


def mtime(path):
    """The modification time of a file in nanoseconds, None when it is not
    there; asked once per file (the objects share most of their headers)."""
    if path not in _mtimes:
        try:
            _mtimes[path] = os.stat(path).st_mtime_ns
        except OSError:
            _mtimes[path] = None
    return _mtimes[path]


def fresh(obj):
    try:
        made = os.stat(obj).st_mtime_ns
        if os.path.getsize(obj + '.deps') == 0:
            return False
    except OSError:
        return False
    deps = read_deps(obj + '.deps')
    if not deps:
        return False
    for dep in deps:
        when = mtime(dep)
        if when is None or when > made:
            return False
    return True


def main():
    if len(sys.argv) < 5:
        raise SystemExit('usage: fuzz_objects.py STORE KEY GENERATED SRC ITEM...')
    store, key, generated, src = sys.argv[1:5]
    out = []
    for item in sys.argv[5:]:
        rel = relative(item, store, src)
        obj = os.path.join(store, key, rel + '.o')
        if generated:
            deps = read_deps(obj + '.deps')
            if deps is not None and any(os.path.join(store, 'include') + '/' in d for d in deps):
                obj = os.path.join(store, f'{key}-{generated}', rel + '.o')
        out.append(f'{1 if fresh(obj) else 0} {obj}')
    if out:
        print('\n'.join(out))


if __name__ == '__main__':
    main()
