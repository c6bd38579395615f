"""The gateway's store against its faults, end to end ('kt58 serve' against 'kt58 sim'):
killed with SIGKILL 20 times while it writes, the file passes PRAGMA integrity_check each time
and the energy counters never go back; a second gateway on the same file is refused by name
and polls on; and on a small tmpfs (mounted by the test, so as root only; else exit 77) a
full disk sets kt58_store_up to 0 and says so, polling goes on, and once there is room again
the store resumes by itself with every poll of meanwhile and nothing older lost; a read-only
file system is said so too.

usage: store_fault_test.py KT58 [TEST CLASS]
"""
import os
import signal
import sqlite3
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_test  # noqa: E402
from serve_test import Fixture, line_table, metrics, until  # noqa: E402

STORE_EVERY_200MS = '[store]\npath = "%s"\ncommit_interval_ms = 200\n'


def check(path):
    """integrity_check's verdict and each meter's active energy counter."""
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        verdict = db.execute("PRAGMA integrity_check").fetchone()[0]
        counters = dict(db.execute("SELECT meter, active_kwh FROM counters").fetchall())
        polls = db.execute("SELECT count(*) FROM recent").fetchone()[0]
        polls += db.execute("SELECT coalesce(sum(polls), 0) FROM raw").fetchone()[0]
    finally:
        db.close()
    return verdict, counters, polls


def polls(port, line, address, meter):
    """The meter's polls so far, of every result."""
    prefix = 'kt58_polls_total{line="%s",address="%d",meter="%s",' % (line, address, meter)
    return sum(int(float(v)) for k, v in metrics(port).items() if k.startswith(prefix))


def exported(path, meter):
    """Every poll of the meter in the store, as 'kt58 export' gives them: (time, result)."""
    run = subprocess.run([serve_test.KT58, "export", "--store", path, "--meter", meter, "--from", "0",
                          "--to", "99999999999999"], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return [tuple(line.split(",")[:2]) for line in run.stdout.splitlines()[1:]]


class KillTest(Fixture):
    def test_twenty_kills_while_writing_leave_a_sound_file_and_counters_that_never_go_back(self):
        _, link = self.sim("l1", [1, 2, 3, 4])
        path = os.path.join(self.root, "kill.sqlite")
        site = line_table("l1", link, [1, 2, 3, 4], interval_ms=100) + STORE_EVERY_200MS % path
        last, polls = {}, 0
        for kill in range(20):
            gateway = self.gateway(site)
            until(lambda: gateway.process.wait_for("store: writing") and os.path.exists(path + "-wal"),
                  "the store writing")
            until(lambda: int(float(metrics(gateway.port).get("kt58_store_bytes", "0"))) > 0, "a commit")
            # a round of every meter at least, each kill a little later into the commits' cycle
            until(lambda: check(path)[2] >= polls + 4 + kill % 7, "more polls in the file (kill %d)" % kill)
            gateway.stop(signal.SIGKILL)
            self.stoppers.remove(gateway.stop)
            verdict, counters, count = check(path)
            self.assertEqual(verdict, "ok", "after kill %d" % kill)
            self.assertGreaterEqual(count, polls, "after kill %d" % kill)
            for meter, kwh in counters.items():
                self.assertGreaterEqual(kwh, last.get(meter, 0), "meter %d after kill %d" % (meter, kill))
            last, polls = counters, count
        self.assertEqual(len(last), 4)

    def test_a_second_gateway_on_the_file_is_refused_by_name_and_polls_on(self):
        _, link = self.sim("l1", [1])
        path = os.path.join(self.root, "one.sqlite")
        site = line_table("l1", link, [1]) + STORE_EVERY_200MS % path
        first = self.gateway(site)
        first.process.wait_for("store: writing " + path)
        second = self.gateway(site.replace('name = "l1"', 'name = "l2"'))
        second.process.wait_for(r"store: %s: in use by another writer \(gateway [^,]+, pid %d\)"
                                % (path, first.process.proc.pid))
        until(lambda: metrics(second.port).get("kt58_store_up") == "0", "the second's store down")
        until(lambda: polls(second.port, "l2", 1, "l2-1") >= 3, "the second polling")
        self.assertEqual(metrics(first.port).get("kt58_store_up"), "1")


class TmpfsTest(Fixture):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            raise unittest.SkipTest("mounting a tmpfs wants root")
        self.mount = os.path.join(self.root, "small")
        os.mkdir(self.mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", self.mount], check=True)
        self.stoppers.insert(0, lambda: subprocess.run(["umount", "-l", self.mount]))

    def fill(self):
        """Writes a file until the tmpfs is full."""
        filler = os.path.join(self.mount, "filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
                    os.fsync(f.fileno())
            except OSError:
                pass
        return filler

    def test_a_full_disk_stops_the_store_not_the_polls_and_it_resumes_with_nothing_lost(self):
        _, link = self.sim("l1", [1, 2])
        path = os.path.join(self.mount, "full.sqlite")
        gateway = self.gateway(line_table("l1", link, [1, 2]) + STORE_EVERY_200MS % path)
        until(lambda: check(path)[2] >= 10, "polls in the file")
        before = exported(path, "l1-1")
        mark = gateway.process.count()
        filler = self.fill()
        gateway.process.wait_for(r"store: %s: database or disk is full; \d+ poll\(s\) kept in memory" % path,
                                 start=mark)
        until(lambda: metrics(gateway.port).get("kt58_store_up") == "0", "kt58_store_up 0")
        while_full = polls(gateway.port, "l1", 1, "l1-1")
        until(lambda: polls(gateway.port, "l1", 1, "l1-1") >= while_full + 5, "polls while the disk is full")
        os.unlink(filler)
        gateway.process.wait_for("store: writing " + path, start=mark)
        until(lambda: metrics(gateway.port).get("kt58_store_up") == "1", "kt58_store_up 1")
        gateway.stop()
        self.stoppers.remove(gateway.stop)
        self.assertEqual(check(path)[0], "ok")
        after = exported(path, "l1-1")
        self.assertEqual(after[:len(before)], before)  # nothing older lost
        self.assertGreaterEqual(len(after), len(before) + 5)  # and the polls of meanwhile kept
        times = [t for t, _ in after]
        self.assertEqual(times, sorted(set(times)))

    def test_a_read_only_file_system_is_said_and_polling_goes_on(self):
        _, link = self.sim("l1", [1])
        path = os.path.join(self.mount, "ro.sqlite")
        site = line_table("l1", link, [1]) + STORE_EVERY_200MS % path
        gateway = self.gateway(site)
        until(lambda: check(path)[2] >= 3, "polls in the file")
        gateway.stop()
        self.stoppers.remove(gateway.stop)
        subprocess.run(["mount", "-o", "remount,ro", self.mount], check=True)
        gateway = self.gateway(site)
        gateway.process.wait_for(r"store: %s.*(read-only|Read-only)" % path)
        until(lambda: metrics(gateway.port).get("kt58_store_up") == "0", "kt58_store_up 0")
        until(lambda: polls(gateway.port, "l1", 1, "l1-1") >= 3, "polling")


if __name__ == "__main__":
    serve_test.KT58 = os.path.abspath(sys.argv[1])
    if sys.argv[2:] == ["TmpfsTest"] and os.geteuid() != 0:
        sys.exit(77)  # ctest's skip
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
