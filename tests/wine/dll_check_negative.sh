#!/usr/bin/env bash
# dll_check.sh can fail: on a probe DLL that breaks each of its rules it reports every one (also
# when it checks the probe as a program, as it checks kt58.exe), and an allow-list line whose
# minimum client is later than Windows XP is refused.
# usage: dll_check_negative.sh DLL_CHECK PROBE.dll OBJDUMP ALLOWLIST
set -uo pipefail
check=$1
probe=$2
objdump=$3
allowlist=$4
status=0
fail() { echo "FAIL: $*"; status=1; }

# ExpectFailure LABEL ALLOWLIST [--program] PATTERN...: dll_check.sh on the probe (as a program
# with --program) exits 1 and prints a line matching each PATTERN.
ExpectFailure() {
  local label=$1 list=$2 output rc pattern mode=()
  shift 2
  if [ "${1:-}" = --program ]; then
    mode=(--program)
    shift
  fi
  output=$(bash "$check" "${mode[@]}" "$probe" "$objdump" "$list")
  rc=$?
  [ "$rc" -eq 1 ] || fail "$label: dll_check.sh answered $rc, not 1"
  for pattern in "$@"; do
    grep -Eq -- "$pattern" <<<"$output" || fail "$label: no line matches '$pattern'"
  done
  [ $status -eq 0 ] || echo "$output"
}

ExpectFailure "probe" "$allowlist" \
  '^FAIL: exports are not exactly the four entry points' \
  '^FAIL: OS version 6\.0 is above 5\.1' \
  '^FAIL: subsystem version 6\.0 is above 5\.1' \
  '^FAIL: subsystem 0+3 is not Windows GUI' \
  '^FAIL: imports missing from the allow-list' \
  '^kernel32\.dll!GetTickCount64$' \
  '^FAIL: [0-9]+ SSE or MMX instructions' \
  $'\tdivsd +.*%xmm' $'\tstmxcsr ' $'\tldmxcsr ' $'\tsfence' $'\tlfence' $'\tmfence' \
  $'\tprefetchnta ' $'\tfisttpl ' $'\tcvttsd2si +\\(' $'\tcrc32l ' $'\tpopcnt '

ExpectFailure "probe as a program" "$allowlist" --program \
  '^FAIL: not an executable program' \
  '^FAIL: a program that exports functions' \
  '^FAIL: OS version 6\.0 is above 5\.1' \
  '^kernel32\.dll!GetTickCount64$' \
  '^FAIL: [0-9]+ SSE or MMX instructions'

vista=$(mktemp)
trap 'rm -f "$vista"' EXIT
{ cat "$allowlist"; echo "KERNEL32.dll!GetTickCount64  Windows Vista"; } >"$vista"
ExpectFailure "allow-list naming Vista" "$vista" \
  "^FAIL: allow-list: KERNEL32\.dll!GetTickCount64 has no minimum client of Windows XP or earlier"
if bash "$check" "$probe" "$objdump" "$vista" | grep -q '^kernel32\.dll!GetTickCount64$'; then
  fail "a listed import is still reported as missing"
fi

[ $status -eq 0 ] && echo "OK: dll_check.sh reports each broken rule of the probe"
exit $status
