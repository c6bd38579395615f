#!/usr/bin/env bash
# A real COM port under Wine: a pseudo-terminal with the meter peer on its Linux side is
# mapped to COM5 through HKLM\Software\Wine\Ports, and the Windows probe opens it, exchanges
# a poll, waits for a late byte, times out on a silent peer, and fails on the unmapped COM77.
#
# Wine 8 turns the Ports values into dosdevices links only when its mount manager starts, so
# the mapping needs a fresh wineserver. Killing the shared one would kill the other Windows
# tests that run beside this one, so the test works in a private prefix made from the shared
# one (its registry files, its drive C linked) and stops only that prefix's server.
#   wine_port_test.sh PROBE.exe PEER.py
set -euo pipefail

probe=$1
peer=$2
: "${WINEPREFIX:?WINEPREFIX names the prefix to start from (scripts/wine-env)}"
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
shared=$WINEPREFIX
work=$(mktemp -d /tmp/kt58-wine-port.XXXXXX)
export WINEPREFIX=$work/prefix

cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  exec 3>&- || true
  [ -n "${peer_pid:-}" ] && kill "$peer_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# private_prefix: the shared prefix's registry with its drive C, and no port links yet.
private_prefix() {
  mkdir -p "$WINEPREFIX/dosdevices"
  cp "$shared"/system.reg "$shared"/user.reg "$shared"/userdef.reg "$shared"/.update-timestamp "$WINEPREFIX"/
  ln -s "$shared/drive_c" "$WINEPREFIX/dosdevices/c:"
  ln -s / "$WINEPREFIX/dosdevices/z:"
}

# start_peer: the meter peer on a new pseudo-terminal; sets slave to the slave's path. The
# peer ends when the pipe on its standard input (fd 3 here) closes.
start_peer() {
  mkfifo "$work/peer-in"
  /usr/bin/python3 "$peer" 120 <"$work/peer-in" >"$work/peer.out" 2>&1 &
  peer_pid=$!
  exec 3>"$work/peer-in"
  for _ in $(seq 100); do
    slave=$(awk '/^slave /{print $2}' "$work/peer.out")
    [ -n "$slave" ] && return 0
    sleep 0.05
  done
  echo "the peer did not start:"; cat "$work/peer.out"; return 1
}

private_prefix
start_peer
echo "peer on $slave"
wine reg add 'HKLM\Software\Wine\Ports' /v COM5 /d "$slave" /f >/dev/null
wine reg delete 'HKLM\Software\Wine\Ports' /v COM77 /f >/dev/null 2>&1 || true
wineserver -k
wineserver -w

status=0
echo "== COM5 mapped to $slave"
wine "$probe" exchange 4 || status=1
echo "== COM77 unmapped"
wine "$probe" absent 76 || status=1

exec 3>&-
wait "$peer_pid" 2>/dev/null || true
peer_pid=
echo "== peer"
cat "$work/peer.out"
requests=$(grep -c '^request 01 03 00 00 00 1D 85 C3$' "$work/peer.out" || true)
if [ "$requests" != 2 ]; then
  echo "FAIL the peer saw $requests requests, expected 2"
  status=1
fi
exit $status
