#!/usr/bin/env bash
# Builds one commit twice, in two clean clones at different paths, and compares what comes out:
# the Linux binary, the .deb and the unsigned exe must be byte-identical. The MSI cannot be (its
# product and package codes are new GUIDs at every build): it must be byte-identical but for
# those two codes. Differences are shown by diffoscope.
#
#   scripts/check-reproducible.sh [COMMIT]      (default HEAD; uncommitted changes are not built)
#
# MARROWFEN_REPRO_DIR names the folder for the clones (default: a new one under /tmp, removed
# when all is the same). Runs as root, like the build (install-deps, Debian's nghttp2 source).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
commit=$(git rev-parse --verify "${1:-HEAD}^{commit}")
[ -z "$(git status --porcelain --untracked-files=no)" ] || [ -n "${1:-}" ] ||
  echo "check-reproducible: the worktree has uncommitted changes; building $commit without them" >&2

bash scripts/install-deps.sh  # diffoscope among them

dir=${MARROWFEN_REPRO_DIR:-$(mktemp -d /tmp/marrowfen-repro.XXXXXX)}
mkdir -p "$dir"
# Two paths of different lengths: a path that reached a binary would show.
clones=("$dir/a" "$dir/second-clone")
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")
# The exe in the MSI stays unsigned: a signature is new at every signing.
for setting in $(compgen -e MARROWFEN_SIGN_ || true); do unset "$setting"; done

build_clone() {
  local clone=$1
  rm -rf "$clone"
  git clone --quiet --no-local --no-checkout "$root" "$clone"
  git -C "$clone" checkout --quiet --detach "$commit"
  (
    cd "$clone"
    # Only what goes into the packages: the service, on both targets.
    cmake --preset linux >/dev/null
    cmake --build --preset linux --target marrowfen_service
    bash scripts/build-nghttp2-mingw.sh
    cmake --preset windows >/dev/null
    cmake --build --preset windows --target marrowfen_service
    bash scripts/package.sh all --no-build
  ) >"$clone.log" 2>&1 || {
    tail -30 "$clone.log" >&2
    echo "check-reproducible: the build in $clone failed (log: $clone.log)" >&2
    exit 1
  }
}

start=$SECONDS
for clone in "${clones[@]}"; do
  echo "building $commit in $clone"
  build_clone "$clone"
done
echo "built twice in $((SECONDS - start)) s"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "${clones[0]}/build/linux/CMakeCache.txt")
same=()
differ=()
# show_difference A B: diffoscope's report, its start here and the whole of it in the clones'
# folder. Bounded: a binary with debug info takes it minutes.
show_difference() {
  local report=$dir/diffoscope-$((${#differ[@]})).txt
  diffoscope --timeout 600 --max-report-size 8000000 --text "$report" "$1" "$2" >/dev/null 2>&1 || true
  head -150 "$report"
  echo "(diffoscope's whole report: $report)"
}

compare() {
  local what=$1 a=$2 b=$3
  if cmp -s "$a" "$b"; then
    same+=("$what")
    echo "same:   $what ($(sha256sum <"$a" | cut -c1-16))"
  else
    differ+=("$what")
    echo "DIFFER: $what"
    show_difference "$a" "$b"
  fi
}

# msi_without_codes MSI OUT: the MSI byte for byte, but with its product and package codes
# written as zeros (the string pool and the summary hold them as text).
msi_without_codes() {
  local product package
  product=$(msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p')
  package=$(msiinfo suminfo "$1" | sed -n 's/^Revision number (UUID): //p')
  [ -n "$product" ] && [ -n "$package" ] || return 1
  PRODUCT=$product PACKAGE=$package perl -0777 -pe \
    's/\Q$ENV{PRODUCT}\E|\Q$ENV{PACKAGE}\E/{00000000-0000-0000-0000-000000000000}/g' "$1" >"$2"
}

# msi_text MSI: what diffoscope shows of two MSIs that differ: the summary, every table, and the
# hash of every stream (the cabinet, with the exe, among them).
msi_text() {
  local table stream
  {
    msiinfo suminfo "$1"
    for table in $(msiinfo tables "$1" | LC_ALL=C sort); do
      echo "== table $table"
      msiinfo export "$1" "$table" | tr -d '\r'
    done
    for stream in $(msiinfo streams "$1" | LC_ALL=C sort); do
      echo "== stream $stream $(msiinfo extract "$1" "$stream" | sha256sum | cut -d' ' -f1)"
    done
  } | cat -v # text throughout, so that diffoscope shows lines
}

compare "Linux binary (build/linux/src/marrowfen-helper-service)" \
  {"${clones[0]}","${clones[1]}"}/build/linux/src/marrowfen-helper-service
compare "unsigned exe (build/windows/src/MarrowfenHelperService.exe)" \
  {"${clones[0]}","${clones[1]}"}/build/windows/src/MarrowfenHelperService.exe
compare "Debian package (marrowfen-helper-service_${version}_amd64.deb)" \
  {"${clones[0]}","${clones[1]}"}/build/packages/marrowfen-helper-service_"$version"_amd64.deb
for clone in "${clones[@]}"; do
  msi=$clone/build/packages/MarrowfenHelperService-$version-x64.msi
  msi_without_codes "$msi" "$clone.msi-without-codes"
  msi_text "$msi" >"$clone.msi.txt"
done
if cmp -s {"${clones[0]}","${clones[1]}"}.msi-without-codes; then
  same+=(msi)
  echo "same:   MSI (MarrowfenHelperService-${version}-x64.msi) but for its product and package codes"
else
  differ+=(msi)
  echo "DIFFER: MSI (MarrowfenHelperService-${version}-x64.msi), more than its product and package codes"
  show_difference {"${clones[0]}","${clones[1]}"}.msi.txt
fi

if [ ${#differ[@]} -gt 0 ]; then
  echo "check-reproducible: ${#differ[@]} of $((${#same[@]} + ${#differ[@]})) differ; the clones are in $dir" >&2
  exit 1
fi
[ -n "${MARROWFEN_REPRO_DIR:-}" ] || rm -rf "$dir"
echo "reproducible: ${#same[@]} of ${#same[@]} the same"
