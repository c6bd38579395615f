#!/usr/bin/env bash
# The raw probe on the real platform: kt58.exe opens COM8 through the Win32 serial layer (no
# driver is loaded or registered), which Wine maps to the pseudo-terminal of `kt58 sim`
# running natively; it reads the PT and CT ratios, names an exception reply, and the fast scan
# finds exactly the simulated meters.
#   probe_test.sh kt58.exe NATIVE_KT58
set -euo pipefail
native=$2
. "$(dirname "${BASH_SOURCE[0]}")/wine_e2e_lib.sh"
skip_without_simulator "$native"
com=COM8

private_prefix
cp "$1" "$work/kt58.exe"

echo "== the meters: kt58 sim at addresses 3 and 9 on a pseudo-terminal, mapped to $com"
"$native" sim --address 3 --address 9 --register pt=100 --register ct=0x1F4 >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
e2e_children+=("$sim")
if ! wait_until 10 grep -q '^/' "$work/sim.out"; then
  fail "the simulator printed no path: $(cat "$work/sim.err")"
  exit 1
fi
wine reg add 'HKLM\Software\Wine\Ports' /v "$com" /d "$(head -n 1 "$work/sim.out")" /f >/dev/null
# Ports that open no serial line: one mapped to a path that does not exist, one to a file.
touch "$work/regular-file"
wine reg add 'HKLM\Software\Wine\Ports' /v COM6 /d "$work/no-such-device" /f >/dev/null
wine reg add 'HKLM\Software\Wine\Ports' /v COM7 /d "$work/regular-file" /f >/dev/null
restart_wineserver

# run NAME ARGS...: kt58.exe ARGS, its stdout (without CRs) in NAME.out, its exit code in NAME.rc.
run() {
  local name=$1 code=0
  shift
  timeout 60 wine "$work/kt58.exe" "$@" >"$work/$name.raw" 2>"$work/$name.err" || code=$?
  tr -d '\r' <"$work/$name.raw" >"$work/$name.out"
  echo "$code" >"$work/$name.rc"
  echo "kt58.exe $* -> $code"
  cat "$work/$name.out" "$work/$name.err"
}

echo "== kt58.exe probe: the ratios"
run ratios probe --port "$com" --address 3
printf '%s\n' "meter 3 on $com, registers 89 to 90" "register  hex     decimal  meaning" \
  "      89  0x0064      100  PT ratio" "      90  0x01F4      500  CT ratio" >"$work/ratios.expected"
[ "$(cat "$work/ratios.rc")" = 0 ] || fail "probe answered $(cat "$work/ratios.rc")"
cmp -s "$work/ratios.out" "$work/ratios.expected" || fail "probe printed other lines than the ratios"

echo "== kt58.exe probe: a range past the meter's registers"
run past probe --port "$com" --address 9 --registers 200:1 --timeout 200
[ "$(cat "$work/past.rc")" = 2 ] || fail "probe past the registers answered $(cat "$work/past.rc")"
grep -q "meter 9 on $com: exception 2 (illegal data address)" "$work/past.err" || fail "no exception named"

echo "== kt58.exe probe: ports that open no serial line are named so, not as refusing the settings"
while IFS='|' read -r port reason; do
  run "nonport-$port" probe --port "$port" --timeout 100
  [ "$(cat "$work/nonport-$port.rc")" = 3 ] || fail "probe of $port answered $(cat "$work/nonport-$port.rc")"
  grep -qF "cannot open $port: $reason" "$work/nonport-$port.err" || fail "$port: no '$reason'"
  ! grep -q "refused the line settings" "$work/nonport-$port.err" || fail "$port: said to refuse the settings"
done <<'CASES'
COM6|the name opens no serial port (GetCommState: Invalid function), as when it is mapped to a missing device
COM7|the name opens a file on disk, not a serial port
CASES

echo "== kt58.exe scan --probe: addresses 1 to 12"
run scan scan --probe --port "$com" --from 1 --to 12
[ "$(cat "$work/scan.rc")" = 0 ] || fail "scan --probe answered $(cat "$work/scan.rc")"
printf 'meter at address 3\nmeter at address 9\n' | cmp -s - "$work/scan.out" || fail "scan --probe found others"

stop_simulator "$sim" 4

[ $status -eq 0 ] && echo "OK"
exit $status
