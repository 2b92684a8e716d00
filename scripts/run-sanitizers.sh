#!/usr/bin/env bash
# Builds the Linux service and its tests with the sanitizers and runs them against the real service
# process; any report fails the run. The reports (one file per process) are left in build/<preset>/reports.
#   scripts/run-sanitizers.sh [asan|tsan|all] [soak seconds]
# asan: AddressSanitizer and UndefinedBehaviorSanitizer, the unit and end-to-end tests and a 10 s
# mixed soak. tsan: ThreadSanitizer, the unit tests and the mixed soak (default 180 s). The memory
# bounds of the stress scenarios are for the plain build: the sanitizers' own memory would blur them.
# Each ctest entry runs in a network namespace of its own (tests/private_network.sh), so this can
# run beside a service that already listens.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
which="${1:-all}"
soak="${2:-180}"

run_preset() {
  local preset=$1 tests=$2 seconds=$3
  local reports="$root/build/$preset/reports"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  rm -rf "$reports"
  mkdir -p "$reports"
  local options="halt_on_error=1:log_path=$reports/report"
  # The service and its children inherit the options: a report ends the process, and the test
  # that watches it fails. The soak's own figures are shown, pass or fail.
  # Running out of memory on purpose, the peak memory and the wake-ups of an idle service are the
  # plain build's to measure: a sanitizer's allocator and shadow memory would blur them, and a
  # library preloaded to fail a thread start cannot come before the sanitizer's runtime.
  local plain_only='DeadlineTest.RunningOutOfMemoryNeverLeavesALiveDeafProcess:ProgressTest.QueuedStartsStayWithinTheMemoryBudget:ProgressTest.Http1StartsWithLargeBodiesStayWithinTheMemoryBudget:ProgressTest.StartUpFaultsEndWithOneLineOrServe:ProgressTest.AnIdleHttp2ConnectionWakesTheServiceNoMoreThanAnIdleHttp1One'
  # The service at its descriptor limit runs built without UBSan's vptr check (docs/testing.md).
  local at_the_limit='DeadlineTest.ConnectionsHoldingUnfinishedRequestsDoNotLockOthersOut:ProgressTest.RollingStreamsLetNewClientsIn:ProgressTest.ATrickledWindowLetsNewClientsIn'
  [ "$preset" = asan ] || at_the_limit=''
  local run="set -o pipefail;
    GTEST_FILTER='-$plain_only:$at_the_limit' ctest --preset $preset -R '$tests' &&
    GTEST_FILTER='MixedSoak.*' ctest --preset $preset -V -R '^stress\$' |
      grep -E 'figures|OK \\]|FAILED|Failure|tests passed'"
  env ASAN_OPTIONS="$options:detect_leaks=1" UBSAN_OPTIONS="$options:print_stacktrace=1" \
    TSAN_OPTIONS="$options:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp" MARROWFEN_SOAK_SECONDS="$seconds" \
    bash -c "$run" || status=$?
  if [ -n "$at_the_limit" ] && [ -z "${status:-}" ]; then
    cmake --preset asan-novptr >/dev/null
    cmake --build --preset asan-novptr --target marrowfen_service
    local build="$root/build/$preset"
    env ASAN_OPTIONS="$options:detect_leaks=1" UBSAN_OPTIONS="$options:print_stacktrace=1" \
      MARROWFEN_E2E_TARGET=linux MARROWFEN_SERVICE="$root/build/asan-novptr/src/marrowfen-helper-service" \
      MARROWFEN_MANAGER="$build/tools/local-service-manager" MARROWFEN_TEST_CHILD="$build/tests/test_child" \
      GTEST_FILTER="$at_the_limit" GTEST_OUTPUT="xml:$build/test-results/e2e_linux_at_the_limit.xml" \
      bash "$root/tests/private_network.sh" "$build/tests/e2e/e2e_tests" || status=$?
  fi
  # A sanitized process that is ended with SIGKILL while LeakSanitizer checks it at its exit (as
  # the tests end the children they launch) leaves its report file empty, or with only the
  # checker's "Unable to get registers from thread" line: no finding, so no report.
  local found="" file
  for file in "$reports"/report*; do
    [ -f "$file" ] || continue
    grep -qvE '^==[0-9]+==Unable to get registers from thread [0-9]+\.$' "$file" && found+=" $file"
  done
  if [ -n "$found" ]; then
    echo "sanitizer reports in $reports:" >&2
    # shellcheck disable=SC2086
    head -n 40 $found >&2
    return 1
  fi
  return "${status:-0}"
}

case "$which" in
  asan) run_preset asan '^(unit_tests|e2e_linux)$' 10 ;;
  tsan) run_preset tsan '^unit_tests$' "$soak" ;;
  all)
    run_preset asan '^(unit_tests|e2e_linux)$' 10
    run_preset tsan '^unit_tests$' "$soak"
    ;;
  *) echo "usage: $0 [asan|tsan|all] [soak seconds]" >&2; exit 2 ;;
esac
echo "sanitizers: no reports"
