#!/usr/bin/python3
"""kt58's commands end to end: the built kt58 against 'kt58 sim' on pseudo-terminals.

usage: kt58_cli_test.py PATH/TO/kt58 [TestCase ...]

Every command runs with a private XDG_RUNTIME_DIR (its own logger name) and a UTF-8 locale;
time-outs are short so that a silent meter costs little.
"""
import csv
import datetime
import fcntl
import grp
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import queue
import time
import unittest
import uuid

KT58 = None
SAMPLE = {  # the simulator's default reading, as the driver scales it (CT 40)
    "phase_a_voltage": 220.0, "phase_b_voltage": 221.0, "phase_c_voltage": 219.0,
    "phase_a_current": 200.0, "zero_phase_current": 0.0, "total_active_power": 132.0,
    "phase_a_active_power": 44.0, "total_reactive_power": -40.0, "total_apparent_power": 140.0,
    "phase_c_apparent_power": 44.0, "total_power_factor": 0.98, "line_voltage_b": 382.0,
    "phase_c_frequency": 50.0,
}
KEYS = [
    "phase_a_voltage", "phase_b_voltage", "phase_c_voltage", "phase_a_current", "phase_b_current",
    "phase_c_current", "zero_phase_current", "total_active_power", "phase_a_active_power",
    "phase_b_active_power", "phase_c_active_power", "total_reactive_power", "phase_a_reactive_power",
    "phase_b_reactive_power", "phase_c_reactive_power", "total_apparent_power", "phase_a_apparent_power",
    "phase_b_apparent_power", "phase_c_apparent_power", "total_power_factor", "phase_a_power_factor",
    "phase_b_power_factor", "phase_c_power_factor", "line_voltage_a", "line_voltage_b", "line_voltage_c",
    "phase_a_frequency", "phase_b_frequency", "phase_c_frequency",
]


def environment(extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KT58_COM")}
    runtime = tempfile.mkdtemp(prefix="kt58-cli-")
    os.chmod(runtime, 0o700)
    env.update({"XDG_RUNTIME_DIR": runtime, "LC_ALL": "C.UTF-8", "LANG": "C.UTF-8"})
    env.update(extra or {})
    return env


class Sim:
    """One 'kt58 sim' on a new pseudo-terminal; stop() returns the requests it served."""

    def __init__(self, *args):
        self.process = subprocess.Popen([KT58, "sim", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=environment())
        self.path = self.process.stdout.readline().strip()
        assert self.path.startswith("/dev/"), self.path

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        _, err = self.process.communicate(timeout=10)
        served = re.search(r"served (\d+) requests", err)
        assert served, err
        return int(served.group(1))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def kt58(*args, env=None):
    return subprocess.run([KT58, *args], capture_output=True, text=True, timeout=60, env=env or environment())


class ReadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim("--address", "1", "--address", "5")

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def read(self, *args, env=None):
        result = kt58("read", "--port", self.sim.path, "--timeout", "500", *args, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def test_table(self):
        lines = self.read().stdout.splitlines()
        self.assertEqual(lines[0], "meter 1 on " + self.sim.path)
        self.assertEqual(len(lines), 2 + 29)
        self.assertEqual(lines[2].split(), ["A相电压", "phase", "A", "voltage", "220.0", "V"])
        self.assertEqual(lines[2 + 19].split()[-1], "0.98")
        self.assertIn("-40.000  kvar", lines[2 + 11])

    def test_json(self):
        report = json.loads(self.read("--format", "json", "--address", "5").stdout)
        self.assertEqual((report["address"], report["port"], report["ok"]), (5, self.sim.path, True))
        self.assertEqual(report["reason"], "ok")
        self.assertNotIn("detail", report)
        self.assertRegex(report["time"], ISO_TIME)
        self.assertNotIn("pt", report)
        registers = report["registers"]
        self.assertEqual([r["key"] for r in registers], KEYS)
        self.assertEqual(registers[0]["name"], "A相电压")
        self.assertEqual(registers[7]["unit"], "kW")
        values = {r["key"]: r["value"] for r in registers}
        for key, value in SAMPLE.items():
            self.assertAlmostEqual(values[key], value, places=4, msg=key)
        self.assertTrue(all(r["valid"] for r in registers))

    def test_csv(self):
        rows = list(csv.reader(io.StringIO(self.read("--format", "csv").stdout)))
        self.assertEqual(rows[0], ["timestamp", "reason"] + KEYS)
        self.assertEqual(len(rows), 2)
        self.assertRegex(rows[1][0], ISO_TIME)
        self.assertEqual(rows[1][1], "ok")
        values = dict(zip(rows[0], rows[1]))
        for key, value in SAMPLE.items():
            self.assertAlmostEqual(float(values[key]), value, places=4, msg=key)

    def test_csv_appended_to_a_file_has_one_header(self):
        output = os.path.join(tempfile.mkdtemp(prefix="kt58-csv-"), "meter1.csv")
        open(output, "w").close()  # empty: the first run writes the header
        for _ in range(3):
            with open(output, "a") as out:
                result = subprocess.run([KT58, "read", "--port", self.sim.path, "--format", "csv", "--registers",
                                         "A相电压"], stdout=out, stderr=subprocess.PIPE, text=True, timeout=60,
                                        env=environment())
            self.assertEqual(result.returncode, 0, result.stderr)
        with open(output) as out:
            rows = list(csv.reader(out))
        self.assertEqual(rows[0], ["timestamp", "reason", "phase_a_voltage"])
        self.assertEqual([row[1:] for row in rows[1:]], [["ok", "220"]] * 3)

    def test_several_meters_in_one_run(self):
        args = ["--address", "5", "--address", "1", "--registers", "A相电压"]
        lines = self.read(*args).stdout.splitlines()
        self.assertEqual([line for line in lines if line.startswith("meter ")],
                         ["meter 5 on " + self.sim.path, "meter 1 on " + self.sim.path])
        self.assertEqual(lines.count(""), 1)  # the tables stand a blank line apart
        reports = json.loads(self.read(*args, "--format", "json").stdout)
        self.assertEqual([(r["address"], r["ok"], r["registers"][0]["value"]) for r in reports],
                         [(5, True, 220), (1, True, 220)])
        rows = list(csv.reader(io.StringIO(self.read(*args, "--format", "csv").stdout)))
        self.assertEqual(rows[0], ["timestamp", "address", "reason", "phase_a_voltage"])
        self.assertEqual([row[1:] for row in rows[1:]], [["5", "ok", "220"], ["1", "ok", "220"]])

    def test_a_silent_meter_among_several_fails_the_run_and_is_named(self):
        result = kt58("read", "--port", self.sim.path, "--timeout", "20", "--address", "1", "--address", "9",
                      "--format", "csv", "--registers", "A相电压")
        self.assertEqual(result.returncode, 2, result.stderr)
        rows = list(csv.reader(io.StringIO(result.stdout)))
        self.assertEqual([row[1:] for row in rows[1:]], [["1", "ok", "220"], ["9", "no_reply", ""]])
        self.assertIn("kt58 read: meter 9 on %s: no reply" % self.sim.path, result.stderr)
        self.assertNotIn("meter 1 on", result.stderr)

    def test_registers_by_utf8_name_and_by_key(self):
        report = json.loads(self.read("--format", "json", "--registers", "A相电流,总功率因素,line_voltage_a").stdout)
        self.assertEqual([r["key"] for r in report["registers"]],
                         ["phase_a_current", "total_power_factor", "line_voltage_a"])
        self.assertEqual([r["name"] for r in report["registers"]], ["A相电流", "总功率因素", "A相线电压"])

    def test_register_keys_in_any_case_with_blanks_around(self):
        report = json.loads(self.read("--format", "json", "--registers", " Phase_A_Current , TOTAL_POWER_FACTOR").stdout)
        self.assertEqual([r["key"] for r in report["registers"]], ["phase_a_current", "total_power_factor"])

    def test_log_goes_to_stderr_before_the_summary(self):
        result = self.read("--log")
        self.assertIn("KT58_2M打开 COM1 成功(0X", result.stderr)
        self.assertRegex(result.stderr, r"成功\(0X[0-9A-F]{8}\)\. \(port opened\)\n")
        self.assertRegex(result.stderr, r"\d\d:\d\d:\d\d\.\d{3} KT58_2M Send 8 characters\.")
        self.assertIn("01 03 00 00 00 1D 85 C3", result.stderr)
        self.assertEqual(result.stdout.splitlines()[0], "meter 1 on " + self.sim.path)

    def test_a_listening_kt58_log_shows_the_lines_of_read_scan_and_probe(self):
        env = environment()  # one user's logger name for the logger and the commands
        logger = Process(["log"], env=env)
        try:
            logger.wait_for("err", "kt58 log: listening")
            read = self.read("--registers", "A相电压", env=env)
            self.assertEqual(read.stderr, "")  # the lines went to the logger, not to stderr
            for line in ("KT58_2M打开 COM1 成功", "KT58_2M Send 8 characters.", "01 03 00 00 00 1D 85 C3",
                         "KT58_2M receive 63 Bytes:", "62 00 62 00 62 00 62 0E E2 0E EC 0E D8 13 88 13 88 13 88 E2 A7"):
                logger.wait_for("out", line)
            scan = kt58("scan", "--port", self.sim.path, "--from", "5", "--to", "5", "--timeout", "500", env=env)
            self.assertEqual(scan.returncode, 0, scan.stderr)
            logger.wait_for("out", "05 03 00 00 00 1D")  # the poll of the scan's link test
            probe = kt58("probe", "--port", self.sim.path, "--address", "5", env=env)
            self.assertEqual(probe.returncode, 0, probe.stderr)
            logger.wait_for("out", "kt58 probe receive 9 Bytes:")
            logger.wait_for("out", "05 03 04 00 01 00 28")
        finally:
            self.assertEqual(logger.stop(), 0, logger.err)

    def test_a_device_path_takes_the_first_free_com_number(self):
        result = self.read("--log", env=environment({"KT58_COM1": "/dev/null"}))
        self.assertIn("打开 COM2 成功", result.stderr)

    def test_com_names_go_through_the_mapping_variable(self):
        result = kt58("read", "--port", "COM3", "--log", env=environment({"KT58_COM3": self.sim.path}))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("打开 COM3 成功", result.stderr)


class ExitCodeTest(unittest.TestCase):
    def check(self, args, code, *in_stderr, sim_args=("--address", "1"), env=None):
        with Sim(*sim_args) as sim:
            result = kt58(*[a.replace("PTY", sim.path) for a in args], env=env)
            sim.stop()
        self.assertEqual(result.returncode, code, result.stderr)
        for text in in_stderr:
            self.assertIn(text, result.stderr)
        return result

    def test_usage(self):
        cases = [
            (["read"], "--port is missing"),
            (["read", "--port", "PTY", "--bogus"], "unknown option '--bogus'"),
            (["read", "--port", "PTY", "--parity", "weird"], "--parity"),
            (["read", "--port", "PTY", "--format", "xml"], "--format"),
            (["read", "--port", "PTY", "--address", "abc"], "--address: 'abc' is not a whole number"),
            (["read", "--port", "PTY", "--address", "1.5"], "--address: '1.5' is not a whole number: a meter address "
                                                            "is a whole number from 1 to 247"),
            (["read", "--port", "PTY", "--address", "248"], "--address: 248 is reserved (248 to 255)"),
            (["read", "--port", "PTY", "--address", "255"], "--address: 255 is reserved"),
            (["read", "--port", "PTY", "--address", "256"], "--address: 256 is out of range"),
            (["read", "--port", "PTY", "--address", "3", "--address", "03"], "--address: 03 is given twice"),
            (["read", "--port", "PTY", "--registers", " , "], "--registers: the list names no register"),
            (["read", "--port", "PTY", "--interval", "100"], "--interval needs --watch"),
            (["read", "--port", "PTY", "--registers", "A相电压,D相电压"], "register 'D相电压': 寄存器名错 (register name wrong)"),
            (["read", "--port", "relative/path"], "--port"),
            (["scan", "--port", "PTY", "--from", "9", "--to", "3"], "--from is above --to"),
            (["register", "--dll"], "--dll wants a value"),
            (["seed"], "--config is needed"),
            (["seed", "--config", "site.toml", "--days", "0"], "--days: '0' is not a number from 1 to 3660"),
            (["seed", "--config", "site.toml", "--days", "3", "--from", "0"], "--days and --from exclude each other"),
            (["seed", "--config", "site.toml", "--to", "yesterday"], "--to yesterday: not Unix milliseconds"),
            (["frobnicate"], "unknown command"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.check(args, 1, text)

    def test_broadcast_address_warns(self):
        self.check(["read", "--port", "PTY", "--address", "0", "--timeout", "50"], 2,
                   "warning: address 0 is the broadcast address")

    def test_rejected_reply_in_the_table(self):
        result = self.check(["read", "--port", "PTY"], 2, sim_args=("--bad-crc",))
        self.assertEqual(result.stdout.count("not valid"), 29)

    def test_port_cannot_be_opened(self):
        directory = tempfile.mkdtemp(prefix="kt58-dir-")
        cases = [
            (["read", "--port", "/dev/kt58-no-such-port"], "cannot open /dev/kt58-no-such-port: No such file or directory"),
            (["scan", "--port", "/dev/kt58-no-such-port"], "cannot open /dev/kt58-no-such-port: No such file"),
            (["read", "--port", directory], "cannot open %s: Is a directory" % directory),
            (["read", "--port", "/dev/null"], "cannot open /dev/null: not a serial port"),
            (["read", "--port", "COM300"], "cannot open COM300: /dev/ttyS299: No such file or directory"),
            (["probe", "--port", "/dev/kt58-no-such-port"], "cannot open /dev/kt58-no-such-port: No such file"),
            (["probe", "--port", directory], "cannot open %s: Is a directory" % directory),
            (["probe", "--port", "COM300"], "cannot open COM300: /dev/ttyS299: No such file or directory"),
            (["scan", "--probe", "--port", "/dev/null"], "cannot open /dev/null: not a serial port"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.check(args, 3, text)
        regular = os.path.join(directory, "regular-file")
        open(regular, "w").close()
        mapped = [  # a COM name mapped to what is no serial port is not said to refuse the settings
            ("/kt58-no-such-device", "cannot open COM3: /kt58-no-such-device: No such file or directory"),
            (regular, "cannot open COM3: %s: not a character device, so no serial port" % regular),
        ]
        for target, text in mapped:
            for command in ("read", "probe"):
                with self.subTest(command=command, target=target):
                    result = self.check([command, "--port", "COM3"], 3, text, env=environment({"KT58_COM3": target}))
                    self.assertNotIn("refused the line settings", result.stderr)

    @unittest.skipIf(os.geteuid() == 0, "root may open any device")
    def test_port_without_permission(self):
        with tempfile.NamedTemporaryFile() as device:
            os.chmod(device.name, 0)
            for command in ("read", "probe"):
                with self.subTest(command=command):
                    self.check([command, "--port", device.name], 3, "Permission denied")

    def test_a_second_kt58_finds_the_port_busy_and_keeps_its_log_apart(self):
        with Sim() as sim:
            first = Process(["read", "--port", sim.path, "--watch", "--interval", "50", "--format", "csv", "--log"])
            first.wait_for("out", ",ok,")
            second = kt58("read", "--port", sim.path, "--log")
            probe = kt58("probe", "--port", sim.path)
            first.stop()
            sim.stop()
        self.assertEqual(second.returncode, 3, second.stderr)
        self.assertIn("cannot open %s: busy: another program has the port" % sim.path, second.stderr)
        self.assertIn("打开 COM1 失败. (the port could not be opened)", second.stderr)
        self.assertNotIn("Send 8 characters", second.stderr)
        self.assertNotIn("失败", first.err)
        self.assertEqual(probe.returncode, 3, probe.stderr)
        self.assertIn("cannot open %s: busy: another program has the port" % sim.path, probe.stderr)


    def test_driver_cannot_be_loaded(self):
        self.check(["read", "--port", "PTY", "--dll", "/nonexistent/libkt58_2m.so"], 4, "cannot load")
        self.check(["register", "--dll", "/nonexistent/libkt58_2m.so"], 4, "cannot load")


class FaultTest(unittest.TestCase):
    """Each failure mode of the simulator has its own reason, in the table's summary, JSON and CSV."""
    CASES = [
        (("--silent",), "no_reply", "no reply within the receive time-out, in 3 attempts"),
        (("--partial", "20"), "partial_reply", "a partial reply of 20 bytes (63 expected)"),
        (("--wrong-address",), "wrong_address", "a reply from another address (2)"),
        (("--exception", "short"), "exception_reply", "an exception reply, code 04 (server device failure)"),
        (("--exception", "long"), "exception_reply", "an exception reply, function code 83"),
        (("--bad-crc",), "crc_error", "a reply that failed its CRC check"),
        (("--ratio-length", "8"), "ratio_request", "no valid answer to the PT/CT ratio request"),
        (("--ratio-length", "10"), "ratio_request", "no valid answer to the PT/CT ratio request"),
        (("--ratio-delay", "1500"), "ratio_request", "no valid answer to the PT/CT ratio request"),
        (("--noise", "3"), "wrong_address", "3 bytes of noise before the reply, which the driver took for a reply "
                                            "from another address"),
    ]

    def read(self, sim_args, fmt, detail):
        with Sim(*sim_args) as sim:
            result = kt58("read", "--port", sim.path, "--timeout", "100", "--registers", "A相电压",
                          *(["--format"] + fmt if fmt else []))
            sim.stop()
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("kt58 read: meter 1 on %s: %s" % (sim.path, detail), result.stderr)
        return result

    RIDDEN_OUT = [("--answer-on", "2"), ("--trailing", "3"), ("--chunks", "10:30")]

    def test_faults_the_driver_rides_out_read_ok(self):
        for sim_args in self.RIDDEN_OUT:
            with self.subTest(fault=sim_args), Sim(*sim_args) as sim:
                result = kt58("read", "--port", sim.path, "--timeout", "200", "--format", "csv", "--registers", "A相电压")
                sim.stop()
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(list(csv.reader(io.StringIO(result.stdout)))[1][1:], ["ok", "220"])

    def test_each_fault_has_its_own_reason(self):
        for sim_args, reason, detail in self.CASES:
            with self.subTest(fault=sim_args):
                # one simulator a read: a late reply (--ratio-delay) would reach the next read
                table, as_json, as_csv = (self.read(sim_args, fmt, detail) for fmt in ([], ["json"], ["csv"]))
                self.assertIn("not valid", table.stdout)
                report = json.loads(as_json.stdout)
                self.assertEqual((report["ok"], report["reason"]), (False, reason))
                self.assertIn(detail, report["detail"])
                self.assertIsNone(report["registers"][0]["value"])
                rows = list(csv.reader(io.StringIO(as_csv.stdout)))
                self.assertEqual(rows[1][1:], [reason, ""])


class Process:
    """A kt58 command whose stdout and stderr are read on threads, so that a test can wait for a
    line on either (a sign that the command got that far) without sleeping."""

    def __init__(self, args, env=None):
        self.process = subprocess.Popen([KT58, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env=env or environment())
        self.lines = {"out": queue.Queue(), "err": queue.Queue()}
        self.seen = {"out": "", "err": ""}
        self.threads = [threading.Thread(target=self._pump, args=(name, stream), daemon=True)
                        for name, stream in (("out", self.process.stdout), ("err", self.process.stderr))]
        for thread in self.threads:
            thread.start()

    def _pump(self, name, stream):
        for line in stream:
            self.lines[name].put(line)
        self.lines[name].put(None)

    def wait_for(self, name, text, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines[name].get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                raise AssertionError("no %r on std%s; so far: %s" % (text, name, self.seen[name]))
            self.seen[name] += line
            if text in line:
                return line

    def finish(self, timeout=30):
        self.process.wait(timeout=timeout)
        for thread in self.threads:
            thread.join(timeout)
        for name in self.lines:
            while (line := self.lines[name].get_nowait() if not self.lines[name].empty() else None) is not None:
                self.seen[name] += line
        return self.process.returncode

    def stop(self, sig=signal.SIGINT):
        self.process.send_signal(sig)
        return self.finish()

    @property
    def out(self):
        return self.seen["out"]

    @property
    def err(self):
        return self.seen["err"]


ISO_TIME = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$"


class WatchTest(unittest.TestCase):
    def watch(self, fmt, row_sign, rows, sig=signal.SIGINT, interval="50"):
        """Watches until rows rows (lines holding row_sign) were printed, then stops it by sig."""
        with Sim() as sim:
            watch = Process(["read", "--port", sim.path, "--watch", "--interval", interval, "--format", fmt,
                             "--registers", "A相电压,total_power_factor"])
            for _ in range(rows):
                watch.wait_for("out", row_sign)
            code = watch.stop(sig)
            served = sim.stop()
        self.assertEqual(code, 0, watch.err)
        self.assertIn("--- meter 1 on %s: poll statistics ---" % sim.path, watch.err)
        self.assertRegex(watch.err, r"\n(\d+) polls sent, \1 answered, 0 failed \(0\.0%\)\n")
        self.assertRegex(watch.err, r"latency min/avg/max = [\d.]+/[\d.]+/[\d.]+ ms\n")
        return watch.out, served

    def test_survives_the_simulator_killed_and_restarted_at_its_link(self):
        link = os.path.join(tempfile.mkdtemp(prefix="kt58-link-"), "meter")
        sim = Sim("--link", link)
        watch = Process(["read", "--port", link, "--watch", "--interval", "50", "--format", "csv", "--timeout", "100",
                         "--registers", "A相电压"])
        try:
            watch.wait_for("out", ",ok,")
            sim.process.kill()
            sim.process.wait()
            # The line is gone, as an unplugged adapter's link goes: the killed simulator could
            # not remove its link, whose pseudo-terminal number another program may get next.
            os.unlink(link)
            watch.wait_for("err", "lost %s" % link)
            watch.wait_for("out", ",open_failed,")
            sim = Sim("--link", link)
            watch.wait_for("err", "reopened %s" % link)
            watch.wait_for("out", ",ok,")
            self.assertEqual(watch.stop(), 2, watch.err)  # polls of the run failed
        finally:
            sim.stop()
        self.assertEqual(watch.err.count("lost "), 1, watch.err)
        self.assertEqual(watch.err.count("reopened "), 1, watch.err)
        self.assertRegex(watch.err, r"polls sent, \d+ answered, \d+ failed \([\d.]+%\): .*open_failed \d+")

    def test_failed_polls_before_a_recovery_still_exit_2(self):
        # the first 9 requests, the 3 attempts of each of 3 polls, get no answer; then it answers
        with Sim("--silent", "--fault-polls", ",".join(str(n) for n in range(1, 10))) as sim:
            watch = Process(["read", "--port", sim.path, "--watch", "--interval", "0", "--format", "csv",
                             "--timeout", "100", "--registers", "A相电压"])
            watch.wait_for("err", "answers again")
            watch.wait_for("out", ",ok,")
            self.assertEqual(watch.stop(), 2, watch.err)
            sim.stop()
        reasons = [row[1] for row in list(csv.reader(io.StringIO(watch.out)))[1:]]
        self.assertEqual(reasons[:3], ["no_reply"] * 3)
        self.assertEqual(set(reasons[3:]), {"ok"})
        self.assertRegex(watch.err, r"\d+ polls sent, \d+ answered, 3 failed \([\d.]+%\): no_reply 3")

    def test_the_first_ctrl_c_ends_after_the_attempt_under_way(self):
        with Sim("--silent") as sim:
            watch = Process(["read", "--port", sim.path, "--watch", "--format", "csv", "--timeout", "1000", "--log",
                             "--registers", "A相电压"])
            watch.wait_for("err", "Send 8 characters")
            watch.process.send_signal(signal.SIGINT)
            self.assertEqual(watch.finish(), 2, watch.err)
            sim.stop()
        rows = list(csv.reader(io.StringIO(watch.out)))
        self.assertEqual(rows[1][1:], ["no_reply", ""])
        self.assertEqual(len(rows), 2)
        self.assertIn("no reply within the receive time-out, in 1 attempt (Ctrl-C: the driver's further attempts "
                      "were not waited for)", watch.err)
        self.assertLess(watch.err.count("time Out! No data found."), 3)  # not all three attempts
        self.assertIn("1 polls sent, 0 answered, 1 failed (100.0%): no_reply 1", watch.err)

    def test_a_second_ctrl_c_quits_at_once(self):
        with Sim("--silent") as sim:
            watch = Process(["read", "--port", sim.path, "--watch", "--format", "csv", "--timeout", "30000", "--log"])
            watch.wait_for("err", "Send 8 characters")
            watch.process.send_signal(signal.SIGINT)
            watch.wait_for("err", "stopping after the poll under way (Ctrl-C again quits at once)")
            self.assertEqual(watch.stop(), 130, watch.err)
            sim.stop()
        self.assertEqual(watch.out, "")  # the poll under way, of 3 x 30 s, was not waited for

    def test_csv_rows_are_every_poll_served(self):
        out, served = self.watch("csv", ",ok,", 3)
        rows = list(csv.reader(io.StringIO(out)))
        self.assertEqual(rows[0], ["timestamp", "reason", "phase_a_voltage", "total_power_factor"])
        polls = rows[1:]
        self.assertGreaterEqual(len(polls), 3)
        self.assertEqual(len(polls), served - 1)  # the one request more is the PT/CT ratio request
        self.assertTrue(all(row[1:] == ["ok", "220", "0.98"] for row in polls))

    def test_several_meters_are_polled_in_turn_each_with_its_statistics(self):
        with Sim("--address", "1", "--address", "2") as sim:
            watch = Process(["read", "--port", sim.path, "--watch", "--interval", "50", "--format", "csv",
                             "--address", "1", "--address", "2", "--registers", "A相电压"])
            for _ in range(4):
                watch.wait_for("out", ",ok,")
            self.assertEqual(watch.stop(), 0, watch.err)
            sim.stop()
        rows = list(csv.reader(io.StringIO(watch.out)))
        self.assertEqual(rows[0], ["timestamp", "address", "reason", "phase_a_voltage"])
        addresses = [row[1] for row in rows[1:]]
        self.assertEqual(addresses, (["1", "2"] * len(addresses))[:len(addresses)])  # a stop may end a round
        for meter in ("1", "2"):
            polls = addresses.count(meter)
            self.assertRegex(watch.err, r"--- meter %s on %s: poll statistics ---\n%d polls sent, %d answered"
                             % (meter, re.escape(sim.path), polls, polls))

    def test_interval_zero_polls_back_to_back(self):
        out, served = self.watch("csv", ",ok,", 5, interval="0")
        rows = list(csv.reader(io.StringIO(out)))[1:]
        self.assertEqual(len(rows), served - 1)
        self.assertTrue(all(row[1:] == ["ok", "220", "0.98"] for row in rows))
        begun = [datetime.datetime.fromisoformat(row[0]) for row in rows]
        gaps = [(later - earlier).total_seconds() for earlier, later in zip(begun, begun[1:])]
        self.assertLess(min(gaps), 0.5)  # not the default interval of 1 s: no wait between polls

    def test_json_lines_on_sigterm(self):
        out, served = self.watch("json", '"reason":"ok"', 3, signal.SIGTERM)
        reports = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(len(reports), served - 1)
        self.assertGreaterEqual(len(reports), 3)
        self.assertTrue(all(r["ok"] for r in reports))


class ScanTest(unittest.TestCase):
    def test_finds_exactly_the_simulated_addresses(self):
        with Sim("--address", "1", "--address", "5") as sim:
            result = kt58("scan", "--port", sim.path, "--from", "1", "--to", "6", "--timeout", "300")
            sim.stop()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), ["meter at address 1", "meter at address 5"])
        progress = [line for line in result.stderr.splitlines() if line.startswith("address ")]
        self.assertEqual(progress, ["address 1: answered", "address 2: no answer", "address 3: no answer",
                                    "address 4: no answer", "address 5: answered", "address 6: no answer"])
        self.assertIn("--- scan of %s: link test statistics ---\n"
                      "6 link tests sent, 2 passed, 4 failed (66.7%%): no_reply 4\nlatency min/avg/max = " % sim.path,
                      result.stderr)

    def test_rejected_replies_are_named_and_no_meter_found(self):
        for fault, reason in ((("--bad-crc",), "crc_error: a reply that failed its CRC check"),
                              (("--wrong-address",), "wrong_address: a reply from another address"),
                              (("--exception", "long"), "exception_reply: an exception reply, function code 83")):
            with self.subTest(fault=fault), Sim("--address", "2", *fault) as sim:
                result = kt58("scan", "--port", sim.path, "--from", "2", "--to", "2", "--timeout", "100")
                served = sim.stop()
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertEqual(result.stdout, "")
            self.assertIn("address 2: %s" % reason, result.stderr)
            self.assertIn("0 meter(s) answered", result.stderr)
            self.assertIn("replies rejected by the driver from address(es) 2\n", result.stderr)
            self.assertIn("1 link tests sent, 0 passed, 1 failed (100.0%%): %s 1\n" % reason.split(":")[0],
                          result.stderr)
            self.assertEqual(served, 2)  # the link test's poll and the check poll of one tag

    def test_no_meter_answers(self):
        with Sim("--silent") as sim:
            result = kt58("scan", "--port", sim.path, "--from", "3", "--to", "3", "--timeout", "50")
            sim.stop()
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertIn("0 meter(s) answered", result.stderr)

    def test_ctrl_c_lists_what_was_found(self):
        with Sim("--address", "1") as sim:
            scan = Process(["scan", "--port", sim.path, "--timeout", "50"])
            scan.wait_for("err", "address 2:")
            code = scan.stop()
            sim.stop()
        self.assertEqual(code, 0, scan.err)
        self.assertEqual(scan.out.splitlines(), ["meter at address 1"])
        self.assertIn("stopped", scan.err)


class RegisterTest(unittest.TestCase):
    def setUp(self):
        self.host = tempfile.mkdtemp(prefix="kt58-host-")
        self.library = os.path.join(self.host, "rawdev.lib")
        with open(self.library, "wb") as library:
            library.write(bytes(512))
        self.registry = os.path.join(self.host, "registry")
        with open(self.registry, "w") as registry:
            registry.write("HKLM\\SoftWare\\Talvon|InstallPath=%s\n" % self.host)
        self.env = environment({"KT58_REGISTRY": self.registry})

    def run_command(self, command):
        result = kt58(command, env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_register_twice_then_unregister(self):
        out = self.run_command("register")
        self.assertIn("找到'%s'" % self.library, out)
        self.assertIn("增加注册'vrok - KT58_2M' (the device was added)", out)
        self.assertTrue(out.endswith("DllRegisterServer returned 0x00000000 (S_OK)\n"), out)
        with open(self.registry) as registry:
            entries = registry.read()
        self.assertIn("HKCR\\KT58_2M.KT58_2MAccess\\CLSID={13AA5A8B-291C-4145-8BDB-D721E9AECD4F}", entries)
        self.assertEqual(os.path.getsize(self.library), 1024)
        self.assertIn("重新注册'vrok - KT58_2M'", self.run_command("register"))
        self.assertEqual(os.path.getsize(self.library), 1024)
        out = self.run_command("unregister")
        self.assertEqual(out, "DllUnregisterServer returned 0x00000000 (S_OK)\n")
        with open(self.registry) as registry:
            self.assertEqual(registry.read(), entries)

    def test_a_name_taken_by_another_driver_fails(self):
        self.run_command("register")
        with open(self.library, "rb") as library:
            content = bytearray(library.read())
        clsid = uuid.UUID("13AA5A8B-291C-4145-8BDB-D721E9AECD4F").bytes_le
        at = content.index(clsid)
        content[at] ^= 0xFF  # the entry named KT58_2M now belongs to another driver's class
        with open(self.library, "wb") as library:
            library.write(content)
        result = kt58("register", env=self.env)
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertIn("kt58 register: the device library was not updated: the name KT58_2M is taken by another "
                      "driver's device", result.stderr)
        with open(self.library, "rb") as library:
            self.assertEqual(library.read(), bytes(content))

    def test_a_library_that_cannot_be_opened_is_named_with_the_reason(self):
        def directory():
            os.mkdir(self.library)
            return lambda: os.rmdir(self.library)

        def fifo():
            os.mkfifo(self.library)
            return lambda: os.remove(self.library)

        def held_lock():
            holder = open(self.library, "wb")
            holder.write(bytes(512))
            holder.flush()
            fcntl.flock(holder, fcntl.LOCK_EX)
            return lambda: (holder.close(), os.remove(self.library))

        def immutable():
            with open(self.library, "wb") as library:
                library.write(bytes(512))
            if subprocess.run(["chattr", "+i", self.library], capture_output=True).returncode != 0:
                os.remove(self.library)
                raise unittest.SkipTest("chattr +i is not permitted here")
            return lambda: (subprocess.run(["chattr", "-i", self.library], check=True), os.remove(self.library))

        cases = [
            (directory, "it is a directory"),
            (fifo, "it is a FIFO"),
            (held_lock, "another program holds it open (locked)"),
            (immutable, "Operation not permitted (an immutable or append-only file?"),
        ]
        os.remove(self.library)  # each case makes the file and undo() removes it
        for make, reason in cases:
            with self.subTest(reason=reason):
                try:
                    undo = make()
                except unittest.SkipTest as skip:
                    self.skipTest(str(skip))
                try:
                    result = kt58("register", env=self.env)
                finally:
                    undo()
                self.assertEqual(result.returncode, 4, result.stderr)
                self.assertIn("找到'%s'" % self.library, result.stdout)
                self.assertIn("kt58 register: the device library was not updated: the device library %s could "
                              "not be opened: %s" % (self.library, reason), result.stderr)
                self.assertNotIn("taken", result.stderr)

    def test_a_library_not_updated_fails_with_the_reason(self):
        cases = [
            (None, "未找到 %s (not found: the device library was not updated)", "the device library was not found"),
            (bytes(100), "设备库文件无效(不足512字节)'%s'", "the device library is shorter than 512 bytes"),
        ]
        for content, line, reason in cases:
            with self.subTest(reason=reason):
                if os.path.exists(self.library):
                    os.remove(self.library)
                if content is not None:
                    with open(self.library, "wb") as library:
                        library.write(content)
                result = kt58("register", env=self.env)
                self.assertEqual(result.returncode, 4, result.stderr)
                self.assertIn(line % self.library, result.stdout)
                self.assertIn("kt58 register: the device library was not updated: " + reason, result.stderr)
                if content is not None:
                    with open(self.library, "rb") as library:
                        self.assertEqual(library.read(), content)


class TempFolderTest(unittest.TestCase):
    """A command leaves nothing in the temporary folder: its private logger directory goes."""

    def test_every_command_leaves_the_temporary_folder_empty(self):
        host = tempfile.mkdtemp(prefix="kt58-host-")
        with open(os.path.join(host, "rawdev.lib"), "wb") as library:
            library.write(bytes(512))
        registry = os.path.join(host, "registry")
        with open(registry, "w") as entries:
            entries.write("HKLM\\SoftWare\\Talvon|InstallPath=%s\n" % host)
        cases = [
            ["read", "--port", "PTY", "--registers", "A相电压"],
            ["read", "--port", "PTY", "--address", "9", "--timeout", "20", "--log"],
            ["read", "--port", "/dev/kt58-no-such-port"],
            ["scan", "--port", "PTY", "--from", "1", "--to", "2", "--timeout", "20"],
            ["probe", "--port", "PTY"],
            ["scan", "--probe", "--port", "PTY", "--to", "3"],
            ["register"],
            ["unregister"],
        ]
        with Sim() as sim:
            for args in cases:
                with self.subTest(args=args):
                    temp = tempfile.mkdtemp(prefix="kt58-temp-")
                    env = environment({"TMPDIR": temp, "KT58_REGISTRY": registry})
                    result = kt58(*[a.replace("PTY", sim.path) for a in args], env=env)
                    self.assertIn(result.returncode, (0, 2, 3), result.stderr)
                    self.assertEqual(os.listdir(temp), [])
                    os.rmdir(temp)
            temp = tempfile.mkdtemp(prefix="kt58-temp-")
            logger = Process(["log"], env=environment({"TMPDIR": temp}))
            logger.wait_for("err", "listening")
            self.assertEqual(logger.stop(), 0, logger.err)
            self.assertEqual(os.listdir(temp), [])
            os.rmdir(temp)
            sim.stop()


class SimAccessTest(unittest.TestCase):
    """--group and --mode give the simulator's pseudo-terminal to a service of another user, as
    the gateway's unit runs: a dynamic user whose one group of note is dialout."""

    GROUP = "dialout"

    def gid(self):
        try:
            return grp.getgrnam(self.GROUP).gr_gid
        except KeyError:
            self.skipTest("no group %s" % self.GROUP)

    def read_as_service_user(self, port):
        """kt58 read run as nobody in the group alone, as systemd's DynamicUser= and
        SupplementaryGroups= run the unit; its exit code and stderr."""
        runtime = tempfile.mkdtemp(prefix="kt58-cli-service-")
        self.addCleanup(shutil.rmtree, runtime, True)
        os.chown(runtime, 65534, 65534)
        os.chmod(runtime, 0o700)
        gid = self.gid()

        def become():
            os.setgroups([gid])
            os.setgid(65534)
            os.setuid(65534)
        result = subprocess.run([KT58, "read", "--port", port, "--timeout", "500", "--registers", "A相电压"],
                                capture_output=True, text=True, timeout=60, preexec_fn=become,
                                env=environment({"XDG_RUNTIME_DIR": runtime}))
        return result.returncode, result.stderr

    def test_group_and_mode_are_the_pseudo_terminals(self):
        gid = self.gid()
        with Sim("--group", self.GROUP, "--mode", "660") as sim:
            status = os.stat(sim.path)
            self.assertEqual((status.st_mode & 0o7777, status.st_gid), (0o660, gid))
            sim.stop()
        with Sim("--group", str(gid), "--mode", "0604") as sim:   # a number, and another mode
            status = os.stat(sim.path)
            self.assertEqual((status.st_mode & 0o7777, status.st_gid), (0o604, gid))
            sim.stop()
        for args, message in ((["--group", "kt58-no-such-group"], "--group: no group 'kt58-no-such-group'"),
                              (["--mode", "9"], "--mode: '9' is not octal permissions")):
            run = kt58("sim", *args)
            self.assertEqual(run.returncode, 1, run.stderr)
            self.assertIn(message, run.stderr)

    def test_a_user_of_the_group_reads_the_line_only_when_it_is_given(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run as another user")
        self.gid()
        folder = tempfile.mkdtemp(prefix="kt58-cli-run-")  # as /run: no private /tmp hides it
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        link = os.path.join(folder, "line")
        with Sim("--link", link) as sim:
            code, err = self.read_as_service_user(link)
            sim.stop()
        self.assertEqual(code, 3, err)
        self.assertIn("Permission denied", err)
        with Sim("--group", self.GROUP, "--mode", "660", "--link", link) as sim:
            code, err = self.read_as_service_user(link)
            self.assertEqual(sim.stop(), 2)                # the poll and the PT/CT ratio request
        self.assertEqual(code, 0, err)


class HelpTest(unittest.TestCase):
    def test_every_command_has_help_with_its_exit_codes(self):
        for command in ([], ["read"], ["scan"], ["register"], ["unregister"], ["log"], ["sim"]):
            with self.subTest(command=command):
                result = kt58(*command, "--help")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("usage: kt58", result.stdout)
                self.assertIn("exit codes", result.stdout)

    def test_each_command_lists_the_exit_codes_that_apply(self):
        cases = [
            ("read", ["2 the values are not valid", "3 the port could not", "130 a second Ctrl-C"], []),
            ("scan", ["2 no meter answered", "3 the port could not be opened (or reopened)"], []),
            ("register", ["4 the module could not be loaded", "or the device library was not updated"],
             ["; 2 ", "; 3 "]),
            ("unregister", ["4 the module could not be loaded"], ["device library was not updated", "; 2 ", "; 3 "]),
        ]
        for command, present, absent in cases:
            with self.subTest(command=command):
                codes = kt58(command, "--help").stdout.split("exit codes:")[1]
                for text in present:
                    self.assertIn(text, codes)
                for text in absent:
                    self.assertNotIn(text, codes)

    def test_line_options_are_named_alike(self):
        read, scan = kt58("read", "--help").stdout, kt58("scan", "--help").stdout
        for option in ("--port", "--baud", "--data-bits", "--parity", "--stop-bits", "--timeout", "--dll", "--log"):
            self.assertIn("  " + option + " ", read)
            self.assertIn("  " + option + " ", scan)
        self.assertIn("--timeout 100", scan)
        self.assertIn("A相电压       phase_a_voltage          V", read)

    def test_the_main_help_ends_with_a_whole_sentence(self):
        self.assertTrue(kt58("--help").stdout.endswith("codes that the command gives.\n"))

    def test_version_names_the_tool_and_the_driver(self):
        driver = os.path.join(os.path.dirname(KT58), os.pardir, "lib", "libkt58_2m.so")
        cases = [
            ([], 0, r"^kt58 (\d+\.\d+\.\d+\.\d+)\ndriver KT58_2M \1 \(.*/libkt58_2m\.so\)\n$", ""),
            (["--dll", driver], 0, r"^kt58 (\d+\.\d+\.\d+\.\d+)\ndriver KT58_2M \1 \(%s\)\n$" % re.escape(driver), ""),
            (["--dll", KT58], 4, r"^kt58 [\d.]+\n$", "the driver %s: no version in the file" % KT58),
            (["--dll", "/nonexistent/libkt58_2m.so"], 4, r"^kt58 [\d.]+\n$", "No such file or directory"),
            (["--bogus"], 1, r"^$", "takes only --dll PATH"),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                result = kt58("--version", *args)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertRegex(result.stdout, out)
                self.assertIn(err, result.stderr)

    def test_usage_errors_go_to_stderr(self):
        result = kt58()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertIn("usage: kt58", result.stderr)


if __name__ == "__main__":
    KT58 = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
