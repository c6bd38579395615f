#!/usr/bin/python3
"""The arm64 and armhf builds proven under qemu-user on this amd64 machine.

usage: arm_proof.py ARCH... (arm64, armhf)

For each architecture: the core's unit tests, cross-built (cmake preset ARCH: only those test
programs), run by ctest under qemu-user; then the kt58 of the package (build/package, made by
scripts/package) unpacked and run against the amd64 'kt58 sim' of build/release on a
pseudo-terminal: --version, read (its JSON must equal the amd64 kt58's, value for value, to
the float's bits: each value is printed as the shortest text that reads back to the same
float), scan, and serve with /metrics, its API and a real mosquitto on 127.0.0.1. The ARM
programs run through the kernel's binfmt_misc and Debian's qemu-user-static, which the
gateway needs for its line workers: it starts them by exec. Exits 77 (skipped) when binfmt
has no qemu entry and this is not root, who could enable it.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools", "gateway"))
import serve_test as serve  # noqa: E402  (its Process, free_port, http_get, mosquitto helpers)

AMD64_KT58 = os.path.join(ROOT, "build", "release", "bin", "kt58")
# ARCHES: Debian's architecture, the multiarch triplet, qemu's name of the processor.
ARCHES = {
    "arm64": ("aarch64-linux-gnu", "aarch64"),
    "armhf": ("arm-linux-gnueabihf", "arm"),
}
# CORE_TESTS: the unit tests of the product's layers and of the host side; but for
# NOT_CORE_TESTS: the test of 'kt58 log', which would build the whole of kt58 (the gateway
# among it) a second time, beside the package's kt58 that the other cases run.
CORE_TESTS = r"^(catalogue|driver|log|atoms|logger|registration|protocol|serial|text_encoding)_"
NOT_CORE_TESTS = r"^log_command_test$"
# EMULATOR_GAPS: cases that qemu-user cannot run: 7.2 has no termios2 (TCSETS2, which the
# port takes for a speed without a Bxxx constant, such as 250000), so it answers ENOSYS.
EMULATOR_GAPS = ["PtyTest.OpenAppliesTheLineSettingsOrRefusesWhatDidNotTake"]
# PROFILE: the simulated meter's reading: ratios and values that are not round, so that the
# scaling's floating point is exercised.
PROFILE = {
    "pt": 35, "ct": 75, "phase_a_voltage": 230.7, "phase_b_voltage": 229.3, "phase_c_voltage": 231.1,
    "phase_a_current": 12.34, "phase_b_current": 11.87, "phase_c_current": 13.02,
    "zero_phase_current": 0.41, "total_active_power": 7.891, "phase_a_active_power": 2.613,
    "total_reactive_power": -1.234, "total_apparent_power": 8.123, "total_power_factor": 0.973,
    "phase_a_power_factor": -0.981, "line_voltage_a": 399.6, "phase_a_frequency": 49.98,
}
JOBS = os.environ.get("KT58_JOBS", str(os.cpu_count() or 2))


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=600, **kwargs)


def binfmt_ready(cpu):
    """Whether the kernel runs the processor's programs through qemu; enabled here if root."""
    entry = "/proc/sys/fs/binfmt_misc/qemu-" + cpu
    if not os.path.exists(entry) and os.geteuid() == 0:
        run(["update-binfmts", "--enable", "qemu-" + cpu])
    return os.path.exists(entry) and open(entry).readline().strip() == "enabled"


def build_core_tests(arch, jobs):
    """Starts the cross build of the core's test programs alone: the Popen of its shell."""
    tests = os.path.join(ROOT, "build", arch)
    script = ("cmake --preset %s >/dev/null && cmake --build %s -j%d --target "
              "$(ctest --test-dir %s -N -R '%s' -E '%s' | sed -n 's/^ *Test *#[0-9]*: //p')" %
              (arch, tests, jobs, tests, CORE_TESTS, NOT_CORE_TESTS))
    log = open(os.path.join(ROOT, "build", "arm-proof-%s.log" % arch), "w")
    return subprocess.Popen(["bash", "-c", script], cwd=ROOT, stdout=log, stderr=subprocess.STDOUT)


def unpack(arch):
    """The package's files in a folder of their own: PATH/usr/bin/kt58 finds its driver."""
    version = run([AMD64_KT58, "--version"]).stdout.split()[1]
    package = os.path.join(ROOT, "build", "package", "kt58_%s_%s.deb" % (version, arch))
    if not os.path.exists(package):
        raise AssertionError("no %s: run scripts/package %s first" % (package, arch))
    tree = os.path.join(ROOT, "build", "package", arch, "unpacked")
    shutil.rmtree(tree, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-x", package, tree], check=True)
    return os.path.join(tree, "usr", "bin", "kt58")


def registers(report):
    """What must match bit for bit: each register's key, validity and value text."""
    return [(r["key"], r["valid"], r["value"]) for r in report["registers"]]


def read_json(kt58, line, env):
    answer = run([kt58, "read", "--port", line, "--address", "1", "--format", "json"], env=env)
    assert answer.returncode == 0, answer.stderr
    return json.loads(answer.stdout, parse_float=str, parse_int=str)


class Proof:
    """One architecture's table against one amd64 simulator."""

    def __init__(self, arch, root):
        self.arch, self.root = arch, root
        self.triplet = ARCHES[arch][0]
        self.env = serve.environment(root)
        self.kt58 = unpack(arch)
        profile = os.path.join(root, "profile.json")
        with open(profile, "w") as f:
            json.dump(PROFILE, f)
        self.sim, self.line = serve.start_sim(root, "line", [1, 3], "--profile", profile)
        self.reference = read_json(AMD64_KT58, self.line, self.env)

    def close(self):
        self.sim.stop()

    def case_unit_tests(self):
        env = dict(self.env, GTEST_FILTER="-" + ":".join(EMULATOR_GAPS))
        answer = run(["ctest", "--test-dir", os.path.join(ROOT, "build", self.arch), "-R", CORE_TESTS,
                      "-E", NOT_CORE_TESTS, "-j", JOBS, "--output-on-failure"], env=env)
        assert answer.returncode == 0 and "100% tests passed" in answer.stdout, answer.stdout[-3000:]

    def case_version(self):
        out = run([self.kt58, "--version"], env=self.env).stdout
        assert "driver KT58_2M" in out and "/lib/%s/kt58/libkt58_2m.so" % self.triplet in out, out

    def case_read_equals_amd64(self):
        report = read_json(self.kt58, self.line, self.env)
        assert report["ok"] and report["reason"] == "ok", report
        assert registers(report) == registers(self.reference), (registers(report), registers(self.reference))

    def case_scan(self):
        answer = run([self.kt58, "scan", "--port", self.line, "--from", "1", "--to", "3", "--timeout", "100"],
                     env=self.env)
        found = [line for line in answer.stdout.splitlines() if line.startswith("meter at address")]
        assert found == ["meter at address 1", "meter at address 3"], answer.stdout + answer.stderr

    def case_serve(self):
        port = serve.free_port()
        broker = serve.Process(["mosquitto", "-c", serve.mosquitto_config(self.root, port)])
        broker.wait_for(r"Opening ipv4 listen socket|mosquitto version .* running")
        sub = serve.Process(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-u", "gateway",
                             "-P", "pa55word", "-v", "-t", "kt58/+/+/state"])
        site = os.path.join(self.root, "site.toml")
        with open(site, "w") as f:
            f.write('[http]\nlisten = "127.0.0.1:0"\n[mqtt]\nurl = "mqtt://127.0.0.1:%d"\nuser = "gateway"\n'
                    'password = "pa55word"\n' % port + serve.line_table("line", self.line, [1]))
        gateway = serve.Process([self.kt58, "serve", "--config", site], env=self.env)
        try:
            self.check_gateway(gateway, sub)
        finally:
            for process in (gateway, sub, broker):
                process.stop()

    def check_gateway(self, gateway, sub):
        http = int(gateway.wait_for(r"listening on http://127\.0\.0\.1:(\d+)/").group(1))
        state = json.loads(sub.wait_for(r"^kt58/[^/]+/line-1/state (\{.*\"ok\":true.*)$").group(1), parse_float=str,
                           parse_int=str)
        expected = {key: value for key, valid, value in registers(self.reference)}
        assert state["values"] == expected, (state["values"], expected)
        samples = serve.metrics(http)
        assert samples['kt58_up{line="line",address="1",meter="line-1"}'] == "1", samples
        voltage = samples['kt58_phase_voltage_volts{line="line",address="1",meter="line-1",phase="a"}']
        assert voltage == expected["phase_a_voltage"], voltage
        meter = json.loads(serve.http_get(http, "/api/v1/meters/line-1")[1], parse_float=str, parse_int=str)
        assert registers(meter["poll"]) == registers(self.reference), meter["poll"]


CASES = ["unit_tests", "version", "read_equals_amd64", "scan", "serve"]


def prove(arch):
    """Runs the table of one architecture; the number of cases that failed."""
    root = tempfile.mkdtemp(prefix="kt58-arm-proof-")
    try:
        proof = Proof(arch, root)
    except Exception as error:  # no package, no simulator: every case fails
        shutil.rmtree(root, ignore_errors=True)
        print("FAIL %s: %s" % (arch, error), flush=True)
        return len(CASES)
    try:
        return sum(run_case(arch, case, getattr(proof, "case_" + case)) for case in CASES)
    finally:
        proof.close()
        shutil.rmtree(root, ignore_errors=True)


def run_case(arch, case, check):
    start = time.monotonic()
    try:
        check()
    except Exception as error:  # an assertion, or a program that did not answer in time
        print("FAIL %s %s: %s" % (arch, case, error), flush=True)
        return 1
    print("ok   %s %s (%.1f s)" % (arch, case, time.monotonic() - start), flush=True)
    return 0


def main(arches):
    unknown = [a for a in arches if a not in ARCHES]
    if not arches or unknown:
        sys.exit("usage: arm_proof.py ARCH... (%s)" % ", ".join(ARCHES))
    if not all(binfmt_ready(ARCHES[a][1]) for a in arches):
        print("arm_proof: skipped: binfmt_misc has no qemu entry for %s (as root, update-binfmts "
              "--enable qemu-CPU)" % " ".join(arches))
        return 77
    jobs = max(1, int(JOBS) // len(arches))  # the builds run side by side
    builds = {arch: build_core_tests(arch, jobs) for arch in arches}
    failed = 0
    for arch in arches:
        if builds[arch].wait() != 0:
            print("FAIL %s build: see build/arm-proof-%s.log" % (arch, arch))
            failed += len(CASES)
            continue
        failed += prove(arch)
    total = len(CASES) * len(arches)
    print("%d passed, %d failed" % (total - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    serve.KT58 = AMD64_KT58  # the simulator is the amd64 one
    sys.exit(main(sys.argv[1:]))
