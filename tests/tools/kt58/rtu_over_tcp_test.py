#!/usr/bin/python3
"""The README's recipe for a meter behind a serial device server (Modbus RTU over TCP).

usage: rtu_over_tcp_test.py PATH/TO/kt58

The device server is played by a socat that serves 'kt58 sim --device' on a pseudo-terminal to
a TCP port on 127.0.0.1; the recipe's own socat bridges a second pseudo-terminal to that port,
and kt58 reads and probes the meter through it. Every step waits for a sign of the one before
(socat's and the simulator's own lines), not for a time.
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

import kt58_cli_test as cli

KT58 = None


def wait_for_line(stream, pattern):
    """Reads lines until one matches; the match, or None at the end of the stream."""
    for line in stream:
        found = re.search(pattern, line)
        if found:
            return found
    return None


class RtuOverTcpTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kt58-rtu-tcp-")
        self.children = []

    def tearDown(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.kill()
            child.communicate()

    def start(self, *args, **kwargs):
        child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
        self.children.append(child)
        return child

    def device_server(self):
        """The far side: a socat serving a pseudo-terminal on a free TCP port, and the simulator on it."""
        server_tty = os.path.join(self.work, "server-tty")
        server = self.start("socat", "-d", "-d", "pty,link=%s,raw,echo=0" % server_tty,
                            "tcp-listen:0,bind=127.0.0.1")
        listening = wait_for_line(server.stderr, r"listening on AF=2 127\.0\.0\.1:(\d+)")
        self.assertTrue(listening, "the device server's socat did not listen")
        sim = self.start(KT58, "sim", "--device", server_tty, "--register", "ct=25", env=cli.environment())
        self.assertEqual(sim.stdout.readline().strip(), server_tty, sim.stderr.read() if sim.poll() else "")
        return int(listening.group(1)), sim

    def test_read_and_probe_through_socat(self):
        port, sim = self.device_server()
        meter_tty = os.path.join(self.work, "ttyMeter")
        bridge = self.start("socat", "-d", "-d", "pty,link=%s,raw,echo=0" % meter_tty, "tcp:127.0.0.1:%d" % port)
        self.assertTrue(wait_for_line(bridge.stderr, r"starting data transfer loop"), "the bridge did not connect")

        read = cli.kt58("read", "--port", meter_tty, "--address", "1", "--format", "json",
                        "--registers", "phase_a_voltage,phase_a_current")
        self.assertEqual(read.returncode, 0, read.stderr)
        values = {r["key"]: r["value"] for r in json.loads(read.stdout)["registers"]}
        self.assertEqual(values, {"phase_a_voltage": 220.0, "phase_a_current": 125.0})  # 5 A at CT 25

        probe = cli.kt58("probe", "--port", meter_tty)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        self.assertIn("      90  0x0019       25  CT ratio", probe.stdout)

        sim.send_signal(signal.SIGTERM)
        _, err = sim.communicate(timeout=10)
        self.assertIn("served 3 requests", err)  # the poll, the ratio request, the probe


if __name__ == "__main__":
    KT58 = cli.KT58 = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
