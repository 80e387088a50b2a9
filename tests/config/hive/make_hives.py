#!/usr/bin/env python3
"""Registry hive files for the tests, written from the published description
of the format and nothing else.

    make_hives.py empty OUT [--minor N]     a hive with only its root key
    make_hives.py crafted OUT [--minor N]   keys under every kind of subkey
                                            list, inline, cell and big data,
                                            one-byte and UTF-16 names
    make_hives.py wide-list OUT COUNT       minor 3, COUNT sub-keys in one "lf"
    make_hives.py damaged DIR               base blocks and cells broken in
                                            one way each

Bins made here carry no tag of any particular writer; every cell is
allocated from the end of the last bin (bins grow as cells need).
"""
import argparse
import os
import struct
import sys

PAGE = 4096
BIG_SEGMENT = 16344


def checksum(block):
    value = 0
    for i in range(0, 0x1FC, 4):
        value ^= struct.unpack_from("<I", block, i)[0]
    if value == 0xFFFFFFFF:
        return 0xFFFFFFFE
    if value == 0:
        return 1
    return value


class Hive:
    def __init__(self, minor):
        self.minor = minor
        self.bins = []          # bytearrays, each a whole bin
        self.fill = 0
        self.nodes = {}         # key name -> node offset
        self.value_nodes = {}   # value name -> node offset
        self.lists = {}         # key name -> subkey list offset

    def _offset_of_end(self):
        return sum(len(b) for b in self.bins)

    def _new_bin(self, need):
        size = ((need + 32 + PAGE - 1) // PAGE) * PAGE
        offset = self._offset_of_end()
        b = bytearray(size)
        struct.pack_into("<4sIIQQII", b, 0, b"hbin", offset, size, 0, 0, 0, 0)
        self.bins.append(b)
        self.fill = 32

    def alloc(self, content):
        """Stores `content` in a new cell; returns the cell's hive offset."""
        size = (len(content) + 4 + 7) & ~7
        if not self.bins or self.fill + size > len(self.bins[-1]):
            self._close_bin()
            self._new_bin(size)
        b = self.bins[-1]
        at = self.fill
        struct.pack_into("<i", b, at, -size)
        b[at + 4:at + 4 + len(content)] = content
        self.fill += size
        return sum(len(x) for x in self.bins[:-1]) + at

    def _close_bin(self):
        if self.bins and len(self.bins[-1]) - self.fill >= 8:
            struct.pack_into("<i", self.bins[-1], self.fill, len(self.bins[-1]) - self.fill)

    def patch(self, offset, fmt, *values):
        """Writes into the content of the cell at `offset`."""
        pos = offset + 4
        for b in self.bins:
            if pos < len(b):
                struct.pack_into(fmt, b, pos, *values)
                return
            pos -= len(b)
        raise ValueError("offset outside the hive")

    def image(self, root, sequence=(1, 1), fmt=1, major=1, minor=None):
        self._close_bin()
        data = b"".join(bytes(b) for b in self.bins)
        base = bytearray(PAGE)
        struct.pack_into("<4sIIQIIIIII", base, 0, b"regf", sequence[0], sequence[1],
                         0x01D0000000000000, major, self.minor if minor is None else minor,
                         0, fmt, root, len(data))
        name = "crafted\\hive".encode("utf-16-le")
        base[0x30:0x30 + len(name)] = name
        struct.pack_into("<I", base, 0x1FC, checksum(base))
        return bytes(base) + data


def security_descriptor():
    # Self-relative, an empty DACL present: revision 1, control 0x8004.
    acl = struct.pack("<BBHHH", 2, 0, 8, 0, 0)
    return struct.pack("<BBHIIII", 1, 0, 0x8004, 0, 0, 0, 20) + acl


def name_form(name, force_utf16=False):
    if not force_utf16 and all(ord(c) < 256 for c in name):
        return name.encode("latin-1"), True
    return name.encode("utf-16-le"), False


def upper(name):
    return name.upper()


def lh_hash(name):
    h = 0
    for c in upper(name):
        h = (h * 37 + ord(c)) & 0xFFFFFFFF
    return h


def lf_hint(name):
    hint = bytearray(4)
    for k in range(min(4, len(name)) - 1, -1, -1):
        if ord(name[k]) > 255:
            break
        hint[k] = ord(name[k])
    return bytes(hint)


class Key:
    def __init__(self, name, values=(), subkeys=(), kind=None, utf16=False, ri_split=2):
        self.name = name
        self.values = list(values)      # (name, type, bytes, utf16-name)
        self.subkeys = list(subkeys)
        self.kind = kind                # "lf", "lh", "li", "ri" or None (by minor)
        self.utf16 = utf16
        self.ri_split = ri_split


def write_data(hive, data):
    """The value's data field and size field."""
    if len(data) <= 4:
        return struct.unpack("<I", data.ljust(4, b"\0"))[0], len(data) | 0x80000000
    if len(data) > BIG_SEGMENT and hive.minor >= 4:
        segments = [data[i:i + BIG_SEGMENT] for i in range(0, len(data), BIG_SEGMENT)]
        cells = [hive.alloc(s) for s in segments]
        listing = hive.alloc(b"".join(struct.pack("<I", c) for c in cells))
        db = hive.alloc(struct.pack("<2sHI", b"db", len(cells), listing))
        return db, len(data)
    return hive.alloc(data), len(data)


def write_key(hive, key, parent, security, sort=True):
    raw, one_byte = name_form(key.name, key.utf16)
    nk = bytearray(76 + len(raw))
    flags = 0x20 if one_byte else 0
    if parent == 0:
        flags |= 0x0C   # the hive's entry key, never deleted
    struct.pack_into("<2sHQIIIIIIIIIIIIIIIHH", nk, 0, b"nk", flags, 0x01D0000000000100, 0,
                     parent, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF, security, 0xFFFFFFFF,
                     0, 0, 0, 0, 0, len(raw), 0)
    nk[76:] = raw
    me = hive.alloc(bytes(nk))
    hive.nodes[key.name] = me
    # values
    if key.values:
        offsets = []
        largest_name = largest_data = 0
        for vname, vtype, vdata, vutf16 in key.values:
            vraw, vone = name_form(vname, vutf16)
            field, size = write_data(hive, vdata)
            vk = struct.pack("<2sHIIIHH", b"vk", len(vraw), size, field, vtype,
                             1 if vone and vraw else 0, 0) + vraw
            offsets.append(hive.alloc(vk))
            hive.value_nodes[vname] = offsets[-1]
            largest_name = max(largest_name, len(vname) * 2)
            largest_data = max(largest_data, len(vdata))
        listing = hive.alloc(b"".join(struct.pack("<I", o) for o in offsets))
        hive.patch(me + 0x24, "<II", len(offsets), listing)
        hive.patch(me + 0x3C, "<II", largest_name, largest_data)
    # sub-keys, sorted by upper-cased name as the format requires
    if key.subkeys:
        children = sorted(key.subkeys, key=lambda k: upper(k.name)) if sort else key.subkeys
        nodes = [write_key(hive, child, me, security) for child in children]
        kind = key.kind or ("lf" if hive.minor < 4 else "lh")

        def leaf(kind, pairs):
            body = b""
            for child, node in pairs:
                if kind == "li":
                    body += struct.pack("<I", node)
                elif kind == "lf":
                    body += struct.pack("<I", node) + lf_hint(child.name)
                else:
                    body += struct.pack("<II", node, lh_hash(child.name))
            return hive.alloc(kind.encode() + struct.pack("<H", len(pairs)) + body)

        pairs = list(zip(children, nodes))
        if kind == "ri":
            step = key.ri_split
            subs = [leaf("li" if i % 2 == 0 else ("lf" if hive.minor < 4 else "lh"),
                         pairs[j:j + step])
                    for i, j in enumerate(range(0, len(pairs), step))]
            listing = hive.alloc(b"ri" + struct.pack("<H", len(subs)) +
                                 b"".join(struct.pack("<I", s) for s in subs))
        else:
            listing = leaf(kind, pairs)
        hive.lists[key.name] = listing
        hive.patch(me + 0x14, "<I", len(nodes))
        hive.patch(me + 0x1C, "<I", listing)
        hive.patch(me + 0x34, "<I", max(len(c.name) * 2 for c in children))
    return me


def build(minor, root, security_refs=1, **image_args):
    hive = Hive(minor)
    sd = security_descriptor()
    sk = hive.alloc(struct.pack("<2sHIIII", b"sk", 0, 0, 0, security_refs, len(sd)) + sd)
    hive.patch(sk + 4, "<II", sk, sk)
    node = write_key(hive, root, 0, sk)
    return hive, node, hive.image(node, **image_args)


def sz(text):
    return (text + "\0").encode("utf-16-le")


def crafted_tree():
    many = [Key("Item%02d" % i, values=[("n", 4, struct.pack("<I", i), False)])
            for i in range(7)]
    return Key("ROOT", values=[("", 1, sz("default"), False)], subkeys=[
        Key("Control", kind="lf", values=[
            ("Text", 1, sz("hello"), False),
            ("Expand", 2, sz("%SystemRoot%\\x"), False),
            ("Multi", 7, sz("a") + sz("bc") + b"\0\0", False),
            ("Dword", 4, struct.pack("<I", 0x12345678), False),
            ("Qword", 11, struct.pack("<Q", 0x0102030405060708), False),
            ("Small", 3, b"\x01\x02\x03", False),
            ("Empty", 3, b"", False),
            ("Blob", 3, bytes(range(256)) * 2, False),
            ("M\u00fcller", 1, sz("one-byte name"), False),
            ("Wide\u4e00", 1, sz("UTF-16 name"), True),
        ], subkeys=[Key("Alpha"), Key("beta"), Key("Gamma")]),
        Key("Hashed", kind="lh", subkeys=[Key("one"), Key("two"), Key("three")]),
        Key("Indexed", kind="li", subkeys=[Key("a"), Key("b"), Key("c"), Key("d")]),
        Key("Rooted", kind="ri", subkeys=many, ri_split=3),
        Key("Names", subkeys=[Key("\u00c4rger"), Key("Caf\u00e9", utf16=True),
                              Key("\u4e00\u4e8c")]),
        Key("Big", values=[("Large", 3, bytes((i * 7) & 0xFF for i in range(40000)), False),
                           ("Medium", 3, bytes((i * 3) & 0xFF for i in range(16000)), False)]),
    ])


def damaged(directory):
    os.makedirs(directory, exist_ok=True)
    good = build(5, Key("ROOT", values=[("v", 3, b"12345678", False)],
                        subkeys=[Key("Sub")]))[2]

    def write(name, data):
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)

    def rebase(mutate):
        block = bytearray(good[:PAGE])
        mutate(block)
        struct.pack_into("<I", block, 0x1FC, checksum(block))
        return bytes(block) + good[PAGE:]

    write("good.hive", good)

    def patched(edit):
        hive, root, _ = build(5, Key("ROOT", values=[("v", 3, b"12345678", False)],
                                    subkeys=[Key("Sub", subkeys=[Key("Leaf")])]))
        edit(hive)
        return hive.image(root)

    # Counts and sizes from the file that point past what the cells hold.
    write("value-count.hive", patched(lambda h: h.patch(h.nodes["ROOT"] + 0x24, "<I", 0x10000000)))
    write("data-size.hive", patched(lambda h: h.patch(h.value_nodes["v"] + 4, "<I", 0x7FFFFFF0)))
    # A text value claiming almost 2 GiB: nothing may be sized by that claim.
    text_hive, text_root, _ = build(5, Key("ROOT", values=[("v", 1, "text\0".encode("utf-16-le"), False)]))
    text_hive.patch(text_hive.value_nodes["v"] + 4, "<I", 0x7FFFFFF0)
    write("string-size.hive", text_hive.image(text_root))
    # Sub lists itself as its own sub-key: an endless tree.
    write("cycle.hive", patched(lambda h: h.patch(h.lists["Sub"] + 4, "<I", h.nodes["Sub"])))
    # A key whose name holds the path separator.
    write("slash-name.hive", build(5, Key("ROOT", subkeys=[Key("Parent", subkeys=[Key("a\\b")])]))[2])
    # The root's list names a cell that is no list.
    write("bad-list.hive", patched(lambda h: h.patch(h.nodes["ROOT"] + 0x1C, "<I", h.nodes["Sub"])))
    write("short.hive", good[:8191])
    bad_sum = bytearray(good)
    struct.pack_into("<I", bad_sum, 0x1FC, (checksum(bad_sum) + 1) & 0xFFFFFFFF)
    write("checksum.hive", bytes(bad_sum))
    write("minor0.hive", rebase(lambda b: struct.pack_into("<I", b, 0x18, 0)))
    write("minor6.hive", rebase(lambda b: struct.pack_into("<I", b, 0x18, 6)))
    write("format2.hive", rebase(lambda b: struct.pack_into("<I", b, 0x20, 2)))
    write("sequence.hive", rebase(lambda b: struct.pack_into("<II", b, 4, 5, 6)))
    write("major2.hive", rebase(lambda b: struct.pack_into("<I", b, 0x14, 2)))
    write("signature.hive", rebase(lambda b: b.__setitem__(slice(0, 4), b"regx")))
    # Bins size beyond the file, and not a multiple of a page.
    write("bins-beyond.hive", rebase(lambda b: struct.pack_into("<I", b, 0x28, len(good))))
    write("bins-odd.hive", rebase(lambda b: struct.pack_into("<I", b, 0x28, 100)))
    # A file longer than its base block says: cut at a writable open.
    write("longer.hive", good + b"\0" * PAGE)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what")
    parser.add_argument("out")
    parser.add_argument("count", nargs="?", type=int, default=0)
    parser.add_argument("--minor", type=int, default=5)
    args = parser.parse_args()
    if args.what == "empty":
        data = build(args.minor, Key("ROOT"))[2]
    elif args.what == "crafted":
        data = build(args.minor, crafted_tree())[2]
    elif args.what == "wide-list":
        keys = [Key("K%04d" % i) for i in range(args.count)]
        data = build(3, Key("ROOT", subkeys=[Key("Wide", kind="lf", subkeys=keys)]))[2]
    elif args.what == "damaged":
        damaged(args.out)
        return 0
    else:
        parser.error("unknown kind " + args.what)
    with open(args.out, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
