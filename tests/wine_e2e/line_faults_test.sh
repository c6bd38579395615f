#!/usr/bin/env bash
# The line as a host sees it through the registered COM class, against `kt58 sim` running
# natively on pseudo-terminals mapped to COM ports: a released object frees its line for the
# next object; a failed ratio request names its reason (another meter's reply, a bad CRC, a
# wrong byte count, no reply in time) and caches nothing; the link test of another device type
# sends nothing. host_probe plays the host and prints each slot's answer with the error text.
#   line_faults_test.sh KT58_2M.dll host_probe.exe NATIVE_KT58
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/wine_e2e_lib.sh"
native=$3
skip_without_simulator "$native"
probe=$2
install_driver "$1"

# expect WHAT EXPECTED ARGS...: host_probe ARGS prints exactly EXPECTED. Its output goes to a
# file, not a pipe: the Wine services that start with it inherit the pipe and keep it open.
expect() {
  local what=$1 expected=$2
  shift 2
  timeout 60 wine "$probe" "$@" >"$work/probe.out" 2>&1 || true
  local got
  got=$(tr -d '\r' <"$work/probe.out")
  echo "$what:"
  echo "$got" | sed 's/^/  /'
  [ "$got" = "$expected" ] || fail "$what: expected '$expected'"
}

# served COM: the requests the simulator of COM counted, once it has been stopped.
served() {
  kill -TERM "${meter_pids[$1]}"
  wait_exit 10 "${meter_pids[$1]}"
  sed -nE 's/^served ([0-9]+) requests$/\1/p' "$work/$1.err"
}

echo "== the meters"
meter COM8
meter COM9 --ratio-wrong-address
meter COM10 --ratio-bad-crc
meter COM11 --ratio-byte-count 6
meter COM12 --ratio-delay 1500
restart_wineserver

# holders PATH PID: the processes other than PID with PATH open (the Wine server and the
# process of a Windows handle hold the device's descriptor while the handle is open).
holders() {
  local fd pids=()
  for fd in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$1" ] || continue
    fd=${fd#/proc/}
    [ "${fd%%/*}" = "$2" ] || pids+=("${fd%%/*}")
  done
  printf '%s\n' "${pids[@]}" | sort -u | grep -c . || true
}

echo "== a released object frees its line: nothing holds the port once the object is gone"
timeout 90 wine "$probe" release COM8 "$(winepath -w "$work/looked")" >"$work/release.out" 2>&1 &
release=$!
e2e_children+=("$release")
wait_until 60 grep -qs released "$work/release.out" || fail "the probe did not release its object"
held=$(holders "$(head -n 1 "$work/COM8.out")" "${meter_pids[COM8]}")
echo "holders of the line after the release: $held"
[ "$held" = 0 ] || fail "$held processes still hold the line of a released object"
touch "$work/looked"
wait_exit 60 "$release"
got=$(tr -d '\r' <"$work/release.out")
echo "$got" | sed 's/^/  /'
[ "$got" = $'first-open 1 未知错\nreleased\nsecond-open 1 未知错' ] || fail "two objects, one after the other"

echo "== the link test of another device type sends nothing"
expect "link test of OTHER" $'open 1 未知错\nlink 0 设备名错' link COM8 OTHER 1
expect "link test of KT58_2M" $'open 1 未知错\nlink 1 未知错' link COM8 KT58_2M 1
expect "two polls of the meter" $'open 1 未知错\nread 1 未知错\ntag 1 200\nread 1 未知错\ntag 1 200' read COM8 1 2
n=$(served COM8)
[ "$n" = 5 ] || fail "COM8 served '$n' requests, expected 5 (the link test's poll and ratio request, two polls and one ratio request)"

echo "== a failed ratio request names its reason and caches nothing: the next poll asks again"
failed=$'read 0 %s\ntag 1 0'
expect "ratio reply of another meter" "open 1 未知错"$'\n'"$(printf "$failed\n$failed" 数据返回格式错 数据返回格式错)" \
  read COM9 1 2
expect "ratio reply with a bad CRC" "open 1 未知错"$'\n'"$(printf "$failed\n$failed" 数据校验错误 数据校验错误)" \
  read COM10 1 2
expect "ratio reply with byte count 6" "open 1 未知错"$'\n'"$(printf "$failed\n$failed" 数据返回格式错 数据返回格式错)" \
  read COM11 1 2
expect "ratio reply after the wait" "open 1 未知错"$'\n'"$(printf "$failed" 设备无响应)" read COM12 1 1
for com in COM9 COM10 COM11; do
  n=$(served $com)
  [ "$n" = 4 ] || fail "$com served '$n' requests, expected 4 (two polls, each with its ratio request)"
done
n=$(served COM12)
[ "$n" = 2 ] || fail "COM12 served '$n' requests, expected 2 (the poll and the ratio request)"

[ $status -eq 0 ] && echo "OK"
exit $status
