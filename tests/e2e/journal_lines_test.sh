#!/usr/bin/env bash
# Under a journal, the act lines go to it by the native protocol, with their MESSAGE_ID and fields,
# and not to standard error. A stand-in journal (socat on /run/systemd/journal/socket, in a mount
# namespace of the test's own) takes the datagrams; JOURNAL_STREAM names the service's standard
# error as systemd would. Runs as root, in a network and mount namespace of its own.
#   journal_lines_test.sh SERVICE MANAGER
set -euo pipefail
if [ "${MARROWFEN_IN_NAMESPACE:-}" != 1 ]; then
  # The mounts' propagation is set inside: in a chroot (the Debian 13 root), whose / is no mount
  # point, unshare cannot set it on /, and there the mounts are private already.
  exec env MARROWFEN_IN_NAMESPACE=1 timeout 120 unshare -nm --propagation unchanged bash "$0" "$@"
fi
mount --make-rprivate / 2>/dev/null || true
service=${1:?usage: $0 SERVICE MANAGER}
manager=${2:?usage: $0 SERVICE MANAGER}
ip link set lo up
work=$(mktemp -d)
mount -t tmpfs tmpfs /run 2>/dev/null || { mkdir -p /run && mount -t tmpfs tmpfs /run; }
mkdir -p /run/systemd/journal
socat -u UNIX-RECV:/run/systemd/journal/socket,mode=666 OPEN:"$work/journal",creat,append &
journal=$!
manager_pid=
finish() {
  if [ -n "$manager_pid" ]; then kill "$manager_pid" 2>/dev/null || true; wait "$manager_pid" 2>/dev/null || true; fi
  kill "$journal" 2>/dev/null || true
  wait "$journal" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "FAIL: $*"
  echo "--- journal:"
  cat "$work/journal" 2>/dev/null || true
  echo "--- standard error:"
  cat "$work/err"
  exit 1
}
until [ -S /run/systemd/journal/socket ]; do
  kill -0 "$journal" || fail "socat did not start"
  sleep 0.05
done

exec 3>"$work/err"
JOURNAL_STREAM=$(stat -L -c '%d:%i' "$work/err") "$manager" --timeout 20 --pid-file "$work/pid" "$service" \
  >"$work/out" 2>&3 &
manager_pid=$!
answers() { [ "$(curl -s --max-time 5 http://127.0.0.1:47890/ping)" = 2024125 ]; }
for _ in $(seq 200); do answers && break; kill -0 "$manager_pid" || fail "the service ended"; sleep 0.1; done
answers || fail "the service does not answer"

body='{"path":"/bin/sleep","arg":"100"}'
curl -sS -H 'Content-Type: application/json' -d "$body" http://127.0.0.1:47890/start &
client=$!
wait "$client"
curl -sS -X POST http://127.0.0.1:47890/stop
has_both() { [ "$(grep -c '^MESSAGE_ID=' "$work/journal" 2>/dev/null)" -ge 2 ]; }
for _ in $(seq 100); do has_both && break; sleep 0.1; done
has_both || fail "no two datagrams"

field() { grep -m1 "^$1=" "$work/journal" | cut -d= -f2-; }
grep -qxE 'MESSAGE=started "/bin/sleep" with argument "100": child pid [0-9]+; caller pid '"$client"', user root \(uid 0\), program "[^"]*curl"; HTTP/1\.1' \
  "$work/journal" || fail "no start line naming curl (pid $client)"
grep -qx 'MESSAGE_ID=7f03a248cb204135b112bb0b1b046bd0' "$work/journal" || fail "no start MESSAGE_ID"
grep -qx 'MESSAGE_ID=2cb13d32fa474a3588edc003b48cc8af' "$work/journal" || fail "no stop MESSAGE_ID"
grep -qx 'PRIORITY=6' "$work/journal" || fail "not informational"
[ "$(field CALLER_PID)" = "$client" ] || fail "CALLER_PID is not $client"
grep -qxE 'MESSAGE=stopped child pid '"$(field CHILD_PID)"', killed by signal 9; caller pid [0-9]+, .*' "$work/journal" ||
  fail "no stop line for the started child"
if grep -q 'caller' "$work/err"; then fail "an act line went to standard error too"; fi
echo "ok - the start and stop lines are in the journal with their MESSAGE_ID and fields"
