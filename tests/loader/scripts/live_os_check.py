#!/usr/bin/env python3
"""Checks the live-OS description an activation stored on a disk image, read
through the published loader-area layout (read_loader_area.py) and an XML
reader:
  live_os_check.py IMG ramdisk|file PARTITION SYSTEM_ROOT
"ramdisk": the description is /etc/live_os.xml of the stored ramdisk (a
gzip newc archive, the activation's part appended as a further member);
"file": it is the area's file "live_os.xml".  The document must be UTF-8
with a byte-order mark and the XML declaration, lines ending in CR LF, one
element "live_os" without children or text, with exactly the attributes
partition, system_root and live_os_type and the given values ("windows"
for the last).  Prints the document; exit status 1 with the reason when a
check fails.
"""
import gzip
import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))


def area_file(image, name11):
    return subprocess.run([sys.executable, os.path.join(HERE, 'read_loader_area.py'), image, 'cat', name11],
                          check=True, stdout=subprocess.PIPE).stdout


def newc_entries(archive):
    """(name, data) of every entry of a newc archive, in order; the zero
    padding between concatenated archives is passed over."""
    at = 0
    while at + 110 <= len(archive):
        if archive[at:at + 6] != b'070701':
            if archive[at] == 0:
                at += 1
                continue
            raise ValueError('not a newc header at %d' % at)
        size = int(archive[at + 54:at + 62], 16)
        name_size = int(archive[at + 94:at + 102], 16)
        name = archive[at + 110:at + 110 + name_size - 1].decode()
        data_at = (at + 110 + name_size + 3) // 4 * 4
        yield name, archive[data_at:data_at + size]
        at = (data_at + size + 3) // 4 * 4


def fail(text):
    print('FAIL: ' + text)
    sys.exit(1)


def main():
    image, where, partition, system_root = sys.argv[1:5]
    if where == 'ramdisk':
        archive = gzip.decompress(area_file(image, 'RAMDISK DAT'))
        found = [data for name, data in newc_entries(archive) if name.lstrip('./') == 'etc/live_os.xml']
        if not found:
            fail('no /etc/live_os.xml in the ramdisk')
        document = found[-1]
    else:
        document = area_file(image, 'LIVE_OS XML')
    sys.stdout.write(document.decode('utf-8', 'replace') + '\n')
    if not document.startswith(b'\xef\xbb\xbf<?xml '):
        fail('no byte-order mark and XML declaration')
    if not document.endswith(b'\r\n') or b'\n' in document.replace(b'\r\n', b''):
        fail('lines do not end in CR LF')
    root = ElementTree.fromstring(document[3:])
    if root.tag != 'live_os' or len(root) != 0 or (root.text or '').strip():
        fail('the element is not a bare "live_os"')
    want = {'partition': partition, 'system_root': system_root, 'live_os_type': 'windows'}
    if dict(root.attrib) != want:
        fail('attributes %r, expected %r' % (dict(root.attrib), want))
    print('ok')


if __name__ == '__main__':
    main()
