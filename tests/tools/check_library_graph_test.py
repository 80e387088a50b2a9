#!/usr/bin/env python3
"""The library-graph check: a circle among the project's libraries fails it,
a one-way graph and circles outside the project do not."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "check_library_graph.py")

HEAD = 'digraph "wzt_cleanup" {\nnode [\n  fontsize = "12"\n];\n'


def graph(nodes, edges):
    text = HEAD
    for index, name in enumerate(nodes):
        text += f'    "node{index}" [ label = "{name}", shape = octagon ];\n'
    for source, target in edges:
        text += f'    "node{nodes.index(source)}" -> "node{nodes.index(target)}" [ style = dotted ] // {source} -> {target}\n'
    return text + "}\n"


def run(text):
    with tempfile.NamedTemporaryFile("w", suffix=".dot", delete=False) as dot:
        dot.write(text)
    try:
        return subprocess.run([sys.executable, CHECK, dot.name], capture_output=True, text=True)
    finally:
        os.unlink(dot.name)


CASES = [
    # name, nodes, edges, expected exit code, text expected on stderr
    ("one way", ["wzt_tool", "wzt_winsys", "wzt_common"],
     [("wzt_tool", "wzt_winsys"), ("wzt_winsys", "wzt_common"), ("wzt_tool", "wzt_common")], 0, ""),
    ("two libraries need each other", ["wzt_tool", "wzt_inst_supp", "wzt_common"],
     [("wzt_tool", "wzt_inst_supp"), ("wzt_inst_supp", "wzt_tool"), ("wzt_tool", "wzt_common")], 1,
     "wzt_inst_supp -> wzt_tool -> wzt_inst_supp"),
    ("a longer circle", ["wzt_common", "wzt_file", "wzt_config"],
     [("wzt_common", "wzt_config"), ("wzt_config", "wzt_file"), ("wzt_file", "wzt_common")], 1,
     "wzt_common -> wzt_config -> wzt_file -> wzt_common"),
    ("system libraries are not ours", ["wzt_common", "advapi32", "kernel32"],
     [("wzt_common", "advapi32"), ("advapi32", "kernel32"), ("kernel32", "advapi32")], 0, ""),
]

failures = 0
for name, nodes, edges, code, message in CASES:
    result = run(graph(nodes, edges))
    if result.returncode != code or message not in result.stderr:
        failures += 1
        print(f"FAIL {name}: exit {result.returncode}, stderr {result.stderr!r}")
    else:
        print(f"ok   {name}")
missing = subprocess.run([sys.executable, CHECK, "/nonexistent/graph.dot"], capture_output=True)
if missing.returncode == 0:
    failures += 1
    print("FAIL a missing graph file passes")
sys.exit(1 if failures else 0)
