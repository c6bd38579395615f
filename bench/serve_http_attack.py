#!/usr/bin/python3
"""bench/serve_http_attack.py [--build-dir DIR] [--seconds S] [--lines N] [--meters M]

The gateway's HTTP side under hostile clients: N lines of M meters (each a paced `kt58 sim` at
115200, polled back to back) while, all at once,

  - 100 slowloris connections send a request a byte a second (and connect again when cut),
  - 200 event-stream clients ask for /events and never read (and connect again when dropped),
  - 8 clients each send a request of 200,000 headers (18 MB), one a second,

and a well-behaved client on a kept-alive connection of its own gets /healthz and /metrics,
a pair every 10 ms. The attackers come from loopback addresses of their own (127.0.0.2 on), so that
the gateway's cap per client address does not already keep them out. Rows:

  latency  /healthz and /metrics of the well-behaved client: p50, p99, max. Target: p99 at
           most 50 ms.
  memory   the resident memory of the gateway and its workers: before the attack, its peak
           during it. Target: growth at most 20 MiB.
  rate     each line's polls per second during the attack against the same window before it.
           Target: every line within 2%.

bench/serve runs it after its own rows with the same --build-dir; it also runs alone.
"""
import argparse
import http.client
import os
import selectors
import shutil
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


from serve_module import sb  # noqa: E402  bench/serve, loaded once

SLOWLORIS, SILENT, HUGE = 100, 200, 8
HUGE_HEADERS = 200000
PER_ADDRESS = 50             # attackers per source address, under the gateway's cap of 64
MAX_P99_MS = 50.0
MAX_GROWTH_MIB = 20.0
MAX_RATE_SHORTFALL = 0.02
PACE = 0.01                 # the well-behaved client's pairs of requests
SETTLE = 10.0                # seconds for the attack's connections to be in place


class Attack:
    """The attackers: the slowloris and silent clients on one selector thread, the huge
    requests on threads of their own; each connects again when the gateway closes it."""

    def __init__(self, port):
        self.port = port
        self.stopping = threading.Event()
        self.selector = selectors.DefaultSelector()
        self.counts = {"slowloris": 0, "silent": 0, "huge": 0, "cut": 0}
        self.lock = threading.Lock()
        header = b"".join(b"X-H%06d: v\r\n" % n for n in range(HUGE_HEADERS))
        self.huge = b"GET /healthz HTTP/1.1\r\nHost: x\r\n" + header + b"\r\n"
        self.threads = [threading.Thread(target=self.trickle, daemon=True)]
        self.threads += [threading.Thread(target=self.flood, args=(n,), daemon=True)
                         for n in range(HUGE)]

    def source(self, index):
        return "127.0.%d.%d" % (1 + index // (250 * PER_ADDRESS), 2 + index // PER_ADDRESS % 250)

    def connect(self, kind, index):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind((self.source(index), 0))
        s.connect(("127.0.0.1", self.port))
        s.setblocking(False)
        if kind == "silent":
            s.send(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
        else:
            s.send(b"GET /metrics HTTP/1.1\r\n")
        self.selector.register(s, selectors.EVENT_READ, (kind, index))
        with self.lock:
            self.counts[kind] += 1

    def start(self):
        for index in range(SLOWLORIS):
            self.connect("slowloris", index)
        for index in range(SILENT):
            self.connect("silent", SLOWLORIS + index)
        for thread in self.threads:
            thread.start()

    def trickle(self):
        """A byte a second on each slowloris; a closed connection is made again. The silent
        clients are only watched for their close (they never read what is sent)."""
        next_byte = time.monotonic() + 1
        while not self.stopping.is_set():
            for key, _ in self.selector.select(timeout=max(0.0, next_byte - time.monotonic())):
                kind, index = key.data
                if kind == "silent" and self.alive(key.fileobj, peek=True):
                    continue
                self.replace(key.fileobj, kind, index)
            if time.monotonic() >= next_byte:
                next_byte += 1
                for key in list(self.selector.get_map().values()):
                    if key.data[0] == "slowloris":
                        try:
                            key.fileobj.send(b"X")
                        except OSError:
                            self.replace(key.fileobj, *key.data)

    def alive(self, s, peek):
        try:
            return bool(s.recv(1, socket.MSG_PEEK)) if peek else True
        except BlockingIOError:
            return True
        except OSError:
            return False

    def replace(self, s, kind, index):
        self.selector.unregister(s)
        s.close()
        with self.lock:
            self.counts["cut"] += 1
        if not self.stopping.is_set():
            try:
                self.connect(kind, index)
            except OSError:
                pass

    def flood(self, n):
        """One request of 200,000 headers a second, until the gateway closes it."""
        while not self.stopping.is_set():
            started = time.monotonic()
            try:
                with socket.socket() as s:
                    s.bind((self.source(SLOWLORIS + SILENT + n), 0))
                    s.settimeout(10)
                    s.connect(("127.0.0.1", self.port))
                    with self.lock:
                        self.counts["huge"] += 1
                    s.sendall(self.huge)
                    s.recv(100)
            except OSError:
                pass
            self.stopping.wait(max(0.0, 1 - (time.monotonic() - started)))

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=15)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


class Client(threading.Thread):
    """The well-behaved client: /healthz and /metrics in turn on one kept-alive connection, a
    pair every PACE seconds."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.stopping = threading.Event()
        self.times = {"/healthz": [], "/metrics": []}
        self.failed = 0

    def run(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        next_pair = time.monotonic()
        while not self.stopping.wait(max(0.0, next_pair - time.monotonic())):
            next_pair += PACE
            for path in self.times:
                started = time.perf_counter()
                try:
                    connection.request("GET", path)
                    response = connection.getresponse()
                    response.read()
                    ok = response.status == 200
                except (OSError, http.client.HTTPException):
                    ok = False
                    connection.close()
                    connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                if ok:
                    self.times[path].append((time.perf_counter() - started) * 1e3)
                else:
                    self.failed += 1


class Memory(threading.Thread):
    """The peak resident memory of the gateway and its workers, sampled every 0.2 s."""

    def __init__(self, gateway):
        super().__init__(daemon=True)
        self.gateway, self.peak = gateway, 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.wait(0.2):
            self.peak = max(self.peak, self.gateway.rss_kib())


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


def print_rows(args, client, before_kib, peak_kib, calm, attacked, attack):
    print(f"# kt58 serve under attack: {args.lines} lines x {args.meters} meters polled back to "
          f"back, {SLOWLORIS} slowloris, {SILENT} silent")
    print(f"# /events clients and {HUGE} requests of {HUGE_HEADERS} headers a second, all at "
          f"once, for {args.seconds:.0f} s ({attack.counts['cut']} attacker connections cut")
    print(f"# and made again, {attack.counts['huge']} huge requests); a well-behaved client on "
          f"its own kept-alive connection, a pair every {PACE * 1e3:.0f} ms")
    print(f"{'path':<9} {'requests':>8} {'p50_ms':>8} {'p99_ms':>8} {'max_ms':>8} "
          f"{'failed':>6}  p99")
    for path, times in client.times.items():
        p99 = percentile(times, 0.99)
        ok = p99 <= MAX_P99_MS and client.failed == 0
        print(f"{path:<9} {len(times):8d} {percentile(times, 0.5):8.3f} {p99:8.3f} "
              f"{max(times, default=float('nan')):8.3f} {client.failed:6d}  "
              f"{sb.verdict(ok, '<=50ms')}")
    growth = (peak_kib - before_kib) / 1024
    print(f"{'memory':<9} before {before_kib / 1024:.1f} MiB, peak {peak_kib / 1024:.1f} MiB, "
          f"growth {growth:.1f} MiB  {sb.verdict(growth <= MAX_GROWTH_MIB, '<=20MiB')}")
    ratios = [a / c for a, c in zip(attacked["rates"], calm["rates"])]
    print(f"{'rate':<9} per line {min(attacked['rates']):.2f} to {max(attacked['rates']):.2f} "
          f"polls/s under attack, {min(calm['rates']):.2f} to {max(calm['rates']):.2f} before; "
          f"slowest ratio {min(ratios):.3f}  "
          f"{sb.verdict(min(ratios) >= 1 - MAX_RATE_SHORTFALL, '>=0.98')}")


def run(args, procs):
    bin_dir = os.path.join(args.build_dir, "bin")
    links = sb.start_simulators(procs, bin_dir, args.lines, args.meters, args.baud)
    gateway = sb.Gateway(procs, bin_dir, links, args.meters, args.baud)
    say("the calm window")
    calm = gateway.measure(args.seconds)
    before = gateway.rss_kib()
    attack = Attack(gateway.port)
    say("the attack")
    attack.start()
    time.sleep(SETTLE)
    client, memory = Client(gateway.port), Memory(gateway)
    client.start()
    memory.start()
    attacked = gateway.measure(args.seconds)
    client.stopping.set()
    memory.stopping.set()
    client.join()
    memory.join()
    attack.stop()
    if gateway.process.poll() is not None:
        raise sb.Failure("the gateway ended under the attack")
    print_rows(args, client, before, memory.peak, calm, attacked, attack)
    gateway.stop()


def say(text):
    print(f"bench: serve: http attack: {text}", file=sys.stderr, flush=True)


def parse_args():
    parser = argparse.ArgumentParser(description="The gateway's HTTP side under attack.")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--seconds", type=float,
                        default=float(os.environ.get("SERVE_SECONDS", "30")))
    parser.add_argument("--lines", type=int, default=2)
    parser.add_argument("--meters", type=int, default=8)
    parser.add_argument("--baud", type=int, default=115200)
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    return args


def main():
    args = parse_args()
    work = tempfile.mkdtemp(prefix="kt58-bench-attack-")
    os.mkdir(os.path.join(work, "logger"), 0o700)
    procs = sb.Processes(work)
    try:
        run(args, procs)
    except sb.Failure as failure:
        print(f"no figures: {failure}", flush=True)
        return 1
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
