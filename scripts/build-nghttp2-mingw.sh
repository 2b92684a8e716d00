#!/usr/bin/env bash
# Builds nghttp2 as a static library for the Windows cross-build, from Debian's own source
# package. Output: $PREFIX/{include,lib}. Skips the work when the library is already there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-$root/.deps/mingw}
[ -f "$prefix/lib/libnghttp2.a" ] && exit 0

# apt-get source needs a deb-src entry; it lives in a file of its own, with the archive and the
# release this machine's apt already uses.
src_list=/etc/apt/sources.list.d/marrowfen-deb-src.sources
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  source "$root/scripts/apt-mirror.sh"
  mirror=${MARROWFEN_DEBIAN_MIRROR:-$(debian_mirror)}
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  if [ -z "$codename" ]; then
    echo "build-nghttp2-mingw: /etc/os-release names no VERSION_CODENAME" >&2
    exit 1
  fi
  cat >"$src_list" <<LIST
Types: deb-src
URIs: $mirror
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
LIST
  apt-get update -qq
fi

work=$root/.deps/src
rm -rf "$work" && mkdir -p "$work"
(cd "$work" && apt-get source -qq --download-only nghttp2 >/dev/null 2>&1 && dpkg-source -x --no-check nghttp2_*.dsc nghttp2 >/dev/null)

# HAVE_CLOCK_GETTIME=0 presets the configure check: with the posix toolchain nghttp2 1.52 finds
# clock_gettime, and a session then fails to link time_now_sec. The prefix map keeps the path of
# this checkout out of the library, as the service's own flags do (mingw's ar writes no dates).
cmake -S "$work/nghttp2" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-posix.cmake" \
  -DCMAKE_C_FLAGS="-ffile-prefix-map=$work=." \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
  -DENABLE_DOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF \
  -DHAVE_CLOCK_GETTIME=0 >/dev/null
cmake --build "$work/build" >/dev/null
cmake --install "$work/build" >/dev/null
rm -rf "$work"
