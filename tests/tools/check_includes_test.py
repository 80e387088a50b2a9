#!/usr/bin/env python3
"""The include check: an #include that runs up the library order fails it,
naming the file, the line, the header and both areas; includes that point
down, a test's includes of what its library may include, system and
generated headers do not.  A back-up include planted in a copy of the real
tree fails it; the real tree passes."""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CHECK = os.path.join(ROOT, "tools", "check_includes.py")

# Headers every synthetic tree holds.
HEADERS = ["src/da_api/da_api.h", "src/da_api/state/da_state.h", "src/da_api/commands/da_dispatch.h",
           "src/resizer/request.h", "src/resizer/ntfs/ntfs_processor.h", "src/resizer/fat/fat_processor.h",
           "src/common/error.h", "src/windows/layer.h", "src/fdisk/stage.h", "src/engine/disk.h",
           "src/config/resource_stream.h", "src/os_inspection/partition_fs.h", "src/tool/context.h",
           "tests/support/catalog_fixture.h", "tests/fsdriver/test_support.h", "tests/tool/tool_only.h",
           "standins/frzcore/standin_state.h"]


def run(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


def run_tree(files):
    with tempfile.TemporaryDirectory() as root:
        for path in HEADERS:
            files = [(path, "#pragma once\n")] + files
        for path, text in files:
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write(text)
        return run(root)


def source(*includes):
    return "// a source\n" + "".join(f"#include {name}\n" for name in includes) + "int x;\n"


CASES = [
    # name, files, expected exit code, texts expected on stderr
    ("an include pointing down", [("src/config/a.cpp", source('"common/error.h"', "<windows.h>"))], 0, []),
    ("an include through the area below", [("src/tool/a.cpp", source('"fdisk/stage.h"'))], 0, []),
    ("the adaptation layer on common", [("src/windows/a_win32.cpp", source('"common/error.h"'))], 0, []),
    ("common including the adaptation layer above it",
     [("src/common/a_win32.cpp", source('"common/error.h"', '"windows/layer.h"'))], 1,
     ['src/common/a_win32.cpp:3: "windows/layer.h" of area windows included from area common',
      "common        -> (none)", "windows       -> common"]),
    ("an include running up",
     [("src/common/a.cpp", source('"common/error.h"', '"config/resource_stream.h"'))], 1,
     ['src/common/a.cpp:3: "config/resource_stream.h" of area config included from area common',
      "allowed dependencies", "config        -> fdisk, file, common, windows"]),
    ("an area's own generated header", [("src/engine/a.cpp", source('"engine/boot_code_image.h"'))], 0, []),
    ("another area's generated header above",
     [("src/fdisk/a.cpp", source('"engine/boot_code_image.h"'))], 1,
     ['src/fdisk/a.cpp:2: "engine/boot_code_image.h" of area engine included from area fdisk']),
    ("a header running up",
     [("src/windows/b.h", source('"config/resource_stream.h"'))], 1,
     ['src/windows/b.h:2: "config/resource_stream.h" of area config included from area windows']),
    ("a test of what its library may include",
     [("tests/da_api/a_test.cpp",
       source('"engine/disk.h"', '"support/catalog_fixture.h"', '"fsdriver/test_support.h"', "<gtest/gtest.h>"))],
     0, []),
    ("a test of a library above its own",
     [("tests/da_api/a_test.cpp", source('"os_inspection/partition_fs.h"'))], 1,
     ['tests/da_api/a_test.cpp:2: "os_inspection/partition_fs.h" of area os_inspection '
      "included from area tests/da_api"]),
    ("a test helper of an area above",
     [("tests/engine/a_test.cpp", source('"tool/tool_only.h"'))], 1,
     ['tests/engine/a_test.cpp:2: "tool/tool_only.h" of area tests/tool included from area tests/engine']),
    ("a library including a test helper",
     [("src/config/a.cpp", source('"support/catalog_fixture.h"'))], 1,
     ['src/config/a.cpp:2: "support/catalog_fixture.h" of area support included from area config']),
    ("a stand-in sharing the program's declarations",
     [("standins/frzcore/a.cpp", source('"standin_state.h"', '"common/error.h"', '"engine/disk.h"'))], 0, []),
    ("a stand-in included by the program",
     [("src/engine/a.cpp", source('"standins/frzcore/standin_state.h"'))], 1,
     ['src/engine/a.cpp:2: "standins/frzcore/standin_state.h" of area standins included from area engine']),
    ("a room on a room below it and the interface",
     [("src/da_api/commands/a.cpp", source('"da_api/state/da_state.h"', '"da_api/da_api.h"'))], 0, []),
    ("a room including a room above it",
     [("src/da_api/state/a.cpp", source('"da_api/commands/da_dispatch.h"'))], 1,
     ['src/da_api/state/a.cpp:2: "da_api/commands/da_dispatch.h" of room da_api/commands '
      "included from room da_api/state", "rooms of da_api"]),
    ("the interface including a room",
     [("src/da_api/b.h", source('"da_api/state/da_state.h"'))], 1,
     ['src/da_api/b.h:2: "da_api/state/da_state.h" of room da_api/state included from room da_api/(top)']),
    ("a room missing from the order",
     [("src/da_api/newroom/a.cpp", source('"da_api/state/da_state.h"'))], 1,
     ["src/da_api/newroom/a.cpp:2: room newroom of area da_api is not in the order of its rooms"]),
    ("a file system's folder on the resizer core",
     [("src/resizer/ntfs/a.cpp", source('"resizer/request.h"', '"resizer/ntfs/ntfs_processor.h"'))], 0, []),
    ("the resizer core including a file system's folder",
     [("src/resizer/a.cpp", source('"resizer/ntfs/ntfs_processor.h"'))], 1,
     ['src/resizer/a.cpp:2: "resizer/ntfs/ntfs_processor.h" of room resizer/ntfs included from room resizer/(top)']),
    ("one file system's folder including another's",
     [("src/resizer/ntfs/a.cpp", source('"resizer/fat/fat_processor.h"'))], 1,
     ['src/resizer/ntfs/a.cpp:2: "resizer/fat/fat_processor.h" of room resizer/fat included from room resizer/ntfs']),
    ("an area missing from the table", [("src/newarea/a.cpp", source('"common/error.h"'))], 1,
     ["src/newarea/a.cpp: area newarea is not in the table"]),
]


def check_case(name, code, expected, result):
    if result.returncode != code or any(text not in result.stderr for text in expected):
        print(f"FAIL {name}: exit {result.returncode}, stderr {result.stderr!r}")
        return 1
    print(f"ok   {name}")
    return 0


def not_sources(folder, names):
    return [name for name in names
            if not os.path.isdir(os.path.join(folder, name)) and not name.endswith((".cpp", ".h"))]


def planted_in_copy(path, header):
    """A copy of the real tree with one back-up include planted as the
    second line of `path`."""
    with tempfile.TemporaryDirectory() as root:
        for top in ("src", "tests", "standins"):
            # The sources only: the check reads nothing else.
            shutil.copytree(os.path.join(ROOT, top), os.path.join(root, top), ignore=not_sources)
        target = os.path.join(root, path)
        with open(target, encoding="utf-8") as text:
            lines = text.read().split("\n")
        lines.insert(1, f'#include "{header}"')
        with open(target, "w", encoding="utf-8") as out:
            out.write("\n".join(lines))
        return run(root)


failures = 0
for name, files, code, expected in CASES:
    failures += check_case(name, code, expected, run_tree(files))
failures += check_case("a back-up include planted in the real tree", 1,
                       ['src/windows/layer_nt.cpp:2: "config/resource_stream.h" of area config '
                        "included from area windows"],
                       planted_in_copy("src/windows/layer_nt.cpp", "config/resource_stream.h"))
failures += check_case("the adaptation layer planted in the real tree's common", 1,
                       ['src/common/error.cpp:2: "windows/layer.h" of area windows included from area common'],
                       planted_in_copy("src/common/error.cpp", "windows/layer.h"))
failures += check_case("the real tree", 0, [], run(ROOT))
if run(os.path.join(ROOT, "no-such-folder")).returncode == 0:
    failures += 1
    print("FAIL a missing tree passes")
sys.exit(1 if failures else 0)
