#!/usr/bin/env python3
"""Builds the binary message catalog from its source table.

    mkcatalog.py <messages.txt> <out.msg> [--count N]

Source lines: "<entry>\t<w|a>\t<text>" ('#' comments, blank lines ignored),
text escapes \\n \\t \\\\ \\uXXXX.  Entries not listed are empty.  The 8-bit
entries must be listed with kind 'a'; they are placed behind all UTF-16 texts
in ascending entry order.

File: count (u32), text size (u32), count offsets (u32, from the start of the
text block), text block.  All little-endian.
"""
import struct
import sys

NARROW = {545, 546, 2125, 2154, 2159, 2163, 2186, 2190, 2191, 2192, 2221, 2265, 2687,
          3158, 3159, 3161, 3162, 3168, 3170, 3171, 3179, 3180, 3206, 3328, 3360,
          3424, 3425, 3426, 3590}


def unescape(text, where):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c != '\\':
            out.append(c)
            i += 1
            continue
        if i + 1 >= len(text):
            raise SystemExit(f"{where}: dangling backslash")
        e = text[i + 1]
        if e == 'n':
            out.append('\n'); i += 2
        elif e == 't':
            out.append('\t'); i += 2
        elif e == '\\':
            out.append('\\'); i += 2
        elif e == 'u':
            out.append(chr(int(text[i + 2:i + 6], 16))); i += 6
        else:
            raise SystemExit(f"{where}: unknown escape \\{e}")
    return ''.join(out)


def read_table(path, count):
    entries = {}
    with open(path, encoding='utf-8') as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if not line.strip() or line.startswith('#'):
                continue
            parts = line.split('\t', 2)
            where = f"{path}:{lineno}"
            if len(parts) != 3:
                raise SystemExit(f"{where}: expected <entry>\\t<kind>\\t<text>")
            entry, kind, text = int(parts[0]), parts[1], unescape(parts[2], where)
            if not 0 <= entry < count:
                raise SystemExit(f"{where}: entry {entry} out of range")
            if entry in entries:
                raise SystemExit(f"{where}: entry {entry} given twice")
            if kind not in ('w', 'a') or (kind == 'a') != (entry in NARROW):
                raise SystemExit(f"{where}: entry {entry} has the wrong kind '{kind}'")
            entries[entry] = text
    return entries


def build(entries, count):
    block = bytearray()
    offsets = [0] * count
    for entry in range(count):
        if entry in NARROW:
            continue
        offsets[entry] = len(block)
        block += entries.get(entry, '').encode('utf-16-le') + b'\0\0'
    for entry in sorted(NARROW):
        if entry >= count:
            continue
        offsets[entry] = len(block)
        block += entries.get(entry, '').encode('cp1252') + b'\0'
    return struct.pack('<II', count, len(block)) + struct.pack(f'<{count}I', *offsets) + bytes(block)


def main():
    args = sys.argv[1:]
    count = 3593
    if '--count' in args:
        i = args.index('--count')
        count = int(args[i + 1])
        del args[i:i + 2]
    src, out = args
    data = build(read_table(src, 3593), count)
    with open(out, 'wb') as f:
        f.write(data)


if __name__ == '__main__':
    main()
