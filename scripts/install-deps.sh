#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: quiet when all is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git ca-certificates
  libboost1.81-dev libnghttp2-dev
  googletest libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  wine wine64
  curl libcurl4-openssl-dev nghttp2-client
  dpkg-dev procps
  wixl msitools lintian systemd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
