#!/usr/bin/python3
"""The amd64 package installed, run and purged on this machine, as a site's admin does it.

usage: install_test.py PATH/TO/kt58_<version>_amd64.deb

As root: dpkg -i; kt58 --version names the installed driver; kt58 read polls an installed
'kt58 sim' on a pseudo-terminal; kt58 serve --check passes on the installed example (its
password file one of the test's); the unit runs /usr/bin/kt58 and waits for the site file;
dpkg --purge; then none of the paths that dpkg -L listed is left but the folders that were
there before (such as /usr/bin), nor the unit's enablement. dpkg waits for the lock of another apt or dpkg
instead of failing. Exits 77 (skipped) when not root.
"""
import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools", "gateway"))
import serve_test as serve  # noqa: E402  (its Process and start_sim)

KT58 = "/usr/bin/kt58"
UNIT = "/lib/systemd/system/kt58-serve.service"
EXAMPLE = "/usr/share/doc/kt58/site.example.toml"
ENABLED = "/etc/systemd/system/multi-user.target.wants/kt58-serve.service"
FRONTEND_LOCK = "/var/lib/dpkg/lock-frontend"


def dpkg(*args):
    """dpkg ARGS once no other package tool runs: holding the frontend lock as apt does."""
    with open(FRONTEND_LOCK, "w") as lock:
        fcntl.lockf(lock, fcntl.LOCK_EX)  # waits for another apt-get or dpkg to finish
        env = dict(os.environ, DPKG_FRONTEND_LOCKED="1", DEBIAN_FRONTEND="noninteractive")
        return subprocess.run(["dpkg", *args], capture_output=True, text=True, env=env)


def run(*argv, env=None):
    return subprocess.run(list(argv), capture_output=True, text=True, timeout=60, env=env)


def check_version(package_version, multiarch):
    out = run(KT58, "--version").stdout
    driver = re.search(r"^driver KT58_2M (\S+) \((.*)\)$", out, re.M)
    assert out.startswith("kt58 %s\n" % package_version), out
    assert driver and driver.group(1) == package_version, out
    assert os.path.realpath(driver.group(2)) == "/usr/lib/%s/kt58/libkt58_2m.so" % multiarch, out


def check_read(root, env):
    serve.KT58 = KT58
    sim, line = serve.start_sim(root, "line", [1])
    try:
        answer = run(KT58, "read", "--port", line, "--address", "1", "--format", "json", env=env)
    finally:
        sim.stop()
    assert answer.returncode == 0, answer.stderr
    report = json.loads(answer.stdout)
    assert report["ok"] and len(report["registers"]) == 29, report
    assert all(register["valid"] for register in report["registers"]), report


def check_example(root, env):
    """serve --check on the installed example as the unit runs it: its MQTT password is the
    credential mqtt-password, here in a credentials directory of the test's own."""
    credentials = os.path.join(root, "credentials")
    os.mkdir(credentials, 0o700)
    with open(os.path.join(credentials, "mqtt-password"), "w") as f:
        f.write("not-used\n")
    answer = run(KT58, "serve", "--config", EXAMPLE, "--check",
                 env=dict(env, CREDENTIALS_DIRECTORY=credentials))
    assert answer.returncode == 0 and answer.stdout.startswith("site "), answer.stdout + answer.stderr


def check_unit():
    with open(UNIT) as f:
        unit = f.read()
    assert "ConditionPathExists=/etc/kt58/site.toml\n" in unit, unit
    assert "ExecStart=/usr/bin/kt58 serve --config /etc/kt58/site.toml" in unit, unit
    assert "/usr/local/" not in unit, unit
    assert os.path.islink(ENABLED), "the unit is not enabled"  # enabled, waiting for the site file
    user = re.search(r"^User=(\S+)", unit, re.M)
    assert "DynamicUser=yes" in unit or user and run("getent", "passwd", user.group(1)).returncode == 0, unit


def folders_before(deb):
    """The package's folders that exist before it is installed: they stay after the purge."""
    names = run("dpkg-deb", "--contents", deb).stdout.splitlines()
    folders = [os.path.normpath(line.split()[-1].lstrip(".")) for line in names if line.startswith("d")]
    return {path for path in folders if os.path.isdir(path)}


def left_over(listed, kept_folders):
    """What of the package's files is still on the disk: files and links, folders that it made,
    and the unit's enablement."""
    left = [path for path in listed if os.path.lexists(path) and path not in kept_folders]
    if os.path.lexists(ENABLED):
        left.append(ENABLED)
    return left


def checks(package_version, multiarch):
    root = tempfile.mkdtemp(prefix="kt58-install-")
    try:
        env = serve.environment(root)
        for check in (lambda: check_version(package_version, multiarch), lambda: check_read(root, env),
                      lambda: check_example(root, env), check_unit):
            check()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main(deb):
    if os.geteuid() != 0:
        print("install_test: skipped: dpkg -i needs root")
        return 77
    if run("dpkg-query", "-W", "kt58").returncode == 0:
        sys.exit("install_test: the package kt58 is installed already; purge it first")
    package_version = run("dpkg-deb", "-f", deb, "Version").stdout.strip()
    multiarch = run("dpkg-architecture", "-qDEB_HOST_MULTIARCH").stdout.strip()
    kept_folders = folders_before(deb)
    installed = dpkg("-i", deb)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    listed = run("dpkg", "-L", "kt58").stdout.split("\n")
    try:
        checks(package_version, multiarch)
    finally:
        purged = dpkg("--purge", "kt58")
    assert purged.returncode == 0, purged.stdout + purged.stderr
    kept = left_over([path for path in listed if path and path != "/."], kept_folders)
    assert not kept, "left after dpkg --purge: %s" % kept
    print("install_test: installed, ran, purged; nothing of the package is left (%d paths)" % len(listed))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
