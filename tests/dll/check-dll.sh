#!/usr/bin/env bash
# Checks the shipped quendar.dll as the host sees it: a PE32 DLL for i386 that exports exactly
# StatProc @1, FuncProc @2, CommandProc @3 and Init @4 by those undecorated names, and imports
# nothing but DLLs of Windows itself (the runtime is linked in statically).
# Usage: check-dll.sh OBJDUMP DLL
set -euo pipefail
objdump=$1
dll=$2

if [ ! -f "$dll" ]; then
  echo "FAIL: $dll does not exist (build it first)"
  exit 1
fi

dump=$("$objdump" -p "$dll")
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

grep -q 'file format pei-i386' <<<"$dump" || fail "not an i386 PE image: $(grep -m1 'file format' <<<"$dump")"
grep -Eq '^Magic[[:space:]]+010b[[:space:]]+\(PE32\)' <<<"$dump" || fail "not PE32 (optional header magic 010b)"
grep -Eq '^[[:space:]]+DLL$' <<<"$dump" || fail "the image is not marked as a DLL"

# The export table: "Ordinal Base N", then under "[Ordinal/Name Pointer] Table" one "[index] name"
# per name, where the ordinal is base + index.
exports=$(awk '
  /Ordinal Base/ { base = $NF }
  /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
  names && /^[[:space:]]*$/ { names = 0 }
  names && match($0, /\[ *[0-9]+\]/) {
    index_ = substr($0, RSTART + 1, RLENGTH - 2) + 0
    print $NF " @" (base + index_)
  }' <<<"$dump" | sort)
expected=$(printf '%s\n' 'CommandProc @3' 'FuncProc @2' 'Init @4' 'StatProc @1' | sort)
if [ "$exports" != "$expected" ]; then
  fail "exports differ from the four entry points"
  echo "expected:"
  sed 's/^/  /' <<<"$expected"
  echo "found:"
  sed 's/^/  /' <<<"${exports:-(none)}"
fi

# Imports: only DLLs that every Windows has. A runtime DLL of the compiler (libgcc_s_*,
# libstdc++-*, libwinpthread-*) here would mean the static runtime did not take.
system_dlls='^(kernel32|user32|gdi32|advapi32|msvcrt|ntdll|shell32|ole32|oleaut32|comdlg32|ws2_32|winspool\.drv|api-ms-win-[a-z0-9-]+)(\.dll)?$'
imports=$(awk '/DLL Name:/ { print $NF }' <<<"$dump")
[ -n "$imports" ] || fail "no import table found"
while read -r name; do
  [ -n "$name" ] || continue
  lower=$(tr '[:upper:]' '[:lower:]' <<<"$name")
  [[ $lower =~ $system_dlls ]] || fail "imports $name, which is not a Windows system DLL"
done <<<"$imports"

if [ $failures -ne 0 ]; then
  exit 1
fi
echo "OK: $(basename "$dll"): PE32 i386 DLL; exports $(tr '\n' ' ' <<<"$expected"); imports $(tr '\n' ' ' <<<"$imports")"
