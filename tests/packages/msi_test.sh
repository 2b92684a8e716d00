#!/usr/bin/env bash
# The MSI under Wine, in a Wine prefix of its own, signed as a release is (with a throw-away
# code-signing root): msiexec installs and starts the signed service, which answers every route
# and launches a program; two upgrades to newer MSIs replace it in place (one service, the new
# exe, the account kept or changed as asked); msiexec /x takes service, port and files away and
# leaves the launched program running. Needs a free port 47890.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
source tests/packages/lib.sh
source tests/packages/test_signer.sh
source scripts/wine-env.sh
export WINEPREFIX=$root/build/wineprefix-msi

name=MarrowfenHelperService
service_key="HKLM\\System\\CurrentControlSet\\Services\\$name"
event_source_key="HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\$name"
uninstall_key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
saved_key="HKLM\\Software\\Marrowfen\\Helper Service"
install_dir="$WINEPREFIX/drive_c/Program Files/Marrowfen Helper Service"
svcctl=build/windows/tools/svcctl.exe
windows_path() { local path=${1//\//\\}; echo "Z:$path"; }

port_closed || fail "port 47890 is in use"
work=$(mktemp -d)
test_tsa_pid=
cleanup() {
  local status=$?
  # Ends every Wine process of this prefix: the service and the programs it launched.
  wine_down
  [ -z "$test_tsa_pid" ] || kill "$test_tsa_pid" 2>/dev/null || true
  rm -rf "$work"
  # A failed run leaves the prefix to look into; the next run starts anew anyway.
  if [ "$status" = 0 ]; then rm -rf "$WINEPREFIX"; fi
}
trap cleanup EXIT

# Every run starts from a new prefix, so nothing of an earlier run is found installed.
wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
wine_up
# Wine's service manager starts with the first Wine program, and every service inherits its
# environment and standard error. Wine's event log keeps nothing: it writes each error report's
# strings to its eventlog debug channel, so that is where the service's reports appear.
services_log=$work/services.log
WINEDEBUG=-all,err+eventlog timeout 120 wineboot >/dev/null 2>"$services_log"

# Three versions: the CMake one, and two newer ones with exes that differ from it (bytes past
# the end of a PE image are not loaded), so the tests see which one is installed. package.sh
# signs and timestamps each exe and each MSI with the test certificate.
make_test_signer "$work/pki"
start_test_tsa "$work/pki"
export MARROWFEN_SIGN_TIMESTAMP_URL=$test_tsa_url
msi1=$(bash scripts/package.sh msi --out "$work/msi1")
v1=$(msiinfo export "$msi1" Property | tr -d '\r' | sed -n 's/^ProductVersion\t//p')
IFS=. read -r major minor build <<<"$v1"
exe1=build/windows/src/$name.exe
for n in 2 3; do
  cp "$exe1" "$work/$name-$n.exe"
  echo "package test build $n" >>"$work/$name-$n.exe"
  bash scripts/package.sh msi --version "$major.$minor.$((build + n - 1))" --windows-exe "$work/$name-$n.exe" \
    --out "$work/msi$n" >/dev/null
done
msi2=$(echo "$work"/msi2/*.msi)
msi3=$(echo "$work"/msi3/*.msi)
check "the MSI is named after the CMake version" test "$(basename "$msi1")" = "$name-$v1-x64.msi"
signature_verifies() {
  osslsigncode verify -CAfile "$work/pki/ca.pem" -TSA-CAfile "$work/pki/ca.pem" -in "$1" >/dev/null 2>&1
}
for msi in "$msi1" "$msi2" "$msi3"; do
  check "$(basename "$msi"): the MSI's signature verifies" signature_verifies "$msi"
done
# Windows Installer passes a property from an install that elevates through UAC only when it is
# listed here; Wine passes it either way.
check "SERVICEACCOUNT is a secure property" sh -c \
  "msiinfo export '$msi1' Property | grep -P '^SecureCustomProperties\t' | tr ';\t' '\n\n' | grep -qx SERVICEACCOUNT"

# Recovery: MsiConfigureServices carries out the MsiServiceConfigFailureActions table between
# InstallServices and StartServices. Wine's installer has no such action (it passes over it), so
# the table is what is checked: restart after 5 s on the first and second failure, nothing on the
# third, the count reset after a day, at install and reinstall.
check "the MSI sets the service's failure actions" test \
  "$(msiinfo export "$msi1" MsiServiceConfigFailureActions | tr -d '\r' | tail -n +4)" = \
  "$(printf 'ServiceRecovery\t%s\t5\t86400\t\t\t1[~]1[~]0\t5000[~]5000[~]0\tServiceExe' "$name")"
check "the failure actions are set after the service is installed and before it starts" test \
  "$(msiinfo export "$msi1" InstallExecuteSequence | tr -d '\r' | grep -P '^(InstallServices|MsiConfigureServices|StartServices)\t' |
    sort -t$'\t' -k3n | cut -f1 | tr '\n' ' ')" = "InstallServices MsiConfigureServices StartServices "

product_code() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p'; }
# reg_value KEY NAME: the data of one registry value, empty when there is none.
reg_value() {
  timeout 60 wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$2 *REG_[A-Z_]* *//p" || true
}
no_key() { ! timeout 60 wine reg query "$1" >/dev/null 2>&1; }
msiexec() {
  local verb=$1 msi=$2 log=$work/msiexec-$(basename "$2")-$1.log
  shift 2
  if ! timeout 300 wine msiexec "$verb" "$(windows_path "$msi")" /qn /l*v "$(windows_path "$log")" "$@"; then
    tail -40 "$log" >&2 || true
    return 1
  fi
}
service_state() { timeout 60 wine "$svcctl" "$name" query 2>/dev/null | tr -d '\r'; }
service_pid() { service_state | sed -n 's/.* pid=\([0-9]*\).*/\1/p'; }
service_running() { timeout 90 wine "$svcctl" "$name" wait 4 60 >/dev/null; }
# The Linux pid of the Wine process that runs our test program with the given marker.
child_pid() { pgrep -f "test_child.exe sleep:600:$1" | head -1; }
child_runs() { child_pid "$1" >/dev/null; }

# installed VERSION MSI EXE ACCOUNT: what every install and upgrade must leave behind.
installed() {
  local version=$1 msi=$2 exe=$3 account=$4
  check "$version: the service is running" service_running
  check "$version: sc query shows it RUNNING" sh -c "timeout 60 wine sc query $name | grep -q RUNNING"
  check "$version: the installed exe is this version's, signed" signed_copy_of "$exe" "$install_dir/$name.exe"
  check "$version: the installed exe's signature verifies" signature_verifies "$install_dir/$name.exe"
  # Windows Installer quotes the path, Wine 8's leaves it bare.
  check "$version: the service starts the installed exe" test \
    "$(reg_value "$service_key" ImagePath | tr -d '"')" = 'C:\Program Files\Marrowfen Helper Service\MarrowfenHelperService.exe'
  check "$version: it starts automatically as its own process" test \
    "$(reg_value "$service_key" Start)/$(reg_value "$service_key" Type)" = 0x2/0x10
  check "$version: it has a display name" test "$(reg_value "$service_key" DisplayName)" = "Marrowfen Helper Service"
  check "$version: it has a description" sh -c "test -n \"\$1\"" - "$(reg_value "$service_key" Description)"
  check "$version: it runs as $account" test "$(reg_value "$service_key" ObjectName)" = "$account"
  check "$version: the event source names the installed exe as its message file" test \
    "$(reg_value "$event_source_key" EventMessageFile)" = 'C:\Program Files\Marrowfen Helper Service\MarrowfenHelperService.exe'
  check "$version: the message file is an expandable string" sh -c \
    "timeout 60 wine reg query '$event_source_key' /v EventMessageFile 2>/dev/null | grep -q REG_EXPAND_SZ"
  check "$version: the event source supports errors, warnings and information" test \
    "$(reg_value "$event_source_key" TypesSupported)" = 0x7
  check "$version: Windows lists this version as installed" test \
    "$(reg_value "$uninstall_key\\$(product_code "$msi")" DisplayVersion)" = "$version"
  # The service reports running before it binds its listener, so the test waits for the listener.
  check "$version: /ping answers" listener_answers
}

# listener_answers: /ping answers within a minute; when it does not, what the service, its
# manager and the port show goes to the log.
listener_answers() {
  wait_until 60 ping_answers && return 0
  {
    echo "--- /ping did not answer; the service's state: $(service_state)"
    echo "--- what listens:"
    ss -ltnp 2>&1 || true
    echo "--- the event log channel and the manager's standard error:"
    tail -40 "$services_log" || true
    echo "--- Wine processes:"
    pgrep -af 'wine|\.exe' || true
  } >&2
  return 1
}

echo "installing $(basename "$msi1")"
msiexec /i "$msi1"
pass "msiexec /i installs the MSI"
installed "$v1" "$msi1" "$exe1" LocalSystem

# A second service of the installed exe finds the port taken: its fatal line goes to the event
# log under the installed source.
second=${name}Second
timeout 60 wine sc create "$second" binPath= 'C:\Program Files\Marrowfen Helper Service\MarrowfenHelperService.exe' >/dev/null
timeout 60 wine sc start "$second" >/dev/null || true
event_report() {
  grep -qE '^[0-9a-f]+:err:eventlog:ReportEventW L"error binding to 127\.0\.0\.1:47890: error creating server listener: .+ \(os error 10048\)"$' \
    "$services_log"
}
check "with the port taken, the fatal line goes to the event log" wait_until 30 event_report
timeout 60 wine sc stop "$second" >/dev/null 2>&1 || true
timeout 60 wine sc delete "$second" >/dev/null
check "the installed service still answers" ping_answers

child=$(windows_path "$root/build/windows/tests/test_child.exe")
check "POST /start launches a program" start_child "$child" sleep:600:first
check "GET /logs shows what it wrote" wait_until 20 logs_hold "first pid "
check "the program runs" wait_until 10 child_runs first
first_pid=$(child_pid first)
check "POST /stop ends it" stop_child
check "the program has ended" wait_until 20 process_gone "$first_pid"
check "a refused route still answers 405" test \
  "$(api -o /dev/null -w '%{http_code}' -X DELETE http://127.0.0.1:47890/ping)" = 405
check "POST /start launches the program that outlives the service" start_child "$child" sleep:600:kept
check "the kept program runs" wait_until 20 child_runs kept
kept_pid=$(child_pid kept)

v2=$major.$minor.$((build + 1))
old_pid=$(service_pid)
echo "upgrading to $v2 under another account"
msiexec /i "$msi2" 'SERVICEACCOUNT=NT AUTHORITY\LocalService'
pass "msiexec /i upgrades to $v2"
installed "$v2" "$msi2" "$work/$name-2.exe" 'NT AUTHORITY\LocalService'
check "$v2: a new service process runs" test "$(service_pid)" != "$old_pid"
check "$v2: the older version is no longer installed" no_key "$uninstall_key\\$(product_code "$msi1")"

v3=$major.$minor.$((build + 2))
echo "upgrading to $v3, account not given"
msiexec /i "$msi3"
pass "msiexec /i upgrades to $v3"
installed "$v3" "$msi3" "$work/$name-3.exe" 'NT AUTHORITY\LocalService'
check "$v3: the older version is no longer installed" no_key "$uninstall_key\\$(product_code "$msi2")"
check "the program launched before the upgrades still runs" process_runs "$kept_pid"

echo "uninstalling"
msiexec /x "$msi3"
pass "msiexec /x uninstalls"
check "the service is gone" no_key "$service_key"
check "the event source is gone" no_key "$event_source_key"
check "the service manager no longer knows it" sh -c "timeout 60 wine $svcctl $name query | grep -q 'error=1060'"
check "the port is closed" wait_until 20 port_closed
check "the installed files are gone" test ! -e "$install_dir"
check "the saved account is gone" no_key "$saved_key"
check "Windows lists no version as installed" no_key "$uninstall_key\\$(product_code "$msi3")"
check "the launched program still runs" process_runs "$kept_pid"

echo "msi: $passed passed, 0 failed"
