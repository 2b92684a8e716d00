#!/usr/bin/env bash
# Under Wine: with the port taken, the fatal line goes to standard error and, as the same text, to
# the Application event log. Wine's event log keeps nothing; it writes the strings of each error
# report to its eventlog debug channel, on the Linux standard error of the reporting process
# (shortened past about 290 characters, which no line here reaches).
#   fatal_line_under_wine.sh UNIT_TESTS_EXE      (ctest --preset windows runs it)
# Exit code 77: the port is held by another process, and the test cannot run.
set -uo pipefail
exe=${1:?usage: $0 UNIT_TESTS_EXE}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

WINEDEBUG=-all,err+eventlog timeout 120 wine "$exe" --gtest_also_run_disabled_tests \
  --gtest_filter=ServeControlApi.DISABLED_PortAlreadyTakenEndsTheProcess >"$work/out" 2>"$work/err"
status=$?
# The C runtime writes text: its lines end with CR LF.
tr -d '\r' <"$work/err" >"$work/err.lf" && mv "$work/err.lf" "$work/err"
fail() {
  echo "FAIL: $*"
  echo "--- standard output:"
  cat "$work/out"
  echo "--- standard error:"
  cat "$work/err"
  exit 1
}
if grep -q 'cannot hold the port' "$work/out"; then
  cat "$work/out"
  exit 77
fi
[ "$status" = 1 ] || fail "exit code $status, not 1"

lines=$(grep -cE '^error binding to 127\.0\.0\.1:47890: error creating server listener: .+ \(os error 10048\)$' "$work/err")
[ "$lines" = 1 ] || fail "$lines fatal lines on standard error, not 1"
line=$(grep -E '^error binding to ' "$work/err")
reports=$(sed -n 's/^[0-9a-f]*:err:eventlog:ReportEventW L"\(.*\)"$/\1/p' "$work/err")
[ -n "$reports" ] || fail "no event log report"
[ "$reports" = "$line" ] || fail "the event log's report is not the line: '$reports'"
echo "ok - the fatal line, on standard error and in the event log: $line"
