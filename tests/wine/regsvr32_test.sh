#!/usr/bin/env bash
# Wine's own regsvr32 registers KT58_2M.dll: the five HKEY_CLASSES_ROOT entries carry the
# right values, InProcServer32 the DLL's short path (also from a directory whose long name has
# a different short form). A second registration keeps entries 1 and 2 as somebody left them
# and writes 3 to 5 again; unregistering changes nothing. Leaves the DLL registered for the
# COM tests.
# usage: regsvr32_test.sh KT58_2M.dll com_client.exe
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/scripts/wine-env"
kt58_wine_init
original=$(winepath -w "$1")
dll=$original
client=$2
clsid='{13AA5A8B-291C-4145-8BDB-D721E9AECD4F}'
progid='KT58_2M.KT58_2MAccess'
status=0
fail() { echo "FAIL: $*"; status=1; }

# DefaultValue KEY: the default value of HKEY_CLASSES_ROOT\KEY, empty when there is none.
DefaultValue() {
  wine reg query "HKCR\\$1" /ve 2>/dev/null | tr -d '\r' |
    sed -nE 's/^[[:space:]]+\(Default\)[[:space:]]+REG_SZ[[:space:]]*(.*)$/\1/p' || true
}

# The Wine server answers the queries at once; no waiting for it (other tests may run).
Register() {
  wine 'C:\windows\system32\regsvr32.exe' /s "$dll" || fail "regsvr32 answered $?"
}

ShortPath() { wine "$client" --short-path "$1" | tr -d '\r'; }

CheckEntries() {  # CheckEntries WHEN FIRST-VALUE
  local short
  short=$(ShortPath "$dll")
  local -a keys=("$progid" "CLSID\\$clsid" "$progid\\CLSID" "CLSID\\$clsid\\ProgID" "CLSID\\$clsid\\InProcServer32")
  local -a values=("$2" "$progid" "$clsid" "$progid" "$short")
  for i in 0 1 2 3 4; do
    local got
    got=$(DefaultValue "${keys[$i]}")
    if [ "$got" = "${values[$i]}" ]; then
      echo "$1: entry $((i + 1)) HKCR\\${keys[$i]} = $got"
    else
      fail "$1: entry $((i + 1)) HKCR\\${keys[$i]} is '$got', expected '${values[$i]}'"
    fi
  done
}

Register
CheckEntries "first registration" "$progid"

wine reg add "HKCR\\$progid" /ve /d "changed by somebody" /f >/dev/null
wine reg add "HKCR\\CLSID\\$clsid\\InProcServer32" /ve /d 'C:\old\KT58_2M.dll' /f >/dev/null
Register
CheckEntries "second registration" "changed by somebody"
wine reg add "HKCR\\$progid" /ve /d "$progid" /f >/dev/null

wine 'C:\windows\system32\regsvr32.exe' /s /u "$dll" || fail "regsvr32 /u answered $?"
CheckEntries "after unregistering" "$progid"

copy_dir=$(mktemp -d "$PWD/KT58 long directory name.XXXXXX")
trap 'rm -rf "$copy_dir"' EXIT
cp "$1" "$copy_dir/KT58_2M.dll"
dll=$(winepath -w "$copy_dir/KT58_2M.dll")
[ "$(ShortPath "$dll")" != "$dll" ] || fail "Wine gave no distinct short form for $dll"
Register
CheckEntries "registered from a long directory name" "$progid"
dll=$original
Register
CheckEntries "registered again from the build" "$progid"
[ $status -eq 0 ] && echo "OK"
exit $status
