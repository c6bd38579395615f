#!/usr/bin/python3
"""bench/serve_memory.py [--build-dir DIR] [--lines N] [--meters M] [--settle S]

What a site's size costs in memory: the proportional set size of the gateway and its line
workers (from /proc/PID/smaps_rollup: shared pages divided among the processes that map them;
the simulators left out) for three sites, every line its own paced `kt58 sim`, all
polled back to back: 1 line of 1 meter, N lines of 1 meter, N lines of M meters. Each is read
once every meter has polled twice and S seconds more have passed. From them: what a line adds
(its worker, its runner), what a meter adds (its history, state and share of the buffers), and
what is left for the gateway itself. `kt58 serve` warns of a site that needs more than the
machine has from these three figures (SiteMemoryBytes in tools/gateway/site/site_names.cpp); the
row says whether the figures there still cover what was measured.

  --build-dir DIR   the Release build with kt58 and libkt58_2m.so (default build/bench)
  --lines N         lines of the larger sites (8)
  --meters M        meters per line of the largest (32)
  --settle S        seconds after the warm-up before each reading (10)
"""
import argparse
import os
import re
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

from serve_module import sb  # noqa: E402  bench/serve, loaded once

BAUD = 115200
SITE_CONFIG = os.path.join(ROOT, "tools", "gateway", "site", "site_names.cpp")


def say(text):
    print(f"bench: serve memory: {text}", file=sys.stderr, flush=True)


def estimate_constants():
    """The gateway's, a line's and a meter's bytes as site_names.cpp estimates them, in KiB."""
    with open(SITE_CONFIG) as source:
        text = source.read()
    found = {}
    for name in ("kGatewayBytes", "kLineBytes", "kMeterBytes"):
        match = re.search(name + r" = (\d+)ull << (\d+);", text)
        if not match:
            raise sb.Failure(f"{name} not found in {SITE_CONFIG}")
        found[name] = (int(match.group(1)) << int(match.group(2))) // 1024
    return found["kGatewayBytes"], found["kLineBytes"], found["kMeterBytes"]


def pss_kib(pid):
    """The process's proportional share of memory: its own pages whole, each shared page (the
    program's text, the libraries) divided among the processes that map it."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            return int(re.search(r"^Pss:\s+(\d+) kB", rollup.read(), re.M).group(1))
    except (OSError, AttributeError):
        return 0


def measure(procs, bin_dir, links, meters, settle):
    gateway = sb.Gateway(procs, bin_dir, links, meters, BAUD)
    try:
        time.sleep(settle)
        pid = gateway.process.pid
        return pss_kib(pid) + sum(pss_kib(child) for child in sb.children_of(pid))
    finally:
        gateway.stop()


def run(args, procs):
    bin_dir = os.path.join(args.build_dir, "bin")
    links = sb.start_simulators(procs, bin_dir, args.lines, args.meters, BAUD)
    sites = [(1, 1), (args.lines, 1), (args.lines, args.meters)]
    rss = {}
    for lines, meters in sites:
        say(f"{lines} line(s) of {meters} meter(s)")
        rss[(lines, meters)] = measure(procs, bin_dir, links[:lines], meters, args.settle)
    one, lines_only, full = (rss[site] for site in sites)
    per_line = (lines_only - one) / (args.lines - 1)
    per_meter = (full - lines_only) / (args.lines * (args.meters - 1))
    base = one - per_line - per_meter
    gateway_kib, line_kib, meter_kib = estimate_constants()
    covered = base <= gateway_kib and per_line <= line_kib and per_meter <= meter_kib
    print("| site memory | measured | the estimate (site_names.cpp) |")
    print("|---|---|---|")
    for (lines, meters), kib in rss.items():
        estimate = gateway_kib + lines * line_kib + lines * meters * meter_kib
        print(f"| {lines} line(s) x {meters} meter(s) | {kib / 1024:.1f} MiB | "
              f"{estimate / 1024:.1f} MiB |")
    print(f"| the gateway | {base / 1024:.1f} MiB | {gateway_kib / 1024:.1f} MiB |")
    print(f"| a line | {per_line / 1024:.2f} MiB | {line_kib / 1024:.2f} MiB |")
    print(f"| a meter | {per_meter:.0f} KiB | {meter_kib} KiB |")
    print(f"| verdict | | {'covered' if covered else 'NOT covered: raise the estimate'} |")
    return 0 if covered else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--lines", type=int, default=8)
    parser.add_argument("--meters", type=int, default=32)
    parser.add_argument("--settle", type=float, default=10.0)
    args = parser.parse_args()
    if args.lines < 2 or args.meters < 2:
        parser.error("--lines and --meters want at least 2")
    work = tempfile.mkdtemp(prefix="kt58-bench-memory-")
    os.mkdir(os.path.join(work, "logger"), 0o700)
    procs = sb.Processes(work)
    try:
        return run(args, procs)
    except sb.Failure as failure:
        print(f"no figures: {failure}", flush=True)
        return 1
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
