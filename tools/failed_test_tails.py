#!/usr/bin/env python3
"""Prints a few lines of each failed test's output from CTest's log.

    failed_test_tails.py <build tree>

The whole output is in the run's log; this keeps what tells the cause (the
first lines that speak of a failure or an error, and the last lines) short
enough to stand beside the summary at the end of the run.
"""
import re
import sys

MAX_TESTS = 6
FIRST = 4
LAST = 4
WIDTH = 200
CAUSE = re.compile(r"failure|error|failed|missing|cannot|no such|not found|timeout", re.I)
NOISE = re.compile(r"^\[ +(RUN|OK) +\]|\b0 failed\b")


def blocks(text):
    for block in re.split(r"\n(?=\d+/\d+ Testing: )", text):
        name = re.search(r"^\d+/\d+ Testing: (\S+)$", block, re.M)
        if not name or re.search(r"^Test Passed\.$", block, re.M):
            continue
        output = re.search(r"\nOutput:\n-{58}\n(.*?)<end of output>", block, re.S)
        lines = [l for l in (output.group(1) if output else "").splitlines() if l.strip()]
        yield name.group(1), lines


def main():
    try:
        with open(sys.argv[1] + "/Testing/Temporary/LastTest.log", errors="replace") as log:
            text = log.read()
    except OSError as error:
        print(f"no test log in {sys.argv[1]}: {error.strerror}")
        return
    failed = list(blocks(text))
    for name, lines in failed[:MAX_TESTS]:
        causes = [l for l in lines if CAUSE.search(l) and not NOISE.search(l)][:FIRST]
        shown = causes + [l for l in lines[-LAST:] if l not in causes]
        print(f"failed: {name}")
        for line in shown:
            print("  " + line[:WIDTH])
    if len(failed) > MAX_TESTS:
        print(f"... and {len(failed) - MAX_TESTS} more failed tests")


if __name__ == "__main__":
    main()
