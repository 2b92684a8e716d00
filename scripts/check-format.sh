#!/usr/bin/env bash
# Fails when a C++ file of the repository is not as clang-format (.clang-format) would write it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror
