#!/usr/bin/env python3
"""Tests of scripts/include_graph.py: the product's tree passes, and small trees with an upward
include, an include of test code, or a circle between siblings fail and name the fault; the
layer order is the one the folders' BELOW lists give. The tools' libraries the same way, from
their kt58_tool_library lines, with folders nested in another library's, and files that include
each other.
Usage: include_graph_test.py TOOL SOURCE_ROOT"""
import pathlib
import subprocess
import sys
import tempfile
import unittest

TOOL, ROOT = sys.argv[1], sys.argv[2]


def run(root):
    return subprocess.run([sys.executable, TOOL, str(root)], capture_output=True, text=True)


LAYER_FOLDERS = ["contract", "platform", "state", "catalogue", "log", "serial", "protocol",
                 "registration", "driver"]


def tree(files):
    """A temporary source root holding files {path: text}, every layer folder present with the
    product's own CMakeLists.txt (its BELOW list), unless files gives another."""
    top = tempfile.TemporaryDirectory()
    root = pathlib.Path(top.name)
    for folder in LAYER_FOLDERS:
        (root / folder).mkdir()
        (root / folder / "CMakeLists.txt").write_text((pathlib.Path(ROOT) / folder / "CMakeLists.txt").read_text())
    for path, text in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)
    return top


# TOOL_LIBRARIES: a small tree's tool libraries: two beside the commands, and three in the
# gateway's folder, two of them its rooms.
TOOL_LIBRARIES = {
    "tools/CMakeLists.txt": "# kt58_tool_library(name folder [BELOW library...])\n"
                            "kt58_tool_library(kt58common common XP_TWIN)\n"
                            "kt58_tool_library(kt58poll poll XP_TWIN BELOW kt58common WITH kt58_json)\n",
    "tools/gateway/CMakeLists.txt": "kt58_tool_library(kt58hub hub BELOW kt58poll)\n"
                                    "kt58_tool_library(kt58site site BELOW kt58poll)\n"
                                    "kt58_tool_library(kt58gateway . BELOW kt58hub kt58site)\n",
}


def tools_tree(files):
    return tree({**TOOL_LIBRARIES, **files})


class IncludeGraphTest(unittest.TestCase):
    def test_the_product_tree_has_no_fault(self):
        result = run(ROOT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("driver -> registration", result.stdout)
        self.assertIn("kt58poll -> kt58common", result.stdout)

    def test_faulty_trees_fail_and_name_the_fault(self):
        cases = [
            ("upward", {"serial/port.cpp": '#include "protocol/frames.h"\n'}, "a layer not below serial/"),
            ("test code", {"driver/a.cpp": '#include "tests/fakes/fake_platform.h"\n'}, "not product code"),
            ("host side", {"platform/a.cpp": '#include "hostside/driver_loader.h"\n'}, "not product code"),
            ("siblings", {"log/a.h": '#include "catalogue/b.h"\n', "catalogue/b.h": '#include "log/a.h"\n'},
             "circle: catalogue -> log -> catalogue"),
        ]
        for label, files, fault in cases:
            with self.subTest(label), tree(files) as root:
                result = run(root)
                self.assertEqual(result.returncode, 1, label)
                self.assertIn(fault, result.stderr, label)

    def test_includes_down_and_of_system_headers_pass(self):
        files = {"driver/a.cpp": '#include "contract/com.h"\n#include <vector>\n#include "driver/b.h"\n'}
        with tree(files) as root:
            result = run(root)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, "driver -> contract (1)\n")

    def test_the_order_comes_from_the_below_lists(self):
        files = {"log/CMakeLists.txt": "kt58_layer(log PRODUCT BELOW catalogue)\n",
                 "log/a.cpp": '#include "catalogue/b.h"\n'}
        with tree(files) as root:
            self.assertEqual(run(root).returncode, 0, run(root).stderr)
        files = {"log/CMakeLists.txt": "kt58_layer(log PRODUCT BELOW catalogue)\n",
                 "catalogue/b.cpp": '#include "log/a.h"\n'}
        with tree(files) as root:
            result = run(root)
            self.assertEqual(result.returncode, 1)
            self.assertIn("catalogue/b.cpp includes log/, a layer not below catalogue/", result.stderr)

    def test_faulty_tools_fail_and_name_the_fault(self):
        cases = [
            ("upward", {"tools/common/a.cpp": '#include "tools/poll/b.h"\n'},
             "tools/common/a.cpp includes tools/poll/, a library not below kt58common"),
            ("sibling rooms", {"tools/gateway/hub/a.cpp": '#include "tools/gateway/site/b.h"\n'},
             "includes tools/gateway/site/, a library not below kt58hub"),
            ("room of its parent", {"tools/gateway/hub/a.cpp": '#include "tools/gateway/gateway.h"\n'},
             "includes tools/gateway/, a library not below kt58hub"),
            ("a command", {"tools/poll/a.cpp": '#include "tools/kt58/commands.h"\n'},
             "a command's file, which no library includes"),
            ("test code", {"tools/poll/a.cpp": '#include "tests/fakes/fake_platform.h"\n'},
             "includes tests/, which the tools never include"),
            ("files", {"tools/poll/a.h": '#include "tools/poll/b.h"\n', "tools/poll/b.h": '#include "tools/poll/a.h"\n'},
             "files include each other: tools/poll/a.h -> tools/poll/b.h -> tools/poll/a.h"),
        ]
        for label, files, fault in cases:
            with self.subTest(label), tools_tree(files) as root:
                result = run(root)
                self.assertEqual(result.returncode, 1, label)
                self.assertIn(fault, result.stderr, label)

    def test_tools_including_down_pass(self):
        files = {"tools/gateway/gateway.cpp": '#include "tools/gateway/hub/a.h"\n#include "tools/common/c.h"\n'
                                              '#include "protocol/frames.h"\n',
                 "tools/gateway/hub/a.h": '#include "tools/poll/p.h"\n',
                 "tools/kt58/main.cpp": '#include "tools/gateway/gateway.h"\n#include "tools/kt58/commands.h"\n'}
        with tools_tree(files) as root:
            result = run(root)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, "kt58hub -> kt58poll (1)\nkt58gateway -> kt58common (1)\n"
                                            "kt58gateway -> kt58hub (1)\ncommands -> kt58gateway (1)\n")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
