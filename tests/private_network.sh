#!/usr/bin/env bash
# Runs a test command in a network namespace of its own, whose only interface is a loopback that is
# up: the test's 127.0.0.1:47890 is its own, whatever listens on the machine's. Every ctest entry
# runs through this. As root it takes `unshare -n`; otherwise `unshare -rn` (a user namespace that
# maps this user to root, which the kernel allows unprivileged users on Debian).
#   private_network.sh [--wine] COMMAND [ARG...]
# --wine: under Wine every socket is made by the wineserver, so the prefix's wineserver (and with
# it Wine's service manager) is started anew inside the namespace first and ended afterwards; the
# prefix is the build's (scripts/wine-env.sh). Any wineserver of that prefix outside is ended.
set -euo pipefail
self=$(readlink -f "${BASH_SOURCE[0]}")
here=$(dirname "$self")
export PATH="$PATH:/usr/sbin:/sbin"

if [ "${1:-}" != --inside ]; then
  flags=(--net)
  [ "$(id -u)" = 0 ] || flags+=(--map-root-user)
  exec unshare "${flags[@]}" bash "$self" --inside "$@"
fi
shift
ip link set lo up

if [ "${1:-}" != --wine ]; then
  exec "$@"
fi
shift
root=$(cd "$here/.." && pwd)
source "$root/scripts/wine-env.sh"
wine_up
status=0
"$@" || status=$?
wine_down
exit "$status"
