#!/usr/bin/env bash
# Installs what is needed, builds, and runs the service in the foreground until Ctrl-C:
#   scripts/run-service.sh            the Linux build under our local service manager
#   scripts/run-service.sh --windows  the Windows build under Wine's service manager
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
if [ "${1:-}" = "--windows" ]; then bash scripts/build.sh windows; else bash scripts/build.sh linux; fi >/dev/null

if [ "${1:-}" != "--windows" ]; then
  exec build/linux/tools/local-service-manager build/linux/src/marrowfen-helper-service
fi

source scripts/wine-env.sh
wine_up
name=MarrowfenHelperService
exe="Z:${root//\//\\}\\build\\windows\\src\\MarrowfenHelperService.exe"
svcctl=build/windows/tools/svcctl.exe
stop() {
  wine "$svcctl" "$name" stop-and-wait || true
  wine sc delete "$name" >/dev/null 2>&1 || true
  wine_down
}
wine sc delete "$name" >/dev/null 2>&1 || true
wine sc create "$name" binPath= "$exe" >/dev/null
wine sc start "$name" >/dev/null
trap stop EXIT
trap 'exit 0' INT TERM
wine "$svcctl" "$name" wait 4 30 >/dev/null
echo "MarrowfenHelperService is running under Wine's service manager, listening on http://127.0.0.1:47890 (Ctrl-C stops it)"
while wine "$svcctl" "$name" query | grep -q 'state=4 '; do sleep 2; done
