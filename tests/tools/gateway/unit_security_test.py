#!/usr/bin/python3
"""The gateway's systemd unit as systemd itself rates it: `systemd-analyze security
--offline=true` on tools/gateway/systemd/kt58-serve.service gives an exposure of at most 2.5,
each sandbox setting the service lives with is one systemd counts as set, the serial devices
are allowed, and the unit's Documentation= names a file that the README's steps install.

    unit_security_test.py UNIT README
"""
import json
import re
import subprocess
import sys
import unittest

UNIT, README = sys.argv[1:3] if len(sys.argv) >= 3 else (None, None)
MOST_EXPOSURE = 2.5

# The settings that must rate as set, by systemd-analyze's names for them.
SANDBOX = [
    "SystemCallFilter=~@privileged", "SystemCallFilter=~@mount", "SystemCallFilter=~@debug",
    "SystemCallArchitectures=", "RestrictNamespaces=~user", "RestrictNamespaces=~net",
    "MemoryDenyWriteExecute=", "LockPersonality=", "CapabilityBoundingSet=~CAP_SYS_ADMIN",
    "CapabilityBoundingSet=~CAP_NET_ADMIN", "PrivateUsers=", "ProtectProc=", "ProcSubset=",
    "UMask=", "ProtectClock=", "ProtectKernelTunables=", "ProtectKernelModules=",
    "ProtectKernelLogs=", "ProtectControlGroups=", "ProtectHostname=", "ProtectSystem=",
    "ProtectHome=", "PrivateTmp=", "NoNewPrivileges=", "User=/DynamicUser=",
    "RestrictAddressFamilies=~AF_PACKET", "RestrictAddressFamilies=~AF_NETLINK",
]
# The device classes of the serial lines the README names, each read and written.
DEVICES = ["char-ttyUSB:rw", "char-ttyACM:rw", "char-ttyS:rw", "char-ttyAMA:rw",
           "char-ttyXRUSB:rw", "char-pts:rw"]


def analyze(*options):
    """systemd-analyze security of the unit, offline: its exit code and output."""
    run = subprocess.run(["systemd-analyze", "security", "--offline=true", *options, UNIT],
                         capture_output=True, text=True, timeout=60)
    return run.returncode, run.stdout


class UnitSecurityTest(unittest.TestCase):
    def test_overall_exposure_is_at_most_2_5(self):
        _, text = analyze()
        found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", text)
        self.assertIsNotNone(found, text)
        self.assertLessEqual(float(found.group(1)), MOST_EXPOSURE, text)
        code, _ = analyze("--threshold=%d" % (MOST_EXPOSURE * 10))
        self.assertEqual(code, 0, "systemd-analyze's own threshold")

    def test_each_sandbox_setting_is_set(self):
        _, text = analyze("--json=short")
        rows = {row["name"]: row for row in json.loads(text)}
        for name in SANDBOX:
            with self.subTest(setting=name):
                self.assertIn(name, rows)
                self.assertTrue(rows[name]["set"], rows[name]["description"])

    def test_the_device_acl_is_closed_and_holds_the_serial_lines(self):
        _, text = analyze("--json=short")
        acl = {row["name"]: row for row in json.loads(text)}["DeviceAllow="]["description"]
        self.assertIn("device ACL with some special devices", acl)
        for device in DEVICES:
            with self.subTest(device=device):
                self.assertIn(device, acl.split())

    def test_documentation_is_a_file_the_readme_installs(self):
        unit = open(UNIT, encoding="utf-8").read()
        documentation = re.search(r"^Documentation=file://(\S+)$", unit, re.M)
        self.assertIsNotNone(documentation)
        readme = open(README, encoding="utf-8").read()
        self.assertRegex(readme, r"sudo install .*" + re.escape(documentation.group(1)))

    def test_the_password_is_a_credential_the_readme_installs(self):
        unit = open(UNIT, encoding="utf-8").read()
        credential = re.search(r"^LoadCredential=([\w.-]+):(\S+)$", unit, re.M)
        self.assertIsNotNone(credential)
        readme = open(README, encoding="utf-8").read()
        self.assertRegex(readme, r"sudo install -m 600 .*" + re.escape(credential.group(2)))
        self.assertIn('password_credential = "%s"' % credential.group(1), readme)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
