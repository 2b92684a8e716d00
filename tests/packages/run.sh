#!/usr/bin/env bash
# The package tests: the .deb with dpkg and lintian, the .deb under systemd in Debian 12 and 13
# containers (installed from and upgraded through a signed apt repository), the signing of the exe
# and the MSI (a PKCS#12 file, a SoftHSM2 token), signed checksums and the release refusals, then
# the signed MSI with msiexec under Wine.
# Runs as root (dpkg) while nothing else uses port 47890.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/deb_test.sh"
bash "$here/nspawn_test.sh"
bash "$here/signing_test.sh"
bash "$here/msi_test.sh"
