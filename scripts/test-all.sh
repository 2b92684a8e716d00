#!/usr/bin/env bash
# Installs what is needed, builds both targets and runs every test: the Linux unit and end-to-end
# tests, the Windows unit tests under Wine, the end-to-end suite against the Windows exe under
# Wine's service manager, and a short fuzzing run of the start body decoder and of the HTTP/1 and
# HTTP/2 request paths, with the kept regressions. The sources must be clang-formatted.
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
echo "all tests passed"
