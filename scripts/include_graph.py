#!/usr/bin/env python3
"""The include graph between the product's top-level folders.

The product's layers and their order are those of the build: each folder's kt58_layer(NAME
PRODUCT ... BELOW ...) in its CMakeLists.txt, a layer standing above every layer its BELOW list
reaches. Prints every edge "from -> to (count)" of the product's #include "folder/..." lines,
then fails (exit 1) on an include of a layer not below, of host-side, tool or test code, or on
a circle.
Usage: include_graph.py [SOURCE_ROOT]
"""
import pathlib
import re
import sys
from itertools import takewhile

# Code outside the product, which no product file includes.
OUTSIDE = {"hostside", "tools", "tests", "bench"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"', re.M)
# LAYER: a product layer's declaration in its folder's CMakeLists.txt (cmake/layers.cmake):
# kt58_layer(NAME PRODUCT ... BELOW a b ...), the BELOW list ending at the next keyword.
LAYER = re.compile(r"kt58_layer\(\s*(\w+)([^)]*)\)", re.S)
KEYWORDS = {"PRODUCT", "XP_TWIN", "SOURCES", "BELOW"}


def below_lists(root):
    """{layer: [the layers it names BELOW]} of every product layer under root."""
    layers = {}
    for cmake in sorted(root.glob("*/CMakeLists.txt")):
        for name, rest in LAYER.findall(cmake.read_text(encoding="utf-8")):
            words = rest.split()
            if "PRODUCT" not in words:
                continue
            below = words[words.index("BELOW") + 1:] if "BELOW" in words else []
            layers[name] = list(takewhile(lambda word: word not in KEYWORDS, below))
    return layers


def reachable(layers):
    """{layer: every layer below it}, through the BELOW lists as the libraries link them."""
    closure = {}

    def under(layer, seen=()):
        if layer not in closure:
            found = set()
            for lower in layers.get(layer, []):
                if lower not in seen:
                    found |= {lower} | under(lower, seen + (layer,))
            closure[layer] = found
        return closure[layer]

    for layer in layers:
        under(layer)
    return closure


def levels(layers):
    """{layer: its height}: 0 for a layer with nothing below, else one above its highest."""
    height = {}

    def level_of(layer, seen=()):
        if layer not in height:
            lower = [l for l in layers.get(layer, []) if l in layers and l not in seen]
            height[layer] = 1 + max((level_of(l, seen + (layer,)) for l in lower), default=-1)
        return height[layer]

    for layer in layers:
        level_of(layer)
    return height


def edges(root, layers):
    found = {}
    for folder in layers:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".inc"):
                continue
            for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                if target != folder:
                    found.setdefault((folder, target), []).append(path.relative_to(root))
    return found


def faults(found, closure):
    for (source, target), paths in sorted(found.items()):
        if target in OUTSIDE:
            yield f"{paths[0]} includes {target}/, which is not product code"
        elif target in closure and target not in closure[source]:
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
    layers = below_lists(root)
    height = levels(layers)
    found = edges(root, layers)
    for (source, target), paths in sorted(found.items(), key=lambda e: (height[e[0][0]], e[0][1])):
        print(f"{source} -> {target} ({len(paths)})")
    problems = list(faults(found, reachable(layers)))
    loop = circle(found)
    if loop:
        problems.append("circle: " + " -> ".join(loop))
    for problem in problems:
        print("error: " + problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
