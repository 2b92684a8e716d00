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

# The sanitizer and fuzz runtime of the release's default clang: clang depends on clang-NN, whose
# runtime is libclang-rt-NN-dev (14 on Debian 12, 19 on Debian 13).
clang_rt_package() {
  local major
  major=$(apt-cache show --no-all-versions clang 2>/dev/null | sed -n 's/^Depends: .*clang-\([0-9][0-9]*\).*/\1/p' | head -1)
  if [ -z "$major" ]; then
    echo "install-deps: cannot tell which clang-NN the package clang depends on" >&2
    exit 1
  fi
  echo "libclang-rt-$major-dev"
}
[ -n "$(apt-cache pkgnames libboost1 2>/dev/null | head -1)" ] || apt-get update -qq
boost=$(boost_package)
clang_rt=$(clang_rt_package)

packages=(
  cmake ninja-build g++ pkg-config git ca-certificates debootstrap
  "$boost" libnghttp2-dev
  googletest libgtest-dev libbenchmark-dev
  clang "$clang_rt" clang-format
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  wine wine64
  curl libcurl4-openssl-dev nghttp2-client nghttp2-server nodejs
  dpkg-dev procps iproute2 util-linux
  wixl msitools lintian systemd systemd-container
  osslsigncode openssl socat diffoscope
  softhsm2 libengine-pkcs11-openssl gnupg apt-utils
)
# softhsm2 is the token the tests sign with; osslsigncode reaches a token through OpenSSL's pkcs11
# engine (libengine-pkcs11-openssl), on Debian 12 and 13 alike. gnupg signs SHA256SUMS and the
# apt repository, which apt-ftparchive (apt-utils) lays out.
# systemd's pkg-config file, which names the release's unit folder: in systemd-dev where the
# release has that package (Debian 13), in systemd itself before (Debian 12).
if apt-cache show systemd-dev >/dev/null 2>&1; then packages+=(systemd-dev); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
