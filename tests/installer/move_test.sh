#!/usr/bin/env bash
# A second install into another folder, silently, as an integrator's script runs it: it moves
# the install, so that the new folder holds the files, the class's server and the Add/Remove
# Programs entry name it, the host's library keeps one slot, and the first folder loses the
# install's files (a file of the user's stays, and with it the folder). An uninstaller left
# behind in another folder removes only its own files: the live install's class entries and
# Add/Remove Programs entry stay, and that install's own uninstaller still removes it. While a
# host holds the DLL of the installed copy, the move cancels with nothing changed.
#   move_test.sh SETUP.exe setup_tool.exe
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup_lib.sh"
setup_exe=$1 setup_tool=$2
first='C:\Host\KT58_2M'
second='C:\Other Place\KT58'
first_dir=$host/KT58_2M
second_dir=$WINEPREFIX/drive_c/Other\ Place/KT58

# check_live FOLDER WHEN: the class's server and the Add/Remove Programs entry name FOLDER.
check_live() {
  local server location
  server=$(default_value "CLSID\\$clsid\\InProcServer32")
  [ -n "$server" ] && [ "$(winepath -u "$server")" -ef "$(winepath -u "$1")/KT58_2M.dll" ] ||
    fail "$2: the class's server is '$server', not the DLL in $1"
  location=$(reg_value "$arp_key" InstallLocation)
  [ "$location" = "$1" ] || fail "$2: InstallLocation is '$location', expected '$1'"
  [ "$(reg_value "$arp_key" UninstallString)" = "\"$1\\uninstall.exe\"" ] ||
    fail "$2: UninstallString is '$(reg_value "$arp_key" UninstallString)'"
}

# listing DIR: the names in DIR on one line.
listing() { ls -A "$1" | sort | tr '\n' ' '; }

setup_prefix
setup_host

echo "== a silent install, then one into $second: the install moves"
setup /S
[ "$setup_exit" = 0 ] || fail "the first install answered $setup_exit: $(cat "$work/setup.err")"
check_live "$first" "first install"
printf 'timestamp,reason\n' >"$first_dir/meter1.csv"
cp -a "$first_dir" "$work/first"
setup_into "$second"
[ "$setup_exit" = 0 ] || fail "the second install answered $setup_exit: $(cat "$work/setup.err")"
[ "$(listing "$second_dir")" = "KT58_2M.dll kt58.exe uninstall.exe " ] ||
  fail "the new folder holds $(listing "$second_dir")"
check_live "$second" "after the move"
[ "$(library_slots "$library")" = 1 ] || fail "the library has $(library_slots "$library") slots of the device"
[ "$(listing "$first_dir")" = "meter1.csv " ] || fail "the first folder holds $(listing "$first_dir")"

echo "== an uninstaller left behind in $first removes only its own files"
rm -rf "$first_dir"
cp -a "$work/first" "$first_dir"
uninstall "$first" /S
[ "$uninstall_exit" = 0 ] || fail "the stale uninstall answered $uninstall_exit: $(cat "$work/uninstall.err")"
only_left() { [ "$(listing "$first_dir")" = "meter1.csv uninstall.exe " ]; }
wait_until 10 only_left || fail "the stale uninstall left $(listing "$first_dir")"
check_live "$second" "after the stale uninstall"
[ "$(listing "$second_dir")" = "KT58_2M.dll kt58.exe uninstall.exe " ] ||
  fail "the stale uninstall changed the live folder: $(listing "$second_dir")"
rm -rf "$first_dir"

echo "== the live install's own uninstaller still removes it"
uninstall "$second" /S
[ "$uninstall_exit" = 0 ] || fail "the uninstall answered $uninstall_exit: $(cat "$work/uninstall.err")"
# Run in place (_?=), the uninstaller cannot remove itself and its folder.
gone() { rm -f "$second_dir/uninstall.exe"; rmdir "$second_dir" 2>/dev/null || [ ! -e "$second_dir" ]; }
wait_until 10 gone || true
check_no_install "$second" "after the live uninstall"

echo "== a host holds the installed copy's DLL: the move cancels and changes nothing"
setup /S
[ "$setup_exit" = 0 ] || fail "the install answered $setup_exit: $(cat "$work/setup.err")"
cp -a "$first_dir" "$work/before"
wine "$setup_tool" hold "$first\\KT58_2M.dll" 'C:\held' &
holder=$!
e2e_children+=("$holder")
wait_until 30 test -e "$WINEPREFIX/drive_c/held" || fail "the DLL was not loaded by the holder"
setup_into "$second"
[ "$setup_exit" = 1 ] || fail "the move of a DLL in use answered $setup_exit, expected 1"
grep -qF "$first\\KT58_2M.dll is in use" "$work/setup.err" || fail "the install said: $(cat "$work/setup.err")"
[ ! -e "$second_dir" ] || fail "the cancelled move made $second: $(listing "$second_dir")"
diff -r "$work/before" "$first_dir" >/dev/null || fail "the cancelled move changed $first"
check_live "$first" "cancelled move"
rm "$WINEPREFIX/drive_c/held"
wait_exit 30 "$holder"

[ $status -eq 0 ] && echo "OK"
exit $status
