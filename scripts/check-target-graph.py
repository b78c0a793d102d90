#!/usr/bin/env python3
"""Fails when the project's own targets link in a circle.

Reads the graph `cmake --graphviz` writes (the top file, which holds every
target and its link dependencies) and looks for a cycle among the project's
targets, leaving out imported libraries.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from script_arguments import arguments  # noqa: E402


def main(path):
    names = {}
    edges = {}
    with open(path) as f:
        for line in f:
            node = re.match(r'\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)",\s*shape\s*=\s*(\w+)', line)
            if node:
                names[node.group(1)] = (node.group(2), node.group(3))
                continue
            edge = re.match(r'\s*"(node\d+)"\s*->\s*"(node\d+)"', line)
            if edge:
                edges.setdefault(edge.group(1), []).append(edge.group(2))
    # Imported targets carry a namespace (OpenSSL::Crypto); plain files and
    # link flags are not targets either.
    own = {n for n, (label, _) in names.items() if not ("::" in label or "/" in label or label.startswith("-"))}
    if not own:
        print("no targets found in", path)
        return 1
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for m in edges.get(n, []):
            if m not in own:
                continue
            if state.get(m) == 1:
                cycle = stack[stack.index(m):] + [m]
                print("cycle:", " -> ".join(names[c][0] for c in cycle))
                return True
            if state.get(m) is None and visit(m):
                return True
        stack.pop()
        state[n] = 2
        return False

    for n in sorted(own):
        if state.get(n) is None and visit(n):
            return 1
    print(len(own), "targets, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main(*arguments(1, "GRAPHVIZ-FILE", __doc__)))
