#!/usr/bin/env bash
# Counts what the test runs ran and skipped, by name, and fails on any skip that docs/testing.md
# does not name as expected for that kind of machine.
#   scripts/test-summary.sh NAME=DIR ...
# Each DIR is a build folder's test-results/: one GoogleTest XML file per ctest test
# (<test>.xml) and ctest's own JUnit file (ctest.xml), whose skipped tests (exit code 77) count
# too. The kind of a run is "wine" for the Windows build's tests and the suite against the
# Windows exe (e2e_wine), "linux" for the rest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# "- `kind` `Suite.Test`: why", in docs/testing.md's list of expected skips.
expected=$(sed -n -E 's/^- `([a-z0-9]+)` `([^`]+)`.*/\1 \2/p' "$root/docs/testing.md")

ran=0 skipped=0 failed=0 disabled=0
unexpected=()
skip_lines=()
disabled_lines=()
for run in "$@"; do
  name=${run%%=*} dir=${run#*=}
  if ! compgen -G "$dir/*.xml" >/dev/null; then
    echo "test-summary: $name: no results in $dir" >&2
    exit 1
  fi
  for file in "$dir"/*.xml; do
    test=$(basename "$file" .xml)
    kind=linux
    [ "$name" = windows ] || [ "$test" = e2e_wine ] && kind=wine
    # One line per case: state and Suite.Test, from GoogleTest's testcase elements, or from
    # ctest's testcase elements for ctest.xml (only its skips: the rest are counted by their cases).
    while read -r state case; do
      case $state in
        run) ran=$((ran + 1)) ;;
        failed) ran=$((ran + 1)) failed=$((failed + 1)) ;;
        disabled)
          disabled=$((disabled + 1))
          disabled_lines+=("$name/$test: $case")
          ;;
        skipped)
          skipped=$((skipped + 1))
          if grep -qxF "$kind $case" <<<"$expected"; then
            skip_lines+=("$name/$test ($kind): $case (expected)")
          else
            skip_lines+=("$name/$test ($kind): $case (NOT EXPECTED)")
            unexpected+=("$name/$test ($kind): $case")
          fi
          ;;
      esac
    done < <(awk -v ctest="$([ "$test" = ctest ] && echo 1 || echo 0)" '
      function attr(line, key,   m) {
        if (match(line, " " key "=\"[^\"]*\"")) return substr(line, RSTART + length(key) + 3, RLENGTH - length(key) - 4)
        return ""
      }
      function flush() {
        if (current == "") return
        if (ctest) { if (state == "skipped") print "skipped", current }
        else print state, current
        current = ""
      }
      /<testcase / {
        flush()
        current = ctest ? attr($0, "name") : attr($0, "classname") "." attr($0, "name")
        status = attr($0, "status"); result = attr($0, "result")
        state = "run"
        if (ctest && (status == "notrun" || status == "disabled")) state = "skipped"
        if (!ctest && result == "skipped") state = "skipped"
        if (!ctest && (status == "notrun" || result == "suppressed")) state = "disabled"
        if ($0 ~ /\/>[ \t]*$/) flush()
        next
      }
      current != "" && /<skipped/ { if (state != "disabled") state = "skipped" }
      current != "" && /<failure/ { state = "failed" }
      current != "" && /<\/testcase>/ { flush() }
      END { flush() }
    ' "$file")
  done
done

echo "--- test summary"
for line in "${skip_lines[@]}"; do echo "skipped: $line"; done
for line in "${disabled_lines[@]}"; do echo "disabled (not a check of its own): $line"; done
echo "tests: $((ran - failed)) passed, $failed failed, $skipped skipped"
if [ ${#unexpected[@]} -gt 0 ]; then
  echo "test-summary: ${#unexpected[@]} skip(s) not named in docs/testing.md's expected skips:" >&2
  printf '  %s\n' "${unexpected[@]}" >&2
  exit 1
fi
[ "$failed" = 0 ]
