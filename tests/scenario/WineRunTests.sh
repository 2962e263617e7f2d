#!/usr/bin/env bash
# scripts/wine-run as the README has users run the Windows programs with it, from a script: the
# program's standard error is all in its file the moment wine-run has exited, standard input and
# the exit status pass through, and SIGINT sent to wine-run reaches the program.
# Usage: WineRunTests.sh WINE-RUN QUENDAR.EXE
set -euo pipefail
wine_run=$1
quendar=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The message used to come from a watcher after wine-run had exited, so now and then the file was
# still empty when the caller read it: look at once, and more than once.
for run in 1 2 3 4 5; do
  status=0
  "$wine_run" "$quendar" dump nosuch >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = 1 ] || fail "dump nosuch exited with $status"
  # Standard error is in text mode on Windows: its lines end in CR LF.
  [ "$(tr -d '\r' <"$work/err")" = "quendar: no map 'nosuch'" ] ||
    fail "run $run: standard error held '$(cat "$work/err")' when wine-run had exited"
done

# Started in the background, as a script starts a watch: such a job ignores SIGINT unless told
# otherwise, and the signal must still reach the program, which then leaves the map.
map=wine-run-$$
"$wine_run" "$quendar" watch "$map" --create >"$work/watch" 2>"$work/watch-err" &
watch=$!
for _ in $(seq 200); do
  "$wine_run" "$quendar" who "$map" >"$work/who" 2>/dev/null && break
  sleep 0.1
done
grep -q quendar.exe "$work/who" || fail "watch never joined $map"
printf 'colour=red\n' | "$wine_run" "$quendar" load "$map" >"$work/out" 2>"$work/err" ||
  fail "load from standard input: $(cat "$work/err")"
for _ in $(seq 200); do
  grep -q 'new colour=red' "$work/watch" && break
  sleep 0.1
done
grep -q 'new colour=red' "$work/watch" || fail "watch did not see the load: $(cat "$work/watch")"
kill -INT "$watch"
status=0
wait "$watch" || status=$?
[ "$status" = 0 ] || fail "watch ended with $status on SIGINT: $(cat "$work/watch-err")"
status=0
"$wine_run" "$quendar" dump "$map" >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 1 ] || fail "the map outlived its only participant, who got SIGINT"
echo "wine-run: standard error complete at exit, input and status passed on, SIGINT delivered"
