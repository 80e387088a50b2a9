#!/usr/bin/env python3
"""Reads a configuration file the way an outside reader would and prints it:

    R <name of the root element's "name">
    V <path>\t<name>\t<type>\t<decoded text form>
    K <path>

Checks on the way (exit status 1 when one fails): the UTF-8 byte-order mark,
root element "registry", at each level values before keys, each ordered by
name (UTF-16 code units), every value text enclosed in quotation marks.
Binary values are shown as hex of their base64 decoding.
"""
import base64
import sys
import xml.etree.ElementTree as ET


def utf16_key(text):
    return text.encode("utf-16-be")


def walk(element, path, out, problems):
    seen_key = False
    names = {"value": [], "key": []}
    for child in element:
        name = child.get("name", "")
        if child.tag == "value":
            if seen_key:
                problems.append("value after key in " + path)
            # The writer indents: the quotation marks bound the text form.
            text = (child.text or "").strip()
            if not (len(text) >= 2 and text[0] == '"' and text[-1] == '"'):
                problems.append("unquoted value %s\\%s" % (path, name))
            inner = text[1:-1]
            vtype = child.get("type", "")
            if vtype == "TBinaryValue":
                inner = base64.b64decode(inner).hex()
            out.append("V %s\t%s\t%s\t%s" % (path, name, vtype, inner.replace("\n", "\\n")))
            names["value"].append(name)
        else:
            seen_key = True
            names["key"].append(name)
            sub = name if not path else path + "\\" + name
            out.append("K " + sub)
            walk(child, sub, out, problems)
    for kind, listed in names.items():
        if listed != sorted(listed, key=utf16_key):
            problems.append("%ss out of order in %s" % (kind, path))


def main():
    data = open(sys.argv[1], "rb").read()
    problems = []
    if not data.startswith(b"\xef\xbb\xbf"):
        problems.append("no byte-order mark")
    root = ET.fromstring(data[3:] if data.startswith(b"\xef\xbb\xbf") else data)
    if root.tag != "registry":
        problems.append("root is " + root.tag)
    out = ["R " + root.get("name", "")]
    walk(root, "", out, problems)
    sys.stdout.write("".join(line + "\n" for line in out))
    for p in problems:
        print("PROBLEM " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
