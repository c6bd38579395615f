#!/usr/bin/python3
"""bench/serve_site.py [--build-dir DIR] [--seconds S] [--repeats R] [--silent-seconds S]
                     [--rows ROWS]

The gateway at a site's own pace, beside the poller a user would write instead: 2 lines of 4
meters at 9600 baud, each line a paced `kt58 sim`, with a real mosquitto on 127.0.0.1. Rows:

  cpu      CPU per poll of each process tree at a round a second and back to back, the peers
           side by side on lines of their own in the same windows (--repeats of them, each
           peer measured in every window): the hand-written poller (bench/hand_poller.py:
           pymodbus and prometheus_client, no MQTT), the C poller (kt58_c_poller: libmodbus and
           libmosquitto, a state message a poll), the gateway without MQTT and with it (the
           store off), and the gateway as a site runs it: MQTT, the store and one forwarder
           (remote write to a real VictoriaMetrics on 127.0.0.1). Min, median and max over the
           windows; each ratio is taken within a window and judged by its median. Targets: the
           whole gateway at a round a second at most 1.0x the C poller's and at most 0.6x the
           hand-written poller's; back to back at most 1.0x the hand-written poller's.
  idle     CPU per second of the gateway (MQTT and the store on) and its workers while no poll
           is due (the interval an hour, after the first round). Target: at most 1 ms a second.
  latency  from the last byte of a poll's reply on the line (seen by a relay between the line
           and the simulator) to its state message at an MQTT subscriber, back to back.
           Target: p99 at most 2 ms.
  silent   1 line of 8 meters at a round a second, one of them silent: the rate of each of the
           7 others against a run without the silent one, measured over --silent-seconds after
           the first minute. Target: each keeps at least 0.9 of its rate.

--rows names the rows to run, by commas (`--rows cpu`, `--rows idle,latency`); all by default.
bench/serve runs it after its own rows with the same --build-dir; it also runs alone.
"""
import argparse
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


from serve_module import sb  # noqa: E402  bench/serve, loaded once
Failure, wait_for, cpu_seconds, children_of = sb.Failure, sb.wait_for, sb.cpu_seconds, sb.children_of

LINES, METERS, BAUD = 2, 4, 9600
# the whole gateway against its peers: (pace, peer, the most its CPU per poll may be)
CPU_TARGETS = (("1 s", "c", 1.0), ("1 s", "hand", 0.6), ("b2b", "hand", 1.0))
# the peers of the cpu rows, in the table's order, and their names there
CPU_PEERS = (("hand", "hand-written poller (pymodbus)"), ("c", "C poller (libmodbus, libmosquitto)"),
             ("serve", "gateway without MQTT, no store"), ("mqtt", "gateway with MQTT, no store"),
             ("full", "gateway with MQTT, store, forwarder"))
# the gateways whose CPU is set against the two pollers', in the ratio rows
CPU_JUDGED = ("mqtt", "full")
MAX_IDLE_MS_PER_S = 1.0
MAX_LATENCY_P99_MS = 2.0
MIN_SILENT_RATE_RATIO = 0.9
ROWS = ("cpu", "idle", "latency", "silent")
IDLE_INTERVAL_MS = 3600000
POLL_REPLY_BYTES = 3 + 29 * 2 + 2


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# ---- the peers: mosquitto, the relay, the subscriber ----

def start_broker(procs):
    port = free_port()
    conf = os.path.join(procs.work, "mosquitto.conf")
    with open(conf, "w") as out:
        out.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
    procs.start("mosquitto", ["mosquitto", "-c", conf])

    def answers():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    wait_for("mosquitto", answers, sb.START_TIMEOUT)
    return port


def start_victoria(procs):
    """A VictoriaMetrics of the benchmark's own on 127.0.0.1: the forwarder's receiver."""
    port = free_port()
    procs.start("victoria", ["victoria-metrics", "-storageDataPath=" + os.path.join(procs.work, "vm"),
                             f"-httpListenAddr=127.0.0.1:{port}", "-retentionPeriod=1y"])

    def healthy():
        try:
            return sb.scrape(port, "/health") is not None
        except (OSError, Failure):
            return False

    wait_for("victoria-metrics", healthy, 3 * sb.START_TIMEOUT)
    return f"http://127.0.0.1:{port}/api/v1/write"


def relay_main(sim_link, link, record):
    """The relay process: a pseudo-terminal at link for the gateway, the simulator's line
    behind it; each poll reply's last byte is written on with its monotonic time in record."""
    master, slave = os.openpty()
    tty.setraw(slave)
    os.symlink(os.ttyname(slave), link)
    meter = os.open(sim_link, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(meter)
    reply = b""
    with open(record, "w", buffering=1) as out:
        while True:
            ready, _, _ = select.select([master, meter], [], [])
            if master in ready:
                try:
                    data = os.read(master, 4096)
                except OSError:
                    data = b""  # the gateway's side closed for a moment: it reopens
                if data:
                    os.write(meter, data)
                    reply = b""
            if meter in ready:
                data = os.read(meter, 4096)
                os.write(master, data)
                reply += data
                if len(reply) == POLL_REPLY_BYTES:
                    out.write(f"{time.monotonic_ns()} {reply[0]}\n")


def subscriber_main(port, topic, record):
    """The subscriber process: each state message's monotonic arrival, line and address."""
    import paho.mqtt.client as mqtt

    def on_message(client, userdata, message):
        now = time.monotonic_ns()
        state = json.loads(message.payload)
        out.write(f"{now} {state['line']} {state['address']}\n")

    out = open(record, "w", buffering=1)
    client = mqtt.Client()
    client.on_connect = lambda c, u, f, rc: c.subscribe(topic)
    client.on_message = on_message
    client.connect("127.0.0.1", port)
    client.loop_forever()


def read_records(path):
    with open(path) as records:
        return [line.split() for line in records if line.strip()]


# ---- the site, the runs ----

def write_site(path, links, addresses, interval_ms, broker=None, store=True, forward=None):
    """The site file at path: its store beside it (store=False: none), and a remote write
    target at the url forward."""
    with open(path, "w") as site:
        site.write('[http]\nlisten = "127.0.0.1:0"\n')
        if broker:
            site.write(f'\n[mqtt]\nurl = "mqtt://127.0.0.1:{broker}"\n')
        if store:
            site.write(f'\n[store]\npath = "{os.path.splitext(path)[0]}.sqlite"\n')
        else:
            site.write("\n[store]\nenabled = false\n")
        if forward:
            site.write(f'\n[[forward]]\nname = "central"\nkind = "remote_write"\nurl = "{forward}"\n')
        for index, link in enumerate(links):
            site.write(f'\n[[line]]\nname = "line{index}"\nport = "{link}"\nbaud = {BAUD}\n'
                       f"interval_ms = {interval_ms}\n")
            for address in addresses:
                site.write(f"  [[line.meter]]\n  address = {address}\n")


def tree_cpu(pid):
    """CPU seconds of the process and its children, every thread's, from the scheduler's own
    count in nanoseconds (/proc/PID/task/TID/schedstat), finer than the clock ticks of
    /proc/PID/stat."""
    total = 0
    for process in [pid] + children_of(pid):
        try:
            tasks = os.listdir(f"/proc/{process}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{process}/task/{task}/schedstat") as stat:
                    total += int(stat.read().split()[0])
            except (OSError, IndexError, ValueError):
                pass  # a thread that ended meanwhile
    return total / 1e9


class SiteGateway(sb.Gateway):
    """bench/serve's gateway on a site file of this benchmark's; name: its processes' name
    among the benchmark's (their error text is NAME.err), so that two run side by side."""

    def __init__(self, procs, bin_dir, site, lines, meters, warm=True, name="serve"):
        self.procs, self.links, self.meters, self.name = procs, [None] * lines, meters, name
        self.process = procs.start(name, [os.path.join(bin_dir, "kt58"), "serve", "--config",
                                          site])
        try:
            self.port = wait_for("listening gateway",
                                 lambda: self.process.poll() is None and self.listening(),
                                 sb.START_TIMEOUT)
            wait_for(f"{lines} line workers",
                     lambda: len(children_of(self.process.pid)) >= lines, sb.START_TIMEOUT)
            if warm:
                wait_for("steady polls of every meter", self.warm, meters * 3 + sb.START_TIMEOUT)
        except Failure as failure:
            self.stop()
            raise Failure(f"{failure}: {' '.join(procs.error_text(name))}")

    def listening(self):
        with open(os.path.join(self.procs.work, self.name + ".err"), errors="replace") as err:
            found = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", err.read())
        return int(found.group(1)) if found else None

    def polls(self):
        return sum(sb.poll_counts(self.port)[0].values())

    def cpu(self):
        return tree_cpu(self.process.pid)

    def tree_cpu(self):
        return cpu_seconds(self.process.pid, True)


HAND_SAMPLE = re.compile(r'^kt58_hand_polls_total\{[^}]*result="ok"[^}]*\} ([0-9.e+]+)', re.M)


class HandPoller:
    def __init__(self, procs, links, interval_ms):
        self.procs, self.port = procs, free_port()
        lines = [arg for link in links
                 for arg in ("--line", f"{link}={','.join(str(a) for a in range(1, METERS + 1))}")]
        self.process = procs.start("hand", ["/usr/bin/python3", os.path.join(HERE, "hand_poller.py"),
                                            "--baud", str(BAUD), "--interval", str(interval_ms),
                                            "--listen", str(self.port)] + lines)
        wait_for("steady polls of the hand-written poller",
                 lambda: self.process.poll() is None and self.polls() >= 2 * len(links) * METERS,
                 METERS * 3 + sb.START_TIMEOUT)

    def polls(self):
        try:
            return int(sum(float(v) for v in HAND_SAMPLE.findall(sb.scrape(self.port))))
        except (OSError, Failure):
            return 0

    def cpu(self):
        return tree_cpu(self.process.pid)

    def stop(self):
        self.procs.stop(self.process)


class CPoller:
    """kt58_c_poller on its lines, publishing to the broker; its polls from its counters."""

    def __init__(self, procs, bin_dir, links, interval_ms, broker):
        self.procs, self.counts = procs, os.path.join(procs.work, "c-poller.counts")
        lines = [arg for link in links
                 for arg in ("--line", f"{link}={','.join(str(a) for a in range(1, METERS + 1))}")]
        self.process = procs.start("c-poller", [os.path.join(bin_dir, "kt58_c_poller"), "--baud",
                                                str(BAUD), "--interval", str(interval_ms),
                                                "--mqtt", str(broker), "--counts", self.counts]
                                   + lines)
        try:
            wait_for("steady polls of the C poller",
                     lambda: self.process.poll() is None and self.polls() >= 2 * len(links) * METERS,
                     METERS * 3 + sb.START_TIMEOUT)
        except Failure as failure:
            raise Failure(f"{failure}: {' '.join(procs.error_text('c-poller'))}")

    def polls(self):
        """Its ok polls."""
        try:
            with open(self.counts, "rb") as counts:
                return int.from_bytes(counts.read(8), sys.byteorder)
        except OSError:
            return 0

    def cpu(self):
        return tree_cpu(self.process.pid)

    def stop(self):
        self.procs.stop(self.process)


def start_peers(procs, bin_dir, links, interval_ms, broker, central):
    """The five peers of the cpu rows, each on two lines of its own, all polling."""
    sites = {}
    for index, (name, mqtt, store, forward) in enumerate((("plain", None, False, None),
                                                          ("mqtt", broker, False, None),
                                                          ("full", broker, True, central))):
        sites[name] = os.path.join(procs.work, f"site-{name}-{interval_ms}.toml")
        write_site(sites[name], links[4 + 2 * index:6 + 2 * index], range(1, METERS + 1),
                   interval_ms, mqtt, store, forward)
    peers = {}
    try:
        peers["hand"] = HandPoller(procs, links[0:2], interval_ms)
        peers["c"] = CPoller(procs, bin_dir, links[2:4], interval_ms, broker)
        for peer, name in (("serve", "plain"), ("mqtt", "mqtt"), ("full", "full")):
            peers[peer] = SiteGateway(procs, bin_dir, sites[name], LINES, METERS,
                                      name=f"serve-{name}")
    except Failure:
        for peer in peers.values():
            peer.stop()
        raise
    return peers


def measure_windows(peers, seconds, repeats):
    """Per peer, a run (polls, CPU seconds, seconds) of each window; every peer is read at a
    window's start and end, in an order that turns by one each window."""
    names = list(peers)
    runs = {name: [] for name in names}
    for repeat in range(repeats):
        order = names[repeat % len(names):] + names[:repeat % len(names)]
        start = {name: (peers[name].polls(), peers[name].cpu(), time.monotonic()) for name in order}
        time.sleep(seconds)
        for name in order:
            polls0, cpu0, t0 = start[name]
            polls1, cpu1, t1 = peers[name].polls(), peers[name].cpu(), time.monotonic()
            runs[name].append({"polls": polls1 - polls0, "cpu": cpu1 - cpu0, "seconds": t1 - t0})
    return runs


def cpu_rows(procs, bin_dir, links, broker, central, seconds, repeats):
    rows = []
    for interval_ms, window in ((1000, 2 * seconds), (0, seconds)):
        pace = "1 s" if interval_ms else "b2b"
        say(f"cpu at {pace}: the five peers side by side, {repeats} windows of {window:.0f} s")
        peers = start_peers(procs, bin_dir, links, interval_ms, broker, central)
        try:
            rows.append((pace, measure_windows(peers, window, repeats)))
        finally:
            for peer in peers.values():
                peer.stop()
    return rows


def idle_row(procs, bin_dir, links, broker, seconds):
    say("idle: the gateway with MQTT, no poll due")
    site = os.path.join(procs.work, "site-idle.toml")
    write_site(site, links, range(1, METERS + 1), IDLE_INTERVAL_MS, broker)
    gateway = SiteGateway(procs, bin_dir, site, len(links), METERS, warm=False)
    try:
        # the first round (and its ratio requests) ends before the window opens
        wait_for("the first round", lambda: len(sb.poll_counts(gateway.port)[0]) == len(links) * METERS,
                 METERS * 3 + sb.START_TIMEOUT)
        time.sleep(2)
        cpu0, t0 = gateway.tree_cpu(), time.monotonic()
        time.sleep(seconds)
        cpu1, t1 = gateway.tree_cpu(), time.monotonic()
    finally:
        gateway.stop()
    return 1e3 * (cpu1 - cpu0) / (t1 - t0), t1 - t0


def latency_row(procs, bin_dir, links, broker, seconds):
    say("latency: poll reply to MQTT state message, back to back")
    relay_link = os.path.join(procs.work, "relayed")
    replies = os.path.join(procs.work, "replies.txt")
    states = os.path.join(procs.work, "states.txt")
    procs.start("relay", [sys.executable, os.path.abspath(__file__), "--relay", links[0],
                          relay_link, replies])
    wait_for("the relay", lambda: os.path.exists(relay_link), sb.START_TIMEOUT)
    procs.start("subscriber", [sys.executable, os.path.abspath(__file__), "--subscriber",
                               str(broker), "kt58/+/+/state", states])
    wait_for("the subscriber", lambda: os.path.exists(states), sb.START_TIMEOUT)
    site = os.path.join(procs.work, "site-latency.toml")
    write_site(site, [relay_link], range(1, METERS + 1), 0, broker)
    gateway = SiteGateway(procs, bin_dir, site, 1, METERS)
    try:
        start = time.monotonic_ns()
        time.sleep(seconds)
    finally:
        gateway.stop()
    return latencies(read_records(replies), read_records(states), start)


def latencies(replies, states, start):
    """Per state message after start: its arrival less its poll reply's last byte, in ms."""
    by_address = {}
    for stamp, address in replies:
        by_address.setdefault(int(address), []).append(int(stamp))
    found = []
    for stamp, _, address in states:
        arrival = int(stamp)
        if arrival < start:
            continue
        before = [t for t in by_address.get(int(address), []) if t < arrival]
        if before:
            found.append((arrival - before[-1]) / 1e6)
    return sorted(found)


def silent_rows(procs, bin_dir, seconds, warm_seconds):
    say("silent: 8 meters, one silent, against 7 alone")
    link = os.path.join(procs.work, "silent-line")
    answered = [arg for a in range(1, 8) for arg in ("--address", str(a))]
    procs.start("sim-silent", [os.path.join(bin_dir, "kt58"), "sim", "--baud", str(BAUD), "--link",
                               link] + answered)
    wait_for("the simulator", lambda: os.path.exists(link), sb.START_TIMEOUT)
    rates = {}
    for name, addresses in (("alone", range(1, 8)), ("with", range(1, 9))):
        site = os.path.join(procs.work, f"site-{name}.toml")
        write_site(site, [link], addresses, 1000)
        gateway = SiteGateway(procs, bin_dir, site, 1, 8, warm=False)
        try:
            time.sleep(warm_seconds)
            polls0, _ = sb.poll_counts(gateway.port)
            t0 = time.monotonic()
            time.sleep(seconds)
            polls1, _ = sb.poll_counts(gateway.port)
            t1 = time.monotonic()
        finally:
            gateway.stop()
        rates[name] = {a: (polls1.get(("line0", a), 0) - polls0.get(("line0", a), 0)) / (t1 - t0)
                       for a in range(1, 8)}
    return rates


# ---- the table ----

def per_poll_ms(run):
    return 1e3 * run["cpu"] / run["polls"] if run["polls"] else float("nan")


def print_table(figures, args):
    print(f"# kt58 serve at a site's pace: {LINES} lines x {METERS} meters at {BAUD} baud, paced "
          "kt58 sim, a real mosquitto;")
    for row in ROWS:
        if row in figures:
            PRINTERS[row](figures[row], args)


def spread(figures):
    """min, median and max."""
    ordered = sorted(figures)
    return ordered[0], ordered[len(ordered) // 2], ordered[-1]


def print_cpu(cpu, args):
    print("# cpu_ms = CPU per poll of the peer's process tree (the scheduler's count), min / median "
          f"/ max over {args.repeats} windows in which")
    print("# all five peers polled side by side, each on 2 lines of its own; hand = pymodbus + "
          "prometheus_client (no MQTT),")
    print("# c = libmodbus + libmosquitto (a state message a poll); full = the gateway with MQTT, its "
          "store and a remote write")
    print("# forwarder to VictoriaMetrics; a ratio is a gateway's against a poller's, window by window")
    print(f"{'pace':<5} {'peer':<36} {'min_ms':>8} {'med_ms':>8} {'max_ms':>8} {'polls':>7}")
    for pace, runs in cpu:
        for name, title in CPU_PEERS:
            low, mid, high = spread([per_poll_ms(run) for run in runs[name]])
            polls = sum(run["polls"] for run in runs[name])
            print(f"{pace:<5} {title:<36} {low:8.3f} {mid:8.3f} {high:8.3f} {polls:7d}")
    print(f"{'pace':<5} {'ratio':<36} {'min':>8} {'median':>8} {'max':>8}  target")
    for pace, runs in cpu:
        for gateway in CPU_JUDGED:
            for name, _ in CPU_PEERS[:2]:
                ratios = [per_poll_ms(mine) / per_poll_ms(peer)
                          for mine, peer in zip(runs[gateway], runs[name])]
                low, mid, high = spread(ratios)
                target = next((most for p, n, most in CPU_TARGETS if p == pace and n == name),
                              None)
                judged = (sb.verdict(mid <= target, f"<={target}x")
                          if target and gateway == "full" else "-")
                print(f"{pace:<5} {gateway + '/' + name:<36} {low:8.3f} {mid:8.3f} {high:8.3f}  "
                      f"{judged}")


def print_idle(idle, args):
    idle_ms, idle_s = idle
    print(f"idle  {idle_ms:8.3f} ms of CPU a second over {idle_s:.0f} s, no poll due  "
          f"{sb.verdict(idle_ms <= MAX_IDLE_MS_PER_S, '<=1ms/s')}")


def print_latency(latency, args):
    if latency:
        p50 = latency[len(latency) // 2]
        p99 = latency[min(len(latency) - 1, int(len(latency) * 0.99))]
        print(f"mqtt  poll reply to state message, {len(latency)} messages back to back: p50 "
              f"{p50:.3f} ms, p99 {p99:.3f} ms, max {latency[-1]:.3f} ms  "
              f"{sb.verdict(p99 <= MAX_LATENCY_P99_MS, '<=2ms')}")
    else:
        print("mqtt  no state message matched a poll reply  GAP(<=2ms)")


def print_silent(silent, args):
    ratios = [silent["with"][a] / silent["alone"][a] for a in silent["alone"] if silent["alone"][a]]
    worst = min(ratios) if ratios else 0.0
    print(f"silent 1 silent meter of 8, a round a second, over {args.silent_seconds:.0f} s: the 7 "
          f"others at {min(silent['with'].values()):.3f}-{max(silent['with'].values()):.3f} polls/s, "
          f"alone {min(silent['alone'].values()):.3f}-{max(silent['alone'].values()):.3f}; worst "
          f"ratio {worst:.3f}  {sb.verdict(worst >= MIN_SILENT_RATE_RATIO, '>=0.9')}")


PRINTERS = {"cpu": print_cpu, "idle": print_idle, "latency": print_latency, "silent": print_silent}


def say(text):
    print(f"bench: serve site: {text}", file=sys.stderr, flush=True)


def row_names(text):
    names = [name.strip() for name in text.split(",") if name.strip()]
    unknown = [name for name in names if name not in ROWS]
    if unknown or not names:
        raise argparse.ArgumentTypeError(f"not a row: {','.join(unknown) or text!r}; the rows are "
                                         f"{','.join(ROWS)}")
    return names


def parse_args():
    parser = argparse.ArgumentParser(description="The gateway at a site's pace.")
    parser.add_argument("--build-dir", default=os.path.join("build", "bench"))
    parser.add_argument("--seconds", type=float,
                        default=float(os.environ.get("SERVE_SITE_SECONDS", "30")))
    parser.add_argument("--repeats", type=int, default=3,
                        help="the cpu rows' windows (3, at least 3)")
    parser.add_argument("--silent-seconds", type=float,
                        default=float(os.environ.get("SERVE_SILENT_SECONDS", "120")))
    parser.add_argument("--silent-warm", type=float, default=60)
    parser.add_argument("--rows", type=row_names, default=list(ROWS),
                        help=f"the rows to run, by commas: {','.join(ROWS)} (all by default)")
    parser.add_argument("--relay", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--subscriber", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.repeats < 3:
        parser.error("--repeats must be at least 3: a median of fewer says nothing of the spread")
    return args


def main():
    args = parse_args()
    if args.relay:
        return relay_main(*args.relay)
    if args.subscriber:
        return subscriber_main(int(args.subscriber[0]), *args.subscriber[1:])
    bin_dir = os.path.join(os.path.abspath(args.build_dir), "bin")
    work = tempfile.mkdtemp(prefix="kt58-bench-site-")
    os.mkdir(os.path.join(work, "logger"), 0o700)
    procs = sb.Processes(work)
    try:
        broker = start_broker(procs)
        # the cpu rows' five peers each poll 2 lines of their own; the other rows use the first
        links = sb.start_simulators(procs, bin_dir, 5 * LINES if "cpu" in args.rows else LINES,
                                    METERS, BAUD)
        central = start_victoria(procs) if "cpu" in args.rows else None
        runs = {
            "cpu": lambda: cpu_rows(procs, bin_dir, links, broker, central, args.seconds,
                                    args.repeats),
            "idle": lambda: idle_row(procs, bin_dir, links[:LINES], broker, 2 * args.seconds),
            "latency": lambda: latency_row(procs, bin_dir, links[:LINES], broker, args.seconds),
            "silent": lambda: silent_rows(procs, bin_dir, args.silent_seconds, args.silent_warm),
        }
        print_table({row: runs[row]() for row in ROWS if row in args.rows}, args)
    except Failure as failure:
        print(f"no figures: {failure}", flush=True)
        return 1
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
