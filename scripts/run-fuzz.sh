#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz": clang with libFuzzer, ASan and UBSan) and runs them:
#   1. every input kept in fuzz/regressions/<target>/ (faults found before), each on its own;
#   2. every seed, whole (the generated seeds of the connection targets include heads larger than
#      the fuzzing length limit);
#   3. each target fuzzing for a fixed time from its seeds: start_body, http1, http2.
# Exits non-zero on any crash, leak, undefined behaviour, hang or failed check; reproducers of new
# faults are left in build/fuzz/artifacts.
#   scripts/run-fuzz.sh [seconds per target]     (default 60, or FUZZ_SECONDS)
#   FUZZ_TARGETS="http1 http2" scripts/run-fuzz.sh 1800   runs only those targets
set -euo pipefail

seconds="${1:-${FUZZ_SECONDS:-60}}"
targets="${FUZZ_TARGETS:-start_body http1 http2}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_targets -j2

bin="$root/build/fuzz/fuzz"
artifacts="$root/build/fuzz/artifacts"
seeds="$root/build/fuzz/seeds"
mkdir -p "$artifacts"
rm -rf "$seeds"
mkdir -p "$seeds/start_body"
cp "$root"/fuzz/corpus/* "$seeds/start_body/"
"$bin/make_fuzz_seeds" "$seeds"
# New inputs go to a scratch folder so that the seeds stay as they are.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

failed=0
declare -A max_len=([start_body]=16384 [http1]=16384 [http2]=32768)
declare -A timeout=([start_body]=10 [http1]=20 [http2]=20)

# Runs each file as one input; a hang past the timeout counts as a failure too.
replay() {
  local target="$1" kind="$2" file
  shift 2
  for file in "$@"; do
    [ -f "$file" ] || continue
    case "$(basename "$file")" in README* | .*) continue ;; esac
    if ! "$bin/${target}_fuzz" -timeout="${timeout[$target]}" -rss_limit_mb=2048 "$file" \
        >"$scratch/replay.log" 2>&1; then
      echo "run-fuzz: $target: $kind input fails: $file" >&2
      grep -E "${target}_fuzz:|ERROR|SUMMARY|Assertion|runtime error" "$scratch/replay.log" | head -5 >&2 || true
      failed=1
    fi
  done
}

for target in $targets; do
  replay "$target" regression "$root/fuzz/regressions/$target"/*
  replay "$target" seed "$seeds/$target"/*
done

for target in $targets; do
  echo "run-fuzz: fuzzing $target for ${seconds}s" >&2
  mkdir -p "$scratch/$target"
  dict=()
  [ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
  if ! "$bin/${target}_fuzz" \
      -max_total_time="$seconds" \
      -max_len="${max_len[$target]}" \
      -timeout="${timeout[$target]}" \
      -rss_limit_mb=2048 \
      -print_final_stats=1 \
      "${dict[@]}" \
      -artifact_prefix="$artifacts/${target}-" \
      "$scratch/$target" "$seeds/$target"; then
    echo "run-fuzz: $target found a fault; its input is in $artifacts" >&2
    failed=1
  fi
done

exit "$failed"
