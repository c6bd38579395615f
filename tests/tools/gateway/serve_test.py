#!/usr/bin/python3
"""'kt58 serve' end to end: a site of 'kt58 sim' lines, and the real parts it talks to.

usage: serve_test.py PATH/TO/kt58 [TestCase ...]

SiteTest: 4 lines x 8 meters, some faulty: each meter's values and reasons; a line that
recovers after its simulator restarts; bad site files and web configs. HttpTest: each request's
answer (methods, caps, Range, pipelining), slow and silent clients that starve no one, a busy
port, held connections under a low descriptor limit. MqttTest: a mosquitto of the test's own.
MqttFaultTest: the broker late (also over TLS), refusing, failing its TLS check, shared with a
second gateway; the one-line form's broker options. PrometheusTest: a prometheus of the test's
own scrapes the gateway, over HTTP and over HTTPS with basic auth. Browser drives the headless
chromium of page_test.py. Every process is started by the test on 127.0.0.1 at a free port;
the test waits for signs (a line on stderr, an HTTP answer), never for a fixed time.
"""
import base64
import ctypes
import gzip
import json
import os
import pwd
import queue
import re
import resource
import select
import shutil
import signal
import socket
import ssl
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
    env["XDG_STATE_HOME"] = os.path.join(root, "state")   # where the gateway keeps its id and store
    env.pop("STATE_DIRECTORY", None)
    return env


class Process:
    """A child whose stderr (or stdout) lines are kept and can be waited for."""

    def __init__(self, argv, env=None, watch="stderr", new_session=False, preexec=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, text=True, errors="replace",
                                     start_new_session=new_session, preexec_fn=preexec)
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


def connect(port, source="127.0.0.1", timeout=20):
    """A connection to the gateway from a loopback source address of the test's choosing (the
    gateway caps the connections of each client address)."""
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def read_to_end(s):
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return out


def exchange(port, data, source="127.0.0.1"):
    """Sends data on a connection of its own and reads until the gateway closes it."""
    with connect(port, source) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return read_to_end(s)


def replies(data):
    """The HTTP/1.1 replies in data, in order: (status, {header: value}, body)."""
    found = []
    while data.startswith(b"HTTP/1.1 "):
        head, data = data.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        headers = {k.lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
        length = int(headers.get("content-length", "0"))
        found.append((int(lines[0].split()[1]), headers, data[:length]))
        data = data[length:]
    return found


def request(method, path, *headers, body=b"", close=True):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: x"] + list(headers)
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def worker_of(pid):
    """The gateway's one child, its line worker."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                return int(entry)
    raise AssertionError("no worker of %d" % pid)


def labels(line, address, meter):
    return 'line="%s",address="%d",meter="%s"' % (line, address, meter)


class Gateway:
    """kt58 serve on a site file of the test's."""

    def __init__(self, root, site_text, extra=(), preexec=None):
        self.root = root
        self.site = os.path.join(root, "site.toml")
        with open(self.site, "w", encoding="utf-8") as f:
            f.write(site_text)
        self.process = Process([KT58, "serve", "--config", self.site] + list(extra), env=environment(root),
                               preexec=preexec)
        match = self.process.wait_for(r"listening on https?://127\.0\.0\.1:(\d+)/")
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

    def gateway(self, site_text, extra=(), http="", preexec=None):
        gateway = Gateway(self.root, '[http]\nlisten = "127.0.0.1:0"\n' + http + site_text, extra, preexec)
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

    def test_help_lists_the_driver_options_that_serve_takes(self):
        run = subprocess.run([KT58, "serve", "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("  --dll PATH ", run.stdout)
        self.assertNotIn("  --log ", run.stdout)          # which serve refuses
        refused = subprocess.run([KT58, "serve", "--port", "/dev/null", "--log"], capture_output=True,
                                 text=True, timeout=30)
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn("unknown option '--log'", refused.stderr)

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

    def test_bad_web_configs_are_refused_at_check(self):
        certificates = make_web_certificates(self.root)
        site = os.path.join(self.root, "site.toml")
        web = os.path.join(self.root, "web.yml")
        good = "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n" \
               "basic_auth_users:\n  prometheus: '%s'\n" % bcrypt("pa55word")
        # clang-format off
        cases = [
            # (the web config's text (None: no file), message (None: --check passes))
            (good, None),
            (None, "web config: cannot read '%s': No such file or directory" % web),
            ("tls_server_config:\n  cert_file: server.pem\n  key_file: other.key\n", "web.yml:3: tls_server_config.key_file: '%s' is not the certificate's PEM key" % certificates["other.key"]),
            ("tls_server_config:\n  cert_file: server.key\n  key_file: server.key\n", "web.yml:2: tls_server_config.cert_file: '%s' holds no PEM certificate" % certificates["server.key"]),
            ("tls_server_config:\n  cert_file: server.pem\n", "web.yml:2: tls_server_config.key_file: missing"),
            ("basic_auth_users:\n  prometheus: pa55word\n", "web.yml:2: basic_auth_users.prometheus: not a bcrypt hash"),
            ("basic_auth_users:\n  prometheus: x\n  grafana: [\n", "web.yml:4: not YAML"),
            ("tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n  min_version: TLS13\n", "web.yml:4: tls_server_config.min_version: unknown key"),
        ]
        # clang-format on
        for text, message in cases:
            if os.path.exists(web):
                os.remove(web)
            if text is not None:
                with open(web, "w") as f:
                    f.write(text)
            for how in ("site", "option"):
                with open(site, "w") as f:
                    f.write(('[http]\nweb_config = "%s"\n' % web if how == "site" else "") +
                            line_table("a", "/dev/ttyUSB9", [1]))
                argv = [KT58, "serve", "--config", site, "--check"] + (["--web-config", web] if how == "option" else [])
                run = subprocess.run(argv, capture_output=True, text=True, timeout=30, env=environment(self.root))
                if message is None:
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertIn("web config: %s (HTTPS, 1 user(s))" % web, run.stdout)
                    self.assertIn("http: https://127.0.0.1:9158/", run.stdout)
                else:
                    self.assertEqual(run.returncode, 1, (how, text))
                    self.assertIn("kt58 serve: " + (self.root + "/" if message.startswith("web.yml") else "") + message,
                                  run.stderr)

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
        # a short time-out, so that a poll's longest (each reply byte within it) is short
        gateway = self.start(line_table("a", a, [1], timeout_ms=30))
        up = lambda: metrics(gateway.port).get("kt58_up{%s}" % labels("a", 1, "a-1"))
        until(lambda: up() == "1", "a-1 up")
        worker, = workers(gateway.proc.pid)
        os.kill(worker, signal.SIGSTOP)                      # alive, but no poll comes
        gateway.wait_for(r"line a: its meters are down \(worker_down\)")
        # A new worker may poll within a second of the kill that follows: the down poll is
        # counted for good (by the hub's publishers, after the runner's line), and while the
        # meter is still down its line is down too.
        until(lambda: api_meter(gateway.port, "a-1")["statistics"]["results"]["worker_down"] >= 1,
              "a-1's down poll counted")
        page = metrics(gateway.port)
        if page.get("kt58_up{%s}" % labels("a", 1, "a-1")) == "0":
            self.assertEqual(page['kt58_line_up{line="a"}'], "0")
        gateway.wait_for(r"line a: its worker does not answer; killing it")
        gateway.wait_for(r"line a: its worker was killed by signal 9")
        until(lambda: up() == "1", "a-1 up again, polled by a new worker")
        self.assertEqual(metrics(gateway.port)['kt58_line_up{line="a"}'], "1")
        worker, = workers(gateway.proc.pid)

        left = self.taps()
        self.assertEqual(len(left), 1, left)                  # the worker's own
        mark = gateway.count()
        os.kill(worker, signal.SIGKILL)
        gateway.wait_for(r"line a: its worker was killed by signal 9", mark)
        gateway.wait_for(r"line a: starting its worker again in 2 s", mark)  # the second in a short while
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
                              % port) + line_table("a", a, [1], timeout_ms=30))
        sub.wait_for(r"^kt58/(.+/)?a-1/availability online$")
        worker, = workers(gateway.proc.pid)
        mark = sub.count()
        os.kill(worker, signal.SIGSTOP)
        state = sub.wait_for(r'^kt58/(.+/)?a-1/state (\{.*"reason":"worker_down".*)$', mark)
        self.assertFalse(json.loads(state.group(2))["ok"])
        sub.wait_for(r"^kt58/(.+/)?a-1/availability offline$", mark)
        # the stopped worker is killed, and the new one's first poll brings the meter back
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

    def test_each_request_gets_its_answer(self):
        _, a = self.sim("a", [1])
        port = self.gateway(line_table("a", a, [1])).port
        many = ["X-%d: a" % n for n in range(200)]
        # clang-format off
        cases = [
            # (request, status, headers the reply has (None: must not have), body or None)
            (request("GET", "/nope"), 404, {"content-type": "text/plain; charset=utf-8"}, b"not found\n"),
            (request("GET", "/api/v1/meters/nobody"), 404, {"content-type": "application/json"}, b'{"error":"no meter is named nobody"}\n'),
            (request("GET", "/healthz", "Range: bytes=100000-"), 200, {"content-range": None, "content-length": "3"}, b"ok\n"),
            (request("GET", "/metrics", "Range: bytes=0-10"), 200, {"content-range": None}, None),
            (request("HEAD", "/metrics"), 200, {"content-type": "text/plain; version=0.0.4; charset=utf-8"}, b""),
            (request("GET", "/", "Accept-Encoding: identity"), 200, {"x-content-type-options": "nosniff", "content-security-policy": "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self' data:"}, None),
            (request("GET", "/healthz", *many), 431, {}, None),
            (request("GET", "/healthz", "X-Big: " + "a" * 100000), 431, {}, None),
            (request("GET", "/healthz", "Content-Length: 5", body=b"hello"), 413, {}, None),
        ]
        # clang-format on
        for sent, status, headers, body in cases:
            answer = replies(exchange(port, sent))
            if status == 431 and not answer and len(sent) > 16384:
                continue    # closed while the rest was still on its way: the reply may be lost
            self.assertEqual(len(answer), 1, sent[:60])
            got_status, got_headers, got_body = answer[0]
            self.assertEqual(got_status, status, sent[:60])
            for name, value in headers.items():
                self.assertEqual(got_headers.get(name), value, (sent[:60], name))
            if body is not None:
                self.assertEqual(got_body, body, sent[:60])

    def test_framing_that_could_be_read_two_ways_is_refused(self):
        _, a = self.sim("a", [1])
        port = self.gateway(line_table("a", a, [1])).port
        smuggled = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"   # must never run as a request of its own
        head = lambda *lines: ("\r\n".join(("GET /healthz HTTP/1.1",) + lines) + "\r\n\r\n").encode()
        many = "&".join("a%d" % n for n in range(300))
        # clang-format off
        cases = [
            # (what, request (the smuggled one follows), status)
            ("two Content-Lengths", head("Host: x", "Content-Length: 0", "Content-Length: 40"), 400),
            ("a space before the colon", head("Host: x", "Content-Length : 40"), 400),
            ("a tab before the colon", head("Host: x", "Content-Length\t: 40"), 400),
            ("an obs-fold line", head("Host: x", "X-A: a", " b"), 400),
            ("a folded Content-Length", head("Host: x", "Content-Length: 0", " 40"), 400),
            ("a negative Content-Length", head("Host: x", "Content-Length: -1"), 400),
            ("no Host", head("Accept: */*"), 400),
            ("two Hosts", head("Host: x", "Host: y"), 400),
            ("a NUL in a header", head("Host: x", "X-A: a\0b", "Accept: */*"), 400),
            ("a NUL in the last header", head("Host: x", "X-A: a\0b"), 400),
            ("an encoded NUL in the path", request("GET", "/healthz%00.html", close=False), 400),
            ("an encoded NUL in a meter's name", request("GET", "/api/v1/meters/a-1%00/history", close=False), 400),
            ("an encoded '/'", request("GET", "/api/v1/meters/a-1%2fhistory", close=False), 400),
            ("an encoded NUL as last=", request("GET", "/api/v1/meters/a-1/history?last=%00", close=False), 400),
            ("300 query arguments", request("GET", "/healthz?" + many, close=False), 414),
            # served: the same Content-Length twice, blanks and empty values, HTTP/1.0 without a Host
            ("one Content-Length twice", head("Host: x", "Content-Length: 0", "Content-Length: 0", "Connection: close"), 200),
            ("blanks and empty values", head("Host: x  ", "X-E:", "X-F:   ", "X-G:b", "Connection: close"), 200),
            ("HTTP/1.0 without a Host", b"GET /healthz HTTP/1.0\r\n\r\n", 200),
        ]
        # clang-format on
        for what, sent, status in cases:
            answer = exchange(port, sent + smuggled)
            self.assertEqual([s for s, _, _ in replies(answer)], [status], what)
            self.assertNotIn(b"kt58_", answer, what)
        # a head of 10 KB in pieces is served, and the history's last= wants a number
        with connect(port) as s:
            for n in range(40):
                s.sendall(("X-%d: %s\r\n" % (n, "v" * 250) if n else "GET /healthz HTTP/1.1\r\nHost: x\r\n").encode())
            s.sendall(b"Connection: close\r\n\r\n")
            self.assertEqual([s for s, _, _ in replies(read_to_end(s))], [200])
        with self.assertRaises(urllib.error.HTTPError) as caught:
            http_get(port, "/api/v1/meters/a-1/history?last=")
        self.assertEqual((caught.exception.code, json.loads(caught.exception.read())["error"]),
                         (400, "last= is not a whole number above 0"))

    def test_a_head_of_the_event_stream_has_no_body(self):
        _, a = self.sim("a", [1])
        port = self.gateway(line_table("a", a, [1])).port
        answer = exchange(port, request("HEAD", "/events", close=False) + request("GET", "/healthz"))
        head, rest = answer.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertIn(b"\r\nContent-Type: text/event-stream", head)
        self.assertIn(b"\r\nConnection: close", head)
        self.assertEqual(rest, b"")    # no last chunk, and the connection closed after the headers

    def test_idle_connections_from_many_addresses_make_way(self):
        _, a = self.sim("a", [1])
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))   # room for 96
        port = self.gateway(line_table("a", a, [1]), preexec=limit).port
        stop = threading.Event()

        def attack():   # 160 idle connections from 40 addresses, each opened again once closed
            held = {}
            while not stop.is_set():
                for n in range(160):
                    if n not in held:
                        held[n] = connect(port, "127.0.1.%d" % (1 + n % 40))
                for s in select.select(list(held.values()), [], [], 0.2)[0]:
                    n = next(k for k, v in held.items() if v is s)
                    held.pop(n).close()
            for s in held.values():
                s.close()
        attacker = threading.Thread(target=attack)
        attacker.start()
        self.stoppers.append(lambda: (stop.set(), attacker.join()))

        def served():
            try:
                return http_get(port, "/healthz") == (200, "ok\n")
            except (ConnectionError, urllib.error.URLError):
                return False
        for _ in range(5):    # the good client is served again and again while the attack goes on
            until(served, "the good client served")

    def test_every_method_but_get_and_head_gets_405(self):
        _, a = self.sim("a", [1])
        port = self.gateway(line_table("a", a, [1])).port
        for method in ("POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE", "CONNECT", "PROPFIND", "FOO"):
            for extra, body in (((), b""), (("Content-Length: 3",), b"x=1")):
                answer = replies(exchange(port, request(method, "/metrics", *extra, body=body)))
                self.assertEqual([(s, h.get("allow")) for s, h, _ in answer], [(405, "GET, HEAD")], method)

    def test_pipelined_requests_are_answered_in_order(self):
        _, a = self.sim("a", [1])
        port = self.gateway(line_table("a", a, [1])).port
        sent = request("GET", "/healthz", close=False) + request("GET", "/api/v1/meters/nobody", close=False) + \
            request("GET", "/api/v1/meters", close=False) + request("HEAD", "/healthz")
        answer = replies(exchange(port, sent))    # a HEAD's reply has no body: it comes last
        self.assertEqual([status for status, _, _ in answer], [200, 404, 200, 200])
        self.assertEqual(answer[0][2], b"ok\n")
        self.assertIn(b"no meter is named nobody", answer[1][2])
        self.assertEqual(json.loads(answer[2][2])["meters"][0]["name"], "a-1")
        self.assertEqual(answer[3][2], b"")

    def test_slow_and_silent_clients_starve_no_one(self):
        _, a = self.sim("a", [1])
        gateway = self.gateway(line_table("a", a, [1]))
        port = gateway.port
        until(lambda: metrics(port).get('kt58_up{%s}' % labels("a", 1, "a-1")) == "1", "a-1 up")
        slow = []                                       # 100 slowloris clients from one address
        for _ in range(100):
            s = connect(port, "127.0.0.2", timeout=30)
            s.sendall(b"GET /metrics HTTP/1.1\r\nHo")
            slow.append(s)
        # the address of the slow ones has used its share: one more is closed unanswered
        self.assertEqual(exchange(port, request("GET", "/healthz"), "127.0.0.2"), b"")
        silent = []                                     # 200 event clients that never read
        for n in range(200):
            s = connect(port, "127.0.0.%d" % (3 + n // 50), timeout=30)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(request("GET", "/events", close=False))
            silent.append(s)
        self.stoppers.append(lambda: [s.close() for s in slow + silent])
        # a client of its own address is served, and the polls go on
        before = float(metrics(port)['kt58_polls_total{%s,result="ok"}' % labels("a", 1, "a-1")])
        self.assertEqual(http_get(port, "/healthz"), (200, "ok\n"))
        until(lambda: float(metrics(port)['kt58_polls_total{%s,result="ok"}' % labels("a", 1, "a-1")]) >= before + 3,
              "polls go on")
        # 16 event streams at once; the others are told so
        streams = refused = 0
        for s in silent:
            head = s.recv(200)
            streams += head.startswith(b"HTTP/1.1 200")
            refused += head.startswith(b"HTTP/1.1 503")
        self.assertEqual((streams, refused), (16, 184))
        # a slow request is cut while it still trickles; none is answered
        for s in slow:
            try:
                for _ in range(60):
                    s.sendall(b"X")
                    if select.select([s], [], [], 1)[0]:
                        break
                self.assertEqual(read_to_end(s), b"")
            except (BrokenPipeError, ConnectionResetError):
                pass

    def test_a_busy_port_or_a_foreign_address_is_refused_with_the_reason(self):
        _, a = self.sim("a", [1])
        port = self.gateway(line_table("a", a, [1])).port
        for listen, why in (("127.0.0.1:%d" % port, "address already in use"),
                            ("192.0.2.1:0", "cannot assign requested address")):
            run = subprocess.run([KT58, "serve", "--port", a, "--address", "1", "--listen", listen],
                                 capture_output=True, text=True, timeout=30, env=environment(self.root))
            self.assertEqual(run.returncode, 3, run.stderr)
            self.assertIn("kt58 serve: cannot listen on %s: %s\n" % (listen, why), run.stderr)
            self.assertNotIn("listening", run.stderr)
        self.assertEqual(http_get(port, "/healthz"), (200, "ok\n"))   # the first one kept its port

    def test_held_connections_leave_a_killed_worker_room_to_restart(self):
        _, a = self.sim("a", [1])
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        gateway = self.gateway(line_table("a", a, [1]), preexec=limit)
        port = gateway.port
        until(lambda: metrics(port).get('kt58_up{%s}' % labels("a", 1, "a-1")) == "1", "a-1 up")
        held = []
        for n in range(100):                         # more than 64 descriptors, from 4 addresses
            s = connect(port, "127.0.0.%d" % (2 + n // 25), timeout=30)
            s.sendall(b"GET /metrics HTTP/1.1\r\n")
            held.append(s)
        self.stoppers.append(lambda: [s.close() for s in held])
        mark = gateway.process.count()
        os.kill(worker_of(gateway.process.proc.pid), signal.SIGKILL)
        gateway.process.wait_for(r"line a: starting its worker again", mark)
        gateway.process.wait_for(r"line a: opened ", mark)
        self.assertFalse([l for l in gateway.process.lines[mark:] if "cannot make" in l or "cannot start" in l])
        for s in held:
            s.close()

        def polls():    # None while the gateway is still at its cap, before it saw the closes
            try:
                return float(metrics(port)['kt58_polls_total{%s,result="ok"}' % labels("a", 1, "a-1")])
            except (ConnectionError, urllib.error.URLError):
                return None
        before = until(polls, "a connection under the cap")
        until(lambda: (polls() or 0) > before, "the new worker polls")

    def test_the_descriptor_limit_is_raised_for_the_site_or_the_site_refused(self):
        lines = 18                                   # 3 descriptors each, more than 64 with HTTP's
        site = "".join(line_table("l%d" % n, self.sim("l%d" % n, [1])[1], [1]) for n in range(lines))
        path = os.path.join(self.root, "site.toml")
        with open(path, "w") as f:
            f.write('[http]\nlisten = "127.0.0.1:0"\n' + site)
        for extra in ([], ["--check"]):
            run = subprocess.run([KT58, "serve", "--config", path] + extra, capture_output=True, text=True,
                                 timeout=30, env=environment(self.root),
                                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64)))
            self.assertEqual(run.returncode, 3, run.stderr)
            self.assertIn("kt58 serve: the site's 18 line(s) need 176 descriptors (24 for the gateway, 8 a line, "
                          "8 kept for HTTP clients), more than the limit of 64 (hard 64)", run.stderr)
            self.assertNotIn("listening", run.stderr)
        gateway = self.gateway(site, preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 4096)))
        with open("/proc/%d/limits" % gateway.process.proc.pid) as limits:
            self.assertRegex(limits.read(), r"Max open files\s+1024\s+4096\s")
        port = gateway.port
        until(lambda: all(metrics(port).get('kt58_up{%s}' % labels("l%d" % n, 1, "l%d-1" % n)) == "1"
                          for n in range(lines)), "every line up")
        held = [connect(port) for _ in range(8)]     # clients at once, each answered
        self.stoppers.append(lambda: [s.close() for s in held])
        for s in held:
            s.sendall(request("GET", "/healthz"))
        for s in held:
            self.assertTrue(read_to_end(s).startswith(b"HTTP/1.1 200 "))
        self.assertFalse([l for l in gateway.process.lines if "Too many open files" in l])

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


def make_web_certificates(root):
    """A CA of the test's own, a server certificate it signed for 127.0.0.1, and a key of
    nothing's; the paths by name."""
    paths = {name: os.path.join(root, name) for name in
             ("ca.pem", "ca.key", "server.pem", "server.key", "server.csr", "other.key", "san.ext")}
    with open(paths["san.ext"], "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for argv in (["req", "-x509"] + ec + ["-keyout", paths["ca.key"], "-out", paths["ca.pem"], "-days", "2",
                                          "-subj", "/CN=kt58 test CA"],
                 ["req"] + ec + ["-keyout", paths["server.key"], "-out", paths["server.csr"], "-subj", "/CN=127.0.0.1"],
                 ["x509", "-req", "-in", paths["server.csr"], "-CA", paths["ca.pem"], "-CAkey", paths["ca.key"],
                  "-CAcreateserial", "-out", paths["server.pem"], "-days", "2", "-extfile", paths["san.ext"]],
                 ["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", paths["other.key"]]):
        subprocess.run(["openssl"] + argv, check=True, capture_output=True)
    return paths


def bcrypt(password):
    """A bcrypt hash of password by libcrypt, at a low cost so that the tests run fast."""
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16))


def web_config(root, certificates, users):
    path = os.path.join(root, "web.yml")
    with open(path, "w") as f:
        f.write("tls_server_config:\n  cert_file: %s\n  key_file: %s\n" %
                (certificates["server.pem"], certificates["server.key"]))
        f.write("basic_auth_users:\n" + "".join("  %s: '%s'\n" % (u, bcrypt(p)) for u, p in users))
    return path


def https_get(port, path, ca_file, user=None, password=None):
    context = ssl.create_default_context(cafile=ca_file)
    headers = {}
    if user is not None:
        headers["Authorization"] = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    request = urllib.request.Request("https://127.0.0.1:%d%s" % (port, path), headers=headers)
    with urllib.request.urlopen(request, timeout=10, context=context) as answer:
        return answer.status, answer.read().decode()


def mosquitto_config(root, port, extra="", name="mosquitto.conf"):
    passwords = os.path.join(root, "passwords")
    subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, "gateway", "pa55word"], check=True,
                   capture_output=True)
    config = os.path.join(root, name)
    with open(config, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous false\npassword_file %s\npersistence false\n"
                "log_dest stderr\nlog_type all\nuser %s\n%s" % (port, passwords, pwd.getpwuid(os.getuid()).pw_name,
                                                                 extra))
    return config


def mqtt_site(port, extra="", scheme="mqtt"):
    return ('[mqtt]\nurl = "%s://127.0.0.1:%d"\nuser = "gateway"\npassword = "pa55word"\n%s'
            % (scheme, port, extra))


def make_certificates(root):
    """A CA, a foreign CA, and broker certificates from the first: one for 127.0.0.1, one for
    another host name. Returns their paths by name."""
    paths = {}

    def openssl(*argv):
        subprocess.run(["openssl"] + list(argv), check=True, capture_output=True, cwd=root)

    for ca in ("ca", "foreign-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=kt58 test " + ca,
                "-keyout", ca + ".key", "-out", ca + ".pem")
        paths[ca] = os.path.join(root, ca + ".pem")
    for name, alt in (("broker", "IP:127.0.0.1"), ("elsewhere", "DNS:broker.elsewhere.example")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", name + ".key",
                "-out", name + ".csr")
        with open(os.path.join(root, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\n" % alt)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem")
        paths[name] = os.path.join(root, name)
    return paths


def tcp_nodelay(pid, port):
    """TCP_NODELAY of the socket of process pid connected to 127.0.0.1:port, read from a copy
    of it taken with pidfd_getfd (the test is the process's parent, which may); None when the
    system does not allow it."""
    with open("/proc/%d/net/tcp" % pid) as table:
        rows = [line.split() for line in table.readlines()[1:]]
    inodes = {f[9] for f in rows if int(f[2].split(":")[1], 16) == port and f[3] == "01"}
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = libc.syscall(434, pid, 0)   # pidfd_open
    if pidfd < 0:
        return None
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link[8:-1] in inodes and link.startswith("socket:["):
                mine = libc.syscall(438, pidfd, int(fd), 0)   # pidfd_getfd
                if mine < 0:
                    return None
                with socket.socket(fileno=mine) as copy:
                    return copy.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY)
    finally:
        os.close(pidfd)
    raise AssertionError("no socket of %d to port %d" % (pid, port))


class FakeBroker:
    """A peer on 127.0.0.1 that answers each CONNECT with a CONNACK of the given return code and
    hangs up: for the refusals a real mosquitto never gives (identifier rejected, server
    unavailable). attempts() counts the connections it took."""

    def __init__(self, code):
        self.code = code
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.count = 0
        self.cond = threading.Condition()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                peer, _ = self.listener.accept()
            except OSError:
                return
            with peer:
                peer.settimeout(10)
                try:
                    peer.recv(4096)                                       # the CONNECT
                    peer.sendall(bytes([0x20, 0x02, 0x00, self.code]))   # CONNACK
                except OSError:
                    pass
            with self.cond:
                self.count += 1
                self.cond.notify_all()

    def wait_attempts(self, count, timeout=DEADLINE):
        with self.cond:
            if not self.cond.wait_for(lambda: self.count >= count, timeout):
                raise AssertionError("only %d connection(s) came" % self.count)

    def stop(self):
        self.listener.close()


class MqttFixture(Fixture):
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



class MqttTest(MqttFixture):
    def test_state_discovery_availability_will_and_reconnection(self):
        port = free_port()
        config = mosquitto_config(self.root, port)
        broker = self.broker(config)
        _, a = self.sim("a", [1])
        sub = self.subscriber(port, "kt58/#", "homeassistant/#")
        broker.wait_for(r"New client connected .* as auto-|as auto-")
        site = ('[gateway]\nid = "test-gw"\n[mqtt]\nurl = "mqtt://127.0.0.1:%d"\nuser = "gateway"\n'
                'password = "pa55word"\nclient_id = "kt58-test"\n' % port) + line_table("a", a, [1, 2])
        gateway = self.gateway(site)
        state = json.loads(sub.wait_for(r"^kt58/test-gw/a-1/state (\{.*\"ok\":true.*)$").group(1))
        self.assertEqual(state["values"]["phase_a_voltage"], 220)
        self.assertEqual(state["values"]["total_active_power"], 132)
        self.assertTrue(state["valid"]["phase_a_voltage"])
        sub.wait_for(r"^kt58/test-gw/a-1/availability online$")
        sub.wait_for(r"^kt58/test-gw/a-2/availability offline$")     # address 2 does not answer
        sub.wait_for(r"^kt58/test-gw/status online$")
        config_line = sub.wait_for(r"^homeassistant/sensor/test-gw/a_1_phase_a_voltage/config (.*)$")
        discovery = json.loads(config_line.group(1))
        self.assertEqual(discovery["device_class"], "voltage")
        self.assertEqual(discovery["unit_of_measurement"], "V")
        self.assertEqual(discovery["state_class"], "measurement")
        self.assertEqual(discovery["state_topic"], "kt58/test-gw/a-1/state")
        # the gateway's status and the meter's, and never availability_topic beside them
        self.assertEqual(discovery["availability"],
                         [{"topic": "kt58/test-gw/status"}, {"topic": "kt58/test-gw/a-1/availability"}])
        self.assertEqual(discovery["availability_mode"], "all")
        self.assertNotIn("availability_topic", discovery)
        self.assertEqual(discovery["device"]["model"], "KT58_2M")
        late = self.subscriber(port, "homeassistant/sensor/+/+/config")     # retained
        late.wait_for(r"^homeassistant/sensor/test-gw/a_2_total_power_factor/config ")

        # the broker restarts: the gateway connects again and publishes again
        mark = gateway.process.count()
        broker.stop()
        gateway.process.wait_for(r"mqtt: lost the broker", mark)
        broker = self.broker(config)
        gateway.process.wait_for(r"mqtt: connected to 127\.0\.0\.1", mark)
        again = self.subscriber(port, "kt58/test-gw/a-1/state", "kt58/test-gw/status")
        again.wait_for(r"^kt58/test-gw/a-1/state \{")
        again.wait_for(r"^kt58/test-gw/status online$")

        # killed outright: the broker publishes its last will
        gateway.stop(signal.SIGKILL)
        again.wait_for(r"^kt58/test-gw/status offline$")
        self.assertNotIn("pa55word", "\n".join(gateway.process.lines))

    def test_a_clean_stop_says_offline_for_every_meter(self):
        # many meters: the last word is many messages, which must all be written before the
        # connection closes, not only those the socket's loop took before the stop
        port = free_port()
        config = mosquitto_config(self.root, port)
        self.broker(config)
        addresses = list(range(1, 121))
        _, a = self.sim("a", addresses)
        sub = self.subscriber(port, "kt58/#")
        site = ('[mqtt]\nurl = "mqtt://127.0.0.1:%d"\nuser = "gateway"\npassword = "pa55word"\n' % port) + \
            line_table("a", a, addresses)
        gateway = self.gateway(site)
        mark = sub.wait_for(r"^kt58/[^/]+/a-1/availability online$") and sub.count()
        self.assertEqual(gateway.stop(), 0)
        sub.wait_for(r"^kt58/[^/]+/status offline$", mark)
        for address in addresses:
            sub.wait_for(r"^kt58/[^/]+/a-%d/availability offline$" % address, mark)


class MqttFaultTest(MqttFixture):
    """The broker away, refusing, or failing its TLS check: each named once and tried again."""

    def wait_count(self, process, pattern, count, start=0):
        """Waits until count lines from index start on match pattern."""
        regex = re.compile(pattern)
        for _ in range(count):
            process.wait_for(pattern, start)
            with process.cond:
                start = next(i for i in range(start, len(process.lines)) if regex.search(process.lines[i])) + 1
        return start

    def test_a_broker_started_after_the_gateway_is_reached(self):
        certificates = make_certificates(self.root)
        good_tls = "cafile %s\ncertfile %s.pem\nkeyfile %s.key\n" % (
            certificates["ca"], certificates["broker"], certificates["broker"])
        for scheme, broker_extra, site_extra in (("mqtt", "", ""),
                                                 ("mqtts", good_tls, 'ca_file = "%s"\n' % certificates["ca"])):
            with self.subTest(scheme=scheme):
                port = free_port()
                _, a = self.sim("a-" + scheme, [1])
                gateway = self.gateway(mqtt_site(port, site_extra, scheme) + line_table("a", a, [1]))
                gateway.process.wait_for(r"mqtt: cannot connect to 127\.0\.0\.1:%d: Connection refused; trying "
                                         r"again, from 1 s backing off to every 30 s$" % port)
                # the polls made while the broker is away are dropped, and counted
                until(lambda: float(metrics(gateway.port).get(
                    'kt58_serve_dropped_events_total{publisher="mqtt"}', 0)) >= 2, "the drops counted")
                self.broker(mosquitto_config(self.root, port, broker_extra, name="late-%d.conf" % port))
                gateway.process.wait_for(r"mqtt: connected to 127\.0\.0\.1:%d$" % port)
                text = "\n".join(gateway.process.lines)
                self.assertEqual(text.count("cannot connect"), 1, text)   # named once
                self.assertNotIn("lost the broker", text)                  # it never had it
                nodelay = tcp_nodelay(gateway.process.proc.pid, port)
                if nodelay is not None:
                    self.assertEqual(nodelay, 1)
                if scheme == "mqtt":
                    self.subscriber(port, "kt58/+/a-1/state").wait_for(r"^kt58/[^/]+/a-1/state \{")
                gateway.stop()

    def test_a_refused_connection_is_named_once_and_tried_again(self):
        cases = [  # who refuses (mosquitto for a wrong password, else a CONNACK code), the reason named
            ("mosquitto", "not authorised"),
            (2, "identifier rejected"),
            (3, "server unavailable"),
        ]
        for refuser, reason in cases:
            with self.subTest(reason=reason):
                if refuser == "mosquitto":
                    port = free_port()
                    broker = self.broker(mosquitto_config(self.root, port))
                    attempts = lambda n: self.wait_count(broker, r"New connection from 127\.0\.0\.1", n)
                else:
                    fake = FakeBroker(refuser)
                    self.stoppers.append(fake.stop)
                    port, attempts = fake.port, fake.wait_attempts
                _, a = self.sim("a-" + str(port), [1])
                site = '[mqtt]\nurl = "mqtt://127.0.0.1:%d"\nuser = "gateway"\npassword = "wrong"\n' % port
                gateway = self.gateway(site + line_table("a", a, [1]))
                gateway.process.wait_for(r"mqtt: cannot connect to 127\.0\.0\.1:%d: the broker refused the "
                                         r"connection: %s; trying again" % (port, reason))
                attempts(3)   # tried again, twice, after 1 s and 2 s
                text = "\n".join(gateway.process.lines)
                self.assertEqual(text.count("refused"), 1, text)
                self.assertNotIn("lost the broker", text)
                self.assertNotIn("wrong", text)
                gateway.stop()

    def test_tls_failures_are_named_and_tried_again(self):
        certificates = make_certificates(self.root)
        cases = [  # the broker's certificate, the CA the gateway trusts, what it says
            ("broker", "ca", r"connected to 127\.0\.0\.1"),
            ("broker", "foreign-ca", r"cannot connect to 127\.0\.0\.1:\d+: TLS: certificate verify failed: "
                                     r"(unable to get local issuer certificate|self-signed certificate in "
                                     r"certificate chain); trying again"),
            ("elsewhere", "ca", r"cannot connect to 127\.0\.0\.1:\d+: TLS: host name mismatch: the broker's "
                                r"certificate is not for 127\.0\.0\.1; trying again"),
        ]
        for served, trusted, said in cases:
            with self.subTest(served=served, trusted=trusted):
                port = free_port()
                tls = "cafile %s\ncertfile %s.pem\nkeyfile %s.key\n" % (certificates["ca"], certificates[served],
                                                                       certificates[served])
                broker = self.broker(mosquitto_config(self.root, port, tls, name="tls-%d.conf" % port))
                _, a = self.sim("a-" + str(port), [1])
                site = mqtt_site(port, 'ca_file = "%s"\n' % certificates[trusted], "mqtts") + line_table("a", a, [1])
                gateway = self.gateway(site)
                gateway.process.wait_for(said)
                if served == "broker" and trusted == "ca":
                    continue
                self.wait_count(broker, r"New connection from 127\.0\.0\.1", 2)   # tried again
                text = "\n".join(gateway.process.lines)
                self.assertEqual(text.count("cannot connect"), 1, text)
                self.assertNotIn("connected to", text)
                gateway.stop()

    def test_two_gateways_on_one_broker_keep_to_their_own(self):
        port = free_port()
        broker = self.broker(mosquitto_config(self.root, port))
        gateways = []
        for name in ("a", "b"):
            _, link = self.sim(name, [1])
            root = os.path.join(self.root, "site-" + name)   # the same file name, elsewhere
            os.makedirs(root)
            gateway = Gateway(root, '[http]\nlisten = "127.0.0.1:0"\n' + mqtt_site(port) +
                              line_table(name, link, [1]))
            self.stoppers.append(gateway.stop)
            gateways.append(gateway)
        sub = self.subscriber(port, "kt58/#")
        for name in ("a", "b"):
            self.wait_count(sub, r"^kt58/[^/]+/%s-1/state " % name, 5)
        clients = set(re.findall(r"New client connected from \S+ as (kt58-\S+) ", "\n".join(broker.lines)))
        self.assertEqual(len(clients), 2, clients)                 # each its own client id
        statuses = set(re.findall(r"^(kt58/[^/]+/status) online$", "\n".join(sub.lines), re.M))
        self.assertEqual(len(statuses), 2, statuses)              # and its own status topic
        for gateway in gateways:
            self.assertNotIn("lost the broker", "\n".join(gateway.process.lines))
        self.assertEqual(gateways[0].stop(), 0)
        late = self.subscriber(port, "kt58/+/status")              # retained: one offline, one online
        late.wait_for(r"^kt58/\S+/status offline$")
        late.wait_for(r"^kt58/\S+/status online$")

    def test_the_one_line_form_takes_its_broker_user_and_addresses(self):
        port = free_port()
        self.broker(mosquitto_config(self.root, port))
        _, a = self.sim("a", [1, 2])
        password = os.path.join(self.root, "password")
        with open(password, "w") as f:
            f.write("pa55word\n")
        argv = [KT58, "serve", "--port", a, "--address", "1", "--address", "2", "--listen", "127.0.0.1:0",
                "--interval", "200", "--mqtt", "mqtt://127.0.0.1:%d" % port, "--mqtt-user", "gateway",
                "--mqtt-password-file", password]
        plan = subprocess.run(argv + ["--check"], capture_output=True, text=True, timeout=30)
        self.assertEqual(plan.returncode, 0, plan.stderr)
        self.assertRegex(plan.stdout, r"meter a-1: address 1\n  meter a-2: address 2\n")
        self.assertIn("user gateway, password (from %s)" % password, plan.stdout)
        gateway = Process(argv, env=environment(self.root))
        self.stoppers.append(gateway.stop)
        gateway.wait_for(r"mqtt: connected to 127\.0\.0\.1:%d$" % port)
        sub = self.subscriber(port, "kt58/+/+/availability")
        sub.wait_for(r"^kt58/[^/]+/a-1/availability online$")
        sub.wait_for(r"^kt58/[^/]+/a-2/availability online$")
        for bad, message in (
                (["--mqtt", "mqtt://gateway:hunter2@127.0.0.1:%d" % port], "holds a user or password"),
                (["--mqtt-user", "gateway"], "want --mqtt"),
                (["--address", "1,2", "--address", "2"], "--address: 2 is given twice")):
            run = subprocess.run([KT58, "serve", "--port", a, "--check"] + bad, capture_output=True, text=True,
                                 timeout=30)
            self.assertEqual(run.returncode, 1, bad)
            self.assertIn(message, run.stderr)
            self.assertNotIn("hunter2", run.stdout + run.stderr)


class PrometheusTest(Fixture):
    def test_prometheus_scrapes_the_simulators_value(self):
        _, a = self.sim("a", [4], "--register", "phase_a_voltage=2317")
        gateway = self.gateway(line_table("a", a, [4]))
        self.assertEqual(self.scraped_voltage(gateway.port, "", "prometheus has the value"), "231.7")

    def scraped_voltage(self, target, job, what):
        """Meter a-4's phase A voltage as a prometheus of the test's own, scraping the gateway at
        port target with the job settings given, has it."""
        web = free_port()
        config = os.path.join(self.root, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: kt58\n" + job +
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % target)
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
        return until(value, what)

    def test_prometheus_scrapes_over_https_with_basic_auth(self):
        _, a = self.sim("a", [4], "--register", "phase_a_voltage=2317")
        certificates = make_web_certificates(self.root)
        web = web_config(self.root, certificates, [("prometheus", "pa55word"), ("grafana", "other")])
        gateway = self.gateway(line_table("a", a, [4]), http='web_config = "%s"\n' % web)
        gateway.process.wait_for(r"listening on https://127\.0\.0\.1:%d/" % gateway.port)
        job = ("    scheme: https\n    tls_config:\n      ca_file: %s\n    basic_auth:\n      username: prometheus\n"
               "      password: pa55word\n" % certificates["ca.pem"])
        self.assertEqual(self.scraped_voltage(gateway.port, job, "prometheus has the value over HTTPS"), "231.7")

        ca = certificates["ca.pem"]
        self.assertEqual(https_get(gateway.port, "/healthz", ca, "grafana", "other"), (200, "ok\n"))
        for user, password in (("prometheus", "wrong"), ("grafana", "pa55word"), ("nobody", "pa55word"),
                               ("prometheus", "pa55word\0junk"), (None, None)):
            with self.assertRaises(urllib.error.HTTPError) as caught:
                https_get(gateway.port, "/metrics", ca, user, password)
            self.assertEqual(caught.exception.code, 401, user)
            self.assertEqual(caught.exception.headers["WWW-Authenticate"], 'Basic realm="kt58 serve", charset="UTF-8"')
            self.assertNotIn("kt58_", caught.exception.read().decode())
        # plain HTTP to the TLS port gets no data
        plain = exchange(gateway.port, request("GET", "/metrics"))
        self.assertNotIn(b"kt58_", plain)
        self.assertFalse(plain.startswith(b"HTTP/1.1 200"), plain[:60])


class ScriptedBroker:
    """A hostile broker on 127.0.0.1, one behaviour for every connection it takes:
    "silent" answers no CONNECT; "deaf" sends the CONNACK and never reads again; "huge" sends
    the CONNACK, then the header of a 256 MB PUBLISH that never comes, and reads on; "close"
    hangs up 100 ms after the CONNACK. times() are the connections' starts (monotonic)."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.starts = []
        self.peers = []
        self.cond = threading.Condition()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                peer, _ = self.listener.accept()
            except OSError:
                return
            with self.cond:
                self.starts.append(time.monotonic())
                self.peers.append(peer)
                self.cond.notify_all()
            threading.Thread(target=self._play, args=(peer,), daemon=True).start()

    def _play(self, peer):
        try:
            if self.behaviour == "deaf":
                peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            peer.recv(4096)                                   # the CONNECT
            if self.behaviour == "silent":
                return
            peer.sendall(bytes([0x20, 0x02, 0x00, 0x00]))     # CONNACK: accepted
            if self.behaviour == "close":
                time.sleep(0.1)
                peer.close()
            elif self.behaviour == "huge":
                peer.sendall(bytes([0x30, 0x80, 0x80, 0x80, 0x80]))  # remaining length 256 MiB
                while peer.recv(65536):
                    pass
        except OSError:
            pass

    def wait_connections(self, count, timeout=DEADLINE):
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.starts) >= count, timeout):
                raise AssertionError("only %d connection(s) came" % len(self.starts))
            return list(self.starts)

    def stop(self):
        self.listener.close()
        for peer in self.peers:
            peer.close()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", status.read(), re.M).group(1))


class MqttPeerTest(MqttFixture):
    """Hostile brokers, scripted, each with a gateway of its own, all at once; Home Assistant's
    birth messages by the thousand and an oversized message, over a real mosquitto."""

    def test_hostile_brokers_are_left_and_tried_again_with_back_off(self):
        cases = [  # behaviour, what the gateway says of it
            ("silent", r"mqtt: cannot connect to 127\.0\.0\.1:%d: no CONNACK within 10 s; trying again"),
            ("deaf", r"mqtt: lost the broker \(the broker sent nothing back for 20 s\); trying again"),
            ("huge", r"mqtt: lost the broker \(the broker sent nothing back for 20 s\); trying again"),
        ]
        running = []
        for behaviour, said in cases:
            broker = ScriptedBroker(behaviour)
            self.stoppers.append(broker.stop)
            _, link = self.sim(behaviour, [1])
            root = os.path.join(self.root, "gw-" + behaviour)
            os.makedirs(root)
            gateway = Gateway(root, '[http]\nlisten = "127.0.0.1:0"\n' + mqtt_site(broker.port) +
                              line_table("a", link, [1]))
            self.stoppers.append(gateway.stop)
            running.append((broker, gateway, said % broker.port if "%d" in said else said))
        closer = ScriptedBroker("close")
        self.stoppers.append(closer.stop)
        _, link = self.sim("close", [1])
        os.makedirs(os.path.join(self.root, "gw-close"))
        closing = Gateway(os.path.join(self.root, "gw-close"), '[http]\nlisten = "127.0.0.1:0"\n' +
                          mqtt_site(closer.port) + line_table("a", link, [1]))
        self.stoppers.append(closing.stop)
        for broker, gateway, said in running:
            gateway.process.wait_for(said, timeout=40)
            broker.wait_connections(2)                    # left, then tried again
            self.assertLess(rss_kib(gateway.process.proc.pid), 64 * 1024)
        # a broker that hangs up after each CONNACK: tried after 1, 2, 4, 8 s, not at once
        starts = closer.wait_connections(5)
        gaps = [b - a for a, b in zip(starts, starts[1:])]
        self.assertGreater(gaps[-1], 5, gaps)
        self.assertGreater(sum(gaps), 12, gaps)
        lost = [line for line in closing.process.lines if "lost the broker" in line]
        self.assertEqual(len(lost), 1, lost)               # one line a minute at most

    def test_births_by_the_thousand_make_few_announcements_and_big_messages_are_refused(self):
        port = free_port()
        self.broker(mosquitto_config(self.root, port))
        _, a = self.sim("a", [1, 2])
        sub = self.subscriber(port, "homeassistant/sensor/+/+/config")
        gateway = self.gateway(mqtt_site(port) + line_table("a", a, [1, 2]))
        until(lambda: sub.count() >= 58, "the first announcement")
        mark = gateway.process.count()
        started = time.monotonic()
        flood = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-u", "gateway", "-P",
                                "pa55word", "-t", "homeassistant/status", "-l"],
                               input="online\n" * 2000, text=True, capture_output=True, timeout=60)
        self.assertEqual(flood.returncode, 0, flood.stderr)
        big = os.path.join(self.root, "big")
        with open(big, "wb") as f:
            f.write(b"o" * (1 << 20))
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-u", "gateway", "-P", "pa55word",
                        "-t", "homeassistant/status", "-f", big], check=True)
        gateway.process.wait_for(r"mqtt: refused a message of 1048576 bytes on homeassistant/status: more than "
                                 r"256 KiB$", mark)
        until(lambda: metrics(gateway.port).get("kt58_mqtt_refused_messages_total") == "1", "the refusal counted")
        until(lambda: sub.count() >= 2 * 58, "an announcement for the births")
        elapsed = time.monotonic() - started
        births = [line for line in gateway.process.lines[mark:] if "Home Assistant is online again" in line]
        self.assertEqual(len(births), 1, births)
        announcements = (sub.count() - 58) / 58
        self.assertLessEqual(announcements, 2 + elapsed / 5, (announcements, elapsed))


class MqttSitesTest(MqttFixture):
    """Many gateways on one broker: their own topics, their own ids, and two of one id."""

    def plan(self, site_path, env):
        run = subprocess.run([KT58, "serve", "--config", site_path, "--check"], capture_output=True, text=True,
                             env=env, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run

    def test_the_kept_id_survives_a_move_and_each_machine_makes_its_own(self):
        site = mqtt_site(1883) + line_table("a", "/dev/ttyS0", [1])
        first = os.path.join(self.root, "site.toml")
        moved_dir = os.path.join(self.root, "etc-kt58")
        os.makedirs(moved_dir)
        moved = os.path.join(moved_dir, "site.toml")
        for path in (first, moved):
            with open(path, "w") as f:
                f.write(site)
        machine = environment(os.path.join(self.root, "machine"))
        clone = environment(os.path.join(self.root, "clone"))      # another machine's state
        ids = [re.search(r"gateway id (\S+)\n", self.plan(path, env).stdout).group(1)
               for path, env in ((first, machine), (moved, machine), (moved, clone))]
        self.assertEqual(ids[0], ids[1])                            # the file moved: the same id
        self.assertNotEqual(ids[1], ids[2])                         # another machine: its own
        plan = self.plan(moved, machine).stdout
        self.assertIn("topics kt58/%s/METER/state" % ids[0], plan)
        with open(os.path.join(machine["XDG_STATE_HOME"], "kt58", "gateway-id"), "w") as f:
            f.write("not an id!\n")
        bad = subprocess.run([KT58, "serve", "--config", moved, "--check"], capture_output=True, text=True,
                             env=machine, timeout=30)
        self.assertEqual(bad.returncode, 1)
        self.assertIn("gateway-id holds no gateway id (remove it to make a new one)", bad.stderr)

    def test_shared_topics_are_kept_on_request_and_warned_about(self):
        port = free_port()
        self.broker(mosquitto_config(self.root, port))
        _, a = self.sim("a", [1])
        site = mqtt_site(port, 'meter_topics = "shared"\n') + line_table("a", a, [1])
        path = os.path.join(self.root, "shared.toml")
        with open(path, "w") as f:
            f.write(site)
        run = self.plan(path, environment(self.root))
        self.assertRegex(run.stderr, r"shared\.toml:\d+: mqtt\.meter_topics: \"shared\" publishes the meters at "
                                     r"PREFIX/METER/\.\.\., where another gateway's meter")
        self.assertIn("topics kt58/METER/state (shared)", run.stdout)
        sub = self.subscriber(port, "kt58/#")
        self.gateway(site)
        sub.wait_for(r"^kt58/a-1/state \{")
        sub.wait_for(r"^kt58/a-1/availability online$")

    def test_two_gateways_of_one_id_never_fight(self):
        cases = [  # the second gateway's client id: the same (they knock each other off), or its own
            ("the same client id", ""),
            ("another client id", 'client_id = "kt58-twin-b"\n'),
        ]
        for what, client in cases:
            with self.subTest(what):
                port = free_port()
                broker = self.broker(mosquitto_config(self.root, port, name="twin-%d.conf" % port))
                sub = self.subscriber(port, "homeassistant/#", "kt58/#")
                gateways = []
                for name, extra in (("a", ""), ("b", client)):
                    _, link = self.sim("%s-%d" % (name, port), [1])
                    root = os.path.join(self.root, "gw-%s-%d" % (name, port))
                    os.makedirs(root)
                    gateway = Gateway(root, '[http]\nlisten = "127.0.0.1:0"\n[gateway]\nid = "twin"\n' +
                                      mqtt_site(port, extra) + line_table("a", link, [1]))
                    self.stoppers.append(gateway.stop)
                    gateways.append(gateway)
                    if name == "a":
                        sub.wait_for(r"^kt58/twin/a-1/availability online$")
                started = time.monotonic()
                said = r"mqtt: another gateway with the id twin is live on this broker \(on the host \S+\): this " \
                       r"one stops publishing there"
                until(lambda: any(g.process.wait_for(said, timeout=0.1) if any(
                    re.search(said, line) for line in g.process.lines) else False for g in gateways),
                      "a gateway that gives way", timeout=15)
                self.assertLess(time.monotonic() - started, 12)
                yielded = [g for g in gateways if any(re.search(said, line) for line in g.process.lines)]
                self.assertEqual(len(yielded), 1, [g.process.lines for g in gateways])
                kept = [g for g in gateways if g not in yielded][0]
                self.assertIn('kt58_mqtt_gateway_id_clash{gateway_id="twin",other_host=',
                              http_get(yielded[0].port, "/metrics")[1])
                self.assertIn('kt58_mqtt_gateway_id_clash{gateway_id="twin"} 0', http_get(kept.port, "/metrics")[1])
                # the one that stays publishes on, and no config is ever cleared
                mark = sub.count()
                self.wait_count_from(sub, r"^kt58/twin/a-1/state ", 5, mark)
                connections = len(re.findall(r"New client connected", "\n".join(broker.lines)))
                self.wait_count_from(sub, r"^kt58/twin/a-1/state ", 10, mark)
                self.assertEqual(len(re.findall(r"New client connected", "\n".join(broker.lines))), connections)
                self.assertFalse([line for line in sub.lines if re.match(r"^homeassistant/\S+/config( \(null\))?$",
                                                                         line)])
                for gateway in gateways:
                    gateway.stop()

    def wait_count_from(self, process, pattern, count, start):
        regex = re.compile(pattern)
        until(lambda: sum(1 for line in process.lines[start:] if regex.search(line)) >= count,
              "%d lines like %s" % (count, pattern))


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
