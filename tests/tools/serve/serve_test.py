#!/usr/bin/python3
"""'kt58 serve' end to end: a site of 'kt58 sim' lines, and the real parts it talks to.

usage: serve_test.py PATH/TO/kt58 [TestCase ...]

SiteTest: 4 lines x 8 meters, some faulty: each meter's values and reasons; a line that
recovers after its simulator restarts; bad site files. HttpTest: bad requests stop no poll.
MqttTest: a mosquitto of the test's own. PrometheusTest: a prometheus of the test's own
scrapes the gateway. Browser drives the headless chromium of page_test.py. Every process is started by
the test on 127.0.0.1 at a free port; the test waits for signs (a line on stderr, an HTTP
answer), never for a fixed time.
"""
import gzip
import json
import os
import pwd
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

KT58 = None
ARTEFACTS = os.environ.get("KT58_SERVE_ARTEFACTS", tempfile.gettempdir())
DEADLINE = 45  # seconds for any one sign


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def environment(root):
    env = dict(os.environ, LC_ALL="C.UTF-8")
    runtime = os.path.join(root, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env["XDG_RUNTIME_DIR"] = runtime
    return env


class Process:
    """A child whose stderr (or stdout) lines are kept and can be waited for."""

    def __init__(self, argv, env=None, watch="stderr", new_session=False):
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, text=True, errors="replace",
                                     start_new_session=new_session)
        self.lines = []
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(stream,), daemon=True)
                        for stream in (self.proc.stdout, self.proc.stderr)]
        for reader in self.readers:
            reader.start()

    def _read(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, pattern, start=0, timeout=DEADLINE):
        """The first match of pattern in a line from index start on."""
        regex = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[start:]:
                    match = regex.search(line)
                    if match:
                        return match
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._more(start):
                    raise AssertionError("no line matching %r in:\n%s" % (pattern, "\n".join(self.lines)))
                self.cond.wait(min(left, 0.5))

    def _more(self, start):
        return False

    def count(self):
        with self.cond:
            return len(self.lines)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for reader in self.readers:  # each reads to the end of its pipe before it is closed
            reader.join(timeout=5)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()
        return self.proc.returncode


def start_sim(root, name, addresses, *extra):
    link = os.path.join(root, name)
    argv = [KT58, "sim", "--link", link] + [a for n in addresses for a in ("--address", str(n))] + list(extra)
    sim = Process(argv)
    sim.wait_for(r"^/dev/pts/")
    return sim, link


def http_get(port, path, timeout=10):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=timeout) as answer:
        return answer.status, answer.read().decode()


def metrics(port):
    samples = {}
    for line in http_get(port, "/metrics")[1].splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            samples[key] = value
    return samples


def until(condition, what, timeout=DEADLINE):
    """Asks again (each ask waits for an HTTP answer) until condition() is true."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        last = condition()
        if last:
            return last
        time.sleep(0.2)
    raise AssertionError("never: " + what)


def labels(line, address, meter):
    return 'line="%s",address="%d",meter="%s"' % (line, address, meter)


class Gateway:
    """kt58 serve on a site file of the test's."""

    def __init__(self, root, site_text, extra=()):
        self.root = root
        self.site = os.path.join(root, "site.toml")
        with open(self.site, "w") as f:
            f.write(site_text)
        self.process = Process([KT58, "serve", "--config", self.site] + list(extra), env=environment(root))
        match = self.process.wait_for(r"listening on http://127\.0\.0\.1:(\d+)/")
        self.port = int(match.group(1))

    def stop(self, sig=signal.SIGTERM):
        return self.process.stop(sig)


def line_table(name, link, addresses, timeout_ms=150, interval_ms=200):
    text = '[[line]]\nname = "%s"\nport = "%s"\ntimeout_ms = %d\ninterval_ms = %d\n' % (
        name, link, timeout_ms, interval_ms)
    for address in addresses:
        text += "  [[line.meter]]\n  address = %d\n" % address
    return text


class Fixture(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kt58-serve-")
        self.stoppers = []

    def tearDown(self):
        for stop in reversed(self.stoppers):
            stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def sim(self, name, addresses, *extra):
        sim, link = start_sim(self.root, name, addresses, *extra)
        self.stoppers.append(sim.stop)
        return sim, link

    def gateway(self, site_text, extra=()):
        gateway = Gateway(self.root, '[http]\nlisten = "127.0.0.1:0"\n' + site_text, extra)
        self.stoppers.append(gateway.stop)
        return gateway


class SiteTest(Fixture):
    def test_a_site_of_four_lines_each_meter_right(self):
        eight = range(1, 9)
        _, a = self.sim("a", eight)
        _, b = self.sim("b", range(1, 7))                 # 7 and 8 are silent
        _, c = self.sim("c", eight, "--bad-crc")
        sim_d, d = self.sim("d", eight, "--register", "phase_a_voltage=2305")
        site = line_table("a", a, eight) + line_table("b", b, eight) + \
            line_table("c", c, eight) + line_table("d", d, eight)
        gateway = self.gateway(site)
        port = gateway.port

        def settled():
            m = metrics(port)
            return all(m.get('kt58_up{%s}' % labels(l, n, "%s-%d" % (l, n))) is not None
                       and float(m['kt58_polls_total{%s,result="ok"}' % labels(l, n, "%s-%d" % (l, n))]) +
                       float(m['kt58_polls_total{%s,result="%s"}' % (labels(l, n, "%s-%d" % (l, n)), r)]) >= 2
                       for l, r in (("a", "ok"), ("b", "no_reply"), ("c", "crc_error"), ("d", "ok"))
                       for n in eight) and m
        m = until(settled, "every meter polled twice")
        for n in eight:
            self.assertEqual(m['kt58_phase_voltage_volts{%s,phase="a"}' % labels("a", n, "a-%d" % n)], "220")
            self.assertEqual(m['kt58_active_power_watts{%s,phase="total"}' % labels("a", n, "a-%d" % n)], "132000")
            self.assertEqual(m['kt58_phase_voltage_volts{%s,phase="a"}' % labels("d", n, "d-%d" % n)], "230.5")
            self.assertEqual(m['kt58_up{%s}' % labels("c", n, "c-%d" % n)], "0")
            self.assertNotIn('kt58_phase_voltage_volts{%s,phase="a"}' % labels("c", n, "c-%d" % n), m)
        for n in range(1, 7):   # the silent meters of line b change nothing of the others
            mine = labels("b", n, "b-%d" % n)
            self.assertEqual(m['kt58_up{%s}' % mine], "1")
            self.assertEqual(m['kt58_polls_total{%s,result="no_reply"}' % mine], "0")
            self.assertEqual(m['kt58_phase_voltage_volts{%s,phase="a"}' % mine], "220")
        for n in (7, 8):
            self.assertEqual(m['kt58_up{%s}' % labels("b", n, "b-%d" % n)], "0")
        status, body = http_get(port, "/api/v1/meters/c-3")
        meter = json.loads(body)
        self.assertEqual(meter["poll"]["reason"], "crc_error")
        self.assertFalse(meter["poll"]["ok"])
        self.assertTrue(all(not r["valid"] and r["value"] is None for r in meter["poll"]["registers"]))
        self.assertIn("crc_error: a reply that failed its CRC check", "\n".join(gateway.process.lines))

        # line d's simulator goes away and comes back on the same link
        mark = gateway.process.count()
        sim_d.stop()
        gateway.process.wait_for(r"line d: (lost|meter d-\d \(address \d\): no_reply)", mark)
        until(lambda: metrics(port).get('kt58_up{%s}' % labels("d", 1, "d-1")) == "0", "d-1 down")
        mark = gateway.process.count()
        sim_d, d = self.sim("d", eight, "--register", "phase_a_voltage=2305")
        until(lambda: all(metrics(port).get('kt58_up{%s}' % labels("d", n, "d-%d" % n)) == "1" for n in eight),
              "line d back", timeout=50)
        self.assertEqual(metrics(port)['kt58_phase_voltage_volts{%s,phase="a"}' % labels("d", 2, "d-2")], "230.5")
        self.assertEqual(gateway.stop(), 0)
        gateway.process.wait_for(r"kt58 serve: stopped")

    def test_bad_site_files_start_nothing(self):
        cases = [
            ('[[line]]\nport = "/dev/null"\n', "site.toml:1: line.meter: missing"),
            ('[[line]]\nport = "/dev/null"\n[[line.meter]]\naddress = 300\n',
             "site.toml:4: line.meter.address: 300 is not from 1 to 247"),
            ('[[line]]\nport = "/dev/null"\n[[line.meter]]\naddress = 1\nname = "a/b"\n',
             "site.toml:5: line.meter.name: 'a/b' holds"),
            ("[mqtt\n", "site.toml:1: not TOML"),
        ]
        for text, message in cases:
            path = os.path.join(self.root, "site.toml")
            with open(path, "w") as f:
                f.write(text)
            for extra in ([], ["--check"]):
                run = subprocess.run([KT58, "serve", "--config", path] + extra, capture_output=True,
                                     text=True, timeout=30, env=environment(self.root))
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn("kt58 serve: " + path.replace("site.toml", "") + message, run.stderr)
                self.assertNotIn("listening", run.stderr)

    def test_check_prints_the_plan_without_the_password(self):
        path = os.path.join(self.root, "site.toml")
        with open(path, "w") as f:
            f.write('[mqtt]\nurl = "mqtt://127.0.0.1:1"\nuser = "u"\npassword = "topsecret"\n' +
                    line_table("panel", "/dev/ttyUSB9", [1, 2]))
        run = subprocess.run([KT58, "serve", "--config", path, "--check"], capture_output=True,
                             text=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("meter panel-2: address 2", run.stdout)
        self.assertIn("http: http://127.0.0.1:9158/", run.stdout)
        self.assertNotIn("topsecret", run.stdout + run.stderr)


def workers(pid):
    """The line workers of a gateway: the children of its threads."""
    children = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            children += [int(child) for child in f.read().split()]
    return children


def api_meter(port, name):
    return json.loads(http_get(port, "/api/v1/meters/" + name)[1])


class LineTest(Fixture):
    """The lines' workers: back-off, line figures, overdue polls, what a killed worker leaves,
    and the signals that stop the gateway."""

    def start(self, site_text, new_session=False):
        env = environment(self.root)
        env["TMPDIR"] = self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.tmp, exist_ok=True)
        site = os.path.join(self.root, "site.toml")
        with open(site, "w") as f:
            f.write('[http]\nlisten = "127.0.0.1:0"\n' + site_text)
        process = Process([KT58, "serve", "--config", site], env=env, new_session=new_session)
        self.stoppers.append(process.stop)
        process.port = int(process.wait_for(r"listening on http://127\.0\.0\.1:(\d+)/").group(1))
        return process

    def taps(self):
        return sorted(name for name in os.listdir(self.tmp) if name.startswith("kt58-tap-"))

    def test_a_silent_meter_backs_off_and_the_metrics_pass_promtool(self):
        _, a = self.sim("a", [1])
        site = line_table("a", a, [1, 2]).replace("interval_ms = 200\n", "interval_ms = 200\nmax_backoff_ms = 2000\n")
        gateway = self.start(site)
        mine = labels("a", 2, "a-2")
        until(lambda: metrics(gateway.port).get("kt58_meter_backoff_seconds{%s}" % mine) == "2",
              "a-2 backs off to its cap")
        polls = lambda m, n, r: float(m['kt58_polls_total{%s,result="%s"}' % (labels("a", n, "a-%d" % n), r)])
        m = until(lambda: (lambda m: polls(m, 1, "ok") >= 30 and m)(metrics(gateway.port)), "30 polls of a-1")
        # without the back-off each round would hold a silent try (1.05 s) and a-1 one poll
        self.assertGreaterEqual(polls(m, 1, "ok"), 3 * polls(m, 2, "no_reply"))
        self.assertEqual(m["kt58_meter_backoff_seconds{%s}" % labels("a", 1, "a-1")], "0")
        self.assertEqual(m['kt58_line_up{line="a"}'], "1")
        self.assertIn('kt58_line_round_overruns_total{line="a"}', m)
        self.assertGreater(float(m['kt58_line_round_duration_seconds{line="a"}']), 0)
        self.assertTrue(any(k.startswith("kt58_build_info{version=") for k in m))
        self.assertTrue(any(',phases="ab"}' in k for k in m))
        text = http_get(gateway.port, "/metrics")[1]
        lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)

    def test_a_stopped_worker_reports_its_meters_down_and_a_killed_one_leaves_nothing(self):
        _, a = self.sim("a", [1])
        gateway = self.start(line_table("a", a, [1]))
        up = lambda: metrics(gateway.port).get("kt58_up{%s}" % labels("a", 1, "a-1"))
        until(lambda: up() == "1", "a-1 up")
        worker, = workers(gateway.proc.pid)
        os.kill(worker, signal.SIGSTOP)                      # alive, but no poll comes
        gateway.wait_for(r"line a: its meters are down \(worker_down\)")
        until(lambda: up() == "0", "a-1 down")
        poll = api_meter(gateway.port, "a-1")["poll"]
        self.assertEqual((poll["ok"], poll["reason"]), (False, "worker_down"))
        self.assertEqual(metrics(gateway.port)['kt58_line_up{line="a"}'], "0")
        os.kill(worker, signal.SIGCONT)
        until(lambda: up() == "1", "a-1 up again")

        left = self.taps()
        self.assertEqual(len(left), 1, left)                  # the worker's own
        mark = gateway.count()
        os.kill(worker, signal.SIGKILL)
        gateway.wait_for(r"line a: its worker was killed by signal 9", mark)
        gateway.wait_for(r"line a: starting its worker again in 1 s", mark)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, left[0])))
        until(lambda: api_meter(gateway.port, "a-1")["poll"]["ok"], "a-1 polled by the new worker")
        self.assertEqual(gateway.stop(), 0)
        self.assertEqual(self.taps(), [])

    def test_an_overdue_line_goes_offline_over_mqtt(self):
        port = free_port()
        MqttTest.broker(self, mosquitto_config(self.root, port))
        sub = MqttTest.subscriber(self, port, "kt58/#")
        _, a = self.sim("a", [1])
        gateway = self.start(('[mqtt]\nurl = "mqtt://127.0.0.1:%d"\nuser = "gateway"\npassword = "pa55word"\n'
                              % port) + line_table("a", a, [1]))
        sub.wait_for(r"^kt58/(.+/)?a-1/availability online$")
        worker, = workers(gateway.proc.pid)
        mark = sub.count()
        os.kill(worker, signal.SIGSTOP)
        state = sub.wait_for(r'^kt58/(.+/)?a-1/state (\{.*"reason":"worker_down".*)$', mark)
        self.assertFalse(json.loads(state.group(2))["ok"])
        sub.wait_for(r"^kt58/(.+/)?a-1/availability offline$", mark)
        os.kill(worker, signal.SIGCONT)
        sub.wait_for(r"^kt58/(.+/)?a-1/availability online$", sub.count())

    def test_stop_signals_stop_cleanly(self):
        _, a = self.sim("a", [1, 2])
        for sig, group in ((signal.SIGHUP, False), (signal.SIGINT, True), (signal.SIGHUP, True)):
            gateway = self.start(line_table("a", a, [1, 2]), new_session=True)
            until(lambda: metrics(gateway.port).get("kt58_up{%s}" % labels("a", 1, "a-1")) == "1", "a-1 up")
            if group:
                os.killpg(gateway.proc.pid, sig)                 # as a terminal sends it
            else:
                gateway.proc.send_signal(sig)
            self.assertEqual(gateway.proc.wait(timeout=30), 0, (sig, group))
            gateway.wait_for(r"kt58 serve: stopped")
            said = "\n".join(gateway.lines)
            self.assertNotIn("its worker", said, (sig, group))
            self.assertNotIn("starting its worker again", said, (sig, group))


class HttpTest(Fixture):
    def test_bad_requests_stop_no_poll(self):
        _, a = self.sim("a", [1])
        gateway = self.gateway(line_table("a", a, [1]))
        port = gateway.port
        until(lambda: metrics(port).get('kt58_up{%s}' % labels("a", 1, "a-1")) == "1", "a-1 up")
        for path, status in (("/nope", 404), ("/api/v1/meters/nobody", 404), ("/api/v1/meters/a-1/x", 404)):
            with self.assertRaises(urllib.error.HTTPError) as caught:
                http_get(port, path)
            self.assertEqual(caught.exception.code, status, path)
        request = urllib.request.Request("http://127.0.0.1:%d/metrics" % port, data=b"x=1", method="POST")
        with self.assertRaises(urllib.error.HTTPError) as caught:
            urllib.request.urlopen(request, timeout=10)
        self.assertEqual(caught.exception.code, 405)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:   # huge headers
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 100000 + b"\r\n\r\n")
            answer = s.recv(100)
            self.assertTrue(answer == b"" or not answer.startswith(b"HTTP/1.1 200"), answer)
        slow = socket.create_connection(("127.0.0.1", port), timeout=10)     # a slow client
        slow.sendall(b"GET /metrics HTTP/1.1\r\nHo")
        before = float(metrics(port)['kt58_polls_total{%s,result="ok"}' % labels("a", 1, "a-1")])
        until(lambda: float(metrics(port)['kt58_polls_total{%s,result="ok"}' % labels("a", 1, "a-1")]) >= before + 3,
              "polls go on")
        slow.close()
        self.assertEqual(http_get(port, "/healthz"), (200, "ok\n"))
        meter = json.loads(http_get(port, "/api/v1/meters/a-1")[1])
        first = meter["poll"]["registers"][0]
        self.assertEqual((first["key"], first["value"], first["shown"], first["valid"]),
                         ("phase_a_voltage", 220, "220.0", True))

    def test_gzip_alone_is_offered(self):
        _, a = self.sim("a", [1])
        gateway = self.gateway(line_table("a", a, [1]))
        port = gateway.port
        until(lambda: metrics(port).get('kt58_up{%s}' % labels("a", 1, "a-1")) == "1", "a-1 up")

        def fetch(path, encoding):
            request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path),
                                             headers={"Accept-Encoding": encoding})
            with urllib.request.urlopen(request, timeout=10) as answer:
                return answer.headers.get("Content-Encoding"), answer.read()

        names = lambda text: {line.split("{")[0] for line in text.decode().splitlines()}
        for path in ("/", "/metrics", "/api/v1/meters"):
            plain = fetch(path, "identity")[1]
            for encoding, expected in (("gzip, deflate, br", "gzip"), ("br", None), ("br;q=1, gzip;q=0", None)):
                coding, body = fetch(path, encoding)
                self.assertEqual(coding, expected, (path, encoding))
                if coding == "gzip":
                    body = gzip.decompress(body)
                if path == "/":
                    self.assertEqual(body, plain)
                elif path == "/metrics":
                    self.assertEqual(names(body), names(plain))
                else:
                    self.assertEqual(json.loads(body)["meters"][0]["name"], "a-1")

    def test_events_stream_polls_and_log_lines(self):
        _, a = self.sim("a", [1])
        gateway = self.gateway(line_table("a", a, [1]))
        with urllib.request.urlopen("http://127.0.0.1:%d/events" % gateway.port, timeout=20) as stream:
            seen = set()
            for raw in stream:
                line = raw.decode()
                if line.startswith("event: "):
                    kind = line.split()[1]
                elif line.startswith("data: "):
                    data = json.loads(line[6:])
                    if kind == "log" and "Send 8 characters." in data["text"]:
                        seen.add("log")
                        self.assertRegex(data["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")
                    if kind == "log" and "(port opened)" in data["text"]:
                        seen.add("gloss")
                    if kind == "poll" and data["name"] == "a-1" and data["poll"]["ok"]:
                        seen.add("poll")
                if seen == {"log", "gloss", "poll"}:
                    break


def mosquitto_config(root, port):
    passwords = os.path.join(root, "passwords")
    subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, "gateway", "pa55word"], check=True,
                   capture_output=True)
    config = os.path.join(root, "mosquitto.conf")
    with open(config, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous false\npassword_file %s\npersistence false\n"
                "log_dest stderr\nlog_type all\nuser %s\n" % (port, passwords, pwd.getpwuid(os.getuid()).pw_name))
    return config


class MqttTest(Fixture):
    def broker(self, config):
        broker = Process(["mosquitto", "-c", config])
        broker.wait_for(r"Opening ipv4 listen socket|mosquitto version .* running")
        self.stoppers.append(broker.stop)
        return broker

    def subscriber(self, port, *topics):
        argv = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-u", "gateway", "-P", "pa55word", "-v"]
        for topic in topics:
            argv += ["-t", topic]
        sub = Process(argv)
        self.stoppers.append(sub.stop)
        return sub

    def test_state_discovery_availability_will_and_reconnection(self):
        port = free_port()
        config = mosquitto_config(self.root, port)
        broker = self.broker(config)
        _, a = self.sim("a", [1])
        sub = self.subscriber(port, "kt58/#", "homeassistant/#")
        broker.wait_for(r"New client connected .* as auto-|as auto-")
        site = ('[mqtt]\nurl = "mqtt://127.0.0.1:%d"\nuser = "gateway"\npassword = "pa55word"\n'
                'client_id = "kt58-test"\n' % port) + line_table("a", a, [1, 2])
        gateway = self.gateway(site)
        state = json.loads(sub.wait_for(r"^kt58/a-1/state (\{.*\"ok\":true.*)$").group(1))
        self.assertEqual(state["values"]["phase_a_voltage"], 220)
        self.assertEqual(state["values"]["total_active_power"], 132)
        self.assertTrue(state["valid"]["phase_a_voltage"])
        sub.wait_for(r"^kt58/a-1/availability online$")
        sub.wait_for(r"^kt58/a-2/availability offline$")     # address 2 does not answer
        sub.wait_for(r"^kt58/status online$")
        config_line = sub.wait_for(r"^homeassistant/sensor/kt58_a-1_phase_a_voltage/config (.*)$")
        discovery = json.loads(config_line.group(1))
        self.assertEqual(discovery["device_class"], "voltage")
        self.assertEqual(discovery["unit_of_measurement"], "V")
        self.assertEqual(discovery["state_class"], "measurement")
        self.assertEqual(discovery["state_topic"], "kt58/a-1/state")
        self.assertEqual(discovery["availability_topic"], "kt58/a-1/availability")
        self.assertEqual(discovery["device"]["model"], "KT58_2M")
        late = self.subscriber(port, "homeassistant/sensor/+/config")       # retained
        late.wait_for(r"^homeassistant/sensor/kt58_a-2_total_power_factor/config ")

        # the broker restarts: the gateway connects again and publishes again
        mark = gateway.process.count()
        broker.stop()
        gateway.process.wait_for(r"mqtt: lost the broker", mark)
        broker = self.broker(config)
        gateway.process.wait_for(r"mqtt: connected to 127\.0\.0\.1", mark)
        again = self.subscriber(port, "kt58/a-1/state", "kt58/status")
        again.wait_for(r"^kt58/a-1/state \{")
        again.wait_for(r"^kt58/status online$")

        # killed outright: the broker publishes its last will
        gateway.stop(signal.SIGKILL)
        again.wait_for(r"^kt58/status offline$")
        self.assertNotIn("pa55word", "\n".join(gateway.process.lines))

    def test_a_clean_stop_says_offline(self):
        port = free_port()
        config = mosquitto_config(self.root, port)
        self.broker(config)
        _, a = self.sim("a", [1])
        sub = self.subscriber(port, "kt58/#")
        site = ('[mqtt]\nurl = "mqtt://127.0.0.1:%d"\nuser = "gateway"\npassword = "pa55word"\n' % port) + \
            line_table("a", a, [1])
        gateway = self.gateway(site)
        mark = sub.wait_for(r"^kt58/a-1/availability online$") and sub.count()
        self.assertEqual(gateway.stop(), 0)
        sub.wait_for(r"^kt58/a-1/availability offline$", mark)
        sub.wait_for(r"^kt58/status offline$", mark)


class PrometheusTest(Fixture):
    def test_prometheus_scrapes_the_simulators_value(self):
        _, a = self.sim("a", [4], "--register", "phase_a_voltage=2317")
        gateway = self.gateway(line_table("a", a, [4]))
        web = free_port()
        config = os.path.join(self.root, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: kt58\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % gateway.port)
        prometheus = Process(["prometheus", "--config.file=" + config,
                              "--storage.tsdb.path=" + os.path.join(self.root, "tsdb"),
                              "--web.listen-address=127.0.0.1:%d" % web])
        self.stoppers.append(prometheus.stop)
        prometheus.wait_for(r"Server is ready to receive web requests")
        query = urllib.request.quote('kt58_phase_voltage_volts{meter="a-4",phase="a"}')

        def value():
            answer = json.loads(http_get(web, "/api/v1/query?query=" + query)[1])
            result = answer["data"]["result"]
            return result and result[0]["value"][1]
        self.assertEqual(until(value, "prometheus has the value"), "231.7")


class Browser:
    """Headless chromium driven over its DevTools pipe (fds 3 and 4, NUL-ended JSON)."""

    def __init__(self, binary, root):
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + os.path.join(root, "chromium"), "--remote-debugging-pipe",
                 "--window-size=1280,900"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        commands_read, self.commands = os.pipe()
        self.replies, replies_write = os.pipe()
        self.proc = subprocess.Popen([binary] + flags + ["about:blank"], pass_fds=(3, 4),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=lambda: (os.dup2(commands_read, 3), os.dup2(replies_write, 4)))
        os.close(commands_read)
        os.close(replies_write)
        self.next_id = 0
        self.pending = b""
        targets = self.call("Target.getTargets")["targetInfos"]
        page = [t for t in targets if t["type"] == "page"][0]["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": page, "flatten": True})["sessionId"]

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        while True:
            while b"\0" not in self.pending:
                chunk = os.read(self.replies, 1 << 20)
                if not chunk:
                    raise AssertionError("chromium ended")
                self.pending += chunk
            text, self.pending = self.pending.split(b"\0", 1)
            reply = json.loads(text)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise AssertionError("%s: %s" % (method, reply["error"]))
                return reply["result"]

    def page(self, method, params=None):
        return self.call(method, params, self.session)

    def dom(self):
        result = self.page("Runtime.evaluate", {"expression": "document.documentElement.outerHTML",
                                                "returnByValue": True})
        return result["result"]["value"]

    def close(self):
        try:
            self.call("Browser.close")
        except (AssertionError, OSError):
            pass
        self.proc.wait(timeout=30)
        os.close(self.commands)
        os.close(self.replies)


if __name__ == "__main__":
    KT58 = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
