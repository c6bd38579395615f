#!/usr/bin/env bash
# A rejected reply while another program holds a logger window: the driver sends its lines to
# the window that it finds, so kt58.exe's own log sees none of them. kt58.exe read and scan still
# report the reply as rejected (exit 2), from the tags alone, and say where the lines went; a
# meter that answers well still reads ok. With kt58.exe log as that other window, the log shows
# the driver's reason while the read says "rejected".
#   second_logger_test.sh KT58_2M.dll kt58.exe window_tool.exe NATIVE_KT58
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/wine_e2e_lib.sh"
native=$4
skip_without_simulator "$native"
window_tool=$3
install_driver "$1"
mkdir -p "$work/tool"
cp "$2" "$work/tool/kt58.exe"
kt58="$work/tool/kt58.exe"

echo "== the meters"
meter COM13 --bad-crc
meter COM14 --wrong-address
meter COM15 --exception long
meter COM16
restart_wineserver

# read_json COM EXIT REASON DETAIL: kt58.exe read of COM as JSON exits EXIT with that reason,
# its detail holding DETAIL, and every register not valid unless the reason is ok.
read_json() {
  local code=0
  timeout 60 wine "$kt58" read --port "$1" --timeout 200 --format json >"$work/read.json" \
    2>"$work/read.err" || code=$?
  echo "read $1: exit $code; $(tr -d '\r' <"$work/read.err")"
  [ "$code" = "$2" ] || fail "read $1 exited $code, expected $2"
  python3 - "$work/read.json" "$3" "$4" <<'PY' || fail "read $1: the report is not '$3'"
import json, sys
report = json.load(open(sys.argv[1], encoding="utf-8"))
reason, detail = sys.argv[2], sys.argv[3]
ok = report["reason"] == reason and report["ok"] == (reason == "ok")
ok = ok and detail in report.get("detail", "")
ok = ok and all(r["valid"] == (reason == "ok") for r in report["registers"])
print("  reason %s, ok %s, detail %r" % (report["reason"], report["ok"], report.get("detail")))
sys.exit(0 if ok else 1)
PY
}

# scan COM EXIT TEXT: kt58.exe scan of address 1 on COM exits EXIT, its stderr holding TEXT.
scan() {
  local code=0
  timeout 60 wine "$kt58" scan --port "$1" --from 1 --to 1 --timeout 200 >"$work/scan.out" \
    2>"$work/scan.err" || code=$?
  tr -d '\r' <"$work/scan.err" >"$work/scan.txt"
  echo "scan $1: exit $code"
  sed 's/^/  /' "$work/scan.txt"
  [ "$code" = "$2" ] || fail "scan $1 exited $code, expected $2"
  grep -qF "$3" "$work/scan.txt" || fail "scan $1 does not say '$3'"
}

echo "== another process's window of the logger's class"
wine "$window_tool" hold-window ZrLoggerEx >"$work/holder.out" 2>&1 &
holder=$!
e2e_children+=("$holder")
wait_until 30 grep -q '^holding' "$work/holder.out" || fail "the window was not made: $(cat "$work/holder.out")"
elsewhere="went to another logger window"
for com in COM13 COM14 COM15; do
  read_json "$com" 2 rejected "$elsewhere"
  scan "$com" 2 "address 1: rejected: the driver rejected the reply"
done
read_json COM16 0 ok ""
scan COM16 0 "address 1: answered"
kill "$holder"
wait_exit 10 "$holder"

echo "== kt58.exe log as that window: it has the driver's reason, the read says rejected"
wine "$kt58" log >"$work/log.out" 2>"$work/log.err" &
logger=$!
e2e_children+=("$logger")
wait_until 30 grep -q '^kt58 log: listening' "$work/log.err" || fail "kt58 log did not start: $(cat "$work/log.err")"
read_json COM13 2 rejected "$elsewhere"
wait_until 10 grep -q 'KT58_2M CRC error\.' "$work/log.out" || fail "kt58 log did not get the CRC line"
kill "$logger"
wait_exit 10 "$logger"

# A rejected meter: a poll for each read and two for the scan (its link test's poll and the
# check poll); a rejected reply asks for no ratios. The good meter: the read's poll and ratio
# request, then the scan's (a new driver object) with its check poll.
declare -A expected=([COM13]=4 [COM14]=3 [COM15]=3 [COM16]=5)
for com in COM13 COM14 COM15 COM16; do
  kill -TERM "${meter_pids[$com]}"
  wait_exit 10 "${meter_pids[$com]}"
  served=$(sed -nE 's/^served ([0-9]+) requests$/\1/p' "$work/$com.err")
  [ "$served" = "${expected[$com]}" ] || fail "$com served '$served' requests, expected ${expected[$com]}"
done

[ $status -eq 0 ] && echo "OK"
exit $status
