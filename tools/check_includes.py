#!/usr/bin/env python3
"""Fails when an #include runs up the library order.

The libraries' CMake links say which area stands on which; this check holds
the same order for the source text: every #include line in src/, tests/ and
standins/ must name a header of the including file's own area or of an area
it may depend on (directly or through others).  The areas:

  src/<area>/...      the library of that area
  tests/support/...   the test helpers ("support")
  tests/<area>/...    the tests of <area>: they may include their own files,
                      the test helpers, <area> and whatever <area> may include,
                      and the test files of those areas
  standins/...        the stand-ins ("standins"); tests/standins tests them

A header is looked up as the compiler would find it (beside the including
file, then below tests/ for a test, src/ and the repository root); a header
found nowhere (the system's, or one the build generates) counts for the area
its path starts with, if any.

Inside an area, the folders of some libraries are rooms that stand on each
other one way too (ROOMS, PLUGIN_AREAS): in src/da_api a room includes its
own headers, those of the rooms below it and the interface at the folder's
top; in src/resizer the core at the top includes no file system's folder,
and a file system's folder includes the core and itself only.

Prints every include that runs up as
  <file>:<line>: "<header>" of area <to> included from area <from>
or, inside an area, as
  <file>:<line>: "<header>" of room <to> included from room <from>
then the table of allowed dependencies, and exits 1; exits 0 otherwise.
Usage: check_includes.py [<repository root>]
"""
import os
import re
import sys

# Which area may include which: each area's direct dependencies, as its
# library links them in CMake (an area may also include what those include).
ALLOWED = {
    "common": [],                        # errors, catalog, primitives: the bottom
    "windows": ["common"],               # the adaptation layer and the registry location
    "file": ["common", "windows"],
    "fdisk": ["common", "file"],
    "config": ["fdisk", "file", "common", "windows"],
    "processor": ["common", "file", "config", "windows"],
    "engine": ["fdisk", "common", "windows"],
    "resizer": ["fdisk", "common"],           # the resizer core, its processors, the ext journal reader
    "fsdriver": ["resizer", "fdisk", "file", "common"],
    "da_api": ["engine", "fsdriver", "resizer", "file", "fdisk", "common"],
    "os_inspection": ["da_api", "engine", "fsdriver", "fdisk", "file", "config", "common"],
    "operations": ["os_inspection", "fsdriver", "da_api", "engine", "processor", "common", "config"],
    "loader": ["operations", "os_inspection", "fdisk", "config", "file", "common"],
    "builder": ["loader", "processor", "config", "file", "common", "windows"],
    "winsys": ["common"],
    "delay_load": ["windows", "winsys", "common", "config"],
    "inst_supp": ["common", "file", "config", "winsys"],
    "tool": ["common", "file", "config", "winsys", "inst_supp", "builder", "loader", "operations", "os_inspection",
             "da_api", "engine", "processor", "windows", "delay_load"],
    # tests/support: the test helpers.
    "support": ["config", "file", "common"],
    # The stand-ins link no library of ours: they share only declarations
    # with the program (the record layout, the raw-disk library's interface,
    # the ADO interfaces), and nothing of ours includes them.
    "standins": ["common", "engine", "tool"],
}

# Rooms of an area, lowest first: a file in a room may include the files at
# the area's top (the library's interface) and those of its own room and of
# the rooms before it; the top includes no room.
ROOMS = {
    "da_api": [
        "seams",        # what the command interface asks of the layers below it
        "state",        # the context, records, parameter blocks, saved values, pending list
        "operation",    # the prepared operation, its steps and its commit
        "split_merge",  # split and merge: the mover list, the movers, their operations
        "commands",     # the command table, the handlers and the queries, the lifetime
    ],
}

# Areas whose top is a core and whose folders are plug-ins of it: a plug-in
# includes the core and its own folder only, the core no plug-in.
PLUGIN_AREAS = {"resizer"}

# The tests of these folders test this area.
TESTED_AREA = {"standins": "standins", "tools": None}

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inc", ".ipp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def closure(area, allowed=ALLOWED):
    """The areas `area` may include, itself among them."""
    seen, stack = {area}, [area]
    while stack:
        for dep in allowed.get(stack.pop(), ()):
            if dep not in seen:
                seen.add(dep)
                stack.append(dep)
    return seen


def area_of(rel):
    """The area of a file given by its path below the root, or None."""
    parts = rel.split("/")
    if len(parts) < 2:
        return None
    if parts[0] == "src" and len(parts) > 2:
        return parts[1]
    if parts[0] == "standins":
        return "standins"
    if parts[0] == "tests" and len(parts) > 2:
        return "support" if parts[1] == "support" else "tests/" + parts[1]
    return None


def may_include(area):
    """The areas a file of `area` may include."""
    if area.startswith("tests/"):
        folder = area[len("tests/"):]
        tested = TESTED_AREA.get(folder, folder)
        result = {area} | closure("support")
        if tested is not None:
            below = closure(tested)
            result |= below | {"tests/" + lower for lower in below}
        return result
    return closure(area)


def resolve(root, rel, header):
    """The included file's path below the root, or None when not found."""
    bases = [os.path.dirname(rel)]
    if rel.startswith("tests/"):
        bases.append("tests")
    bases += ["src", "standins/common" if rel.startswith("standins/") else None, ""]
    for base in bases:
        if base is None:
            continue
        candidate = os.path.normpath(os.path.join(base, header))
        if not candidate.startswith("..") and os.path.isfile(os.path.join(root, candidate)):
            return candidate.replace(os.sep, "/")
    return None


def source_files(root):
    for top in ("src", "tests", "standins"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def room_of(rel):
    """(area, room) of a file of src/ whose area has rooms or plug-ins; the
    room is "" at the area's top.  None for other files."""
    parts = rel.split("/")
    if len(parts) < 3 or parts[0] != "src" or (parts[1] not in ROOMS and parts[1] not in PLUGIN_AREAS):
        return None
    return parts[1], (parts[2] if len(parts) > 3 else "")


def room_allows(area, room, to):
    """Whether a file of `room` may include one of room `to` of the same area."""
    if to == room or to == "":
        return True
    if area in PLUGIN_AREAS or room == "":
        return False
    order = ROOMS[area]
    if room not in order or to not in order:
        return False
    return order.index(to) < order.index(room)


def room_problem(area, room, to):
    """The text of a room that is not in the area's order, else None."""
    for name in (room, to):
        if area in ROOMS and name != "" and name not in ROOMS[area]:
            return f"room {name} of area {area} is not in the order of its rooms"
    return None


def check(root):
    """(problems, number of files): each problem one printable line."""
    problems, count = [], 0
    for rel in source_files(root):
        area = area_of(rel)
        if area is None:
            continue
        count += 1
        if not area.startswith("tests/") and area not in ALLOWED:
            problems.append(f"{rel}: area {area} is not in the table of allowed dependencies")
            continue
        allowed = may_include(area)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                header = match.group(2)
                target = resolve(root, rel, header)
                if target is not None:
                    to = area_of(target)
                else:
                    first = header.split("/")[0]
                    to = first if "/" in header and first in ALLOWED else None
                if to is not None and to not in allowed:
                    problems.append(f'{rel}:{number}: "{header}" of area {to} included from area {area}')
                    continue
                own, theirs = room_of(rel), room_of(target) if target is not None else None
                if own is None or theirs is None or own[0] != theirs[0]:
                    continue
                unknown = room_problem(own[0], own[1], theirs[1])
                if unknown is not None:
                    problems.append(f"{rel}:{number}: {unknown}")
                elif not room_allows(own[0], own[1], theirs[1]):
                    problems.append(f'{rel}:{number}: "{header}" of room {own[0]}/{theirs[1] or "(top)"} '
                                    f'included from room {own[0]}/{own[1] or "(top)"}')
    return problems, count


def print_table(out):
    print("allowed dependencies (each area may also include what these include):", file=out)
    width = max(len(area) for area in ALLOWED)
    for area, deps in ALLOWED.items():
        print(f"  {area:<{width}} -> {', '.join(deps) if deps else '(none)'}", file=out)
    print("  tests/<area> -> support, <area> and what it may include, and the tests of those", file=out)
    for area, order in ROOMS.items():
        print(f"rooms of {area}, each on those before it and the folder's top: {', '.join(order)}", file=out)
    for area in sorted(PLUGIN_AREAS):
        print(f"{area}: the core at the top, each folder a plug-in on the core only", file=out)


def main(argv):
    if len(argv) > 2:
        print("usage: check_includes.py [<repository root>]", file=sys.stderr)
        return 2
    root = argv[1] if len(argv) == 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    if not os.path.isdir(os.path.join(root, "src")):
        print(f"include check: no src folder below {root}", file=sys.stderr)
        return 1
    problems, count = check(root)
    if problems:
        for problem in problems:
            print("include runs up: " + problem, file=sys.stderr)
        print_table(sys.stderr)
        return 1
    print(f"includes of {count} files: one-way, between areas and between rooms")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
