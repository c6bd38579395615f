#!/usr/bin/env python3
"""Holds each read that exchange_cases.sh made to its row of the table (exchange_cases.tsv).

For row I (the I-th row after the header, from 0) the work directory holds I.json (what
`kt58 read --format json` printed: one object, or one per poll of a watch), I.log (its stderr
with the driver's lines of --log), I.exit (its exit code) and I.served (the requests that the
simulator counted). Prints one line per row and the reasons of each failure; exits 1 when a
row fails.

    exchange_judge.py TABLE WORKDIR
"""
import json
import re
import sys

DEVICE = "KT58_2M "
# The poll request to meter 1 and the simulator's default reply, as the driver dumps them.
REQUEST = bytes.fromhex("01 03 00 00 00 1D 85 C3")
REPLY = bytes.fromhex(
    "01 03 3A 08 98 08 A2 08 8E 13 88 13 88 13 88 00 00 0C E4 04 4C 04 4C 04 4C FC 18 00 00 00 00"
    " 00 00 0D AC 04 B0 04 B0 04 4C 00 62 00 62 00 62 00 62 0E E2 0E EC 0E D8 13 88 13 88 13 88"
    " E2 A7")
# The default reading, scaled by the driver with the default CT ratio 40.
VALUES = [220, 221, 219, 200, 200, 200, 0, 132, 44, 44, 44, -40, 0, 0, 0, 140, 48, 48, 44,
          0.98, 0.98, 0.98, 0.98, 381, 382, 380, 50, 50, 50]
COLUMNS = ["name", "sim", "read", "polls", "result", "served", "seconds", "lines"]
STAMPED = re.compile(r"^(\d\d):(\d\d):(\d\d)\.(\d{3}) (.*)$")
DUMP = re.compile(r"^([0-9A-F]{2} )+$")
SEND = re.compile(r"^Send (\d+) characters\.$")
RECEIVED = re.compile(r"^(?:receive (\d+) Bytes:|time out, but receive (\d+) chars:)$")
DAY_MS = 24 * 3600 * 1000


def rows(path):
    """The table's rows as dicts, in order."""
    found = []
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.rstrip("\n")
        if not line.strip() or line.startswith("#"):
            continue
        cells = line.split("\t")
        if len(cells) != len(COLUMNS):
            sys.exit("%s:%d: %d columns, not %d" % (path, number, len(cells), len(COLUMNS)))
        if cells[0] != "name":
            found.append(dict(zip(COLUMNS, cells)))
    return found


def expected_lines(text):
    """The lines column, with each [LINES]*N written out."""
    text = re.sub(r"\[([^\]]*)\]\*(\d+)", lambda m: "; ".join([m.group(1)] * int(m.group(2))), text)
    return [item.strip() for item in text.split(";")]


def day_ms(h, m, s, ms):
    return ((int(h) * 60 + int(m)) * 60 + int(s)) * 1000 + int(ms)


def unwrap(ms, reference):
    """ms of day as close as may be after reference (a run that passes midnight)."""
    while ms < reference - DAY_MS // 2:
        ms += DAY_MS
    return ms


def log_lines(path):
    """The driver's lines of --log as (ms, text), the time running on past midnight."""
    lines = []
    for raw in open(path, "rb").read().decode("utf-8", "replace").splitlines():
        match = STAMPED.match(raw.rstrip("\r"))
        if match:
            ms = day_ms(*match.groups()[:4])
            lines.append((unwrap(ms, lines[-1][0]) if lines else ms, match.group(5)))
    return lines


def polls(path):
    """The JSON objects that kt58 read printed, in order."""
    text = open(path, encoding="utf-8", errors="replace").read()
    decoder, found, at = json.JSONDecoder(), [], 0
    while True:
        while at < len(text) and text[at].isspace():
            at += 1
        if at == len(text):
            return found
        value, at = decoder.raw_decode(text, at)
        found.append(value)


def poll_ms(poll, first_ms):
    match = re.match(r"^\d{4}-\d\d-\d\dT(\d\d):(\d\d):(\d\d)\.(\d{3})", poll["time"])
    return unwrap(day_ms(*match.groups()), first_ms)


def judged_lines(lines, reports, n):
    """The log lines of poll n (from 1): from its time to the next poll's, from its first send."""
    if not lines:
        return []
    start = poll_ms(reports[n - 1], lines[0][0])
    end = poll_ms(reports[n], lines[0][0]) if len(reports) > n else float("inf")
    inside = [line for line in lines if start <= line[0] < end]
    sends = [i for i, (_, text) in enumerate(inside) if SEND.match(text[len(DEVICE):])]
    return inside[sends[0]:] if sends else inside


def grouped(lines):
    """(ms, text without the device name, dump bytes) of each line that is not a dump."""
    groups = []
    for ms, text in lines:
        if DUMP.match(text) and groups:
            groups[-1][2].extend(bytes.fromhex(text))
            continue
        groups.append((ms, text[len(DEVICE):] if text.startswith(DEVICE) else text, bytearray()))
    return groups


def dump_problem(text, dump):
    """Why a line's dump is not the one that it announces, or None."""
    text = text.rstrip()
    send, received = SEND.match(text), RECEIVED.match(text)
    if send:
        wanted = REQUEST if int(send.group(1)) == len(REQUEST) else None
        return None if dump == wanted else "the request dumped after '%s' is %s" % (text, dump.hex(" "))
    if received:
        count = int(received.group(1) or received.group(2))
        wanted = REPLY[:count] + bytes(max(0, count - len(REPLY)))
        return None if dump == wanted else "the dump after '%s' is %s" % (text, dump.hex(" ").upper())
    return "a dump after '%s'" % text if dump else None


def register_problem(report):
    """Why an ok poll's values are not the simulated reading, or None."""
    values = [r["value"] for r in report["registers"]]
    good = len(values) == len(VALUES) and all(r["valid"] for r in report["registers"]) and all(
        abs(v - e) <= 1e-4 * (1 + abs(e)) for v, e in zip(values, VALUES))
    return None if good else "the values are not the simulated reading: %s" % values


def judge(row, work, index):
    """The row's failures, and the judged poll's span in seconds (or None)."""
    problems = []
    base = "%s/%d" % (work, index)
    n = int(row["polls"])
    reports = polls(base + ".json")
    if len(reports) < n:
        return ["%d polls printed, %d wanted" % (len(reports), n)], None
    for earlier in reports[:n - 1]:
        if earlier["reason"] != "ok":
            problems.append("an earlier poll of the watch: %s" % earlier["reason"])
    report = reports[n - 1]
    if report["reason"] != row["result"]:
        problems.append("result %s (%s), wanted %s" % (report["reason"], report.get("detail", ""),
                                                       row["result"]))
    elif report["reason"] == "ok":
        problems.append(register_problem(report))
    code = int(open(base + ".exit").read())
    wanted_code = 0 if reports[-1]["reason"] == "ok" else 2
    if code != wanted_code:
        problems.append("exit code %d, wanted %d" % (code, wanted_code))
    served = open(base + ".served").read().strip()
    if served != row["served"]:
        problems.append("the simulator served %s requests, wanted %s" % (served or "?", row["served"]))
    groups = grouped(judged_lines(log_lines(base + ".log"), reports, n))
    texts = [text.rstrip() for _, text, _ in groups]
    wanted = [text.rstrip() for text in expected_lines(row["lines"])]
    if texts != wanted:
        problems.append("the lines were:\n      %s\n    wanted:\n      %s" %
                        ("\n      ".join(texts), "\n      ".join(wanted)))
    problems.extend(dump_problem(text, dump) for _, text, dump in groups)
    span = (groups[-1][0] - groups[0][0]) / 1000 if groups else None
    low, high = (float(bound) for bound in row["seconds"].split(".."))
    if span is None or not low <= span <= high:
        problems.append("took %s s, wanted %s s" % (span, row["seconds"]))
    return [p for p in problems if p], span


def main():
    table, work = sys.argv[1:3]
    failed = []
    for index, row in enumerate(rows(table)):
        try:
            problems, span = judge(row, work, index)
        except (OSError, ValueError, KeyError) as error:
            problems, span = ["its output cannot be read: %r" % error], None
        took = "" if span is None else " (%.3f s)" % span
        print("%-4s %s%s" % ("FAIL" if problems else "ok", row["name"], took))
        for problem in problems:
            print("    " + problem)
        if problems:
            failed.append(row["name"])
            print("    its log:\n" + "".join("      " + l for l in open("%s/%d.log" % (work, index),
                                                                           errors="replace")))
    if failed:
        print("%d of the rows failed: %s" % (len(failed), "; ".join(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
