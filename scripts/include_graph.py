#!/usr/bin/env python3
"""The include graph between the product's top-level folders.

Prints every edge "from -> to (count)" of the product's #include "folder/..." lines, then fails
(exit 1) on an include of a higher layer, of host-side, tool or test code, or on a circle.
Usage: include_graph.py [SOURCE_ROOT]
"""
import pathlib
import re
import sys

# The product's layers, bottom first; a folder may include its own layer and those below.
LAYERS = ["contract", "platform", "state", "catalogue", "log", "serial", "protocol",
          "registration", "driver"]
# Siblings of one level, which must not include each other.
SAME_LEVEL = {"catalogue": 3, "log": 3}
# Code outside the product, which no product file includes.
OUTSIDE = {"hostside", "tools", "tests", "bench"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"', re.M)


def level(folder):
    return SAME_LEVEL.get(folder, LAYERS.index(folder))


def edges(root):
    found = {}
    for folder in LAYERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".inc"):
                continue
            for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                if target != folder:
                    found.setdefault((folder, target), []).append(path.relative_to(root))
    return found


def faults(found):
    for (source, target), paths in sorted(found.items()):
        if target in OUTSIDE:
            yield f"{paths[0]} includes {target}/, which is not product code"
        elif target in LAYERS and level(target) >= level(source):
            yield f"{paths[0]} includes {target}/, a layer not below {source}/"


def circle(found):
    graph = {}
    for source, target in found:
        graph.setdefault(source, set()).add(target)
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return trail + [node, nxt]
            if nxt not in state:
                loop = visit(nxt, trail + [node])
                if loop:
                    return loop
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            loop = visit(node, [])
            if loop:
                return loop[loop.index(loop[-1]):]
    return None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    found = edges(root)
    for (source, target), paths in sorted(found.items(), key=lambda e: (level(e[0][0]), e[0][1])):
        print(f"{source} -> {target} ({len(paths)})")
    problems = list(faults(found))
    loop = circle(found)
    if loop:
        problems.append("circle: " + " -> ".join(loop))
    for problem in problems:
        print("error: " + problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
