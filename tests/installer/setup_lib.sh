# Sourced by the setup program's tests: the Windows end-to-end helpers, and a private prefix
# whose drive C is its own as far as an install writes (Program Files, ProgramData, the users'
# folders with their temporary files, the host's folder); only C:\windows, which nothing here
# writes, is the shared prefix's. The host is prepared as installed: InstallPath names C:\Host,
# which holds a header-only (512-byte) rawdev.lib.
. "$(dirname "${BASH_SOURCE[0]}")/../wine_e2e/wine_e2e_lib.sh"
clsid='{13AA5A8B-291C-4145-8BDB-D721E9AECD4F}'
progid='KT58_2M.KT58_2MAccess'
arp_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\KT58_2M'
class_keys=("$progid" "$progid\\CLSID" "CLSID\\$clsid" "CLSID\\$clsid\\ProgID" "CLSID\\$clsid\\InProcServer32")

# setup_prefix: the private prefix, its Wine server started, no host installed yet.
setup_prefix() {
  if [ ! -f "$e2e_shared_prefix/system.reg" ]; then
    echo "the shared prefix $e2e_shared_prefix is not initialised (scripts/wine-env: kt58_wine_init)"
    exit 1
  fi
  local shared_c=$e2e_shared_prefix/drive_c
  mkdir -p "$WINEPREFIX/dosdevices" "$WINEPREFIX/drive_c"
  cp "$e2e_shared_prefix"/system.reg "$e2e_shared_prefix"/user.reg "$e2e_shared_prefix"/userdef.reg "$WINEPREFIX"/
  cp "$e2e_shared_prefix"/.update-timestamp "$WINEPREFIX"/ 2>/dev/null || true
  cp -a "$shared_c/Program Files" "$shared_c/ProgramData" "$shared_c/users" "$WINEPREFIX/drive_c/"
  ln -s "$shared_c/windows" "$WINEPREFIX/drive_c/windows"
  ln -s ../drive_c "$WINEPREFIX/dosdevices/c:"
  ln -s / "$WINEPREFIX/dosdevices/z:"
  start_wineserver
  # The shared prefix's tests register the class and the host; here neither is there yet.
  { printf 'Windows Registry Editor Version 5.00\r\n\r\n'
    printf '[-%s]\r\n' "HKEY_CLASSES_ROOT\\$progid" "HKEY_CLASSES_ROOT\\CLSID\\$clsid" \
      'HKEY_LOCAL_MACHINE\SoftWare\Talvon' "${arp_key/HKLM/HKEY_LOCAL_MACHINE}"
  } >"$work/clean.reg"
  wine reg import "$(winepath -w "$work/clean.reg")" >/dev/null 2>&1 || true
  check_no_class "a new prefix"
  if key_exists "$arp_key"; then fail "a new prefix has the Add/Remove Programs entry"; fi
}

# setup_host: the host installed in C:\Host, with a header-only library of a recognisable header.
host=${WINEPREFIX:?}/drive_c/Host
library=$host/rawdev.lib
setup_host() {
  mkdir -p "$host"
  python3 -c 'import sys; open(sys.argv[1], "wb").write(bytes((i * 7 + 3) & 0xFF for i in range(512)))' "$library"
  wine reg add 'HKLM\SoftWare\Talvon' /v InstallPath /d 'C:\Host' /f >/dev/null
}

# setup ARGS...: the setup program, bounded; its exit code is left in setup_exit, its
# standard error in $work/setup.err.
setup() {
  setup_exit=0
  timeout 120 wine "$setup_exe" "$@" 2>"$work/setup.err" || setup_exit=$?
}

# setup_into DIR: the silent setup into DIR, bounded, as setup does. NSIS takes /D= only last and
# unquoted; wine would quote a DIR with blanks, so the command line goes through cmd as it is.
setup_into() {
  setup_exit=0
  timeout 120 wine cmd /c "$(winepath -w "$setup_exe") /S /D=$1" 2>"$work/setup.err" || setup_exit=$?
}

# uninstall DIR ARGS...: the uninstaller in DIR, waited for (_?= keeps it in place, so that its
# exit code is its own), in uninstall_exit.
uninstall() {
  local dir=$1
  shift
  uninstall_exit=0
  timeout 120 wine "$(winepath -u "$dir")/uninstall.exe" "$@" "_?=$dir" 2>"$work/uninstall.err" ||
    uninstall_exit=$?
}

# reg_value KEY NAME: the value NAME of KEY (32-bit view), empty when there is none.
reg_value() {
  wine reg query "$1" /v "$2" /reg:32 2>/dev/null | tr -d '\r' |
    sed -nE "s/^[[:space:]]+$2[[:space:]]+REG_[A-Z_]+[[:space:]]*(.*)\$/\\1/p" || true
}

# key_exists KEY: whether KEY exists (32-bit view).
key_exists() {
  wine reg query "$1" /reg:32 >/dev/null 2>&1
}

# check_no_class WHEN: none of the five class entries is left.
check_no_class() {
  local key
  for key in "${class_keys[@]}"; do
    if key_exists "HKCR\\$key"; then fail "$1: HKCR\\$key is still there"; fi
  done
}

# check_no_install DIR WHEN: the folder, the class entries and the ARP entry are all gone.
check_no_install() {
  [ ! -e "$(winepath -u "$1")" ] || fail "$2: $1 is still there: $(ls -A "$(winepath -u "$1")" | tr '\n' ' ')"
  check_no_class "$2"
  if key_exists "$arp_key"; then fail "$2: the Add/Remove Programs entry is still there"; fi
}

# library_slots FILE: the number of slots that name the device "KT58_2M" after the header.
library_slots() {
  python3 - "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
print(sum(1 for at in range(512, len(data) - 511, 512) if data[at:at + 33].rstrip(b"\0").lower() == b"kt58_2m"))
PY
}
