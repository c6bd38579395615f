# Sourced by the end-to-end scripts of both builds: a work directory, failure bookkeeping,
# bounded waits, and on exit the children stopped and the work directory removed. A script
# that holds more than its children (a Wine server) adds the command that ends it to
# e2e_stop_hooks; the hooks run after the children are signalled and before they are waited for.
work=$(mktemp -d /tmp/kt58-e2e.XXXXXX)
status=0
e2e_children=()
e2e_stop_hooks=()

fail() { echo "FAIL: $*"; status=1; }

e2e_cleanup() {
  local pid hook
  for pid in "${e2e_children[@]}"; do kill "$pid" 2>/dev/null || true; done
  for hook in "${e2e_stop_hooks[@]}"; do eval "$hook" || true; done
  for pid in "${e2e_children[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap e2e_cleanup EXIT

# wait_until SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds; false after SECONDS.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# wait_exit SECONDS PID: waits for a background child to end; kills it after SECONDS. The
# child's exit status is left in e2e_exit.
wait_exit() {
  local deadline=$((SECONDS + $1))
  while kill -0 "$2" 2>/dev/null; do
    if [ $SECONDS -ge $deadline ]; then
      kill "$2" 2>/dev/null || true
      break
    fi
    sleep 0.05
  done
  e2e_exit=0
  wait "$2" 2>/dev/null || e2e_exit=$?
}
