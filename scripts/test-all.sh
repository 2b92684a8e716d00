#!/usr/bin/env bash
# Installs what is needed, builds both targets and runs every test: the Linux unit, end-to-end and
# stress tests, the Windows unit tests under Wine, the end-to-end suite against the Windows exe
# under Wine's service manager, the unit and end-to-end tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer against the real service process (any report fails), a short fuzzing
# run of the start body decoder and of the HTTP/1 and HTTP/2 request paths (with the kept
# regressions), the package tests, and the Linux tests and the .deb's package test in a Debian 13
# root, and two clean builds of this commit, which must give the same binaries and packages. The
# sources must be clang-formatted. It ends with the count of tests that passed and that
# were skipped, by name: a skip that docs/testing.md does not name as expected fails the run.
# Every test runs in a network namespace of its own (tests/private_network.sh), so a service that
# already listens on this machine's 127.0.0.1:47890 changes nothing.
#   MARROWFEN_HOST_DEB_TEST=0 leaves out the .deb's test on this machine (it installs the package
#   here with dpkg); it still runs in the Debian 13 root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
debian13_root=${MARROWFEN_DEBIAN13_ROOT:-/var/cache/marrowfen/debian13-root}
started=$SECONDS
step() { echo "=== $1 ($(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s in)"; }

step "dependencies, format, build"
bash scripts/install-deps.sh
bash scripts/check-format.sh
bash scripts/build.sh all

# Each GoogleTest program leaves <build>/test-results/<test>.xml, and ctest its JUnit file there.
fresh_results() { rm -rf "$root/build/$1/test-results" && mkdir -p "$root/build/$1/test-results"; }
fresh_results linux
fresh_results windows
fresh_results asan
step "Linux tests"
ctest --preset linux --output-junit "$root/build/linux/test-results/ctest.xml"
step "Windows tests under Wine"
ctest --preset windows --output-junit "$root/build/windows/test-results/ctest.xml"
step "sanitized tests (ASan, UBSan)"
bash scripts/run-sanitizers.sh asan
step "fuzzing"
bash scripts/run-fuzz.sh
step "package tests"
# As tests/packages/run.sh runs them, each in a network of its own but the containers' test: its
# roots are made from the archive, and each container has a network of its own.
private_network=(bash tests/private_network.sh)
if [ "${MARROWFEN_HOST_DEB_TEST:-1}" = 0 ]; then
  echo "the .deb's test is left out here (MARROWFEN_HOST_DEB_TEST=0); the Debian 13 root runs it"
  bash tests/packages/nspawn_test.sh
else
  "${private_network[@]}" bash tests/packages/deb_test.sh
  bash tests/packages/nspawn_test.sh
fi
"${private_network[@]}" bash tests/packages/signing_test.sh
"${private_network[@]}" --wine bash tests/packages/msi_test.sh
step "reproducible builds"
bash scripts/check-reproducible.sh
step "Debian 13"
bash scripts/test-debian13.sh
step "summary"
bash scripts/test-summary.sh linux="$root/build/linux/test-results" windows="$root/build/windows/test-results" \
  asan="$root/build/asan/test-results" debian13="$debian13_root/build/linux/test-results"
echo "all tests passed in $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
