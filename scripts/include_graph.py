#!/usr/bin/env python3
"""The include graph between the product's top-level folders and between the tools' libraries.

The product's layers and their order are those of the build: each folder's kt58_layer(NAME
PRODUCT ... BELOW ...) in its CMakeLists.txt, a layer standing above every layer its BELOW list
reaches. The tools' libraries are their kt58_tool_library(NAME FOLDER ... BELOW ...) in the
CMakeLists.txt files under tools/, the same way; a file of tools/ in no library's folder (the
commands, tools/kt58/) stands above them all, and no library includes it. Prints every edge
"from -> to (count)" of the product's #include "folder/..." lines, then of the tools'
#include "tools/..." lines, then fails (exit 1) on an include of a layer or library not below,
of host-side, tool or test code from the product, of test or benchmark code from the tools, on
a circle between folders, or on files that include each other, directly or round a circle.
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
# TOOL_LIBRARY: a tool library's declaration, kt58_tool_library(NAME FOLDER ... BELOW a b ...),
# FOLDER relative to its CMakeLists.txt; TOOL_KEYWORDS end its BELOW list.
TOOL_LIBRARY = re.compile(r"(?<![\w(])kt58_tool_library\(\s*(\w+)\s+([^\s)]+)([^)]*)\)", re.S)
TOOL_KEYWORDS = {"XP_TWIN", "BELOW", "WITH"}
# What the tools never include: the tests and benchmarks above them.
ABOVE_TOOLS = {"tests", "bench"}
TOOL_INCLUDE = re.compile(r'^\s*#\s*include\s+"(tools/[^"]+)"', re.M)
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".h", ".cpp", ".inc")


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


def tool_libraries(root):
    """{library: (its folder below root, [the libraries it names BELOW])} of every tool library."""
    libraries = {}
    for cmake in sorted((root / "tools").rglob("CMakeLists.txt")):
        text = re.sub(r"#.*", "", cmake.read_text(encoding="utf-8"))
        for name, folder, rest in TOOL_LIBRARY.findall(text):
            path = (cmake.parent / folder).resolve().relative_to(root.resolve()).as_posix()
            words = rest.split()
            below = words[words.index("BELOW") + 1:] if "BELOW" in words else []
            libraries[name] = (path, list(takewhile(lambda word: word not in TOOL_KEYWORDS, below)))
    return libraries


def owner(path, libraries):
    """The library whose folder holds path (the deepest such folder), or None."""
    held = [(len(folder), name) for name, (folder, _) in libraries.items()
            if path == folder or path.startswith(folder + "/")]
    return max(held)[1] if held else None


def tool_edges(root, libraries):
    """{(from, to): [paths]} of the tools' includes of tools/, tests/ and bench/; a file in no
    library's folder is "commands", and so is an include of one."""
    found = {}
    for path in sorted((root / "tools").rglob("*")):
        if path.suffix not in SOURCES:
            continue
        relative = path.relative_to(root).as_posix()
        source = owner(relative, libraries) or "commands"
        text = path.read_text(encoding="utf-8", errors="replace")
        targets = [owner(t, libraries) or "commands" for t in TOOL_INCLUDE.findall(text)]
        targets += [t for t in INCLUDE.findall(text) if t in ABOVE_TOOLS]
        for target in targets:
            if target != source:
                found.setdefault((source, target), []).append(relative)
    return found


def tool_faults(found, libraries):
    closure = reachable({name: below for name, (_, below) in libraries.items()})
    for (source, target), paths in sorted(found.items()):
        if target in ABOVE_TOOLS:
            yield f"{paths[0]} includes {target}/, which the tools never include"
        elif target == "commands":
            yield f"{paths[0]} includes a command's file, which no library includes"
        elif source != "commands" and target not in closure[source]:
            yield f"{paths[0]} includes {libraries[target][0]}/, a library not below {source}"


def file_circle(root, folders):
    """The first circle of files including each other under the folders, or None."""
    graph = {}
    for folder in folders:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in SOURCES:
                text = path.read_text(encoding="utf-8", errors="replace")
                graph[path.relative_to(root).as_posix()] = {
                    t for t in ANY_INCLUDE.findall(text) if (root / t).is_file()}
    return circle({(source, target) for source, targets in graph.items() for target in targets})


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
    libraries = tool_libraries(root)
    tool_height = levels({name: below for name, (_, below) in libraries.items()})
    found_in_tools = tool_edges(root, libraries)
    for (source, target), paths in sorted(
            found_in_tools.items(), key=lambda e: (tool_height.get(e[0][0], len(libraries)), e[0])):
        print(f"{source} -> {target} ({len(paths)})")
    problems += tool_faults(found_in_tools, libraries)
    loop = file_circle(root, list(layers) + ["tools"])
    if loop:
        problems.append("files include each other: " + " -> ".join(loop))
    for problem in problems:
        print("error: " + problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
