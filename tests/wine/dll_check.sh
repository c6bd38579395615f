#!/usr/bin/env bash
# The product DLL as a host receives it, on Windows XP SP3 and any i686 processor: a 32-bit
# (PE32, i386) DLL that exports exactly the four entry points of an in-process server,
# undecorated; whose PE header names OS and subsystem version 5.1 or below and the Windows GUI
# subsystem; that imports only the functions of the allow-lists (each with a documented minimum
# client of Windows XP or earlier); and that has no SSE, SSE2 or SSE3 (nor MMX) instruction.
# With --program, the same floor for kt58.exe, which the setup program installs beside the DLL:
# a PE32 i386 console program (no DLL flag, no exports), version 5.1 or below, the allow-lists'
# imports only, no SSE.
# usage: dll_check.sh [--program] FILE OBJDUMP ALLOWLIST...
set -euo pipefail
export LC_ALL=C
program=false
if [ "${1:-}" = --program ]; then
  program=true
  shift
fi
dll=$1
objdump=$2
shift 2
allowlists=("$@")
headers=$("$objdump" -p "$dll")
status=0
fail() { echo "FAIL: $*"; status=1; }

# HeaderField NAME: the value of NAME in the optional header (hexadecimal for Subsystem).
HeaderField() { awk -v name="$1" '$1 == name {print $2; exit}' <<<"$headers"; }

CheckFormat() {
  grep -q 'file format pei-i386' <<<"$headers" || fail "not a PE32 i386 file"
  grep -Eq '^Magic[[:space:]]+010b' <<<"$headers" || fail "optional header is not PE32"
  local characteristics
  characteristics=$(HeaderField Characteristics)
  if $program; then
    (( (characteristics & 0x2002) == 0x0002 )) ||
      fail "not an executable program (characteristics $characteristics)"
  else
    (( (characteristics & 0x2000) != 0 )) || fail "the DLL flag is not set (characteristics $characteristics)"
  fi
}

CheckExports() {
  local exports expected
  exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" \
            | sed -nE 's/^[[:space:]]*\[[[:space:]]*[0-9]+\] (.+)$/\1/p' | sort)
  if $program; then
    [ -z "$exports" ] || { fail "a program that exports functions:"; echo "$exports"; }
    return
  fi
  expected=$(printf '%s\n' DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer)
  if [ "$exports" != "$expected" ]; then
    fail "exports are not exactly the four entry points:"
    echo "$exports"
  fi
}

# CheckVersion WHAT MAJOR MINOR: the version MAJOR.MINOR is 5.1 (Windows XP) or below.
CheckVersion() {
  local major minor
  major=$(HeaderField "$2")
  minor=$(HeaderField "$3")
  (( major * 100 + minor <= 501 )) || fail "$1 version $major.$minor is above 5.1 (Windows XP)"
}

CheckHeader() {
  CheckVersion "OS" MajorOSystemVersion MinorOSystemVersion
  CheckVersion "subsystem" MajorSubsystemVersion MinorSubsystemVersion
  local subsystem
  subsystem=$(HeaderField Subsystem)
  if $program; then
    [ "$((16#$subsystem))" -eq 3 ] || fail "subsystem $subsystem is not Windows console (3)"
  else
    [ "$((16#$subsystem))" -eq 2 ] || fail "subsystem $subsystem is not Windows GUI (2)"
  fi
}

# Imports: DLL!function for every imported function, the DLL's name in lower case (DLL!#N for
# one imported by ordinal).
Imports() {
  sed -n '/^The Import Tables/,/^The Export Tables/p' <<<"$headers" | awk '
    /DLL Name:/ { dll = tolower($3); next }
    dll != "" && /^\t[0-9a-f]+\t/ {
      if ($3 != "") print dll "!" $3; else print dll "!#" $2
    }'
}

# ReadAllowList: sets allowed to the allow-lists' DLL!function names (the DLL's in lower case);
# fails on a line whose minimum client is missing or later than Windows XP.
ReadAllowList() {
  local name client list
  allowed=
  for list in "${allowlists[@]}"; do
    while read -r name client; do
      case $name in '' | '#'*) continue ;; esac
      case $client in
        "Windows 95"* | "Windows 98"* | "Windows NT"* | "Windows 2000"* | "Windows XP"*) ;;
        *) fail "allow-list: $name has no minimum client of Windows XP or earlier: '$client'" ;;
      esac
      allowed+="$(tr 'A-Z' 'a-z' <<<"${name%%!*}")!${name#*!}"$'\n'
    done <"$list"
  done
}

CheckImports() {
  local imports missing
  imports=$(Imports | sort -u)
  [ -n "$imports" ] || fail "no imports found"
  ReadAllowList
  missing=$(comm -23 <(echo "$imports") <(sort -u <<<"$allowed"))
  if [ -n "$missing" ]; then
    fail "imports missing from the allow-list $(for list in "${allowlists[@]}"; do basename "$list"; done | paste -sd+):"
    echo "$missing"
  fi
  echo "imports: $(wc -l <<<"$imports") functions from $(sed 's/!.*//' <<<"$imports" | sort -u | tr '\n' ' ')"
}

# SseInstructions: the disassembly's lines that use an SSE (any level) or MMX register, or one
# of the instructions of those sets that can name none (MXCSR access, scalar conversions from
# memory, fences, prefetches, non-temporal stores, cache flush, fisttp, monitor/mwait, emms,
# crc32, popcnt). x87 (fcomi, fcmov included) and cmov are i686. The linker places the
# exception tables (.gcc_except_table) in the code section: they are data, and not read.
SseInstructions() {
  "$objdump" -d --no-show-raw-insn "$dll" | awk -F'\t' '
    /^[0-9a-f]+ <[^>]*>:$/ { data = index($0, "<.gcc_except_table") > 0; next }
    !data && NF >= 2 && $1 ~ /^ *[0-9a-f]+:$/ {
      insn = $2
      if (insn ~ /%[xyz]mm[0-9]|%mm[0-7]/) { print; next }
      split(insn, word, " ")
      if (word[1] ~ /^(v?ldmxcsr|v?stmxcsr|v?cvt[a-z0-9]*|[slm]fence|prefetch[a-z0-9]*|movnti[lq]?|movntq|maskmovq|clflush[a-z]*|fisttp[a-z]*|monitor|mwait|f?emms|crc32[bwlq]?|popcnt[wlq]?)$/) print
    }'
}

CheckInstructions() {
  local found
  found=$(SseInstructions)
  if [ -n "$found" ]; then
    fail "$(wc -l <<<"$found") SSE or MMX instructions in the disassembly (the first 50):"
    head -50 <<<"$found"
  fi
}

CheckFormat
CheckExports
CheckHeader
CheckImports
CheckInstructions
if [ $status -eq 0 ]; then
  if $program; then
    echo "OK: PE32 i386 console program for 5.1, no exports, imports only allowed functions, no SSE"
  else
    echo "OK: PE32 i386 GUI DLL for 5.1, exports the four entry points, imports only allowed functions, no SSE"
  fi
fi
exit $status
