#!/usr/bin/python3
"""'kt58 serve' forwarding what its store keeps, end to end: 'kt58 sim' lines at 115200 baud,
the gateway's own store and forward targets, and the receivers on 127.0.0.1 at free ports.

OutageTest: 2 lines x 4 meters polled every 250 ms (a load that ramps, some polls of a line
failed), a remote_write target on a real VictoriaMetrics and an influx target on a real
InfluxDB 1.x. Both engines are stopped for a minute, the gateway is killed with SIGKILL once in
it and started again on the same store, then the engines are started again: within 2 minutes
every poll the store holds (read by 'kt58 export') is in each engine exactly once per series
and timestamp, value for value, the failed ones with their reason. The catch-up's bound scales
with the outage: the backlog is (outage x polls a second) polls, sent at backlog_rate; a minute
of 8 meters at 4 polls a second is more than the remote_write target's batches of 250, so it
takes the backlog's path behind the newest polls; the influx target's default batch of 1000
sends it as its head.

ReceiverTest: one gateway, four influx targets on scripted receivers of the test's own: one
answers 400 to every batch, one 500 to its first requests, one closes in mid-body at first,
one hangs. The flaky ones end up with every stored poll exactly once; the refused batches are
counted and logged with the receiver's words while the store keeps their polls; /metrics
answers while a request hangs and passes promtool with every target's families; a stop does
not wait for the receiver that hangs.

Usage: serve_forward_test.py KT58 [TEST CLASS]"""
import decimal
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import engines_test  # noqa: E402
import serve_test  # noqa: E402
from engines_test import REGISTERS, Engine, free_port, http, wait_until  # noqa: E402
from serve_test import http_get, metrics, until  # noqa: E402

OUTAGE_S = 60
# A load that changes every poll: total active power ramps, so each poll's values and energy differ.
RAMP = "step.0 = 40\nramp.150 = 95\nramp.300 = 20\n"
# The energy counters as remote write sends them: (family, the export's key, the factor to base units).
ENERGIES = [("kt58_active_energy_joules_total", "active_energy_kwh", 3.6e6),
            ("kt58_reactive_energy_var_seconds_total", "reactive_energy_kvarh", 3.6e6),
            ("kt58_energy_unmeasured_seconds_total", "unmeasured_seconds", 1)]


def site_lines(links, meters):
    text = ""
    for name, link in links:
        text += ('[[line]]\nname = "%s"\nport = "%s"\nbaud = 115200\ntimeout_ms = 100\n'
                 'interval_ms = 250\n' % (name, link))
        text += "".join("  [[line.meter]]\n  address = %d\n" % a for a in meters)
    return text


def stored_polls(path, meter):
    """Every poll of the meter in the store, as 'kt58 export' reads it (numbers as their text)."""
    run = subprocess.run([serve_test.KT58, "export", "--store", path, "--meter", meter, "--from", "0",
                          "--to", "99999999999999", "--format", "json"],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout, parse_float=decimal.Decimal)


def remote_write_series(polls, line, address, meter):
    """{(name, sorted labels): {time: value}} of what remote write should hold of the polls."""
    series = {}

    def put(name, extra, t, value):
        labels = {"__name__": name, "line": line, "address": str(address), "meter": meter,
                  "site": "test", "gateway": "gw-1"}
        labels.update(extra)
        series.setdefault(tuple(sorted(labels.items())), {})[t] = value

    for p in polls:
        t, ok = p["time_ms"], p["result"] == "ok"
        put("kt58_up", {}, t, 1.0 if ok else 0.0)
        if not ok:
            put("kt58_poll_failure", {"reason": p["result"]}, t, 1.0)
        for family, key, factor in ENERGIES:
            put(family, {}, t, float(p[key]) * factor)
        for key, family, label, value, shift in REGISTERS if ok else ():
            put(family, {label: value} if label else {}, t, float(decimal.Decimal(p[key]).scaleb(shift)))
    return series


class OutageTest(engines_test.EngineCase, serve_test.Fixture):
    def setUp(self):
        serve_test.Fixture.setUp(self)
        self.engines = []

    def tearDown(self):
        for engine in self.engines:
            engine.stop()
        serve_test.Fixture.tearDown(self)

    def influx(self):
        engine, base = engines_test.start_influx(self.root)
        self.engines.append(engine)
        return engine, base

    def influx_rows(self, base):
        """{(meter, time): [row, ...]} of every point in the measurement kt58."""
        query = urllib.parse.urlencode({"db": "kt58", "epoch": "ms", "q": "SELECT * FROM kt58"})
        result = json.loads(http(base + "/query?" + query, timeout=30))["results"][0]
        rows = {}
        for series in result.get("series", []):
            for values in series["values"]:
                row = dict(zip(series["columns"], values))
                rows.setdefault((row["meter"], row["time"]), []).append(row)
        return rows

    def backlog(self, port):
        """Each target's backlog in samples, by its name, as /metrics says it."""
        m = metrics(port)
        return {t: float(m.get('kt58_forward_backlog_samples{target="%s"}' % t, "-1")) for t in ("vm", "influx")}

    def assertEveryPollOnce(self, got, want):
        for key, samples in want.items():
            self.assertIn(key, got, dict(key))
            times = [t for t, _ in got[key]]
            self.assertEqual(len(times), len(set(times)), "a sample twice in %s" % dict(key))
            values = dict(got[key])
            missing = sorted(set(samples) - set(values))
            self.assertEqual(missing, [], "%d of %d missing in %s" % (len(missing), len(samples), dict(key)))
            for t, value in samples.items():
                if dict(key)["__name__"].endswith("_total"):  # the engine keeps ~12 digits of a value
                    self.assertAlmostEqual(values[t], value, delta=abs(value) * 1e-11, msg=dict(key))
                else:
                    self.assertEqual(values[t], value, dict(key))

    def assertInfluxHolds(self, rows, polls, meter):
        for p in polls:
            found = rows.get((meter, p["time_ms"]), [])
            self.assertEqual(len(found), 1, (meter, p["time_ms"]))
            row, ok = found[0], p["result"] == "ok"
            self.assertEqual((row["up"], row["result"], row["gateway"]), (1 if ok else 0, p["result"], "gw-1"))
            self.assertEqual(row["active_energy"], float(p["active_energy_kwh"]))
            for key, *_rest in REGISTERS:
                self.assertEqual(row[key], float(p[key]) if ok else None, (meter, p["time_ms"], key))

    def test_a_minute_away_and_a_kill_in_it_lose_and_double_nothing(self):
        profile = os.path.join(self.root, "ramp.profile")
        with open(profile, "w") as f:
            f.write(RAMP)
        # three requests in a row silent, every 29th: a poll's attempts all unanswered, by turns
        # of the line's meters
        silent = ",".join(str(n + k) for n in range(29, 20000, 29) for k in range(3))
        links = [("l1", self.sim("l1", range(1, 5), "--baud", "115200", "--profile", profile)[1]),
                 ("l2", self.sim("l2", range(1, 5), "--baud", "115200", "--profile", profile,
                                 "--silent", "--fault-polls", silent)[1])]
        vm, vm_base = self.victoria()
        influx, influx_base = self.influx()
        path = os.path.join(self.root, "site.sqlite")
        labels = 'external_labels = { site = "test", gateway = "gw-1" }\n'
        site = (site_lines(links, range(1, 5)) + '[store]\npath = "%s"\ncommit_interval_ms = 1000\n' % path +
                '[[forward]]\nname = "vm"\nkind = "remote_write"\nurl = "%s/api/v1/write"\nbatch_polls = 250\n%s' % (vm_base, labels) +
                '[[forward]]\nname = "influx"\nkind = "influx"\nurl = "%s/write?db=kt58"\n%s' % (influx_base, labels))
        gateway = self.gateway(site)
        wait_until("the first polls in both engines",
                   lambda: self.exported(vm_base, "kt58_up") and self.influx_rows(influx_base), 30)

        vm.stop()
        influx.stop()
        away = time.monotonic()
        time.sleep(OUTAGE_S / 2)  # the outage itself; the gateway is killed in its middle
        gateway.stop(signal.SIGKILL)
        gateway = self.gateway(site)
        gateway.process.wait_for("forward vm: ")  # the target tries its receiver
        time.sleep(max(0, away + OUTAGE_S - time.monotonic()))
        waiting = self.backlog(gateway.port)
        vm.start()
        influx.start()
        back = time.monotonic()

        wait_until("both backlogs sent", lambda: self.backlog(gateway.port) == {"vm": 0, "influx": 0}, 120)
        gateway.process.wait_for("forward vm: backlog sent")  # behind the newest polls
        self.assertGreater(waiting["vm"], 8 * 4 * OUTAGE_S / 2)  # the minute's polls, less the kill's
        meters = [(line, a, "%s-%d" % (line, a)) for line, _ in links for a in range(1, 5)]
        polls = {meter: stored_polls(path, meter) for _, _, meter in meters}
        results = {p["result"] for ps in polls.values() for p in ps}
        self.assertGreater(len(results), 1, results)  # failed polls too, with their reason
        want = {}
        for line, address, meter in meters:
            want.update(remote_write_series(polls[meter], line, address, meter))
        got = self.exported_once_complete(vm_base, want)
        self.assertEveryPollOnce(got, want)
        rows = {}
        wait_until("every poll in influxdb", lambda: rows.update(self.influx_rows(influx_base)) or all(
            (m, p["time_ms"]) in rows for m, ps in polls.items() for p in ps), 30)
        for meter in polls:
            self.assertInfluxHolds(rows, polls[meter], meter)
        self.assertLess(time.monotonic() - back, 120)


class ScriptedReceiver:
    """An InfluxDB /write of the test's own on 127.0.0.1: each request gets the next of the
    script's acts, the last one again once the script runs out: a status to answer, "close"
    (reads half the body, then hangs up) or "hang" (reads the body, never answers). accepted()
    is each point ("meter@time ns") of the 2xx answers' bodies, as often as it came."""

    def __init__(self, script):
        self.script, self.requests, self.bodies = script, 0, []
        self.lock, self.release = threading.Lock(), threading.Event()
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                receiver.serve(self)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/write?db=kt58" % self.server.server_address[1]

    def serve(self, handler):
        length = int(handler.headers["Content-Length"])
        with self.lock:
            act = self.script[min(self.requests, len(self.script) - 1)]
            self.requests += 1
        if act == "close":
            handler.rfile.read(length // 2)
            handler.close_connection = True
            return
        body = handler.rfile.read(length).decode()
        if act == "hang":
            self.release.wait()
            return
        if act < 300:
            with self.lock:
                self.bodies.append(body)
        handler.send_response(act)
        reason = b'{"error":"partial write: field type conflict"}' if act == 400 else b""
        handler.send_header("Content-Length", str(len(reason)))
        handler.end_headers()
        handler.wfile.write(reason)

    def accepted(self):
        seen = {}
        with self.lock:
            for body in self.bodies:
                for line in body.splitlines():
                    if line.startswith("kt58,"):
                        meter = line.split("meter=", 1)[1].split(",", 1)[0].split(" ", 1)[0]
                        key = "%s@%s" % (meter, line.rsplit(" ", 1)[1])
                        seen[key] = seen.get(key, 0) + 1
        return seen

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class ReceiverTest(serve_test.Fixture):
    def receiver(self, script):
        receiver = ScriptedReceiver(script)
        self.stoppers.append(receiver.stop)
        return receiver

    def test_faulty_receivers_lose_nothing_that_could_be_kept_and_double_nothing(self):
        receivers = {"refuses": self.receiver([400]), "flaky": self.receiver([500] * 3 + [204]),
                     "closes": self.receiver(["close"] * 2 + [204]), "hangs": self.receiver(["hang"])}
        _, link = self.sim("l1", [1, 2], "--baud", "115200")
        path = os.path.join(self.root, "site.sqlite")
        site = site_lines([("l1", link)], [1, 2]) + '[store]\npath = "%s"\ncommit_interval_ms = 500\n' % path
        for name, receiver in receivers.items():
            site += ('[[forward]]\nname = "%s"\nkind = "influx"\nurl = "%s"\ntimeout_ms = 1000\n'
                     'flush_ms = 250\n' % (name, receiver.url))
        gateway = self.gateway(site)
        gateway.process.wait_for(r"forward refuses: HTTP 400: batch of \d+ poll\(s\) dropped: "
                                 r'.*partial write: field type conflict')
        counter = lambda m, family, target: float(m.get('%s{target="%s"}' % (family, target), "0"))
        until(lambda: counter(metrics(gateway.port), "kt58_forward_retries_total", "hangs") >= 2,
              "the hanging receiver's requests timed out and tried again")
        until(lambda: all(counter(metrics(gateway.port), "kt58_forward_sent_samples_total", t) > 40
                          for t in ("flaky", "closes")), "the flaky receivers taking polls")
        polls = {m: stored_polls(path, m) for m in ("l1-1", "l1-2")}
        want = {"%s@%d000000" % (m, p["time_ms"]) for m, ps in polls.items() for p in ps}
        for name in ("flaky", "closes"):
            until(lambda: want <= set(receivers[name].accepted()), "every stored poll at " + name)

        m = metrics(gateway.port)  # while a request of "hangs" is under way
        self.assertGreaterEqual(counter(m, "kt58_forward_dropped_samples_total", "refuses"), 1)
        self.assertEqual(counter(m, "kt58_forward_sent_samples_total", "refuses"), 0)
        self.assertEqual(m['kt58_forward_up{target="hangs"}'], "0")
        self.assertEqual(m['kt58_forward_up{target="flaky"}'], "1")
        self.assertGreater(float(m['kt58_forward_backlog_samples{target="hangs"}']), 0)
        self.assertGreaterEqual(counter(m, "kt58_forward_retries_total", "flaky"), 3)
        self.assertGreaterEqual(counter(m, "kt58_forward_retries_total", "closes"), 2)
        lint = subprocess.run(["promtool", "check", "metrics"], input=http_get(gateway.port, "/metrics")[1],
                              capture_output=True, text=True)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
        begun = time.monotonic()
        self.assertEqual(gateway.stop(), 0)
        self.assertLess(time.monotonic() - begun, 5)  # the hanging request aborted, not waited out
        for name in ("flaky", "closes"):
            twice = {k: n for k, n in receivers[name].accepted().items() if n > 1}
            self.assertEqual(twice, {}, name)
        self.assertEqual(receivers["refuses"].accepted(), {})
        self.assertGreaterEqual(len(stored_polls(path, "l1-1")), len(polls["l1-1"]))  # refused, still kept


if __name__ == "__main__":
    serve_test.KT58 = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
