#!/usr/bin/env bash
# Wine's cscript creates the object by its ProgID (through its IDispatch) and finds no members
# on it: 438 is "Object doesn't support this property or method".
# usage: cscript_test.sh create_object.vbs
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/scripts/wine-env"
kt58_wine_init
script=$(winepath -w "$1")
output=$(wine 'C:\windows\system32\cscript.exe' //nologo "$script" 2>&1 | tr -d '\r')
echo "$output"
expected=$'create 0\nmember 438\nmethod 438'
if [ "$output" != "$expected" ]; then
  echo "FAIL: expected:"
  echo "$expected"
  exit 1
fi
echo "OK"
