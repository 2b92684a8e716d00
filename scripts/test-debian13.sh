#!/usr/bin/env bash
# Runs the Linux tests in a Debian 13 (trixie) root, with that release's own compiler and
# libraries: the root is made with debootstrap, from the archive this machine's apt uses, and
# provisioned by scripts/install-deps.sh, the script users run; then the Linux target is built
# there and `ctest --preset linux` (unit, end-to-end, stress) and the .deb's package test run in
# it. The root is kept between runs (MARROWFEN_DEBIAN13_ROOT, by default under /var/cache) with
# its build folder, so a later run installs only what install-deps.sh newly names and builds only
# what changed. Runs as root, in namespaces of its own: nothing stays mounted, and the tests have
# port 47890 to themselves.
#   scripts/test-debian13.sh
# What the tests ran and skipped is left in the root's build/linux/test-results, for
# scripts/test-summary.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${MARROWFEN_DEBIAN13_ROOT:-/var/cache/marrowfen/debian13-root}
export PATH="$PATH:/usr/sbin:/sbin"

if [ ! -f "$target/.marrowfen-ready" ]; then
  source "$root/scripts/apt-mirror.sh"
  mirror=${MARROWFEN_DEBIAN_MIRROR:-$(debian_mirror)}
  command -v debootstrap >/dev/null || {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  }
  rm -rf "$target"
  mkdir -p "$target"
  echo "making a Debian 13 root in $target from $mirror"
  debootstrap --variant=minbase trixie "$target" "$mirror" >/dev/null
  touch "$target/.marrowfen-ready"
fi

# The root's build folder is mounted over the sources' build/, so the presets' folders
# (build/linux, build/packages) are the root's own.
mkdir -p "$target/src" "$target/build" "$root/build"

# In a mount namespace (and, with "net", a network namespace): the sources read-only, the root's
# build folder over their build/, the kernel's file systems, then the command in the root.
in_root() {
  local net=$1 command=$2
  local flags=(--mount --fork)
  [ "$net" = net ] && flags+=(--net)
  unshare "${flags[@]}" bash -euo pipefail -c '
    target=$1 root=$2 command=$3
    mount --make-rprivate /
    mount --bind "$root" "$target/src"
    mount -o remount,bind,ro "$target/src"
    mount --bind "$target/build" "$target/src/build"
    mount -t proc proc "$target/proc"
    mount --rbind /dev "$target/dev"
    mount -t sysfs sys "$target/sys"
    mount -t tmpfs tmp "$target/tmp"
    ip link set lo up 2>/dev/null || true
    chroot "$target" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      bash -euo pipefail -c "$command"
  ' bash "$target" "$root" "$command"
}

# Provisioning needs the archive, so it runs with the machine's network.
cp -L /etc/resolv.conf "$target/etc/resolv.conf"
in_root host-net 'cd /src && bash scripts/install-deps.sh'

# The sources' date for package.sh: a worktree's git folder is outside /src, so git may not
# tell it in there.
source_date=$(git -C "$root" log -1 --format=%ct)
in_root net '
  cd /src
  export SOURCE_DATE_EPOCH='"$source_date"'
  g++ --version | head -1
  # No Windows build here (the package test builds through build.sh, which names one).
  cmake --preset linux -DMARROWFEN_WINDOWS_BUILD_DIR= >/dev/null
  cmake --build --preset linux
  rm -rf build/linux/test-results && mkdir -p build/linux/test-results
  ctest --preset linux --output-junit /src/build/linux/test-results/ctest.xml
  bash tests/packages/deb_test.sh
'
echo "Debian 13: build and tests passed"
