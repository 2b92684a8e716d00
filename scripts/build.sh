#!/usr/bin/env bash
# Builds both targets: linux (native) and windows (mingw-w64 cross-build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
bash scripts/build-nghttp2-mingw.sh
cmake --preset linux -DMARROWFEN_WINDOWS_BUILD_DIR="$root/build/windows" >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset linux -j "$jobs"
cmake --build --preset windows -j "$jobs"
