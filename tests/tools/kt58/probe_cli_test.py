#!/usr/bin/python3
"""'kt58 probe' and 'kt58 scan --probe' end to end against 'kt58 sim' on pseudo-terminals.

usage: probe_cli_test.py PATH/TO/kt58 [TestCase ...]

The simulator and the commands run as in kt58_cli_test.py (its helpers are used here).
"""
import os
import sys
import time
import unittest

import kt58_cli_test as cli
from kt58_cli_test import Sim, kt58


class ProbeTest(unittest.TestCase):
    def test_reads_pt_and_ct_by_default(self):
        with Sim("--address", "4", "--register", "pt=100", "--register", "ct=0x1F4") as sim:
            result = kt58("probe", "--port", sim.path, "--address", "4")
            self.assertEqual(sim.stop(), 1)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "meter 4 on %s, registers 89 to 90" % sim.path,
            "register  hex     decimal  meaning",
            "      89  0x0064      100  PT ratio",
            "      90  0x01F4      500  CT ratio",
        ])

    def test_a_range_of_measurements(self):
        with Sim() as sim:
            result = kt58("probe", "--port", sim.path, "--registers", "11:2")
            sim.stop()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[2:], [
            "      11  0xFC18    64536  total_reactive_power",
            "      12  0x0000        0  phase_a_reactive_power",
        ])

    def test_each_failure_names_what_came_back(self):
        cases = [  # simulator options, probe options, what stderr says
            (["--silent"], [], "no reply; check the meter's address"),
            (["--partial", "10"], ["--registers", "0:29"], "a partial reply of 10 bytes [01 03 3A 08 98"),
            (["--bad-crc"], ["--registers", "0:2"], "a reply of 9 bytes with a CRC error"),
            (["--wrong-address"], ["--registers", "0:2"], "a reply from another address (2)"),
            (["--exception", "short"], ["--registers", "0:2"], "exception 4 (server device failure) [01 83 04"),
            (["--exception", "long"], ["--registers", "0:29"],
             "an exception reply in the long form: function code 83 in a frame of 63 bytes, a full reply's length "
             "[01 83 3A 08 98"),
            ([], ["--registers", "90:2"], "exception 2 (illegal data address)"),
            (["--address", "2"], [], "no reply"),
        ]
        for sim_args, args, expected in cases:
            with self.subTest(sim=sim_args, probe=args), Sim(*sim_args) as sim:
                result = kt58("probe", "--port", sim.path, "--timeout", "200", *args)
                sim.stop()
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertIn("kt58 probe: meter 1 on %s: %s" % (sim.path, expected), result.stderr)

    def test_a_ratio_reply_is_judged_by_the_drivers_rule(self):
        code8 = "for the driver this is code 8 (数据返回格式错, format of the returned data wrong): every poll of " \
                "this meter fails with ratio_request"
        cases = [  # simulator options, probe options, what stderr says
            (["--ratio-length", "10"], [], "a ratio reply of 10 bytes [01 03 04 00 01 00 28 AB ED 00]; " + code8),
            (["--ratio-length", "8"], [], "a partial reply of 8 bytes [01 03 04 00 01 00 28 AB]; " + code8),
            (["--ratio-wrong-address"], [], "a reply from another address (2) [02 03 04 00 01 00 28 98 ED]; " + code8),
            (["--ratio-byte-count", "6"], [], "a reply of 9 bytes that does not fit the request [01 03 06"),
            (["--ratio-bad-crc"], [], "a reply of 9 bytes with a CRC error [01 03 04 00 01 00 28 ED AB]; for the "
                                      "driver this is code 16 (数据校验错误, data check error)"),
            (["--ratio-delay", "1500"], ["--timeout", "2000"],
             "a ratio reply of 9 bytes, 0 of them within the driver's 1000 ms [01 03 04 00 01 00 28 AB ED]; for the "
             "driver this is code 7 (设备无响应"),
        ]
        for sim_args, args, expected in cases:
            with self.subTest(sim=sim_args), Sim(*sim_args) as sim:
                result = kt58("probe", "--port", sim.path, "--timeout", "200", *args)
                sim.stop()
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertIn("kt58 probe: meter 1 on %s: %s" % (sim.path, expected), result.stderr)

    def test_usage_and_port_errors(self):
        result = kt58("probe", "--help")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("usage: kt58 probe", result.stdout)
        self.assertIn("exit codes", result.stdout)
        cases = [
            (["--registers", "89"], 1, "is not START:COUNT"),
            (["--registers", "0:126"], 1, "is not START:COUNT"),
            (["--registers", "65535:2"], 1, "runs past register 65535"),
            (["--address", "248"], 1, "--address: '248' is not a number from 1 to 247"),
            (["--dll", "x"], 1, "unknown option '--dll'"),
            (["--port", "/nonexistent/tty"], 3, "cannot open /nonexistent/tty: No such file or directory"),
        ]
        for args, code, expected in cases:
            with self.subTest(args=args):
                port = [] if "--port" in args else ["--port", "/dev/null"]
                result = kt58("probe", *port, *args)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(expected, result.stderr)

    def test_log_shows_the_frames(self):
        with Sim() as sim:
            result = kt58("probe", "--port", sim.path, "--log")
            sim.stop()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("KT58_2M打开 COM1 成功", result.stderr)
        self.assertRegex(result.stderr, r"kt58 probe Send 8 characters\.\n\S+ 01 03 00 59 00 02 14 18")
        self.assertRegex(result.stderr, r"kt58 probe receive 9 Bytes: \n\S+ 01 03 04 00 01 00 28 AB ED")


class ProbeScanTest(unittest.TestCase):
    def test_finds_exactly_the_simulated_meters_on_1_to_247(self):
        with Sim("--address", "3", "--address", "100", "--address", "247", "--baud", "9600") as sim:
            began = time.monotonic()
            result = kt58("scan", "--probe", "--port", sim.path)
            seconds = time.monotonic() - began
            self.assertEqual(sim.stop(), 3)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "meter at address 3\nmeter at address 100\nmeter at address 247\n")
        self.assertIn("address 100: answered, PT 1, CT 40\n", result.stderr)
        self.assertIn("3 meter(s) answered on %s (addresses 1 to 247)\n" % sim.path, result.stderr)
        self.assertRegex(result.stderr, r"--- scan of %s: probe statistics ---\n"
                         r"247 probes sent, 3 answered, 244 failed \(98\.8%%\): no_reply 244\n"
                         r"latency min/avg/max = [\d.]+/[\d.]+/[\d.]+ ms\n$" % sim.path)
        print("scan --probe of 1 to 247 at 9600 baud took %.1f s" % seconds, file=sys.stderr)

    def test_with_log_each_address_follows_its_frames(self):
        with Sim("--address", "100") as sim:
            result = kt58("scan", "--probe", "--port", sim.path, "--from", "99", "--to", "100", "--log")
            sim.stop()
        self.assertEqual(result.returncode, 0, result.stderr)
        reply = result.stderr.index("receive 9 Bytes")
        self.assertLess(result.stderr.index("64 03 04 00 01 00 28"), result.stderr.index("address 100: answered"))
        self.assertLess(reply, result.stderr.index("address 100: answered"))

    def test_a_reply_that_is_not_a_meter_is_named_and_not_listed(self):
        with Sim("--address", "2", "--ratio-length", "8") as sim:
            result = kt58("scan", "--probe", "--port", sim.path, "--from", "1", "--to", "3")
            sim.stop()
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertIn("address 2: a partial reply of 8 bytes\n", result.stderr)
        self.assertNotIn("address 1:", result.stderr)
        self.assertNotIn("address 3:", result.stderr)
        self.assertIn("3 probes sent, 0 answered, 3 failed (100.0%): no_reply 2, partial_reply 1\n"
                      "latency: none answered\n", result.stderr)

    def test_ratios_that_the_driver_refuses_are_named(self):
        with Sim("--address", "2", "--ratio-length", "10") as sim:
            result = kt58("scan", "--probe", "--port", sim.path, "--from", "2", "--to", "2")
            sim.stop()
        self.assertEqual(result.stdout, "meter at address 2\n")
        self.assertIn("address 2: answered, PT 1, CT 40, but in 10 bytes; for the driver this is code 8 (数据返回格式错",
                      result.stderr)
        self.assertIn("1 probes sent, 0 answered, 1 failed (100.0%): ratio_request 1\n", result.stderr)

    def test_no_meter_answers(self):
        with Sim("--silent") as sim:
            result = kt58("scan", "--probe", "--port", sim.path, "--from", "1", "--to", "4")
            sim.stop()
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertIn("0 meter(s) answered", result.stderr)
        self.assertIn("4 probes sent, 0 answered, 4 failed (100.0%): no_reply 4\n", result.stderr)

    def test_help_and_usage(self):
        result = kt58("scan", "--probe", "--help")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("usage: kt58 scan --probe", result.stdout)
        self.assertIn("exit codes", result.stdout)
        self.assertIn("'kt58 scan --probe'", kt58("scan", "--help").stdout)
        result = kt58("scan", "--probe", "--port", "/dev/null", "--from", "248")
        self.assertEqual(result.returncode, 1, result.stderr)


if __name__ == "__main__":
    cli.KT58 = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
