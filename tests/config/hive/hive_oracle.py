#!/usr/bin/env python3
"""Reads a hive through the hivex tools and prints it as sorted lines:

    K <path>
    V <path>\t<name>\t<type>\t<hex bytes>

    hive_oracle.py export HIVE      (hivexregedit --export)
    hive_oracle.py merge HIVE REG   (hivexregedit --merge of a .reg text)
"""
import os
import re
import subprocess
import sys


def run_export(hive):
    env = dict(os.environ, PERL_UNICODE="SO", LC_ALL="C.UTF-8")
    out = subprocess.run(["hivexregedit", "--export", hive, "\\"], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    return out.stdout.decode("utf-8")


def unquote(text):
    # "name" with \" and \\ escapes; returns (name, rest after the closing quote)
    assert text[0] == '"'
    name = []
    i = 1
    while text[i] != '"':
        if text[i] == "\\":
            i += 1
        name.append(text[i])
        i += 1
    return "".join(name), text[i + 1:]


def normalise(text):
    lines = []
    path = None
    for raw in text.splitlines():
        line = raw.rstrip("\r")
        if not line or line.startswith("Windows Registry Editor"):
            continue
        if line.startswith("["):
            path = line[1:-1]
            if path.startswith("\\"):
                path = path[1:]
            lines.append("K " + path)
            continue
        if line.startswith("@="):
            name, rest = "", line[1:]
        else:
            name, rest = unquote(line)
        assert rest.startswith("="), line
        rest = rest[1:]
        m = re.match(r"dword:([0-9a-fA-F]{8})$", rest)
        if m:
            value = int(m.group(1), 16)
            vtype, data = 4, value.to_bytes(4, "little").hex()
        else:
            m = re.match(r"hex(?:\(([0-9a-fA-F]+)\))?:(.*)$", rest)
            assert m, line
            vtype = int(m.group(1), 16) if m.group(1) else 3
            data = m.group(2).replace(",", "").replace("\\", "").replace(" ", "")
        lines.append("V %s\t%s\t%d\t%s" % (path, name, vtype, data.lower()))
    return sorted(lines)


def main():
    what = sys.argv[1]
    if what == "export":
        sys.stdout.write("".join(line + "\n" for line in normalise(run_export(sys.argv[2]))))
        return 0
    if what == "merge":
        subprocess.run(["hivexregedit", "--merge", sys.argv[2], "--prefix", "\\", sys.argv[3]],
                       check=True)
        return 0
    print("unknown request", what, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
