#!/usr/bin/env bash
# Builds the native Linux target, the mingw-w64 cross-build of the Windows target, or both:
#   scripts/build.sh linux|windows|all     (default all)
# The Linux build knows where the Windows build lives, so its end-to-end suite also runs against
# the Windows exe when both are built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
what=${1:-all}
case "$what" in
  linux | windows | all) ;;
  *)
    echo "usage: $0 linux|windows|all" >&2
    exit 2
    ;;
esac

if [ "$what" != windows ]; then
  cmake --preset linux -DMARROWFEN_WINDOWS_BUILD_DIR="$root/build/windows" >/dev/null
  cmake --build --preset linux -j "$jobs"
fi
if [ "$what" != linux ]; then
  bash scripts/build-nghttp2-mingw.sh
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs"
fi
