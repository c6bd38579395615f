#!/usr/bin/env bash
# An install whose registration fails leaves nothing behind: the class's key is volatile, so
# the registry refuses the entries under it that the registration creates. The setup program
# answers 2 and says why on the standard error stream, and there is no folder, no class entry,
# no Add/Remove Programs entry, and the host's library is byte for byte as it was (the driver
# had added its slot).
#   registration_failure_test.sh SETUP.exe setup_tool.exe
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup_lib.sh"
setup_exe=$1 setup_tool=$2

setup_prefix
setup_host
cp "$library" "$work/header.lib"
wine "$setup_tool" volatile-key "CLSID\\$clsid" || fail "the volatile key was not created"
setup /S
[ "$setup_exit" = 2 ] || fail "the install answered $setup_exit, expected 2"
echo "the install said: $(cat "$work/setup.err")"
grep -q 'registration of KT58_2M.dll .*the install was undone' "$work/setup.err" ||
  fail "no clear message on the standard error stream"
check_no_install 'C:\Host\KT58_2M' "failed install"
cmp -s "$library" "$work/header.lib" || fail "the host's library changed ($(stat -c %s "$library") bytes)"
[ "$(ls -A "$host")" = rawdev.lib ] || fail "the host's folder holds $(ls -A "$host" | tr '\n' ' ')"

[ $status -eq 0 ] && echo "OK"
exit $status
