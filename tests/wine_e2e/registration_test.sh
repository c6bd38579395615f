#!/usr/bin/env bash
# Registration as an installer does it, with Wine's own regsvr32: the five class entries, the
# device added to the host's library named by "InstallPath" (slot 1 of a header-only
# library), rewritten in place by a second registration, a library whose name "KT58_2M"
# belongs to another class left byte for byte alone with the duplicate-name message box,
# which a user dismisses; and unregistering, which changes nothing.
# The box's text is compared as Unicode: regsvr32 runs under a Chinese ANSI code page (936),
# as the host does on its systems, so the driver's GBK text reaches the box as Chinese.
# The first registration's log lines reach a `kt58.exe log` window, with the atom 0: no driver
# object exists while the module registers itself. Last, class entries that cannot be written
# (a volatile key of the ProgID, below which no lasting key can be made, as a registry without
# administrator rights refuses them): regsvr32 reports the failure, the library is updated.
#   registration_test.sh KT58_2M.dll window_tool.exe kt58.exe host_probe.exe
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/wine_e2e_lib.sh"
window_tool=$2
kt58=$3
probe=$4
clsid='{13AA5A8B-291C-4145-8BDB-D721E9AECD4F}'
progid='KT58_2M.KT58_2MAccess'

private_prefix
mkdir -p "$work/installed" "$work/install"
cp "$1" "$work/installed/KT58_2M.dll"
dll=$(winepath -w "$work/installed/KT58_2M.dll")
library=$work/install/rawdev.lib
# The host's installation directory, given with a trailing backslash as installers write it.
wine reg add 'HKLM\SoftWare\Talvon' /v InstallPath /d "$(winepath -w "$work/install")\\" /f >/dev/null

# library FILE CLSID-OR-EMPTY: a 512-byte header slot of the host's, and with a CLSID one
# device slot holding the name "KT58_2M" of that class.
library() {
  python3 - "$@" <<'PY'
import struct, sys, uuid
header = bytes((i * 7 + 3) & 0xFF for i in range(512))
data = header
if len(sys.argv) > 2:
    record = b"KT58_2M".ljust(33, b"\0") + b"other".ljust(67, b"\0") + uuid.UUID(sys.argv[2]).bytes_le
    data += (record + struct.pack("<iii", 1, 2, 3)).ljust(512, b"\0")
open(sys.argv[1], "wb").write(data)
PY
}

# check_added FILE: the header kept and the device record in slot 1, as the host's format has it.
check_added() {
  python3 - "$1" "$clsid" <<'PY' || fail "$2: slot 1 is not the device record"
import struct, sys, uuid
data = open(sys.argv[1], "rb").read()
header = bytes((i * 7 + 3) & 0xFF for i in range(512))
record = (b"KT58_2M".ljust(33, b"\0") + b"vrok".ljust(67, b"\0") + uuid.UUID(sys.argv[2]).bytes_le
          + struct.pack("<iii", 3, 0, 0) + bytes(68))
assert len(record) == 196
ok = len(data) == 1024 and data[:512] == header and data[512:708] == record and data[708:] == bytes(316)
print("library: %d bytes, header %s, slot 1 %s" % (len(data), data[:512] == header, data[512:708] == record))
sys.exit(0 if ok else 1)
PY
}

check_entries() {  # check_entries WHEN
  local short
  short=$(wine "$window_tool" short-path "$dll" | tr -d '\r')
  local -a keys=("$progid" "CLSID\\$clsid" "$progid\\CLSID" "CLSID\\$clsid\\ProgID" "CLSID\\$clsid\\InProcServer32")
  local -a values=("$progid" "$progid" "$clsid" "$progid" "$short")
  for i in 0 1 2 3 4; do
    local got
    got=$(default_value "${keys[$i]}")
    [ "$got" = "${values[$i]}" ] || fail "$1: HKCR\\${keys[$i]} is '$got', expected '${values[$i]}'"
  done
}

echo "== first registration: the device goes into slot 1 of a header-only library"
library "$library"
wine "$kt58" log --count 2 --atoms >"$work/log.out" 2>"$work/log.err" &
logger=$!
e2e_children+=("$logger")
wait_until 30 grep -q '^kt58 log: listening' "$work/log.err" || fail "kt58 log did not start: $(cat "$work/log.err")"
wine "$window_tool" find-window ZrLoggerEx 0 || fail "kt58 log listens without a ZrLoggerEx window"
regsvr32 /s "$dll" || fail "regsvr32 answered $?"
wait_exit 20 "$logger"
[ "$e2e_exit" = 0 ] || fail "kt58 log ended with $e2e_exit before 2 lines: $(cat "$work/log.err")"
check_entries "first registration"
check_added "$library" "first registration"
cp "$library" "$work/registered.lib"
found="[0x0000] 找到'$(winepath -w "$work/install")\rawdev.lib'"
log=$(tr -d '\r' <"$work/log.out" | cut -d' ' -f2-)
echo "$log"
[ "$log" = "$found"$'\n'"[0x0000] 增加注册'vrok - KT58_2M'" ] || fail "the logger received other lines"

echo "== second registration: the slot is found (its name in lower case) and rewritten whole"
python3 - "$library" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[512:519] = b"kt58_2m"
data[512 + 150] = 0x5A  # in the record's zero tail
data[1000] = 0xA5       # in the slot's zero tail
open(sys.argv[1], "wb").write(data)
PY
regsvr32 /s "$dll" || fail "regsvr32 answered $?"
cmp "$library" "$work/registered.lib" || fail "the second registration did not rewrite slot 1 as the first wrote it"

echo "== unregistering changes nothing"
regsvr32 /u /s "$dll" || fail "regsvr32 /u answered $?"
check_entries "after unregistering"
cmp "$library" "$work/registered.lib" || fail "unregistering changed the library"

echo "== the name belongs to another class: the library stays as it was, and the user is told"
library "$library" '{01234567-89AB-CDEF-0123-456789ABCDEF}'
cp "$library" "$work/foreign.lib"
wine "$window_tool" dismiss ERROR 30000 "$work/box.txt" &
dismisser=$!
e2e_children+=("$dismisser")
timeout 60 env LC_ALL=zh_CN.UTF-8 wine 'C:\windows\system32\regsvr32.exe' /s "$dll" || fail "regsvr32 answered $?"
wait_exit 30 "$dismisser"
[ "$e2e_exit" = 0 ] || fail "no message box was dismissed (window_tool exit $e2e_exit)"
expected=$'设备名称重复，未能在设备库注册。\n请与软件开发者联系。'
text=$(tr -d '\r' <"$work/box.txt" 2>/dev/null || true)
echo "message box: $text"
[ "$text" = "$expected" ] || fail "the message box said '$text', expected '$expected'"
cmp "$library" "$work/foreign.lib" || fail "the library of another class's device was changed"

echo "== class entries that cannot be written: regsvr32 reports it, the library is updated all the same"
wine reg delete "HKCR\\$progid" /f >/dev/null
wine "$probe" volatile-key "$progid" || fail "the volatile key $progid could not be made"
library "$library"
refused=0
regsvr32 /s "$dll" || refused=$?
echo "regsvr32 answered $refused"
[ "$refused" != 0 ] || fail "regsvr32 reported success although the class entries could not be written"
[ -z "$(default_value "$progid\\CLSID")" ] || fail "HKCR\\$progid\\CLSID was written below the volatile key"
check_added "$library" "refused class entries"

[ $status -eq 0 ] && echo "OK"
exit $status
