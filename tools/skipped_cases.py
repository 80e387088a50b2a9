#!/usr/bin/env python3
"""The tests that passed for CTest but skipped some of their GoogleTest cases.

    skipped_cases.py <ctest junit file>

A GoogleTest program whose cases skip still ends with exit code 0, so CTest
counts it as passed.  Reads the output CTest kept of every test that passed
(ctest --output-junit, with room enough for the whole output), and prints
one line per such test with each skipped case and the reason it gave, then
a last line "skipped N": the number of those tests, which are no pass.
"""
import re
import sys
import xml.etree.ElementTree as ET

SUMMARY = re.compile(r'^\[  SKIPPED \] \d+ tests?, listed below:', re.M)
CASE = re.compile(r'^\[  SKIPPED \] (\S+) \(\d+ ms\)$', re.M)


def reasons(output):
    """Each skipped case with the text GTEST_SKIP() printed before it."""
    lines = output.splitlines()
    found = []
    for i, line in enumerate(lines):
        match = CASE.match(line)
        if not match:
            continue
        # "<file>:<line>: Skipped" and then the message, up to the case line.
        j = i - 1
        while j >= 0 and not lines[j].endswith(': Skipped') and not lines[j].startswith('[ RUN      ]'):
            j -= 1
        text = ' '.join(l.strip() for l in lines[j + 1:i] if l.strip()) if j >= 0 and lines[j].endswith(
            ': Skipped') else ''
        found.append((match.group(1), text or 'no reason given'))
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit('usage: skipped_cases.py <ctest junit file>')
    tree = ET.parse(sys.argv[1])
    count = 0
    for case in tree.getroot().iter('testcase'):
        if case.get('status') != 'run' or case.find('failure') is not None:
            continue
        output = ''.join(part.text or '' for part in case.iter('system-out')).replace('\r', '')
        if not SUMMARY.search(output):
            continue
        count += 1
        listed = '; '.join(f'{name}: {why}' for name, why in reasons(output))
        print(f'  skipped in {case.get("name")}: {listed}')
    print(f'skipped {count}')


if __name__ == '__main__':
    main()
