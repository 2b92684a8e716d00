#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: quiet when all is there.
set -euo pipefail

# The release's default Boost (libboost-dev) where it is 1.81 or newer, as on Debian 13; otherwise
# the newest Boost the release has, as libboost1.81-dev on Debian 12, whose default is 1.74.
boost_package() {
  local default
  default=$(apt-cache show --no-all-versions libboost-dev 2>/dev/null | sed -n 's/^Depends: .*libboost\([0-9.]*\)-dev.*/\1/p')
  if [ -n "$default" ] && dpkg --compare-versions "$default" ge 1.81; then
    echo libboost-dev
    return
  fi
  apt-cache pkgnames libboost 2>/dev/null | grep -E '^libboost1\.[0-9]+-dev$' | sort -V | tail -1
}
[ -n "$(apt-cache pkgnames libboost1 2>/dev/null | head -1)" ] || apt-get update -qq

packages=(
  cmake ninja-build g++ pkg-config git ca-certificates debootstrap
  "$(boost_package)" libnghttp2-dev
  googletest libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  wine wine64
  curl libcurl4-openssl-dev nghttp2-client
  dpkg-dev procps
  wixl msitools lintian systemd
  osslsigncode openssl socat diffoscope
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
