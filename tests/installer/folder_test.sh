#!/usr/bin/env bash
# Where the setup program installs, one case a line: into the host's folder named by
# InstallPath (with the trailing backslash that installers write), into the 32-bit Program
# Files when no host is installed or InstallPath names no folder, and wherever /D= says. Each
# case installs silently, checks the folder, the class's server and the Add/Remove Programs
# entry, and uninstalls again, in one private prefix. Last, an uninstall after the class was
# registered for a copy elsewhere leaves that copy's entries. Interactively, the folder page
# shows the space that the DLL and kt58.exe take.
#   folder_test.sh SETUP.exe setup_tool.exe KT58_2M.dll kt58.exe
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup_lib.sh"
setup_exe=$1 setup_tool=$2 built_dll=$3 built_tool=$4

# case: InstallPath ("-" for none) | the setup's argument ("-" for none) | the folder expected
cases=(
  '-|-|C:\Program Files\KT58_2M'
  'C:\Host\|-|C:\Host\KT58_2M'
  'C:\Missing|-|C:\Program Files\KT58_2M'
  'C:\Host|/D=C:\Meters\KT58|C:\Meters\KT58'
)

# remove_uninstaller DIR: the uninstaller and then the folder, true once the folder has gone.
remove_uninstaller() {
  rm -f "$1/uninstall.exe"
  rmdir "$1" 2>/dev/null || [ ! -e "$1" ]
}

setup_prefix
setup_host
for line in "${cases[@]}"; do
  IFS='|' read -r install_path argument expected <<<"$line"
  echo "== InstallPath '$install_path', argument '$argument': $expected"
  wine reg delete 'HKLM\SoftWare\Talvon' /f >/dev/null 2>&1 || true
  if [ "$install_path" != - ]; then
    wine reg add 'HKLM\SoftWare\Talvon' /v InstallPath /d "$install_path" /f >/dev/null
  fi
  args=(/S)
  [ "$argument" = - ] || args+=("$argument")
  setup "${args[@]}"
  [ "$setup_exit" = 0 ] || { fail "the install answered $setup_exit: $(cat "$work/setup.err")"; continue; }
  dir=$(winepath -u "$expected")
  [ -f "$dir/KT58_2M.dll" ] && [ -f "$dir/kt58.exe" ] || fail "no KT58_2M.dll and kt58.exe in $expected"
  [ "$(reg_value "$arp_key" InstallLocation)" = "$expected" ] ||
    fail "InstallLocation is '$(reg_value "$arp_key" InstallLocation)'"
  server=$(default_value "CLSID\\$clsid\\InProcServer32")
  [ "$(winepath -u "$server")" -ef "$dir/KT58_2M.dll" ] || fail "the class's server is '$server'"
  uninstall "$expected" /S
  [ "$uninstall_exit" = 0 ] || fail "the uninstall answered $uninstall_exit: $(cat "$work/uninstall.err")"
  # Run in place (_?=), the uninstaller cannot remove itself and its folder; Wine may close
  # its file a moment after it has answered.
  wait_until 10 remove_uninstaller "$dir" || true
  check_no_install "$expected" "after the uninstall"
done

echo "== the class was registered since for a copy elsewhere: the uninstall leaves its entries"
setup /S
[ "$setup_exit" = 0 ] || fail "the install answered $setup_exit: $(cat "$work/setup.err")"
other='C:\Other\KT58_2M.dll'
wine reg add "HKCR\\CLSID\\$clsid\\InProcServer32" /ve /d "$other" /f >/dev/null
uninstall 'C:\Host\KT58_2M' /S
[ "$uninstall_exit" = 0 ] || fail "the uninstall answered $uninstall_exit: $(cat "$work/uninstall.err")"
[ "$(default_value "CLSID\\$clsid\\InProcServer32")" = "$other" ] || fail "the other copy's class entries went"
only_uninstaller_left() { [ "$(ls -A "$host/KT58_2M")" = uninstall.exe ]; }
wait_until 10 only_uninstaller_left || fail "the uninstall left $(ls -A "$host/KT58_2M" | tr '\n' ' ')"

echo "== the folder page shows the space required"
version=$(basename "$setup_exe" | sed -E 's/^KT58_2M-(.*)-setup\.exe$/\1/')
title="KT58_2M meter driver $version Setup"
timeout 120 wine "$setup_exe" 2>/dev/null &
interactive=$!
wine "$setup_tool" texts "$title" 1 30000 "$work/folder-page.txt" || fail "no folder page"
wine "$setup_tool" press "$title" 2 30000 || fail "no Cancel to press on the folder page"
wait_exit 60 "$interactive"
# NSIS shows KB below 1 MB, else MB with one decimal; the files' sizes are counted in whole KB
# each.
python3 - "$work/folder-page.txt" "$(stat -c %s "$built_dll")" "$(stat -c %s "$built_tool")" <<'PY' ||
import math, re, sys
page = open(sys.argv[1], encoding="utf-8").read()
found = re.search(r"Space required: ([0-9.]+) ([KMG]B)", page)
if not found:
    sys.exit("no 'Space required' on the folder page: " + " | ".join(page.splitlines()))
shown = float(found.group(1)) * {"KB": 1, "MB": 1024, "GB": 1024 * 1024}[found.group(2)]
expected = sum(math.ceil(int(size) / 1024) for size in sys.argv[2:])
print("the folder page says %s; the files take %d KB" % (found.group(0), expected))
sys.exit(0 if abs(shown - expected) <= (102.4 if found.group(2) == "MB" else 1) else 1)
PY
  fail "the space required on the folder page is not the files' size"

[ $status -eq 0 ] && echo "OK"
exit $status
