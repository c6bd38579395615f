#!/usr/bin/python3
"""The forwarder against the real engines, each started by the test on 127.0.0.1 at a free port
with a data directory of its own, fed by forward_feed (meters polled every 250 ms into an
in-memory backlog, one poll in seven failed, the forwarder started again once on the same
store). VictoriaMetricsTest: remote write, the engine stopped for a stretch and started again;
every poll is then in it exactly once per series and timestamp, value for value, read back by
/api/v1/export. PrometheusTest: Prometheus's remote write receiver, whose out-of-order window
(in the test's own config) takes the backlog behind the live stream. InfluxTest: InfluxDB 1.x
/write, read back by its query API. ManySitesTest: three gateways with their own gateway label
writing to one VictoriaMetrics.
Usage: engines_test.py FORWARD_FEED GROUP"""
import decimal
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

FEED = None

# The register keys in the stored order (the register table's), with their family on /metrics,
# label and the decimal places that take the driver's unit to the base unit.
V, A, W = "kt58_phase_voltage_volts", "kt58_phase_current_amperes", "kt58_active_power_watts"
VAR, VA, PF = "kt58_reactive_power_vars", "kt58_apparent_power_volt_amperes", "kt58_power_factor"
LV, HZ = "kt58_line_voltage_volts", "kt58_frequency_hertz"
REGISTERS = [
    ("phase_a_voltage", V, "phase", "a", 0), ("phase_b_voltage", V, "phase", "b", 0),
    ("phase_c_voltage", V, "phase", "c", 0), ("phase_a_current", A, "phase", "a", 0),
    ("phase_b_current", A, "phase", "b", 0), ("phase_c_current", A, "phase", "c", 0),
    ("zero_phase_current", "kt58_neutral_current_amperes", None, None, 0),
    ("total_active_power", W, "phase", "total", 3), ("phase_a_active_power", W, "phase", "a", 3),
    ("phase_b_active_power", W, "phase", "b", 3), ("phase_c_active_power", W, "phase", "c", 3),
    ("total_reactive_power", VAR, "phase", "total", 3),
    ("phase_a_reactive_power", VAR, "phase", "a", 3),
    ("phase_b_reactive_power", VAR, "phase", "b", 3),
    ("phase_c_reactive_power", VAR, "phase", "c", 3),
    ("total_apparent_power", VA, "phase", "total", 3),
    ("phase_a_apparent_power", VA, "phase", "a", 3),
    ("phase_b_apparent_power", VA, "phase", "b", 3),
    ("phase_c_apparent_power", VA, "phase", "c", 3),
    ("total_power_factor", PF, "phase", "total", 0), ("phase_a_power_factor", PF, "phase", "a", 0),
    ("phase_b_power_factor", PF, "phase", "b", 0), ("phase_c_power_factor", PF, "phase", "c", 0),
    ("line_voltage_a", LV, "phases", "ab", 0), ("line_voltage_b", LV, "phases", "bc", 0),
    ("line_voltage_c", LV, "phases", "ca", 0), ("phase_a_frequency", HZ, "phase", "a", 0),
    ("phase_b_frequency", HZ, "phase", "b", 0), ("phase_c_frequency", HZ, "phase", "c", 0),
]
assert len(REGISTERS) == 29


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(url, data=None, timeout=10):
    with urllib.request.urlopen(urllib.request.Request(url, data=data), timeout=timeout) as r:
        return r.read().decode()


def wait_until(what, check, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class Engine:
    """A server of the test's own, started again on the same port and data."""

    def __init__(self, argv, ready_url):
        self.argv, self.ready_url, self.process = argv, ready_url, None

    def start(self):
        self.process = subprocess.Popen(self.argv, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_until(self.argv[0] + " ready", lambda: http(self.ready_url) is not None)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(30)


def start_influx(root):
    """An InfluxDB 1.x of the test's own in root, on free ports, with the database kt58: its
    engine, started, and its base URL."""
    port, rpc = free_port(), free_port()
    config = os.path.join(root, "influxdb.conf")
    with open(config, "w") as f:
        f.write('reporting-disabled = true\nbind-address = "127.0.0.1:%d"\n'
                '[meta]\n  dir = "%s/meta"\n[data]\n  dir = "%s/data"\n  wal-dir = "%s/wal"\n'
                '[http]\n  bind-address = "127.0.0.1:%d"\n  log-enabled = false\n'
                % (rpc, root, root, root, port))
    base = "http://127.0.0.1:%d" % port
    engine = Engine(["influxd", "-config", config], base + "/ping")
    try:
        engine.start()
        http(base + "/query", urllib.parse.urlencode({"q": "CREATE DATABASE kt58"}).encode())
    except BaseException:
        engine.stop()
        raise
    return engine, base


class Feed:
    """forward_feed on a thread of the test: the polls it made, its exit code."""

    def __init__(self, root, kind, url, gateway, meters, seconds, restart_at):
        self.out = os.path.join(root, "polls-%s.jsonl" % gateway)
        self.argv = [FEED, kind, url, gateway, str(meters), str(seconds), str(restart_at), self.out]
        self.code, self.stderr = None, ""
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        done = subprocess.run(self.argv, capture_output=True, text=True, timeout=280)
        self.code, self.stderr = done.returncode, done.stderr

    def polls(self):
        self.thread.join()
        with open(self.out) as f:
            return [json.loads(line) for line in f]


def base_value(text, shift):
    return float(decimal.Decimal(text).scaleb(shift))


def expected_series(polls, gateway):
    """{(name, sorted labels): {time: value}} of what remote write should hold."""
    series = {}

    def put(name, poll, extra, t, value):
        labels = {"__name__": name, "line": "l", "address": str(poll["address"]),
                  "meter": poll["meter"], "site": "test", "gateway": gateway}
        labels.update(extra)
        series.setdefault(tuple(sorted(labels.items())), {})[t] = value

    for p in polls:
        put("kt58_up", p, {}, p["t"], 1.0 if p["ok"] else 0.0)
        if not p["ok"]:
            put("kt58_poll_failure", p, {"reason": "timeout"}, p["t"], 1.0)
        put("kt58_active_energy_joules_total", p, {}, p["t"], p["e"][0] * 3.6e6)
        for i, (key, family, label, value, shift) in enumerate(REGISTERS):
            if p["ok"]:
                put(family, p, {label: value} if label else {}, p["t"], base_value(p["v"][i], shift))
    return series


class EngineCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kt58-forward-")
        self.engines = []

    def tearDown(self):
        for engine in self.engines:
            engine.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def victoria(self):
        port = free_port()
        engine = Engine(["victoria-metrics", "-storageDataPath=" + os.path.join(self.root, "vm"),
                         "-httpListenAddr=127.0.0.1:%d" % port, "-retentionPeriod=1y",
                         "-search.disableCache", "-search.latencyOffset=0s"], "http://127.0.0.1:%d/health" % port)
        self.engines.append(engine)
        engine.start()
        return engine, "http://127.0.0.1:%d" % port

    def exported(self, base, match='{__name__=~"kt58_.*"}'):
        http(base + "/internal/force_flush")
        text = http(base + "/api/v1/export?" + urllib.parse.urlencode({"match[]": match}))
        series = {}
        for line in text.splitlines():
            row = json.loads(line)
            key = tuple(sorted(row["metric"].items()))
            times = series.setdefault(key, [])
            times.extend(zip(row["timestamps"], row["values"]))
        return series

    def exported_once_complete(self, base, want):
        """The export once every expected sample is searchable (the engine makes what it took
        searchable within a second or so)."""
        got = {}

        def complete():
            got.update(self.exported(base))
            return all(set(s) <= {t for t, _ in got.get(k, [])} for k, s in want.items())
        try:
            wait_until("every sample searchable", complete, 15)
        except AssertionError:
            pass  # assertExactlyOnce names what is missing
        return got

    def assertExactlyOnce(self, got, want):
        """Every expected series and sample exactly once, value for value; nothing else of
        the series checked."""
        for key, samples in want.items():
            self.assertIn(key, got, dict(key))
            times = [t for t, _ in got[key]]
            self.assertEqual(len(times), len(set(times)), "a sample twice in %s" % dict(key))
            missing = sorted(set(samples) - set(times))
            self.assertEqual(missing, [], "%d of %d missing in %s; got %s..%s, want %s..%s" % (len(missing), len(samples), dict(key), min(times), max(times), min(samples), max(samples)))
            got_values = dict(got[key])
            if dict(key)["__name__"].endswith("joules_total"):
                # VictoriaMetrics keeps about 12 significant digits of a value
                for t, value in samples.items():
                    self.assertAlmostEqual(got_values[t], value, delta=abs(value) * 1e-11)
                continue
            self.assertEqual(got_values, samples, dict(key))


class VictoriaMetricsTest(EngineCase):
    def test_outage_and_restart_lose_and_double_nothing(self):
        engine, base = self.victoria()
        feed = Feed(self.root, "remote_write", base + "/api/v1/write", "gw-1", 4, 40, 20)
        wait_until("the first polls", lambda: self.exported(base, "kt58_up"), 30)
        engine.stop()
        time.sleep(25)  # the outage: the forwarder starts again in the middle of it
        engine.start()
        polls = feed.polls()
        self.assertEqual(feed.code, 0, feed.stderr)
        self.assertIn("backlog of", feed.stderr)
        want = expected_series(polls, "gw-1")
        self.assertEqual(len(want), 4 * (1 + 1 + 1 + 29))  # up, failure, energy, registers
        self.assertExactlyOnce(self.exported_once_complete(base, want), want)


class PrometheusTest(EngineCase):
    def test_live_stream_and_backlog_out_of_order(self):
        port = free_port()
        config = os.path.join(self.root, "prometheus.yml")
        with open(config, "w") as f:
            f.write("storage:\n  tsdb:\n    out_of_order_time_window: 1h\n")
        engine = Engine(["prometheus", "--config.file=" + config,
                         "--storage.tsdb.path=" + os.path.join(self.root, "tsdb"),
                         "--web.listen-address=127.0.0.1:%d" % port,
                         "--web.enable-remote-write-receiver"],
                        "http://127.0.0.1:%d/-/ready" % port)
        self.engines.append(engine)
        engine.start()
        base = "http://127.0.0.1:%d" % port
        feed = Feed(self.root, "remote_write", base + "/api/v1/write", "gw-1", 4, 30, 10)
        wait_until("the live stream", lambda: json.loads(http(
            base + "/api/v1/query?query=kt58_up"))["data"]["result"], 30)
        engine.stop()
        time.sleep(12)  # the outage, with the forwarder's start again in it
        engine.start()
        polls = feed.polls()
        self.assertEqual(feed.code, 0, feed.stderr)
        got = {}
        for name in ("kt58_up", "kt58_phase_voltage_volts", "kt58_active_energy_joules_total"):
            query = urllib.parse.quote(name + "[10m]")
            for row in json.loads(http(base + "/api/v1/query?query=" + query))["data"]["result"]:
                got[tuple(sorted(row["metric"].items()))] = [
                    (round(float(t) * 1000), float(v)) for t, v in row["values"]]
        want = {k: v for k, v in expected_series(polls, "gw-1").items()
                if dict(k)["__name__"] in ("kt58_up", "kt58_phase_voltage_volts",
                                           "kt58_active_energy_joules_total")}
        self.assertExactlyOnce(got, want)


class InfluxTest(EngineCase):
    def test_line_protocol_read_back_by_the_query_api(self):
        engine, base = start_influx(self.root)
        self.engines.append(engine)
        feed = Feed(self.root, "influx", base + "/write?db=kt58", "gw-1", 4, 20, 10)
        polls = feed.polls()
        self.assertEqual(feed.code, 0, feed.stderr)
        query = urllib.parse.urlencode({"db": "kt58", "epoch": "ms", "q": "SELECT * FROM kt58"})
        result = json.loads(http(base + "/query?" + query))["results"][0]["series"][0]
        rows = [dict(zip(result["columns"], values)) for values in result["values"]]
        got = {(r["meter"], r["time"]): r for r in rows}
        self.assertEqual(len(rows), len(polls))  # every poll once: a point per meter and time
        for p in polls:
            row = got[(p["meter"], p["t"])]
            self.assertEqual(row["up"], 1 if p["ok"] else 0)
            self.assertEqual(row["result"], "ok" if p["ok"] else "timeout")
            self.assertEqual(row["gateway"], "gw-1")
            self.assertEqual(row["active_energy"], p["e"][0])
            for i, (key, *_rest) in enumerate(REGISTERS):
                self.assertEqual(row[key], float(p["v"][i]) if p["ok"] else None, key)


class ManySitesTest(EngineCase):
    def test_three_gateways_write_to_one_engine(self):
        _, base = self.victoria()
        feeds = [Feed(self.root, "remote_write", base + "/api/v1/write", "site-%d" % n, 2, 10, 5)
                 for n in (1, 2, 3)]
        polls = [feed.polls() for feed in feeds]
        for feed in feeds:
            self.assertEqual(feed.code, 0, feed.stderr)
        for n, site in enumerate(polls, 1):
            want = expected_series(site, "site-%d" % n)
            self.assertExactlyOnce(self.exported_once_complete(base, want), want)
        per_site = json.loads(http(base + "/api/v1/query?query=" + urllib.parse.quote(
            "count by (gateway) (kt58_up)")))["data"]["result"]
        self.assertEqual(sorted(r["metric"]["gateway"] for r in per_site),
                         ["site-1", "site-2", "site-3"])


if __name__ == "__main__":
    FEED = sys.argv[1]
    unittest.main(argv=[sys.argv[0], sys.argv[2]])
