#!/usr/bin/python3
"""Meters behind a serial device server: kt58 read, probe and serve through tcp:// and rfc2217://.

usage: device_server_test.py PATH/TO/kt58 [TestCase ...]

Ser2netTest: Debian's ser2net, in the foreground with a config of the test's, serves 'kt58 sim'
on a pseudo-terminal from 127.0.0.1 at a free port, raw and as telnet with RFC 2217: a read gives
what a read of the tty gives, the line settings kt58 asks for are on ser2net's tty, 0xFF bytes
pass both ways, and polls resume after ser2net restarts under a watch and under serve.
ConnectTest: a port that refuses, and a listener whose backlog is full, so that the connect is
never answered (the kernel drops the handshake: a real stalled connect on 127.0.0.1).
HostileServerTest: a device server of the test's own that refuses COM port control, never
negotiates, acknowledges other settings, floods the line with telnet options (for a while, or
without end, or slowly), scatters them among the bytes of a real reply, or trickles a reply a
byte at a time.
Every step waits for a sign (a line printed, a listening socket), never for a fixed time.
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

import kt58_cli_test as cli

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
import serve_test as site  # noqa: E402  the gateway's process and HTTP helpers

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
COM_PORT = 44
DEADLINE = 30  # seconds for any one sign


def listening(port):
    """Whether a socket listens on 127.0.0.1:port (the kernel's table, no connection made)."""
    wanted = "0100007F:%04X" % port
    with open("/proc/net/tcp") as table:
        return any(f[1] == wanted and f[3] == "0A" for f in (row.split() for row in table.readlines()[1:]))


def wait_until(condition, what, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("never: " + what)
        time.sleep(0.02)


class Ser2net:
    """ser2net in the foreground, one accepter (raw "tcp" or "telnet(rfc2217),tcp") on a free port."""

    def __init__(self, root, tty, accepter, port=None):
        self.port = port or site.free_port()
        self.config = os.path.join(root, "ser2net-%d.yaml" % self.port)
        with open(self.config, "w") as f:
            f.write("connection: &line\n  accepter: %s,127.0.0.1,%d\n  connector: serialdev,%s,9600n81,local\n"
                    % (accepter, self.port, tty))
        self.pidfile = os.path.join(root, "ser2net-%d.pid" % self.port)
        self.process = None
        self.start()

    def start(self):
        self.process = subprocess.Popen(["/usr/sbin/ser2net", "-n", "-d", "-u", "-c", self.config, "-P", self.pidfile],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: listening(self.port) or self.process.poll() is not None, "ser2net listens")
        assert self.process.poll() is None, "ser2net ended at its start"

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=DEADLINE)
        wait_until(lambda: not listening(self.port), "ser2net's port closed")


def tty_settings(path):
    """The baud rate and control flags that the pseudo-terminal holds now."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        attributes = termios.tcgetattr(fd)
    finally:
        os.close(fd)
    return attributes[4], attributes[2]


def normalized(text):
    """A poll's output without what differs between two runs: times and the port's name and handle."""
    text = re.sub(r"\d\d:\d\d:\d\d\.\d{3}", "HH:MM:SS.mmm", text)
    text = re.sub(r'"time": "[^"]*"', '"time": "T"', text)
    text = re.sub(r"\(0X[0-9A-F]{8}\)", "(0XHANDLE)", text)
    return re.sub(r"(/dev/pts/\d+|tcp://[0-9.:]+|rfc2217://[0-9.:]+)", "PORT", text)


class Fixture(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kt58-devserver-")
        self.stoppers = []

    def tearDown(self):
        for stop in reversed(self.stoppers):
            stop()

    def sim(self, *args):
        sim = cli.Sim(*args)
        self.stoppers.append(sim.__exit__)
        return sim

    def ser2net(self, tty, accepter):
        server = Ser2net(self.root, tty, accepter)
        self.stoppers.append(server.stop)
        return server

    def watch(self, *args):
        process = site.Process([cli.KT58, *args], env=cli.environment())
        self.stoppers.append(process.stop)
        return process


class Ser2netTest(Fixture):
    def test_a_read_through_either_accepter_is_a_read_of_the_tty(self):
        sim = self.sim("--register", "ct=25")
        args = ("read", "--address", "1", "--format", "json", "--log")
        direct = cli.kt58(*args, "--port", sim.path)
        self.assertEqual(direct.returncode, 0, direct.stderr)
        for accepter, scheme in (("tcp", "tcp"), ("telnet(rfc2217),tcp", "rfc2217")):
            with self.subTest(accepter=accepter):
                server = self.ser2net(sim.path, accepter)
                through = cli.kt58(*args, "--port", "%s://127.0.0.1:%d" % (scheme, server.port))
                self.assertEqual(through.returncode, 0, through.stderr)
                self.assertEqual(normalized(through.stdout), normalized(direct.stdout))
                self.assertEqual(normalized(through.stderr), normalized(direct.stderr))
                server.stop()
        self.assertEqual(json.loads(direct.stdout)["registers"][3]["value"], 125.0)  # 5 A at CT 25

    def test_scan_finds_the_meters_behind_the_server(self):
        sim = self.sim("--address", "2", "--address", "5")
        server = self.ser2net(sim.path, "telnet(rfc2217),tcp")
        port = "rfc2217://127.0.0.1:%d" % server.port
        for extra in (("--probe",), ("--timeout", "100")):
            with self.subTest(scan=extra):
                run = cli.kt58("scan", "--port", port, "--from", "1", "--to", "6", *extra)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout, "meter at address 2\nmeter at address 5\n")
                self.assertIn("2 meter(s) answered on %s (addresses 1 to 6)" % port, run.stderr)

    def test_rfc2217_sets_the_line_that_kt58_asks_for_on_ser2nets_tty(self):
        sim = self.sim()
        server = self.ser2net(sim.path, "telnet(rfc2217),tcp")
        port = "rfc2217://127.0.0.1:%d" % server.port
        # A pseudo-terminal keeps the speed and the stop bits; Linux forces 8 bits without parity
        # on it, so the parity is checked by ser2net's acknowledgement, which kt58 requires.
        for baud, speed, stop_bits, parity in ((19200, termios.B19200, "2", "even"), (4800, termios.B4800, "1", "odd")):
            with self.subTest(baud=baud):
                reader = self.watch("read", "--port", port, "--baud", str(baud), "--stop-bits", stop_bits,
                                    "--parity", parity, "--watch", "--interval", "100", "--format", "csv",
                                    "--registers", "phase_a_voltage")
                reader.wait_for(r",ok,220$")
                held_speed, cflag = tty_settings(sim.path)
                self.assertEqual(held_speed, speed)
                self.assertEqual(bool(cflag & termios.CSTOPB), stop_bits == "2")
                self.assertEqual(reader.stop(signal.SIGINT), 0)

    def test_rfc2217_to_a_raw_port_says_that_it_is_one(self):
        sim = self.sim()
        server = self.ser2net(sim.path, "tcp")
        run = cli.kt58("read", "--port", "rfc2217://127.0.0.1:%d" % server.port)
        self.assertEqual(run.returncode, 3, run.stderr)
        self.assertIn("cannot open rfc2217://127.0.0.1:%d: the device server does not speak RFC 2217: it answered "
                      "none of the telnet negotiation within 2000 ms (the negotiation time-out); a raw TCP port is "
                      "tcp://127.0.0.1:%d" % (server.port, server.port), run.stderr)

    def test_0xff_bytes_pass_both_ways(self):
        sim = self.sim("--register", "ct=0xFFFF")
        server = self.ser2net(sim.path, "telnet(rfc2217),tcp")
        port = "rfc2217://127.0.0.1:%d" % server.port
        ratios = cli.kt58("probe", "--port", port)  # the reply holds FF FF, which ser2net doubles
        self.assertEqual(ratios.returncode, 0, ratios.stderr)
        self.assertIn("      90  0xFFFF    65535  CT ratio", ratios.stdout)
        # register 255 puts 0xFF into the request, which kt58 doubles; the meter refuses the
        # address, so its exception reply shows that the request arrived whole
        refused = cli.kt58("probe", "--port", port, "--registers", "255:1", "--timeout", "500")
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertIn("exception 2 (illegal data address)", refused.stderr)
        self.assertEqual(sim.stop(), 2)

    def test_polls_resume_after_ser2net_restarts_under_a_watch(self):
        for accepter, scheme in (("tcp", "tcp"), ("telnet(rfc2217),tcp", "rfc2217")):
            with self.subTest(accepter=accepter):
                sim = self.sim()
                server = self.ser2net(sim.path, accepter)
                port = "%s://127.0.0.1:%d" % (scheme, server.port)
                reader = self.watch("read", "--port", port, "--watch", "--interval", "100", "--timeout", "200",
                                    "--format", "csv", "--registers", "phase_a_voltage")
                reader.wait_for(r",ok,220$")
                server.stop()
                reader.wait_for(r"kt58 read: lost %s: .*reopening it at each interval" % re.escape(port))
                mark = reader.count()
                reader.wait_for(r",open_failed,", mark)
                mark = reader.count()  # before the start: the reopen may follow it at once
                server.start()
                reader.wait_for(r"kt58 read: reopened %s; polling again" % re.escape(port), mark)
                reader.wait_for(r",ok,220$", mark)
                self.assertEqual(reader.stop(signal.SIGINT), 2)  # polls failed while the server was away
                statistics = [line for line in reader.lines if "polls sent" in line]
                self.assertRegex(statistics[0], r"failed \(.*\): port_fault 1, open_failed \d+$")

    def test_polls_resume_after_ser2net_restarts_under_serve(self):
        sim = self.sim("--address", "1", "--address", "2")
        server = self.ser2net(sim.path, "telnet(rfc2217),tcp")
        port = "rfc2217://127.0.0.1:%d" % server.port
        text = ('[http]\nlisten = "127.0.0.1:0"\n[[line]]\nname = "remote"\nport = "%s"\ntimeout_ms = 200\n'
                'interval_ms = 200\n  [[line.meter]]\n  address = 1\n  [[line.meter]]\n  address = 2\n' % port)
        gateway = site.Gateway(self.root, text)
        self.stoppers.append(gateway.stop)

        def ok_polls():
            samples = site.metrics(gateway.port)
            return float(samples.get('kt58_polls_total{%s,result="ok"}' % site.labels("remote", 2, "remote-2"), 0))

        site.until(lambda: ok_polls() >= 2, "polls through ser2net")
        mark = gateway.process.count()
        server.stop()
        gateway.process.wait_for(r"line remote: lost %s" % re.escape(port), mark)
        site.until(lambda: site.metrics(gateway.port).get('kt58_up{%s}' % site.labels("remote", 1, "remote-1")) == "0",
                   "the meters down")
        before = ok_polls()
        mark = gateway.process.count()
        server.start()
        gateway.process.wait_for(r"line remote: opened %s" % re.escape(port), mark)
        site.until(lambda: ok_polls() >= before + 2, "polls again")
        self.assertEqual(site.metrics(gateway.port)['kt58_phase_voltage_volts{%s,phase="a"}'
                                                    % site.labels("remote", 1, "remote-1")], "220")
        self.assertEqual(gateway.stop(), 0)


class ConnectTest(Fixture):
    def test_a_port_that_refuses(self):
        port = site.free_port()
        for command in ("read", "probe"):
            with self.subTest(command=command):
                run = cli.kt58(command, "--port", "tcp://127.0.0.1:%d" % port)
                self.assertEqual(run.returncode, 3, run.stderr)
                self.assertIn("cannot open tcp://127.0.0.1:%d: Connection refused" % port, run.stderr)

    def test_a_host_that_never_answers_the_connect(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(0)
            port = listener.getsockname()[1]
            fillers = self.fill_backlog(port)
            started = time.monotonic()
            run = cli.kt58("read", "--port", "rfc2217://127.0.0.1:%d" % port)
            took = time.monotonic() - started
            for filler in fillers:
                filler.close()
        self.assertEqual(run.returncode, 3, run.stderr)
        self.assertIn("no answer to the connect within 3000 ms (the connect time-out)", run.stderr)
        self.assertLess(took, 20)  # the driver's connect and kt58's own, each bounded

    @staticmethod
    def fill_backlog(port):
        """Connections that the listener never accepts, until one is not answered: the backlog is full."""
        fillers = []
        while True:
            filler = socket.socket()
            filler.settimeout(0.5)
            try:
                filler.connect(("127.0.0.1", port))
            except socket.timeout:
                filler.close()
                return fillers
            fillers.append(filler)


class HostileServer:
    """An RFC 2217 device server of the test's, whose behaviour is one of MODES."""

    MODES = ("refuse", "silent", "other_baud", "flood", "endless", "slow", "scatter", "trickle")

    def __init__(self, mode, tty=None, pause=0.0):
        self.mode, self.tty, self.pause = mode, tty, pause  # pause: between slow options, trickled bytes
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        threading.Thread(target=self.serve, daemon=True).start()

    def stop(self):
        self.stopping = True
        self.listener.close()

    def serve(self):
        while not self.stopping:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.session, args=(connection,), daemon=True).start()

    def session(self, connection):
        with connection:
            try:
                if self.mode == "refuse":
                    connection.sendall(bytes([IAC, DONT, COM_PORT]))
                elif self.mode != "silent":
                    connection.sendall(bytes([IAC, DO, COM_PORT]))
                self.converse(connection)
            except OSError:
                pass

    def converse(self, connection):
        """Reads the client's bytes: acknowledges its line commands and passes its data to the tty."""
        tty = os.open(self.tty, os.O_RDWR | os.O_NOCTTY) if self.tty else None
        if tty is not None:
            attributes = termios.tcgetattr(tty)
            attributes[3] &= ~(termios.ICANON | termios.ECHO | termios.ISIG)
            attributes[0] = attributes[1] = 0
            termios.tcsetattr(tty, termios.TCSANOW, attributes)
            threading.Thread(target=self.reply, args=(tty, connection), daemon=True).start()
        parser = ClientParser()
        while True:
            chunk = connection.recv(4096)
            if not chunk:
                break
            data, commands = parser.feed(chunk)
            for code, value in commands:
                connection.sendall(self.acknowledge(code, value))
            if data and self.mode in ("flood", "endless", "slow"):
                self.flood(connection, {"flood": 2, "endless": None, "slow": None}[self.mode], self.pause)
            elif data and self.mode == "trickle":
                self.trickle(connection)
            elif data and tty is not None:
                os.write(tty, data)
        if tty is not None:
            os.close(tty)

    def acknowledge(self, code, value):
        if self.mode == "silent" or code not in (1, 2, 3, 4):
            return b""
        if self.mode == "other_baud" and code == 1:
            value = (int.from_bytes(value, "big") + 1).to_bytes(4, "big")
        return bytes([IAC, SB, COM_PORT, 100 + code]) + value.replace(b"\xff", b"\xff\xff") + bytes([IAC, SE])

    @staticmethod
    def flood(connection, seconds, pause):
        """Telnet options for that long (None: until the client goes), a burst at a time or one
        option each pause, and never a data byte: the client must time out cleanly."""
        burst = bytes([IAC, WILL, 1, IAC, DO, 24, IAC, WONT, 0, IAC, DONT, 3, IAC, 241, IAC, SB, 200]) + b"x" * 100
        if pause:
            burst = bytes([IAC, WILL, 1])
        end = time.monotonic() + (seconds if seconds is not None else 3600)
        while time.monotonic() < end:
            connection.sendall(burst)
            if pause:
                time.sleep(pause)

    def trickle(self, connection):
        """Ten bytes of a reply, one each pause: a reply still coming, then cut short."""
        for byte in (1, 3, 58, 0, 220, 0, 0, 0, 0, 0):
            connection.sendall(bytes([byte]))
            time.sleep(self.pause)

    def reply(self, tty, connection):
        """The meter's reply, each byte behind a telnet command; 0xFF doubled."""
        try:
            while True:
                data = os.read(tty, 4096)
                if not data:
                    return
                noisy = b"".join(bytes([IAC, DO, 99, IAC, 241, IAC, SB, COM_PORT, 107, 0x30, IAC, SE]) +
                                 (b"\xff\xff" if b == 0xFF else bytes([b])) for b in data)
                connection.sendall(noisy)
        except OSError:
            return


class ClientParser:
    """The server's side of the telnet stream: data, and the client's COM-PORT-OPTION commands."""

    def __init__(self):
        self.pending = b""

    def feed(self, chunk):
        stream, data, commands, i = self.pending + chunk, bytearray(), [], 0
        while i < len(stream):
            if stream[i] != IAC:
                data.append(stream[i])
                i += 1
                continue
            if i + 1 >= len(stream):
                break
            verb = stream[i + 1]
            if verb == IAC:
                data.append(IAC)
                i += 2
            elif verb in (WILL, WONT, DO, DONT):
                if i + 2 >= len(stream):
                    break
                i += 3
            elif verb == SB:
                end = stream.find(bytes([IAC, SE]), i)
                if end < 0:
                    break
                body = stream[i + 2:end].replace(b"\xff\xff", b"\xff")
                if body[:1] == bytes([COM_PORT]) and len(body) >= 2:
                    commands.append((body[1], body[2:]))
                i = end + 2
            else:
                i += 2
        self.pending = stream[i:]
        return bytes(data), commands


class HostileServerTest(Fixture):
    def server(self, mode, tty=None, pause=0.0):
        server = HostileServer(mode, tty, pause)
        self.stoppers.append(server.stop)
        return "rfc2217://127.0.0.1:%d" % server.port

    def test_a_failed_negotiation_is_named_and_bounded(self):
        cases = (("refuse", "the device server refused COM port control (RFC 2217)"),
                 ("silent", "the device server does not speak RFC 2217: it answered none of the telnet negotiation "
                            "within 2000 ms (the negotiation time-out); a raw TCP port is tcp://127.0.0.1:"),
                 ("other_baud", "the device server refused the line settings (--baud, --data-bits, --parity"))
        for mode, reason in cases:
            with self.subTest(mode=mode):
                port = self.server(mode)
                run = cli.kt58("read", "--port", port)
                self.assertEqual(run.returncode, 3, run.stderr)
                self.assertIn("cannot open %s: %s" % (port, reason), run.stderr)

    def test_endless_options_instead_of_a_reply_fail_the_poll_cleanly(self):
        port = self.server("flood")
        started = time.monotonic()
        run = cli.kt58("read", "--port", port, "--timeout", "200", "--format", "json")
        self.assertLess(time.monotonic() - started, 20)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn('"reason": "no_reply"', run.stdout)

    def test_options_without_end_or_slow_options_fail_the_poll_and_the_scan_cleanly(self):
        for mode, pause in (("endless", 0), ("slow", 0.0001), ("slow", 0.05), ("slow", 0.2)):
            with self.subTest(mode=mode, pause=pause):
                port = self.server(mode, pause=pause)
                run = cli.kt58("read", "--port", port, "--timeout", "300", "--format", "json")
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn('"reason": "no_reply"', run.stdout)
        port = self.server("endless")
        scan = cli.kt58("scan", "--port", port, "--from", "1", "--to", "2", "--probe", "--timeout", "100")
        self.assertEqual((scan.returncode, scan.stdout), (2, ""), scan.stderr)
        self.assertIn("0 meter(s) answered on %s (addresses 1 to 2" % port, scan.stderr)

    def test_a_trickling_reply_is_no_worker_down_under_serve(self):
        port = self.server("trickle", pause=0.25)
        text = ('[http]\nlisten = "127.0.0.1:0"\n[[line]]\nname = "slow"\nport = "%s"\ntimeout_ms = 300\n'
                'interval_ms = 1000\n  [[line.meter]]\n  address = 1\n' % port)
        gateway = site.Gateway(self.root, text)
        self.stoppers.append(gateway.stop)
        # three attempts, each ten bytes a quarter of a second apart, then the time-out: 9 s
        gateway.process.wait_for(r"line slow: meter slow-1 \(address 1\): partial_reply: ")
        said = "\n".join(gateway.process.lines)
        self.assertNotIn("worker_down", said)
        self.assertNotIn("killing it", said)
        self.assertEqual(gateway.stop(), 0)

    def test_options_among_the_bytes_of_a_reply_are_taken_out(self):
        sim = self.sim("--register", "ct=0xFFFF")
        port = self.server("scatter", sim.path)
        run = cli.kt58("probe", "--port", port)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("      90  0xFFFF    65535  CT ratio", run.stdout)


if __name__ == "__main__":
    cli.KT58 = site.KT58 = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
