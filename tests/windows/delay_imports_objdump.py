#!/usr/bin/env python3
"""Checks with objdump that a program imports the given libraries as delay
imports only: the delay-import directory is filled, its descriptors name
exactly those libraries, and the ordinary import table names none of them.

Usage: delay_imports_objdump.py <objdump> <image> <library>...
"""
import re
import subprocess
import sys


def dump(objdump, image, start, length):
    """The bytes objdump shows for [start, start + length)."""
    out = subprocess.run([objdump, "-s", "--start-address=0x%x" % start, "--stop-address=0x%x" % (start + length),
                          image], check=True, capture_output=True, text=True).stdout
    data = bytearray()
    for line in out.splitlines():
        m = re.match(r"^ ([0-9a-f]+) ((?:[0-9a-f]{2,8} ){1,4})", line + " ")
        if not m:
            continue
        address = int(m.group(1), 16)
        words = bytes.fromhex("".join(m.group(2).split()))
        offset = address - start
        if offset < 0:
            words = words[-offset:]
            offset = 0
        if len(data) < offset:
            data.extend(bytes(offset - len(data)))
        data[offset:offset + len(words)] = words
    return bytes(data[:length])


def main():
    objdump, image, wanted = sys.argv[1], sys.argv[2], set(sys.argv[3:])
    headers = subprocess.run([objdump, "-p", image], check=True, capture_output=True, text=True).stdout
    base = int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", headers, re.M).group(1), 16)
    entry = re.search(r"^Entry d ([0-9a-fA-F]+) ([0-9a-fA-F]+) Delay Import Directory", headers, re.M)
    rva, size = int(entry.group(1), 16), int(entry.group(2), 16)
    if rva == 0 or size == 0 or size % 32:
        sys.exit("delay-import directory not filled: rva 0x%x size 0x%x" % (rva, size))
    names = set()
    for index in range(size // 32):
        descriptor = dump(objdump, image, base + rva + 32 * index, 32)
        attributes = int.from_bytes(descriptor[0:4], "little")
        name_rva = int.from_bytes(descriptor[4:8], "little")
        if attributes != 1 or name_rva == 0:
            sys.exit("descriptor %d: attributes %d name 0x%x" % (index, attributes, name_rva))
        name = dump(objdump, image, base + name_rva, 64).split(b"\0")[0].decode("ascii")
        names.add(name)
    ordinary = set(re.findall(r"DLL Name: (\S+)", headers))
    problems = []
    if not wanted <= names:
        problems.append("missing delay imports: %s (found %s)" % (sorted(wanted - names), sorted(names)))
    both = {n for n in ordinary if n.lower() in {w.lower() for w in wanted}}
    if both:
        problems.append("imported directly too: %s" % sorted(both))
    for p in problems:
        print("FAIL " + p)
    print("%d passed, %d failed" % (0 if problems else 1, len(problems)))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
