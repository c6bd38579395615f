#!/usr/bin/env bash
# The product DLL as a host receives it: a 32-bit (PE32, i386) DLL that exports exactly the
# four entry points of an in-process server, undecorated, and imports only system DLLs.
# usage: dll_check.sh KT58_2M.dll OBJDUMP
set -euo pipefail
dll=$1
objdump=$2
headers=$("$objdump" -p "$dll")
status=0
fail() { echo "FAIL: $*"; status=1; }

grep -q 'file format pei-i386' <<<"$headers" || fail "not a PE32 i386 file"
grep -Eq '^Magic[[:space:]]+010b' <<<"$headers" || fail "optional header is not PE32"
characteristics=$(awk '/^Characteristics/ {print $2; exit}' <<<"$headers")
(( (characteristics & 0x2000) != 0 )) || fail "the DLL flag is not set (characteristics $characteristics)"

exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" \
          | sed -nE 's/^[[:space:]]*\[[[:space:]]*[0-9]+\] (.+)$/\1/p' | sort)
expected=$(printf '%s\n' DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer)
if [ "$exports" != "$expected" ]; then
  fail "exports are not exactly the four entry points:"
  echo "$exports"
fi

allowed=" kernel32.dll user32.dll advapi32.dll ole32.dll oleaut32.dll msvcrt.dll shell32.dll gdi32.dll version.dll "
imports=$(sed -nE 's/^[[:space:]]*DLL Name: (.+)$/\1/p' <<<"$headers" | tr 'A-Z' 'a-z')
[ -n "$imports" ] || fail "no imports found"
for name in $imports; do
  case "$allowed" in
    *" $name "*) ;;
    *) fail "imports a non-system DLL: $name" ;;
  esac
done

[ $status -eq 0 ] && echo "OK: PE32 i386 DLL, exports: $(echo $exports), imports: $(echo $imports)"
exit $status
