# Sourced by the Windows end-to-end scripts: a private Wine prefix made from the shared one,
# the driver registered in it, and the helpers of every end-to-end script (../e2e/e2e_lib.sh),
# which on exit also stop this prefix's Wine server.
#
# The scripts restart their Wine server (a COM port mapping is read only when Wine starts)
# and change the registry; in the shared prefix that would kill or disturb the Windows tests
# that run beside them. So each script works in a prefix of its own: a copy of the shared
# prefix's registry, its drive C linked, and a Wine server of its own that only it stops.
: "${WINEPREFIX:?WINEPREFIX names the prefix to start from (scripts/wine-env)}"
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
e2e_shared_prefix=$WINEPREFIX
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/e2e_lib.sh"
export WINEPREFIX=$work/prefix
e2e_stop_hooks+=("wineserver -k >/dev/null 2>&1")

# private_prefix: the shared prefix's registry with its drive C, and no port links yet.
private_prefix() {
  if [ ! -f "$e2e_shared_prefix/system.reg" ]; then
    echo "the shared prefix $e2e_shared_prefix is not initialised (scripts/wine-env: kt58_wine_init)"
    exit 1
  fi
  mkdir -p "$WINEPREFIX/dosdevices"
  cp "$e2e_shared_prefix"/system.reg "$e2e_shared_prefix"/user.reg "$e2e_shared_prefix"/userdef.reg "$WINEPREFIX"/
  cp "$e2e_shared_prefix"/.update-timestamp "$WINEPREFIX"/ 2>/dev/null || true
  ln -s "$e2e_shared_prefix/drive_c" "$WINEPREFIX/dosdevices/c:"
  ln -s / "$WINEPREFIX/dosdevices/z:"
  start_wineserver
}

# start_wineserver: this prefix's Wine server, kept running until the script ends (no restarts
# between the commands), its diagnostics away from the test's output.
start_wineserver() {
  wineserver -p >/dev/null 2>&1
}

# restart_wineserver: a fresh Wine server, which maps the COM ports anew from the registry.
restart_wineserver() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  start_wineserver
}

# default_value KEY: the default value of HKEY_CLASSES_ROOT\KEY, empty when there is none.
default_value() {
  wine reg query "HKCR\\$1" /ve 2>/dev/null | tr -d '\r' |
    sed -nE 's/^[[:space:]]+\(Default\)[[:space:]]+REG_SZ[[:space:]]*(.*)$/\1/p' || true
}

# regsvr32 ARGS...: Wine's own regsvr32, bounded: a message box nobody dismisses ends it.
regsvr32() {
  timeout 60 wine 'C:\windows\system32\regsvr32.exe' "$@"
}

# skip_without_simulator NATIVE_KT58: ends the script as skipped (77) when the native kt58,
# whose simulator plays the meter, has not been built.
skip_without_simulator() {
  if [ ! -x "$1" ]; then
    echo "SKIP: no native kt58 at $1 for the simulator (build the native tree first)"
    exit 77
  fi
}

# stop_simulator PID COUNT [WHY]: stops the simulator with SIGTERM, waits for it, and fails
# unless its last line says it served COUNT requests (its stderr is $work/sim.err).
stop_simulator() {
  kill -TERM "$1"
  wait_exit 10 "$1"
  local served
  served=$(sed -nE 's/^served ([0-9]+) requests$/\1/p' "$work/sim.err")
  [ "$served" = "$2" ] || fail "the simulator served '$served' requests, expected $2${3:+ ($3)}"
}

# install_driver DLL: the private prefix with a copy of DLL registered by regsvr32. The host's
# installation directory holds no library, so the registration touches no library file of the
# shared prefix's.
install_driver() {
  private_prefix
  mkdir -p "$work/installed" "$work/install"
  cp "$1" "$work/installed/KT58_2M.dll"
  wine reg add 'HKLM\SoftWare\Talvon' /v InstallPath /d "$(winepath -w "$work/install")" /f >/dev/null
  regsvr32 /s "$(winepath -w "$work/installed/KT58_2M.dll")" || fail "regsvr32 answered $?"
}

# meter COM ARGS...: a simulator ($native sim) with these options on a pseudo-terminal that COM
# names (the mapping takes effect with the next Wine server); meter_pids[COM] is its process.
declare -A meter_pids
meter() {
  local com=$1
  shift
  "$native" sim "$@" >"$work/$com.out" 2>"$work/$com.err" &
  meter_pids[$com]=$!
  e2e_children+=("$!")
  if ! wait_until 10 grep -q '^/' "$work/$com.out"; then
    fail "the simulator for $com printed no path: $(cat "$work/$com.err")"
    exit 1
  fi
  wine reg add 'HKLM\Software\Wine\Ports' /v "$com" /d "$(head -n 1 "$work/$com.out")" /f >/dev/null
}
