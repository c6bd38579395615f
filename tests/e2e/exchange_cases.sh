#!/usr/bin/env bash
# The table of serial exchanges (exchange_cases.tsv) on one build. Each row gets a `kt58 sim`
# of its own, with the row's faults, on a pseudo-terminal, and one `kt58 read --log --format
# json` with the row's options (a watch stopped by Ctrl-C after its polls, for a row of more
# than one poll): natively on the pseudo-terminal itself, under Wine through COM20, COM21, ...,
# which a fresh Wine server of a private prefix maps to the pseudo-terminals; through a device
# server, as rfc2217://127.0.0.1:PORT of a ser2net (Debian's) in front of each pseudo-terminal.
# Then exchange_judge.py holds each read to its row.
#   exchange_cases.sh TABLE native KT58
#   exchange_cases.sh TABLE ser2net KT58
#   exchange_cases.sh TABLE wine KT58_2M.dll kt58.exe NATIVE_KT58
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
table=$1
mode=$2
first_com=20
watch_interval_ms=1500  # the next poll waits this long: a stop comes before it
case $mode in
  native | ser2net)
    . "$here/e2e_lib.sh"
    simulator=$3
    reader=("$3")
    driver=()
    ;;
  wine)
    . "$here/../wine_e2e/wine_e2e_lib.sh"
    skip_without_simulator "$5"
    simulator=$5
    reader=(wine "$4")
    private_prefix
    cp "$3" "$work/KT58_2M.dll"
    driver=(--dll "$(winepath -w "$work/KT58_2M.dll")")
    ;;
  *)
    echo "usage: exchange_cases.sh TABLE native|ser2net KT58 | TABLE wine KT58_2M.dll kt58.exe NATIVE_KT58"
    exit 1
    ;;
esac

# The rows: their simulator options, read options and poll counts, in the table's order.
names=() sims=() reads=() polls=()
while IFS=$'\t' read -r name sim read count _; do
  [[ -z $name || $name == '#'* || $name == name ]] && continue
  names+=("$name") sims+=("$sim") reads+=("$read") polls+=("$count")
done <"$table"

# words TEXT: the options of a cell into the array options; none for "-".
words() {
  options=()
  [ "$1" = - ] || read -ra options <<<"$1"
}

# listening PORT: a socket listens on 127.0.0.1:PORT (the kernel's table; no connection made).
listening() {
  grep -q "^ *[0-9]*: 0100007F:$(printf %04X "$1") 00000000:0000 0A" /proc/net/tcp
}

# device_server I PTY: a ser2net of row I's own, an RFC 2217 accepter on a free port of
# 127.0.0.1 in front of the pseudo-terminal; the row's port becomes its rfc2217:// name. By
# default ser2net sends on at most 64 bytes at a time, and gathers a reply that trickles in (a
# byte every 1.5 ms) for up to 60 ms between its packets, longer than a row's time-out: here its
# buffer is larger than any reply and it forwards each byte as it comes, as the rows assume of
# a line.
device_server() {
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf 'connection: &row\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%s\n  connector: serialdev,%s,9600n81,local\n  options:\n    dev-to-net-bufsize: 4096\n    chardelay: false\n' \
    "$port" "$2" >"$work/$1.ser2net.yaml"
  /usr/sbin/ser2net -n -d -u -c "$work/$1.ser2net.yaml" -P "$work/$1.ser2net.pid" >/dev/null 2>&1 &
  e2e_children+=("$!")
  wait_until 10 listening "$port" || fail "the ser2net of '${names[$1]}' does not listen"
  ports[$1]=rfc2217://127.0.0.1:$port
}

echo "== the simulators"
sim_pids=() ports=()
for i in "${!names[@]}"; do
  words "${sims[i]}"
  "$simulator" sim "${options[@]}" >"$work/$i.sim" 2>"$work/$i.sim-err" &
  sim_pids[i]=$!
  e2e_children+=("$!")
done
for i in "${!names[@]}"; do
  if ! wait_until 10 grep -q '^/' "$work/$i.sim"; then
    fail "the simulator of '${names[i]}' printed no path: $(cat "$work/$i.sim-err")"
    exit 1
  fi
  pty=$(head -n 1 "$work/$i.sim")
  ports[i]=$pty
  if [ "$mode" = wine ]; then
    ports[i]=COM$((first_com + i))
    wine reg add 'HKLM\Software\Wine\Ports' /v "${ports[i]}" /d "$pty" /f >/dev/null
  fi
  if [ "$mode" = ser2net ]; then device_server "$i" "$pty"; fi
  echo "${names[i]}: kt58 sim ${sims[i]} on $pty as ${ports[i]}"
done
[ "$mode" != wine ] || restart_wineserver

# printed I N: the read of row I has printed N polls.
printed() {
  [ "$(grep -c '"time"' "$work/$1.json" 2>/dev/null || true)" -ge "$2" ]
}

# read_row I: the row's read, its output in I.json and I.log, its exit code in I.exit; then
# the row's simulator stopped, the requests it served in I.served.
read_row() {
  local i=$1 code=0 pid
  words "${reads[i]}"
  local command=("${reader[@]}" read --port "${ports[i]}" "${driver[@]}" --log --format json
    "${options[@]}")
  if [ "${polls[i]}" = 1 ]; then
    timeout 120 "${command[@]}" >"$work/$i.json" 2>"$work/$i.log" </dev/null || code=$?
  else
    "${command[@]}" --watch --interval "$watch_interval_ms" >"$work/$i.json" 2>"$work/$i.log" \
      </dev/null &
    pid=$!
    e2e_children+=("$pid")
    wait_until 120 printed "$i" "${polls[i]}" || fail "'${names[i]}': fewer than ${polls[i]} polls"
    kill -INT "$pid"
    wait_exit 60 "$pid"
    code=$e2e_exit
  fi
  echo "$code" >"$work/$i.exit"
  kill -TERM "${sim_pids[i]}"
  wait_exit 10 "${sim_pids[i]}"
  sed -nE 's/^served ([0-9]+) requests$/\1/p' "$work/$i.sim-err" >"$work/$i.served"
}

echo "== the reads"
for i in "${!names[@]}"; do read_row "$i"; done

echo "== the rows"
python3 "$here/exchange_judge.py" "$table" "$work" || status=1

[ $status -eq 0 ] && echo "OK"
exit $status
