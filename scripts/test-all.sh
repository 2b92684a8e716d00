#!/usr/bin/env bash
# Installs what is needed, builds both targets and runs every test: the Linux unit and end-to-end
# tests, the Windows unit tests under Wine, the end-to-end suite against the Windows exe under
# Wine's service manager, a short fuzzing run of the start body decoder and of the HTTP/1 and
# HTTP/2 request paths (with the kept regressions), the package tests, and the Linux target's build
# and tests in a Debian 13 root. The sources must be clang-formatted.
# Also: two clean builds of this commit must give the same binaries and packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/check-format.sh
bash scripts/build.sh all

source scripts/wine-env.sh
wine_up
trap wine_down EXIT

ctest --preset linux
ctest --preset windows
bash scripts/run-fuzz.sh
bash tests/packages/run.sh
bash scripts/check-reproducible.sh
bash scripts/test-debian13.sh
echo "all tests passed"
