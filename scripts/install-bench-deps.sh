#!/usr/bin/env bash
# Installs the Debian packages the benchmarks need: the reference servers (nginx, h2o, nghttpd),
# the load tools (h2load, ab), taskset, ps, and ip for the private network namespace.
# Idempotent: quiet when all is there.
set -euo pipefail

packages=(
  nginx-light h2o nghttp2-server gnuplot-nox
  nghttp2-client apache2-utils
  util-linux procps iproute2
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# The servers' packages would start system-wide instances on port 80; the benchmarks start their
# own, so keep the packages from starting anything while they install.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod +x "$policy"
  trap 'rm -f "$policy"' EXIT
fi

export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
