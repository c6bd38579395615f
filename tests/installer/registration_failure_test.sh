#!/usr/bin/env bash
# An install whose registration fails leaves nothing behind, one case a line: the registry
# refuses the class entries (the class's key is volatile, and the registry refuses ordinary
# keys under it), which the driver answers with SELFREG_E_CLASS; a stand-in DLL whose
# DllRegisterServer answers SELFREG_E_CLASS after writing one entry; and one that answers S_OK
# having written nothing. The setup program answers 2 and says why on the standard error
# stream, and there is no folder, no class entry, no Add/Remove Programs entry, and the host's
# library is byte for byte as it was (the driver had added its slot). Over an installed
# version, a failed upgrade, and a failed move to another folder, leave that version's folder,
# entries and library as they were.
#   registration_failure_test.sh SETUP.exe REFUSING_SETUP.exe SILENT_SETUP.exe setup_tool.exe
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup_lib.sh"
setup_tool=$4

# case: the setup program | what refuses | the message expected
cases=(
  "$1|volatile-key|failed (DllRegisterServer: 0x80040201)"
  "$2|-|failed (DllRegisterServer: 0x80040201)"
  "$3|-|did not write the class entries under HKEY_CLASSES_ROOT"
)

setup_prefix
setup_host
cp "$library" "$work/header.lib"
for line in "${cases[@]}"; do
  IFS='|' read -r setup_exe refusal message <<<"$line"
  echo "== $(basename "$(dirname "$setup_exe")")/$(basename "$setup_exe"), $refusal"
  if [ "$refusal" = volatile-key ]; then
    wine "$setup_tool" volatile-key "CLSID\\$clsid" || fail "the volatile key was not created"
  fi
  setup /S
  [ "$setup_exit" = 2 ] || fail "the install answered $setup_exit, expected 2"
  echo "the install said: $(cat "$work/setup.err")"
  grep -qF "registration of KT58_2M.dll $message" "$work/setup.err" &&
    grep -qF "the install was undone" "$work/setup.err" || fail "no clear message on the standard error stream"
  check_no_install 'C:\Host\KT58_2M' "failed install"
  cmp -s "$library" "$work/header.lib" || fail "the host's library changed ($(stat -c %s "$library") bytes)"
  [ "$(ls -A "$host")" = rawdev.lib ] || fail "the host's folder holds $(ls -A "$host" | tr '\n' ' ')"
done

echo "== an upgrade whose registration fails puts the installed version back"
setup_exe=$1
setup /S
[ "$setup_exit" = 0 ] || fail "the install answered $setup_exit: $(cat "$work/setup.err")"
installed=$host/KT58_2M
cp -a "$installed" "$work/installed"
cp "$library" "$work/installed.lib"
server=$(default_value "CLSID\\$clsid\\InProcServer32")
setup_exe=$2
setup /S
[ "$setup_exit" = 2 ] || fail "the failed upgrade answered $setup_exit, expected 2"
diff -r "$work/installed" "$installed" >/dev/null || fail "the failed upgrade changed the folder"
cmp -s "$library" "$work/installed.lib" || fail "the failed upgrade changed the host's library"
[ "$(reg_value "$arp_key" InstallLocation)" = 'C:\Host\KT58_2M' ] || fail "the Add/Remove Programs entry has gone"
[ "$(default_value "CLSID\\$clsid\\InProcServer32")" = "$server" ] ||
  fail "the class's server is '$(default_value "CLSID\\$clsid\\InProcServer32")', expected '$server'"

echo "== a move to another folder whose registration fails leaves the installed copy as it was"
setup_into 'C:\Elsewhere\KT58_2M'
[ "$setup_exit" = 2 ] || fail "the failed move answered $setup_exit, expected 2"
[ ! -e "$WINEPREFIX/drive_c/Elsewhere/KT58_2M" ] || fail "the failed move left $(ls -A "$WINEPREFIX/drive_c/Elsewhere/KT58_2M" | tr "\n" " ")"
diff -r "$work/installed" "$installed" >/dev/null || fail "the failed move changed the installed folder"
cmp -s "$library" "$work/installed.lib" || fail "the failed move changed the host's library"
[ "$(reg_value "$arp_key" InstallLocation)" = 'C:\Host\KT58_2M' ] || fail "the Add/Remove Programs entry moved"
[ "$(default_value "CLSID\\$clsid\\InProcServer32")" = "$server" ] ||
  fail "the class's server is '$(default_value "CLSID\\$clsid\\InProcServer32")', expected '$server'"

[ $status -eq 0 ] && echo "OK"
exit $status
