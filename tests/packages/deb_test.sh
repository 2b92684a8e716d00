#!/usr/bin/env bash
# The .deb: lintian finds no error, dpkg -i puts the files in place and enables the unit, the
# installed binary serves under our local service manager, dpkg -r and -P take it all away again.
# Needs root (dpkg) and a free port 47890.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
source tests/packages/lib.sh

name=marrowfen-helper-service
binary=/usr/sbin/$name
wants=/etc/systemd/system/multi-user.target.wants/$name.service
installed() { dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'ok installed'; }
known() { dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -qv 'not-installed'; }

if known; then
  fail "$name is already on this machine; remove it first (dpkg -P $name)"
fi
port_closed || fail "port 47890 is in use"

work=$(mktemp -d)
manager_pid=
cleanup() {
  # The manager, the service it started and the program that one launched, each by its pid.
  [ -n "$manager_pid" ] && kill -KILL "$manager_pid" 2>/dev/null || true
  for file in "$work/service.pid" "$work/child.pid"; do
    [ -s "$file" ] && kill -KILL "$(cat "$file")" 2>/dev/null || true
  done
  if known; then dpkg -P "$name" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

deb=$(bash scripts/package.sh deb)
# The release's unit folder, as the package has it.
unit=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed -n "s#^\.\(/.*/systemd/system/$name\.service\)\$#\1#p")
[ -n "$unit" ] || fail "the .deb holds no unit"
version=$(dpkg-deb -f "$deb" Version)
check "the .deb is named after the CMake version" test "$(basename "$deb")" = "${name}_${version}_amd64.deb"

timeout 600 lintian --fail-on error --info "$deb"
pass "lintian reports no error"

timeout 300 dpkg -i "$deb" >/dev/null
check "dpkg -i installs the package" installed
check "the binary is in /usr/sbin" test -x "$binary"
check "the binary is stripped" sh -c "! readelf -S '$binary' | grep -q '\.debug_info\|\.symtab'"
check "the unit starts /usr/sbin/$name" grep -qx "ExecStart=$binary" "$unit"
check "a stop leaves the launched program running" grep -qx 'KillMode=process' "$unit"
check "a failed service is started again after 5 s" sh -c \
  "grep -qx 'Restart=on-failure' '$unit' && grep -qx 'RestartSec=5s' '$unit'"
check "systemd accepts the installed unit, its command and man page" systemd-analyze verify "$unit"
check "the unit is enabled" test "$(readlink "$wants")" = "$unit"
check "the man page and the copyright file are there" test -f "/usr/share/man/man8/$name.8.gz" \
  -a -f "/usr/share/doc/$name/copyright"

build/linux/tools/local-service-manager --timeout 20 --pid-file "$work/service.pid" "$binary" >"$work/manager.log" 2>&1 &
manager_pid=$!
check "the installed binary serves under the local service manager" wait_until 20 ping_answers
child=$root/build/linux/tests/test_child
check "it launches a program" start_child "$child" sleep:300:deb-test-child
check "the program's standard error is in the logs" wait_until 10 logs_hold "deb-test-child pid "
child_pid=$(api http://127.0.0.1:47890/logs | sed -n 's/^deb-test-child pid \([0-9]*\)$/\1/p')
echo "$child_pid" >"$work/child.pid"
check "the program runs" process_runs "$child_pid"
check "it stops the program" stop_child
check "the program has ended" wait_until 10 process_gone "$child_pid"
kill -TERM "$manager_pid"
check "SIGTERM stops the service" wait_until 20 process_gone "$manager_pid"
status=0
wait "$manager_pid" || status=$?
manager_pid=
check "SIGTERM stops the service with exit code 0" test "$status" = 0
check "the port is closed after the stop" port_closed

timeout 300 dpkg -r "$name" >/dev/null
check "dpkg -r removes the package" sh -c "! dpkg-query -W -f='\${Status}' $name | grep -q 'ok installed'"
for file in "$binary" "$unit" "/usr/share/man/man8/$name.8.gz" "/usr/share/doc/$name"; do
  check "dpkg -r removes $file" test ! -e "$file"
done
timeout 300 dpkg -P "$name" >/dev/null
check "dpkg -P forgets the package and its enable link" sh -c "! test -L '$wants' && ! dpkg-query -W $name >/dev/null 2>&1"

echo "deb: $passed passed, 0 failed"
