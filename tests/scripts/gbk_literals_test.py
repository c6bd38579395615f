#!/usr/bin/python3
"""scripts/gbk_literals.py: which literals become GBK escapes, and what stays as it is.

usage: gbk_literals_test.py PATH/TO/gbk_literals.py
"""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = None


def convert(source):
    """The GBK copy of source, without its #line; or the tool's error text."""
    with tempfile.TemporaryDirectory() as work:
        path, out = os.path.join(work, "in.cpp"), os.path.join(work, "gbk", "out.cpp")
        with open(path, "w", encoding="utf-8") as f:
            f.write(source)
        done = subprocess.run([sys.executable, TOOL, path, out], capture_output=True, text=True)
        if done.returncode != 0:
            return "error: " + done.stderr.strip().split(": ", 1)[-1]
        with open(out, encoding="utf-8") as f:
            first, rest = f.read().split("\n", 1)
        assert first == '#line 1 "%s"' % path, first
        return rest


class Conversion(unittest.TestCase):
    CASES = [
        ("plain literal", 'x = "A相电压";', 'x = "A\\xCF\\xE0\\xB5\\xE7\\xD1\\xB9";'),
        ("full-width mark", '"！"', '"\\xA3\\xA1"'),
        ("hex digit after a character", '"足512"', '"\\xD7\\xE3" "512"'),
        ("hex letter after a character", '"足a"', '"\\xD7\\xE3" "a"'),
        ("no split before other letters", '"足g"', '"\\xD7\\xE3g"'),
        ("escape before a character", '"\\"相"', '"\\"\\xCF\\xE0"'),
        ("escape after a character", '"相\\n"', '"\\xCF\\xE0\\n"'),
        ("line comment", '// 相 "相"\n', '// 相 "相"\n'),
        ("block comment", '/* "相" */ "相"', '/* "相" */ "\\xCF\\xE0"'),
        ("u8 literal", 'u8"相"', 'u8"相"'),
        ("wide literals", 'L"相" u"相" U"相"', 'L"相" u"相" U"相"'),
        ("quote in a character literal", "'\"' \"相\" '\\''", "'\"' \"\\xCF\\xE0\" '\\''"),
        ("digit separator", "1'000 \"相\"", "1'000 \"\\xCF\\xE0\""),
        ("ASCII raw string", 'R"x(a"b)x" "相"', 'R"x(a"b)x" "\\xCF\\xE0"'),
        ("lines kept", '"相"\n// 电\n"压"\n', '"\\xCF\\xE0"\n// 电\n"\\xD1\\xB9"\n'),
    ]

    def test_cases(self):
        for name, source, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(convert(source), expected)

    def test_refusals(self):
        self.assertIn("non-ASCII text in a raw string", convert('R"(相)"'))
        self.assertIn("has no GBK encoding", convert('"\U0001F600"'))


class Scan(unittest.TestCase):
    def test_lists_only_files_with_chinese_literals(self):
        with tempfile.TemporaryDirectory() as work:
            files = {"literal.cpp": '"相"', "comment.cpp": "// 相", "u8.cpp": 'u8"相"', "ascii.cpp": '"x"'}
            paths = []
            for name, text in files.items():
                paths.append(os.path.join(work, name))
                with open(paths[-1], "w", encoding="utf-8") as f:
                    f.write(text)
            done = subprocess.run([sys.executable, TOOL, "--scan"] + paths, capture_output=True, text=True, check=True)
            self.assertEqual(done.stdout.split(), [os.path.join(work, "literal.cpp")])


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
