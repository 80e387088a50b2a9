#!/usr/bin/env python3
"""Cuts ICU's common data file down to the items the program uses.

    cut_icu_data.py --icupkg <icupkg> --keep <keep-list> <full.dat> <out.dat>

The keep list holds one regular expression per line (matched against the
whole item name, e.g. "brkitr/word.brk"); blank lines and lines starting with
'#' are ignored.  Every item of the full file that no expression matches is
removed with ICU's own icupkg, which writes the result.  Fails when an
expression matches nothing, so a renamed item cannot drop out unnoticed.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile


def read_patterns(path):
    patterns = []
    with open(path, encoding="utf-8") as keep:
        for line in keep:
            line = line.strip()
            if line and not line.startswith("#"):
                patterns.append((line, re.compile(line)))
    return patterns


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--icupkg", required=True)
    parser.add_argument("--keep", required=True)
    parser.add_argument("full")
    parser.add_argument("out")
    args = parser.parse_args()

    patterns = read_patterns(args.keep)
    listing = subprocess.run([args.icupkg, "-l", args.full], check=True, capture_output=True, text=True)
    items = [line.strip() for line in listing.stdout.splitlines() if line.strip()]

    used = set()
    drop = []
    for item in items:
        matched = [text for text, expression in patterns if expression.fullmatch(item)]
        used.update(matched)
        if not matched:
            drop.append(item)
    unused = [text for text, _ in patterns if text not in used]
    if unused:
        print("cut_icu_data: no item matches " + ", ".join(unused), file=sys.stderr)
        return 1

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with tempfile.NamedTemporaryFile("w", suffix=".lst", delete=False) as listed:
        listed.write("\n".join(drop) + "\n")
        drop_list = listed.name
    try:
        subprocess.run([args.icupkg, "-r", drop_list, args.full, args.out], check=True,
                       stdout=subprocess.DEVNULL)
    finally:
        os.unlink(drop_list)
    print(f"cut_icu_data: kept {len(items) - len(drop)} of {len(items)} items "
          f"({os.path.getsize(args.full)} -> {os.path.getsize(args.out)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
