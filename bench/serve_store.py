#!/usr/bin/python3
"""bench/serve_store.py [--build-dir DIR] [--lines N] [--meters M] [--days D] [--requests R]
                       [--store FILE]

The gateway's reads of a large store: N lines of M meters (16 x 8, 128 meters), their store
seeded with D days (90) of a poll a minute by `kt58 seed` (not waited for), then `kt58 serve`
started on it with every line a paced `kt58 sim` polled each second, so that the store's writer
commits while the reads run. Each kind of request is made once for every meter (or line),
the first read of its pages, which may have to come from the disk, then R times (200), one
after another over one kept connection, each for a meter (or line) drawn at random:

  trend 90 d     the page's 90-day trend of a meter: its history of the trends' seven keys
                 over 90 days in steps of 270 minutes (the minute tier: 30 days of it);
  trend 7 d      the same over 7 days in steps of 21 minutes;
  energy month   a meter's energy of last month by day;
  line month     a line's energy of last month by day (its meters' summed);
  site month     the site's (every meter's), as the overview's kWh of today asks, by month.

Targets: the 90-day trend and a meter's month of daily energy each under 100 ms at the 99th
percentile of the R requests.

  --build-dir DIR   the Release build with kt58 and libkt58_2m.so (default build/bench)
  --lines N, --meters M, --days D, --requests R   as above
  --store FILE      seed into FILE and keep it, or, when it is there, take it as it is
                    (a seed of 128 meters over 90 days takes minutes)
"""
import argparse
import datetime
import http.client
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

from serve_module import sb  # noqa: E402  bench/serve, loaded once

MAX_P99_MS = 100.0
BAUD = 115200
TREND_KEYS = ("total_active_power,phase_a_voltage,phase_b_voltage,phase_c_voltage,"
              "phase_a_current,phase_b_current,phase_c_current")


def say(text):
    print(f"bench: serve store: {text}", file=sys.stderr, flush=True)


def write_site(path, store, links, meters):
    with open(path, "w") as site:
        site.write('[http]\nlisten = "127.0.0.1:0"\n')
        # a budget that holds what 90 days of a poll a minute leave: every raw minute and the
        # minute tier's 30 days of 128 meters
        site.write(f'[store]\npath = "{store}"\nmax_size_mb = 16384\n')
        for index, link in enumerate(links):
            site.write(f'\n[[line]]\nname = "line{index:02d}"\nport = "{link}"\nbaud = {BAUD}\n'
                       "interval_ms = 1000\n")
            for address in range(1, meters + 1):
                site.write(f"  [[line.meter]]\n  address = {address}\n")


def month_bounds():
    """The first days of last month and of this one, local dates as the page gives them."""
    today = datetime.date.today()
    first = today.replace(day=1)
    last = (first - datetime.timedelta(days=1)).replace(day=1)
    return last.isoformat(), first.isoformat()


def timed(connection, path):
    began = time.perf_counter()
    connection.request("GET", path)
    response = connection.getresponse()
    body = response.read()
    took = (time.perf_counter() - began) * 1000
    if response.status != 200:
        raise sb.Failure(f"GET {path}: {response.status} {body[:200]!r}")
    return took, len(body)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def run(args, procs, bin_dir):
    links = sb.start_simulators(procs, bin_dir, args.lines, args.meters, BAUD)
    store = args.store or os.path.join(procs.work, "store.sqlite")
    site = os.path.join(procs.work, "site.toml")
    write_site(site, store, links, args.meters)
    meters = args.lines * args.meters
    seeded = "taken as it was"
    if not os.path.exists(store):
        say(f"seeding {meters} meters over {args.days} days, a poll a minute")
        began = time.monotonic()
        done = subprocess.run([os.path.join(bin_dir, "kt58"), "seed", "--config", site, "--days",
                               str(args.days), "--interval", "60000"], capture_output=True,
                              text=True, cwd=procs.work)
        if done.returncode != 0:
            raise sb.Failure("kt58 seed: " + done.stderr.strip())
        seeded = f"seeded in {time.monotonic() - began:.0f} s"
    holds = subprocess.run([os.path.join(bin_dir, "kt58"), "serve", "--config", site, "--check"],
                           capture_output=True, text=True).stdout.strip().splitlines()[-1].strip()
    gateway = procs.start("serve", [os.path.join(bin_dir, "kt58"), "serve", "--config", site])
    port = sb.wait_for("listening gateway", lambda: gateway.poll() is None and sb.gateway_port(procs),
                       120)
    names = [f"line{line:02d}-{address}" for line in range(args.lines)
             for address in range(1, args.meters + 1)]
    sb.wait_for("a poll of every meter", lambda: len(sb.poll_counts(port)[0]) == meters, 60)
    now = int(time.time() * 1000)
    start, end = month_bounds()
    lines = [f"line{line:02d}" for line in range(args.lines)]
    history = "/api/v1/meters/{}/history?keys=" + TREND_KEYS + "&from={}&to={}&step={}"
    kinds = [
        ("trend 90 d", lambda m: history.format(m, now - 90 * 86400000, now, "270m"), names, True),
        ("trend 7 d", lambda m: history.format(m, now - 7 * 86400000, now, "21m"), names, False),
        ("energy month", lambda m: f"/api/v1/meters/{m}/energy?step=1d&from={start}&to={end}", names,
         True),
        ("line month", lambda l: f"/api/v1/lines/{l}/energy?step=1d&from={start}&to={end}", lines,
         False),
        ("site month", lambda _: f"/api/v1/site/energy?step=1d&from={start}&to={end}", ["site"],
         False),
    ]
    rows = []
    for kind, path, every, target in kinds:
        say(f"{kind}: each once, then {args.requests} requests")
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        first, times, size, failure = [], [], 0, None
        try:
            for thing in every:  # the first read of each, the file's pages maybe not in memory
                first.append(timed(connection, path(thing))[0])
            draw = random.Random(58)
            for _ in range(args.requests):
                took, size = timed(connection, path(draw.choice(every)))
                times.append(took)
        except (OSError, http.client.HTTPException, sb.Failure) as error:
            failure = f"{error or type(error).__name__} after {len(first) + len(times)} requests"
        connection.close()
        rows.append((kind, first, times, size, target, failure))
    procs.stop(gateway)
    return seeded, holds, rows


def main():
    parser = argparse.ArgumentParser(description="The gateway's reads of a large store.")
    parser.add_argument("--build-dir", default=os.path.join(sb.ROOT, "build", "bench"))
    parser.add_argument("--lines", type=int, default=16)
    parser.add_argument("--meters", type=int, default=8)
    parser.add_argument("--days", type=int, default=90)
    parser.add_argument("--requests", type=int, default=200)
    parser.add_argument("--store")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    if args.store:
        args.store = os.path.abspath(args.store)
    bin_dir = os.path.join(args.build_dir, "bin")
    work = tempfile.mkdtemp(prefix="kt58-bench-store-")
    os.mkdir(os.path.join(work, "logger"), 0o700)
    procs = sb.Processes(work)
    try:
        seeded, holds, rows = run(args, procs, bin_dir)
    except sb.Failure as failure:
        print(f"no figures: {failure}", flush=True)
        return 1
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    meters = args.lines * args.meters
    print(f"# the store's reads (bench/serve_store.py): {meters} meters, {args.days} days of a poll a "
          f"minute ({seeded}), the gateway")
    print(f"# polling every line each second meanwhile; {args.requests} requests of each kind, one "
          "after another; the store " + holds)
    print("# first: each meter's (line's) first request, its pages perhaps not yet in memory; then "
          "requests of meters drawn at random")
    print(f"{'request':<13} {'bytes':>7} {'first_p50':>9} {'first_max':>9} {'p50_ms':>7} {'p90_ms':>7} "
          f"{'p99_ms':>7} {'max_ms':>7}  p99")
    ok = True
    for kind, first, times, size, target, failure in rows:
        if failure:
            print(f"{kind:<13} no figures: {failure}")
            ok = False
            continue
        p99 = percentile(times, 0.99)
        verdict = sb.verdict(p99 < MAX_P99_MS, "<100ms") if target else ""
        ok = ok and (p99 < MAX_P99_MS or not target)
        print(f"{kind:<13} {size:7d} {percentile(first, 0.5):9.2f} {max(first):9.2f} "
              f"{percentile(times, 0.5):7.2f} {percentile(times, 0.9):7.2f} {p99:7.2f} "
              f"{max(times):7.2f}  {verdict}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
