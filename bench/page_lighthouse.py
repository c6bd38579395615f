#!/usr/bin/python3
"""bench/page_lighthouse.py [--build-dir DIR]: Lighthouse's performance of the gateway's page.

The page checks' Lighthouse case (tests/tools/gateway/page_checks_test.py: 128 simulated meters
on 16 lines, a round every 5 s, Lighthouse's mobile settings on Debian's chromium) with the
performance category added and its least score, 90, asked beside accessibility's and best
practices' 95. Performance is a measurement of how long the page's scripts hold its main
thread, so it is a benchmark's, run on a machine that does nothing else, not the test suite's.
Prints the scores; exits 1 below a least score. Needs scripts/install-deps' npm tools and the
Release kt58 (default build/bench, as bench/serve).
"""
import argparse
import os
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools", "gateway"))
import page_checks_test as checks  # noqa: E402
import serve_test  # noqa: E402


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    args = parser.parse_args()
    serve_test.KT58 = os.path.abspath(os.path.join(args.build_dir, "bin", "kt58"))
    missing = checks.tools_missing()
    if missing:
        sys.exit("page_lighthouse: not installed: %s (scripts/install-deps installs them)" % ", ".join(missing))
    checks.THRESHOLDS["performance"] = 0.90
    suite = unittest.TestLoader().loadTestsFromName("LighthouseTest.test_the_page_of_128_meters", checks)
    return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
