#!/usr/bin/python3
"""bench/serve_forward.py [--build-dir DIR] [--hours H] [--memory-seconds S]

The gateway's forwarding, with a store seeded by `kt58 seed` (32 meters of the line l1 polled
each second over the last H hours, 115,200 polls an hour), not by waiting:

  backlog  `kt58 serve` on that store, its 32 meters polled each second by a paced `kt58 sim`,
           one remote_write target on a VictoriaMetrics of its own (127.0.0.1, a free port):
           the time from the gateway's start until the target's backlog is 0 on /metrics,
           every seeded poll then counted in the engine (kt58_up's samples);
  memory   the same site on a store seeded again, with three targets that never take a batch:
           one answers 400, one 500, one never answers; the gateway's resident memory (its
           own process, where the forwarders run) sampled each second over S seconds: the
           growth of a straight line fitted to the samples after the first fifth.

Targets: the backlog within 120 s; the fitted growth at most 1 MiB.

  --build-dir DIR      the build with kt58 (default build/bench)
  --hours H            the backlog's hours (1)
  --memory-seconds S   the memory run (FORWARD_MEMORY_SECONDS, 120)
"""
import argparse
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

from serve_module import sb  # noqa: E402  bench/serve, loaded once

MAX_BACKLOG_S = 120
MAX_GROWTH_KIB = 1024
METERS = 32


def say(text):
    print(f"bench: serve forward: {text}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url, timeout=30):
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return answer.read().decode()


def samples(port):
    """/metrics as {series: value}."""
    found = {}
    for line in sb.scrape(port).splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            found[key] = float(value)
    return found


class Receiver:
    """A receiver of the bench's own on 127.0.0.1 that never takes a batch: it answers status,
    or with None never answers (it holds the request until the bench ends)."""

    def __init__(self, status):
        release = self.release = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers["Content-Length"]))
                if status is None:
                    release.wait()
                    return
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/api/v1/write" % self.server.server_address[1]

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def write_site(work, link, store, targets):
    """The site of the line's meters on the store, with the targets [(name, url)]."""
    site = os.path.join(work, "site.toml")
    with open(site, "w") as f:
        f.write('[http]\nlisten = "127.0.0.1:0"\n[store]\npath = "%s"\n' % store)
        f.write('[[line]]\nname = "l1"\nport = "%s"\nbaud = 115200\ninterval_ms = 1000\n' % link)
        for m in range(METERS):
            f.write('  [[line.meter]]\n  address = %d\n  name = "m%d"\n' % (m + 1, m))
        for name, url in targets:
            f.write('[[forward]]\nname = "%s"\nkind = "remote_write"\nurl = "%s"\n' % (name, url))
    return site


def seed(bin_dir, work, link, hours, targets):
    """A new store of the last hours of the site's meters; the site file."""
    store = os.path.join(work, "backlog.sqlite")
    for tail in ("", "-wal", "-shm", ".lock"):
        if os.path.exists(store + tail):
            os.unlink(store + tail)
    site = write_site(work, link, store, targets)
    since = int(time.time() * 1000) - hours * 3600 * 1000
    done = subprocess.run([os.path.join(bin_dir, "kt58"), "seed", "--config", site, "--from", str(since)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise sb.Failure("kt58 seed: " + done.stderr.strip())
    return site


def start_gateway(procs, bin_dir, site):
    """kt58 serve on the site file; its /metrics port."""
    gateway = procs.start("serve", [os.path.join(bin_dir, "kt58"), "serve", "--config", site])
    try:
        port = sb.wait_for("listening gateway", lambda: gateway.poll() is None and sb.gateway_port(procs),
                           sb.START_TIMEOUT)
    except sb.Failure as failure:
        raise sb.Failure(f"{failure}: {' '.join(procs.error_text('serve'))}")
    return gateway, port


def run_backlog(procs, bin_dir, link, hours):
    data = os.path.join(procs.work, "vm")
    vm_port = free_port()
    procs.start("victoria-metrics", ["victoria-metrics", "-storageDataPath=" + data,
                                     "-httpListenAddr=127.0.0.1:%d" % vm_port, "-retentionPeriod=1y",
                                     "-search.latencyOffset=0s"])
    base = "http://127.0.0.1:%d" % vm_port
    sb.wait_for("victoria-metrics", lambda: _answers(base + "/health"), sb.START_TIMEOUT)
    site = seed(bin_dir, procs.work, link, hours, [("vm", base + "/api/v1/write")])
    seeded = hours * 3600 * METERS
    began = time.monotonic()
    gateway, port = start_gateway(procs, bin_dir, site)
    backlog = lambda: samples(port).get('kt58_forward_backlog_samples{target="vm"}', -1)
    sent = lambda: samples(port).get('kt58_forward_sent_samples_total{target="vm"}', 0)
    sb.wait_for("the backlog sent", lambda: sent() >= seeded and backlog() == 0, 10 * MAX_BACKLOG_S)
    took = time.monotonic() - began
    get(base + "/internal/force_flush")
    query = urllib.parse.quote('sum(count_over_time(kt58_up[%dh]))' % (hours + 1))
    counted = lambda: _first(json.loads(get(base + "/api/v1/query?query=" + query)))
    sb.wait_for("the engine's count", lambda: counted() >= seeded, 30)
    procs.stop(gateway)
    return took, seeded, counted()


def _answers(url):
    try:
        return get(url, 2) is not None
    except OSError:
        return False


def _first(answer):
    result = answer["data"]["result"]
    return float(result[0]["value"][1]) if result else 0


def fitted_growth(points):
    """The growth over the window of a least-squares line through (t, kib) points."""
    n = len(points)
    mean_t = sum(t for t, _ in points) / n
    mean_v = sum(v for _, v in points) / n
    slope = (sum((t - mean_t) * (v - mean_v) for t, v in points) /
             max(1e-9, sum((t - mean_t) ** 2 for t, _ in points)))
    return slope * (points[-1][0] - points[0][0])


def run_memory(procs, bin_dir, link, hours, seconds):
    receivers = [Receiver(400), Receiver(500), Receiver(None)]
    try:
        targets = [("answers-400", receivers[0].url), ("answers-500", receivers[1].url),
                   ("hangs", receivers[2].url)]
        gateway, port = start_gateway(procs, bin_dir, seed(bin_dir, procs.work, link, hours, targets))
        points, began = [], time.monotonic()
        while time.monotonic() - began < seconds:
            samples(port)  # /metrics read as Prometheus would, each second
            points.append((time.monotonic() - began, sb.rss_kib(gateway.pid)))
            time.sleep(1)
        dropped = samples(port).get('kt58_forward_dropped_samples_total{target="answers-400"}', 0)
        procs.stop(gateway)
    finally:
        for receiver in receivers:
            receiver.stop()
    steady = points[len(points) // 5:]
    return steady, fitted_growth(steady), dropped


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.path.join(sb.ROOT, "build", "bench"))
    parser.add_argument("--hours", type=int, default=1)
    parser.add_argument("--memory-seconds", type=float,
                        default=float(os.environ.get("FORWARD_MEMORY_SECONDS", "120")))
    args = parser.parse_args()
    bin_dir = os.path.join(args.build_dir, "bin")
    if not shutil.which("victoria-metrics"):
        print("no figures: the forwarding bench wants victoria-metrics")
        return 1
    work = tempfile.mkdtemp(prefix="kt58-bench-forward-")
    os.mkdir(os.path.join(work, "logger"), 0o700)
    procs = sb.Processes(work)
    try:
        link = sb.start_simulators(procs, bin_dir, 1, METERS, 115200)[0]
        say(f"a {args.hours}-hour backlog of {METERS} meters to victoria-metrics")
        took, seeded, counted = run_backlog(procs, bin_dir, link, args.hours)
        say(f"the memory against receivers that answer 400, 500 and hang, {args.memory_seconds:.0f} s")
        steady, growth, dropped = run_memory(procs, bin_dir, link, args.hours, args.memory_seconds)
    except sb.Failure as failure:
        print(f"no figures: {failure}", flush=True)
        return 1
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    print(f"# forwarding (bench/serve_forward.py): a store seeded with {args.hours} h of {METERS} "
          "meters a second, the gateway polling them live meanwhile")
    print(f"| forward, {seeded:,} stored polls to VictoriaMetrics (remote write) | {took:.1f} s, "
          f"{counted:,.0f} polls in the engine (target {MAX_BACKLOG_S} s) |")
    low, high = min(v for _, v in steady), max(v for _, v in steady)
    print(f"| forward, the gateway's memory against receivers of 400, 500 and no answer | "
          f"{low / 1024:.1f}-{high / 1024:.1f} MiB over {steady[-1][0] - steady[0][0]:.0f} s, "
          f"fitted growth {growth:.0f} KiB (target {MAX_GROWTH_KIB}); {dropped:,.0f} polls "
          "dropped by the 400 |")
    return 0 if took <= MAX_BACKLOG_S and growth <= MAX_GROWTH_KIB else 1


if __name__ == "__main__":
    sys.exit(main())
