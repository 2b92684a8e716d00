#!/usr/bin/env bash
# Builds the start body fuzz target (preset "fuzz": clang with libFuzzer, ASan and UBSan) and runs it
# for a fixed time from the seed corpus in fuzz/corpus. Exits non-zero on any crash, leak, undefined
# behaviour or failed check; the reproducer is left in build/fuzz/artifacts.
#   scripts/run-fuzz.sh [seconds]     (default 60, or FUZZ_SECONDS)
set -euo pipefail

seconds="${1:-${FUZZ_SECONDS:-60}}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_targets -j2

artifacts="$root/build/fuzz/artifacts"
mkdir -p "$artifacts"
# New inputs go to a scratch folder so the seeds in the repository stay as they are.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

"$root/build/fuzz/fuzz/start_body_fuzz" \
    -max_total_time="$seconds" \
    -max_len=16384 \
    -timeout=10 \
    -rss_limit_mb=2048 \
    -print_final_stats=1 \
    -dict="$root/fuzz/start_body.dict" \
    -artifact_prefix="$artifacts/" \
    "$scratch" "$root/fuzz/corpus"
