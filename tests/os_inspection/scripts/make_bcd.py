#!/usr/bin/env python3
"""A partition's root folder with a boot store, for the boot store tests.

    make_bcd.py FOLDER KIND

FOLDER gets "bootmgr" and "Boot/BCD": an empty hive from the hive
generator, filled by hivexregedit --merge from the .reg text written here.
KIND:
    store       a boot manager and three entries (below)
    no-manager  the same objects without any time-out element
    no-bootmgr  the store, but no "bootmgr"
    empty-bootmgr  the store and a "bootmgr" of 0 bytes
    locked      "Boot/BCD" is listed but does not open (a link to nothing),
                as on a running system that holds the hive open
    chain SIGNATURE START
                a boot manager on the partition of that disk signature and
                start (bytes, both numbers as Python reads them) whose only
                entry, the default, chains to "\\ntldr" on the same partition

The store: the boot manager {9dea862c-5cdd-4e70-acc1-f32b344d4795} with a
time-out of 30 s (8 bytes), default {11111111-...}, its loader device a
kind-6 record (signature 0x12345678, start 1 MiB); the entry
{11111111-...} "Windows 7" (\\Windows\\system32\\winload.exe, OS device kind
6 at 0x12345678 / 0x20000200 bytes, 96 bytes long, system root \\Windows);
{22222222-...} "Earlier Windows" (\\ntldr, loader device kind 2, number 3);
{33333333-...} "Upper" (alternative path \\SYSTEM32\\WINLOAD.EXE,
OS device at a start 0x100100 that is no multiple of 512).
"""
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
HIVE_TOOLS = os.path.join(HERE, "..", "..", "config", "hive")

MANAGER = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}"
SEVEN = "{11111111-1111-1111-1111-111111111111}"
LEGACY = "{22222222-2222-2222-2222-222222222222}"
UPPER = "{33333333-3333-3333-3333-333333333333}"


def hexbytes(data):
    return ",".join("%02x" % b for b in data)


def text(value):
    return "hex(1):" + hexbytes((value + "\0").encode("utf-16-le"))


def multi(values):
    return "hex(7):" + hexbytes(("\0".join(values) + "\0\0").encode("utf-16-le"))


def device(kind, signature, location, length=88):
    record = bytearray(range(length))       # every byte recognisable
    struct.pack_into("<I", record, 16, kind)
    if kind == 6:
        struct.pack_into("<Q", record, 32, location)
    else:
        struct.pack_into("<I", record, 32, location)
    struct.pack_into("<I", record, 56, signature)
    return "hex:" + hexbytes(record)


def store(with_manager):
    objects = {
        MANAGER: {
            0x12000004: text("Windows Boot Manager"),
            0x11000001: device(6, 0x12345678, 0x100000),
            0x23000003: text(SEVEN),
            0x24000002: multi([LEGACY]),
        },
        SEVEN: {
            0x12000004: text("Windows 7"),
            0x12000002: text("\\Windows\\system32\\winload.exe"),
            0x21000001: device(6, 0x12345678, 0x20000200, 96),
            0x11000001: device(6, 0x12345678, 0x100000),
            0x22000002: text("\\Windows"),
        },
        LEGACY: {
            0x12000004: text("Earlier Windows"),
            0x12000002: text("\\ntldr"),
            0x11000001: device(2, 0x0BADCAFE, 3),
        },
        UPPER: {
            0x12000004: text("Upper"),
            0x42000002: text("\\SYSTEM32\\WINLOAD.EXE"),
            0x12000002: text("\\x"),
            0x21000001: device(6, 0x12345678, 0x100100),
            0x22000002: text("Windows"),
        },
    }
    if with_manager:
        objects[MANAGER][0x25000004] = "hex:" + hexbytes(struct.pack("<Q", 30))
    return render(objects)


def chain(signature, start):
    objects = {
        MANAGER: {
            0x12000004: text("Windows Boot Manager"),
            0x11000001: device(6, signature, start),
            0x23000003: text(LEGACY),
            0x24000002: multi([LEGACY]),
            0x25000004: "hex:" + hexbytes(struct.pack("<Q", 30)),
        },
        LEGACY: {
            0x12000004: text("Earlier Windows"),
            0x12000002: text("\\ntldr"),
            0x11000001: device(6, signature, start),
        },
    }
    return render(objects)


def render(objects):
    lines = ["Windows Registry Editor Version 5.00", "", "[\\Objects]", ""]
    for name, elements in objects.items():
        lines += ["[\\Objects\\%s]" % name, "", "[\\Objects\\%s\\Elements]" % name, ""]
        for element, value in elements.items():
            lines += ["[\\Objects\\%s\\Elements\\%08X]" % (name, element), '"Element"=' + value, ""]
    return "\n".join(lines) + "\n"


def main():
    folder, kind = sys.argv[1], sys.argv[2]
    boot = os.path.join(folder, "Boot")
    os.makedirs(boot, exist_ok=True)
    if kind != "no-bootmgr":
        with open(os.path.join(folder, "bootmgr"), "wb") as f:
            f.write(b"" if kind == "empty-bootmgr" else b"BOOTMGR stand-in\n")
    hive = os.path.join(boot, "BCD")
    if kind == "locked":
        os.symlink("held-by-the-running-system", hive)
        return 0
    subprocess.run([sys.executable, os.path.join(HIVE_TOOLS, "make_hives.py"), "empty", hive, "--minor", "3"],
                   check=True)
    reg = os.path.join(folder, "bcd.reg")
    with open(reg, "w") as f:
        f.write(chain(int(sys.argv[3], 0), int(sys.argv[4], 0)) if kind == "chain" else store(kind != "no-manager"))
    subprocess.run([sys.executable, os.path.join(HIVE_TOOLS, "hive_oracle.py"), "merge", hive, reg], check=True)
    os.remove(reg)
    return 0


if __name__ == "__main__":
    sys.exit(main())
