#!/usr/bin/env bash
# Builds the Linux target in a Debian 13 (trixie) root, with that release's own compiler and
# libraries, and runs the Linux unit and end-to-end tests there. The root is made once with
# debootstrap from the archive of this machine's apt sources and kept between runs
# (MARROWFEN_DEBIAN13_ROOT, by default under /var/cache); the build folder lives in it too, so a
# second run builds only what changed.
# Runs as root, in mount and network namespaces of its own: nothing stays mounted, and the tests
# have port 47890 to themselves.
#   scripts/test-debian13.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${MARROWFEN_DEBIAN13_ROOT:-/var/cache/marrowfen/debian13-root}
export PATH="$PATH:/usr/sbin:/sbin"

# What the build and the Linux tests need, as scripts/install-deps.sh names it for Debian 12.
packages=(
  cmake ninja-build g++ pkg-config libboost-dev libnghttp2-dev googletest libgtest-dev
  libbenchmark-dev curl libcurl4-openssl-dev nghttp2-client procps iproute2 ca-certificates
)

if [ ! -f "$target/.marrowfen-ready" ]; then
  command -v debootstrap >/dev/null || {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  }
  mirror=$(bash "$root/scripts/debian-mirror.sh")
  rm -rf "$target"
  mkdir -p "$target"
  echo "making a Debian 13 root in $target"
  debootstrap --variant=minbase trixie "$target" "$mirror" >/dev/null
  chroot "$target" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${packages[@]}" >/dev/null
  touch "$target/.marrowfen-ready"
fi

mkdir -p "$target/src" "$target/build"
# Inside the namespaces: the sources read-only, the kernel's file systems, and loopback up.
unshare --mount --net --fork bash -euo pipefail -c '
  target=$1
  root=$2
  mount --make-rprivate /
  mount --bind "$root" "$target/src"
  mount -o remount,bind,ro "$target/src"
  mount -t proc proc "$target/proc"
  mount --rbind /dev "$target/dev"
  mount -t sysfs sys "$target/sys"
  mount -t tmpfs tmp "$target/tmp"
  ip link set lo up
  chroot "$target" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root bash -euo pipefail -c "
    g++ --version | head -1
    cmake -S /src -B /build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build /build/linux -j \$(nproc)
    cd /build/linux
    ctest --output-on-failure -R \"^(unit_tests|e2e_linux)\$\"
  "
' bash "$target" "$root"
echo "Debian 13: build and tests passed"
