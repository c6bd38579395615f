#!/usr/bin/env bash
# A full poll as the host makes it under Windows: kt58.exe creates the registered COM class by
# its ProgID (no driver lies beside it, so nothing else could answer), opens COM7, which Wine
# maps to the pseudo-terminal of `kt58 sim` running natively, and prints the simulator's
# values. A separate `kt58.exe log` process, a real top-level window of class "ZrLoggerEx",
# receives the driver's lines with the hex dumps of the frames, each with the driver's atom.
#   com_read_test.sh KT58_2M.dll kt58.exe window_tool.exe NATIVE_KT58
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/wine_e2e_lib.sh"
native=$4
skip_without_simulator "$native"
window_tool=$3
com=COM7
# The poll's lines: the open, the request and its dump, the reply and its dump.
log_lines=7

install_driver "$1"
mkdir -p "$work/tool"
cp "$2" "$work/tool/kt58.exe"

echo "== the meter: kt58 sim on a pseudo-terminal, mapped to $com"
"$native" sim --register 0=2305 >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
e2e_children+=("$sim")
if ! wait_until 10 grep -q '^/' "$work/sim.out"; then
  fail "the simulator printed no path: $(cat "$work/sim.err")"
  exit 1
fi
pty=$(head -n 1 "$work/sim.out")
echo "simulator on $pty"
wine reg add 'HKLM\Software\Wine\Ports' /v "$com" /d "$pty" /f >/dev/null
restart_wineserver

echo "== the logger window and the poll"
wine "$work/tool/kt58.exe" log --count "$log_lines" --atoms >"$work/log.out" 2>"$work/log.err" &
logger=$!
e2e_children+=("$logger")
wait_until 30 grep -q '^kt58 log: listening' "$work/log.err" || fail "kt58 log did not start: $(cat "$work/log.err")"
wine "$window_tool" find-window ZrLoggerEx 0 || fail "kt58 log listens without a ZrLoggerEx window"
read_exit=0
timeout 60 wine "$work/tool/kt58.exe" read --port "$com" --address 1 --format json >"$work/read.json" \
  2>"$work/read.err" || read_exit=$?
[ "$read_exit" = 0 ] || fail "kt58 read answered $read_exit: $(cat "$work/read.err")"
wait_exit 20 "$logger"
[ "$e2e_exit" = 0 ] || fail "kt58 log ended with $e2e_exit before $log_lines lines: $(cat "$work/log.err")"

echo "== the values are the simulator's"
python3 - "$work/read.json" <<'PY' || fail "the values differ from the simulator's"
import json, sys
expected = [230.5, 221, 219, 200, 200, 200, 0, 132, 44, 44, 44, -40, 0, 0, 0, 140, 48, 48, 44,
            0.98, 0.98, 0.98, 0.98, 381, 382, 380, 50, 50, 50]
reading = json.load(open(sys.argv[1], encoding="utf-8"))
values = [r["value"] for r in reading["registers"]]
valid = [r["valid"] for r in reading["registers"]]
print("ok %s, values %s" % (reading["ok"], values))
good = reading["ok"] and all(valid) and len(values) == 29 and all(
    abs(v - e) <= 1e-4 * (1 + abs(e)) for v, e in zip(values, expected))
sys.exit(0 if good else 1)
PY

echo "== the logger received the driver's lines, each with the driver's atom"
tr -d '\r' <"$work/log.out" >"$work/log.txt"
cat "$work/log.txt"
python3 - "$work/log.txt" <<'PY' || fail "the logger's lines are not the poll's"
import re, sys
lines = [l.rstrip("\n") for l in open(sys.argv[1], encoding="utf-8", errors="replace")]
parsed = [re.match(r"^\S+ \[(0x[0-9A-Fa-f]+)\] (.*)$", l) for l in lines]
if not all(parsed):
    sys.exit("unexpected line form")
atoms = {int(m.group(1), 16) for m in parsed}
texts = [m.group(2) for m in parsed]
def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])
def dump(data):
    return ["".join("%02X " % b for b in data[i:i + 21]) for i in range(0, len(data), 21)]
registers = [2305, 0x08A2, 0x088E, 0x1388, 0x1388, 0x1388, 0, 0x0CE4, 0x044C, 0x044C, 0x044C,
             0xFC18, 0, 0, 0, 0x0DAC, 0x04B0, 0x04B0, 0x044C, 0x62, 0x62, 0x62, 0x62, 0x0EE2,
             0x0EEC, 0x0ED8, 0x1388, 0x1388, 0x1388]
reply = bytes([1, 3, 58]) + b"".join(r.to_bytes(2, "big") for r in registers)
request = bytes([1, 3, 0, 0, 0, 29])
expected = (["KT58_2M Send 8 characters."] + dump(request + crc16(request)) +
            ["KT58_2M receive 63 Bytes: "] + dump(reply + crc16(reply)))
ok = len(atoms) == 1 and 0 not in atoms and texts[0].startswith("KT58_2M") and "COM7" in texts[0]
ok = ok and texts[1:] == expected
sys.exit(0 if ok else 1)
PY

stop_simulator "$sim" 2 "the poll and the ratio request"

[ $status -eq 0 ] && echo "OK"
exit $status
