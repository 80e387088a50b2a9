#!/usr/bin/env python3
"""Fails when the project's libraries depend on each other in a circle.

Reads the dependency graph CMake writes with --graphviz=<file> and looks for
cycles among the project's own libraries (targets named wzt_*).  Prints each
cycle found as "a -> b -> ... -> a" and exits 1; exits 0 when the graph is
acyclic.  A missing graph file is a failure too: the check must not pass
unseen.
"""
import re
import sys

NODE = re.compile(r'^\s*"?(node\d+)"?\s*\[\s*label\s*=\s*"([^"]+)"')
EDGE = re.compile(r'^\s*"?(node\d+)"?\s*->\s*"?(node\d+)"?')


def read_graph(path):
    names, edges = {}, {}
    with open(path, encoding="utf-8") as dot:
        for line in dot:
            node = NODE.match(line)
            if node:
                names[node.group(1)] = node.group(2)
                continue
            edge = EDGE.match(line)
            if edge:
                edges.setdefault(edge.group(1), set()).add(edge.group(2))
    graph = {}
    for source, targets in edges.items():
        source_name = names.get(source, source)
        for target in targets:
            graph.setdefault(source_name, set()).add(names.get(target, target))
    return graph


def find_cycles(graph, own):
    """Cycles through the project's libraries, each reported once."""
    own_graph = {lib: {dep for dep in graph.get(lib, ()) if own(dep)} for lib in graph if own(lib)}
    cycles, seen = [], set()
    state = {}   # absent: not visited; 1: on the current path; 2: done
    path = []

    def visit(lib):
        state[lib] = 1
        path.append(lib)
        for dep in sorted(own_graph.get(lib, ())):
            if state.get(dep) == 1:
                cycle = path[path.index(dep):] + [dep]
                key = frozenset(cycle)
                if key not in seen:
                    seen.add(key)
                    cycles.append(cycle)
            elif dep not in state:
                visit(dep)
        path.pop()
        state[lib] = 2

    for lib in sorted(own_graph):
        if lib not in state:
            visit(lib)
    return cycles


def main(argv):
    if len(argv) != 2:
        print("usage: check_library_graph.py <graph.dot>", file=sys.stderr)
        return 2
    try:
        graph = read_graph(argv[1])
    except OSError as error:
        print(f"library graph: cannot read {argv[1]}: {error}", file=sys.stderr)
        return 1
    cycles = find_cycles(graph, lambda name: name.startswith("wzt_"))
    for cycle in cycles:
        print("library cycle: " + " -> ".join(cycle), file=sys.stderr)
    if cycles:
        return 1
    print(f"library graph of {argv[1]}: one-way ({sum(1 for n in graph if n.startswith('wzt_'))} libraries)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
