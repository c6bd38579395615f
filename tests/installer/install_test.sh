#!/usr/bin/env bash
# The setup program's life with an installed host, silently, as an integrator's script runs it:
# the install puts the files into C:\Host\KT58_2M, writes the class entries, the device's slot
# in the host's library and the Add/Remove Programs entry, and kt58.exe, away from the DLL,
# creates the class by its ProgID and polls `kt58 sim`; an install over an older one replaces
# the files in place and leaves one slot; while a host holds the DLL, install and uninstall
# cancel with the folder untouched, silently, and interactively after a box that offers Retry,
# which installs once the host has let go; the uninstaller named by the entry's QuietUninstallString
# removes the folder, the five class entries and the entry, and leaves the library as it was.
#   install_test.sh SETUP.exe KT58_2M.dll kt58.exe setup_tool.exe window_tool.exe NATIVE_KT58
set -euo pipefail
native=$6
if [ ! -x "$native" ]; then
  echo "SKIP: no native kt58 at $native for the simulator (build the native tree first)"
  exit 77
fi
. "$(dirname "${BASH_SOURCE[0]}")/setup_lib.sh"
setup_exe=$1 built_dll=$2 built_tool=$3 setup_tool=$4 window_tool=$5
version=$(basename "$setup_exe" | sed -E 's/^KT58_2M-(.*)-setup\.exe$/\1/')
folder='C:\Host\KT58_2M'
installed=$host/KT58_2M
com=COM8

setup_prefix
echo "== the meter: kt58 sim on a pseudo-terminal, mapped to $com"
"$native" sim --register 0=2305 >"$work/sim.out" 2>"$work/sim.err" &
e2e_children+=("$!")
wait_until 10 grep -q '^/' "$work/sim.out" || { fail "the simulator printed no path: $(cat "$work/sim.err")"; exit 1; }
wine reg add 'HKLM\Software\Wine\Ports' /v "$com" /d "$(head -n 1 "$work/sim.out")" /f >/dev/null
restart_wineserver
setup_host
cp "$library" "$work/header.lib"

# check_files WHEN: the folder holds this build's DLL and kt58.exe and the uninstaller, nothing else.
check_files() {
  cmp -s "$installed/KT58_2M.dll" "$built_dll" || fail "$1: KT58_2M.dll is not this build's"
  cmp -s "$installed/kt58.exe" "$built_tool" || fail "$1: kt58.exe is not this build's"
  local listing
  listing=$(ls -A "$installed" | sort | tr '\n' ' ')
  [ "$listing" = "KT58_2M.dll kt58.exe uninstall.exe " ] || fail "$1: the folder holds $listing"
}

# check_class WHEN: the five class entries, the server being the installed DLL.
check_class() {
  local short
  short=$(wine "$window_tool" short-path "$folder\\KT58_2M.dll" | tr -d '\r')
  local -a values=("$progid" "$clsid" "$progid" "$progid" "$short")
  for i in 0 1 2 3 4; do
    local got
    got=$(default_value "${class_keys[$i]}")
    [ "$got" = "${values[$i]}" ] || fail "$1: HKCR\\${class_keys[$i]} is '$got', expected '${values[$i]}'"
  done
}

# check_library WHEN: the host's header as it was, and the device in slot 1 only.
check_library() {
  [ "$(stat -c %s "$library")" = 1024 ] || fail "$1: the library has $(stat -c %s "$library") bytes, expected 1024"
  cmp -s -n 512 "$library" "$work/header.lib" || fail "$1: the library's header changed"
  [ "$(library_slots "$library")" = 1 ] || fail "$1: the library has $(library_slots "$library") slots of the device"
}

echo "== a silent install"
setup /S
[ "$setup_exit" = 0 ] || fail "the install answered $setup_exit: $(cat "$work/setup.err")"
check_files "install"
check_class "install"
check_library "install"
cp "$library" "$work/installed.lib"
expected_arp=("DisplayName=KT58_2M meter driver" "DisplayVersion=$version" "Publisher=vrok"
              "InstallLocation=$folder" "UninstallString=\"$folder\\uninstall.exe\""
              "QuietUninstallString=\"$folder\\uninstall.exe\" /S")
for pair in "${expected_arp[@]}"; do
  got=$(reg_value "$arp_key" "${pair%%=*}")
  [ "$got" = "${pair#*=}" ] || fail "Add/Remove Programs: ${pair%%=*} is '$got', expected '${pair#*=}'"
done
size=$(reg_value "$arp_key" EstimatedSize)
[ $((size)) -ge $(($(du -sk "$installed" | cut -f1) / 2)) ] || fail "Add/Remove Programs: EstimatedSize is '$size'"

echo "== kt58.exe, away from the DLL, polls the simulator through the class by its ProgID"
mkdir -p "$work/tool"
cp "$installed/kt58.exe" "$work/tool/kt58.exe"
read_exit=0
timeout 60 wine "$work/tool/kt58.exe" read --port "$com" --format json >"$work/read.json" 2>"$work/read.err" ||
  read_exit=$?
[ "$read_exit" = 0 ] || fail "kt58 read answered $read_exit: $(cat "$work/read.err")"
python3 - "$work/read.json" <<'PY' || fail "the reading is not the simulator's"
import json, sys
reading = json.load(open(sys.argv[1], encoding="utf-8"))
values = [r["value"] for r in reading["registers"]]
print("ok %s, %d registers, the first %s" % (reading["ok"], len(values), values[:1]))
sys.exit(0 if reading["ok"] and len(values) == 29 and abs(values[0] - 230.5) < 1e-3 else 1)
PY

echo "== an install over an older one replaces the files in place and leaves one slot"
printf 'older' >>"$installed/KT58_2M.dll"
printf 'older' >>"$installed/kt58.exe"
setup /S
[ "$setup_exit" = 0 ] || fail "the second install answered $setup_exit: $(cat "$work/setup.err")"
check_files "second install"
check_class "second install"
check_library "second install"

echo "== a host holds the DLL: install and uninstall cancel and change nothing"
printf 'older' >>"$installed/KT58_2M.dll"
cp -a "$installed" "$work/before"
wine "$setup_tool" hold "$folder\\KT58_2M.dll" 'C:\held' &
holder=$!
e2e_children+=("$holder")
wait_until 30 test -e "$WINEPREFIX/drive_c/held" || fail "the DLL was not loaded by the holder"
setup /S
[ "$setup_exit" = 1 ] || fail "the install over a DLL in use answered $setup_exit, expected 1"
grep -q 'KT58_2M.dll is in use' "$work/setup.err" || fail "the install said: $(cat "$work/setup.err")"
uninstall "$folder" /S
[ "$uninstall_exit" = 1 ] || fail "the uninstall of a DLL in use answered $uninstall_exit, expected 1"
grep -q 'KT58_2M.dll is in use' "$work/uninstall.err" || fail "the uninstall said: $(cat "$work/uninstall.err")"
diff -r "$work/before" "$installed" >/dev/null || fail "the folder changed while the DLL was in use"
check_class "DLL in use"

echo "== interactively, the user is told; Cancel changes nothing, Retry once the host let go installs"
title="KT58_2M meter driver $version Setup"
# press BUTTON: clicks a button of the setup's window once it is enabled; answer BUTTON FILE: of
# its message box, whose text goes to FILE.
press() { wine "$setup_tool" press "$title" "$1" 30000 || fail "no button $1 to press"; }
answer() { wine "$setup_tool" answer "$title" "$1" 30000 "$2" || fail "no box with button $1"; }
timeout 120 wine "$setup_exe" 2>/dev/null &
interactive=$!
press 1                         # Install, on the folder page
answer 2 "$work/retry-box.txt"  # Cancel, in the box that offers Retry
answer 1 "$work/report-box.txt" # OK
wait_exit 60 "$interactive"
[ "$e2e_exit" = 1 ] || fail "the cancelled install answered $e2e_exit, expected 1"
grep -q 'KT58_2M.dll is in use: close the host program.*choose Retry' "$work/retry-box.txt" ||
  fail "the box said: $(cat "$work/retry-box.txt")"
grep -q 'nothing was changed' "$work/report-box.txt" || fail "the box said: $(cat "$work/report-box.txt")"
diff -r "$work/before" "$installed" >/dev/null || fail "the cancelled install changed the folder"
timeout 120 wine "$setup_exe" 2>/dev/null &
interactive=$!
press 1
answer 0 "$work/retry-box.txt"  # the box is there while the host holds the DLL
rm "$WINEPREFIX/drive_c/held"
wait_exit 30 "$holder"
answer 4 "$work/retry-box.txt"  # Retry
press 1                         # Close, once the install is done
wait_exit 60 "$interactive"
[ "$e2e_exit" = 0 ] || fail "the install retried after the host let go answered $e2e_exit"
check_files "install retried after the host let go"
check_class "install retried after the host let go"

echo "== the silent uninstall of the Add/Remove Programs entry"
quiet=$(reg_value "$arp_key" QuietUninstallString)
uninstaller=$(sed -E 's/^"([^"]+)".*$/\1/' <<<"$quiet")
timeout 60 wine "$uninstaller" /S || fail "the uninstaller did not start"
# The uninstaller runs on from a copy of itself in the temporary folder; it is done when the
# folder and then the entry have gone.
uninstalled() { [ ! -e "$installed" ] && ! key_exists "$arp_key"; }
wait_until 60 uninstalled || fail "the uninstaller did not finish"
check_no_install "$folder" "uninstall"
cmp -s "$library" "$work/installed.lib" || fail "the uninstall changed the host's library"
[ "$(ls -A "$host")" = "rawdev.lib" ] || fail "the host's folder holds $(ls -A "$host" | tr '\n' ' ')"

[ $status -eq 0 ] && echo "OK"
exit $status
