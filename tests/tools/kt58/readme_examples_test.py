#!/usr/bin/python3
"""Runs every example of the README and compares its output with the README's.

usage: readme_examples_test.py PATH/TO/kt58 PATH/TO/README.md [--update]

PATH/TO/kt58 is the release build's (build/release/bin/kt58), which the README's users run; the
test is skipped (exit 77) when it is missing.

Examples are the ```console blocks. In them a line "$ COMMAND" is a command and the lines up to
the next "$ " line are its output (stdout and stderr as a terminal shows them). Commands are
run in a scratch directory that holds the registry stand-in "registry" (naming the host
directory "host") and "host/rawdev.lib" (a header slot only), with KT58_REGISTRY=registry set:
  $ kt58 sim ARGS &     starts the simulator; its output is the path of its pseudo-terminal
  $ kt58 ARGS           runs kt58; the README's pty path /dev/pts/3 stands for the simulator's
  $ kill %1             stops the simulator with SIGTERM; its output is what it printed on stderr
A block's simulator is stopped at the end of the block. Before comparing, times of day
(12:34:56.789), ISO dates (2024-05-01T) and the simulator's path are replaced by placeholders.
With --update the README's outputs are rewritten from the actual ones instead.
"""
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile

README_PTY = "/dev/pts/3"


def normalise(text, pty):
    if pty:
        text = text.replace(pty, README_PTY)
    text = re.sub(r"\d{4}-\d\d-\d\dT(?=\d\d:)", "YYYY-MM-DDT", text)
    text = re.sub(r"(?<!\d)\d\d:\d\d:\d\d\.\d{3}(?!\d)", "HH:MM:SS.mmm", text)
    text = re.sub(r"(?<=HH:MM:SS\.mmm)[+-]\d\d:\d\d", "+hh:mm", text)  # the offset from UTC
    return re.sub(r"(?<=latency min/avg/max = )[\d.]+/[\d.]+/[\d.]+ ms", "MIN/AVG/MAX ms", text)


def blocks(lines):
    """(first line index, last line index + 1) of every console block's body."""
    start = None
    for index, line in enumerate(lines):
        if line.strip() == "```console":
            start = index + 1
        elif line.strip() == "```" and start is not None:
            yield start, index
            start = None


def steps(body):
    """(command, expected output lines) of one block."""
    result = []
    for line in body:
        if line.startswith("$ "):
            result.append((line[2:], []))
        elif result:
            result[-1][1].append(line)
    return result


class Scratch:
    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="kt58-readme-")
        os.makedirs(os.path.join(self.directory, "host"))
        with open(os.path.join(self.directory, "host", "rawdev.lib"), "wb") as library:
            library.write(bytes(512))
        with open(os.path.join(self.directory, "registry"), "w") as registry:
            registry.write("HKLM\\SoftWare\\Talvon|InstallPath=host\n")
        runtime = os.path.join(self.directory, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("KT58_COM")}
        self.env.update({"KT58_REGISTRY": "registry", "XDG_RUNTIME_DIR": runtime, "LC_ALL": "C.UTF-8",
                         "XDG_STATE_HOME": os.path.join(self.directory, "state"),
                         "LANG": "C.UTF-8", "COLUMNS": "80"})


class Runner:
    def __init__(self, kt58, scratch):
        self.kt58, self.scratch = kt58, scratch
        self.sim, self.pty = None, None

    def run(self, command):
        words = shlex.split(command)
        if words[0] == "kill":
            return self.stop()
        if words[0] != "kt58":
            raise SystemExit("README command is not kt58: " + command)
        words = [self.kt58] + [w.replace(README_PTY, self.pty or README_PTY) for w in words[1:]]
        if words[-1] == "&":
            return self.start(words[:-1])
        done = subprocess.run(words, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60,
                              cwd=self.scratch.directory, env=self.scratch.env)
        return done.stdout

    def start(self, words):
        self.sim = subprocess.Popen(words, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    cwd=self.scratch.directory, env=self.scratch.env)
        self.pty = self.sim.stdout.readline().strip()
        return self.pty + "\n"

    def stop(self):
        if self.sim is None:
            return ""
        self.sim.send_signal(signal.SIGTERM)
        _, err = self.sim.communicate(timeout=10)
        self.sim = None
        return err


def main():
    kt58, readme_path = os.path.abspath(sys.argv[1]), sys.argv[2]
    if not os.access(kt58, os.X_OK):
        print("SKIP: no kt58 at %s (cmake --preset release && cmake --build --preset release)" % kt58)
        return 77
    update = "--update" in sys.argv[3:]
    with open(readme_path, encoding="utf-8") as readme:
        lines = readme.read().split("\n")
    failures, count, rewritten = 0, 0, list(lines)
    for start, end in reversed(list(blocks(lines))):
        runner = Runner(kt58, Scratch())
        new_body = []
        for command, expected in steps(lines[start:end]):
            count += 1
            actual = normalise(runner.run(command), runner.pty).rstrip("\n").split("\n")
            actual = [] if actual == [""] else actual
            new_body += ["$ " + command] + actual
            if actual != expected and not update:
                failures += 1
                print("FAIL: $ %s\n--- README\n%s\n--- actual\n%s\n" % (command, "\n".join(expected), "\n".join(actual)))
        runner.stop()
        rewritten[start:end] = new_body
    if update:
        with open(readme_path, "w", encoding="utf-8") as readme:
            readme.write("\n".join(rewritten))
    print("%d README examples, %d failed" % (count, failures))
    return 1 if failures or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
