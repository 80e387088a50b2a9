#!/usr/bin/env python3
"""The skip tally: a test CTest passed whose GoogleTest cases skipped is
listed with each case and its reason, and counted; a test that passed whole,
a failed test and a test CTest itself skipped are not."""
import os
import subprocess
import sys
import tempfile
from xml.sax.saxutils import escape

TOOL = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "skipped_cases.py")

SKIPPING = """[==========] Running 3 tests from 1 test suite.
[ RUN      ] Suite.Runs
[       OK ] Suite.Runs (0 ms)
[ RUN      ] Suite.NeedsAFeature
C:\\src\\a_test.cpp:12: Skipped\r
this system keeps no reparse points\r
[  SKIPPED ] Suite.NeedsAFeature (3 ms)\r
[ RUN      ] Suite.Silent
/src/a_test.cpp:20: Skipped

[  SKIPPED ] Suite.Silent (0 ms)
[==========] 3 tests from 1 test suite ran. (5 ms total)
[  PASSED  ] 1 test.
[  SKIPPED ] 2 tests, listed below:
[  SKIPPED ] Suite.NeedsAFeature
[  SKIPPED ] Suite.Silent
"""
WHOLE = "[==========] 1 test from 1 test suite ran. (0 ms total)\n[  PASSED  ] 1 test.\n"


def case(name, output, status="run", failure=False):
    inner = '<failure message="Failed"/>' if failure else ""
    return (f'<testcase name="{name}" classname="{name}" time="0.1" status="{status}">{inner}'
            f"<system-out>{escape(output)}</system-out></testcase>")


def run(cases):
    text = '<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="x" tests="1">' + "".join(cases) + "</testsuite>\n"
    with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False) as junit:
        junit.write(text)
    try:
        return subprocess.run([sys.executable, TOOL, junit.name], capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(junit.name)


def main():
    out = run([case("skipping", SKIPPING), case("whole", WHOLE), case("failed", SKIPPING, failure=True),
               case("notrun", "", status="notrun")])
    expected = ("  skipped in skipping: Suite.NeedsAFeature: this system keeps no reparse points; "
                "Suite.Silent: no reason given\nskipped 1\n")
    if out != expected:
        print(f"expected:\n{expected}got:\n{out}")
        return 1
    if run([case("whole", WHOLE)]) != "skipped 0\n":
        print("a test that passed whole was counted")
        return 1
    print("2 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
