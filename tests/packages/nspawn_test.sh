#!/usr/bin/env bash
# The .deb under real systemd: boots a Debian 12 and a Debian 13 root with systemd-nspawn, installs
# the package there with apt and checks what the unit promises: active only once /ping answers, a
# crash restarts it 5 s later, a stop leaves the launched program running, a taken port fails the
# start with the service's line in the journal, an upgrade restarts it, a purge takes it all away.
# apt installs and upgrades from a signed repository made by scripts/apt-repo.sh, added with
# signed-by= the release key, and refuses a repository signed by another key.
#   tests/packages/nspawn_test.sh [RELEASE...]        (default: bookworm trixie)
# The roots are made once with debootstrap, from the machine's own apt sources, and kept in
# /var/cache/marrowfen/nspawn-<release>-root (MARROWFEN_NSPAWN_CACHE); each boot writes to a tmpfs
# overlay only, so runs leave the roots as they were. The containers have a network of their own
# (loopback only), so their port 47890 is theirs. Needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
source tests/packages/lib.sh
source tests/packages/test_signer.sh
export PATH="$PATH:/usr/sbin:/sbin"

name=marrowfen-helper-service
cache=${MARROWFEN_NSPAWN_CACHE:-/var/cache/marrowfen}
releases=("$@")
[ ${#releases[@]} -gt 0 ] || releases=(bookworm trixie)
for tool in systemd-nspawn debootstrap nsenter; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

work=$(mktemp -d)
chmod 755 "$work"
nspawn_pid=
init_pid=
holder_pid=
cgroups=()
# Ends the container: a poweroff through nspawn (SIGTERM), else its init and nspawn at once.
end_container() {
  [ -n "$nspawn_pid" ] || return 0
  kill -TERM "$nspawn_pid" 2>/dev/null || true
  if ! wait_until 60 process_gone "$nspawn_pid"; then
    [ -z "$init_pid" ] || kill -KILL "$init_pid" 2>/dev/null || true
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  wait "$nspawn_pid" 2>/dev/null || true
  [ -z "$holder_pid" ] || wait "$holder_pid" 2>/dev/null || true
  nspawn_pid='' init_pid='' holder_pid=''
  # The cgroups made for it, once empty, innermost first.
  local dir
  for dir in "${cgroups[@]}"; do
    [ -d "$dir" ] && find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  cgroups=()
}
cleanup() {
  end_container
  stop_test_openpgp "$work/keys" release
  stop_test_openpgp "$work/keys" other
  rm -rf "$work"
}
trap cleanup EXIT

# The first alternative of each dependency of a .deb, without its version.
deb_depends() {
  dpkg-deb -f "$1" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' -e '/^$/d'
}

# make_root RELEASE PACKAGE...: the cached root of that release with those packages in it.
make_root() {
  local release=$1
  shift
  local tree=$cache/nspawn-$release-root
  # One run at a time makes or changes a root.
  mkdir -p "$cache"
  exec 9>"$cache/nspawn-$release-root.lock"
  flock 9
  if [ ! -f "$tree/.marrowfen-ready" ]; then
    local mirror
    source scripts/apt-mirror.sh
    mirror=${MARROWFEN_DEBIAN_MIRROR:-$(debian_mirror)}
    rm -rf "$tree" "$tree.new"
    echo "making a $release root in $tree from $mirror" >&2
    timeout 1800 debootstrap --variant=minbase --include="$(
      IFS=,
      echo "$*"
    )" "$release" "$tree.new" "$mirror" >"$work/debootstrap.log" 2>&1 ||
      {
        tail -n 20 "$work/debootstrap.log" >&2
        fail "debootstrap of $release"
      }
    # An empty machine id: systemd makes one at each boot.
    : >"$tree.new/etc/machine-id"
    touch "$tree.new/.marrowfen-ready"
    mv "$tree.new" "$tree"
  fi
  # A package that a newer .deb needs and the root lacks is added to the cached root.
  local package missing=()
  for package in "$@"; do
    chroot "$tree" dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "adding to the $release root: ${missing[*]}" >&2
    chroot "$tree" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
    chroot "$tree" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      --no-install-recommends "${missing[@]}" >&2
    chroot "$tree" apt-get clean
  fi
  exec 9>&-
  echo "$tree"
}

# boot TREE RELEASE: boots it in the background and waits until systemd has finished starting up.
boot() {
  local tree=$1 release=$2
  local run=(systemd-nspawn --quiet --boot --directory="$tree" --machine="marrowfen-$release"
    --register=no --keep-unit --private-network --volatile=overlay --bind-ro="$work/debs:/debs"
    --console=pipe)
  # Where no systemd manages the host's cgroups (a v1 or hybrid layout), the container gets
  # cgroups of its own to live in, and inside the unified layout of a current Debian machine (on v1
  # Debian 13's systemd runs only as deprecated, and later ones not at all).
  local prefix=()
  if [ "$(stat -fc %T /sys/fs/cgroup)" != cgroup2fs ]; then
    local dir
    for dir in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do
      [ -d "$dir" ] || continue
      mkdir "$dir/marrowfen-nspawn-$$"
      cgroups+=("$dir/marrowfen-nspawn-$$")
    done
    [ ${#cgroups[@]} -gt 0 ] || fail "no name=systemd or unified cgroup hierarchy to boot systemd in"
    # sh -c: moves itself into the cgroups, then becomes nspawn.
    prefix=(env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 sh -c
      'n=$1; shift; i=0; while [ $i -lt "$n" ]; do echo $$ >"$1/cgroup.procs"; shift; i=$((i + 1)); done; exec "$@"'
      sh "${#cgroups[@]}" "${cgroups[@]}")
  fi
  "${prefix[@]}" "${run[@]}" </dev/null >"$work/console-$release.log" 2>&1 &
  nspawn_pid=$!
  if ! wait_until 60 container_init_found; then
    tail -n 30 "$work/console-$release.log" >&2
    fail "$release: systemd-nspawn starts the container's init"
  fi
  local state=
  wait_for_startup() {
    state=$(inside systemctl is-system-running 2>"$work/state.err") || true
    [ "$state" = running ] || [ "$state" = degraded ]
  }
  if ! wait_until 180 wait_for_startup; then
    boot_report "$release"
    fail "$release: systemd finishes starting up (state: ${state:-none})"
  fi
  pass "$release: systemd boots in the container ($state)"
  if [ "$state" = degraded ]; then inside systemctl --failed --no-pager >&2 || true; fi
}
# What a boot that does not finish shows: the console, the last systemctl error, the processes.
boot_report() {
  tail -n 30 "$work/console-$1.log" "$work/state.err" >&2 || true
  ps -o pid,ppid,stat,wchan:24,etime,cmd -p "$nspawn_pid" -p "$init_pid" --ppid "$init_pid" >&2 || true
  inside journalctl -b --no-pager -n 40 >&2 || true
}
container_init_found() {
  process_runs "$nspawn_pid" || fail "systemd-nspawn ended early: $(tail -n 5 "$work"/console-*.log)"
  # nspawn's first child sets up the container and ends; the init it started is then nspawn's
  # child too, and pid 1 of a pid namespace one below ours (NSpid: <pid here> 1).
  local pid levels
  levels=$(awk '/^NSpid:/ { print NF }' /proc/self/status)
  for pid in $(ps -o pid= --ppid "$nspawn_pid"); do
    if awk -v n=$((levels + 1)) '/^NSpid:/ { found = NF == n && $n == 1 } END { exit !found }' \
      "/proc/$pid/status" 2>/dev/null; then
      init_pid=$pid
      return 0
    fi
  done
  return 1
}

# inside COMMAND...: runs it in the container, with a plain environment.
inside() {
  nsenter --target "$init_pid" --all env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# The service's answers, from inside the container.
in_api() { inside curl -sS --max-time 20 "$@"; }
in_ping_answers() { [ "$(inside curl -s --max-time 5 http://127.0.0.1:47890/ping)" = 2024125 ]; }
in_port_closed() { ! inside curl -s --max-time 5 -o /dev/null http://127.0.0.1:47890/ping; }
property() { inside systemctl show -P "$1" "$name.service"; }
unit_is() { [ "$(inside systemctl is-active "$name.service")" = "$1" ]; }
restarted_once() { [ "$(property NRestarts)" = 1 ] && unit_is active; }
in_process_runs() {
  local state
  state=$(inside sh -c "sed 's/.*) //' /proc/$1/stat 2>/dev/null | cut -d' ' -f1") || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
in_process_gone() { ! in_process_runs "$1"; }
# in_kill SIGNAL PID: the shell's kill, as the root has no procps.
in_kill() { inside sh -c 'kill -s "$1" "$2"' sh "$1" "$2"; }
# The pids of the processes in the container that PARENT started, whose command name is COMM.
in_children() {
  inside sh -c 'cat /proc/[0-9]*/stat 2>/dev/null' | awk -v parent="$1" -v comm="($2)" \
    '$4 == parent && $2 == comm { print $1 }'
}
# Active, and the moment it is, /ping answers at the first try.
active_then_answers() {
  unit_is active || return 1
  in_ping_answers || fail "$release: the unit is active and /ping does not answer"
}

# The two packages: the CMake version, and a newer one for the upgrade.
mkdir -p "$work/debs/newer"
deb=$(bash scripts/package.sh deb)
version=$(dpkg-deb -f "$deb" Version)
IFS=. read -r major minor build <<<"$version"
newer_version=$major.$minor.$((build + 1))
newer=$(bash scripts/package.sh deb --version "$newer_version" --out "$work/debs/newer")
chmod -R a+rX "$work/debs"
mapfile -t depends < <(deb_depends "$deb")

# The repositories: the release key's, in its GnuPG home as a release manager keeps it, and one
# signed by another key with an exported key file, which apt must refuse.
mkdir -p "$work/keys"
make_test_openpgp "$work/keys" release
make_test_openpgp "$work/keys" other
cp "$work/keys/release.gpg" "$work/debs/marrowfen-archive-keyring.gpg"
# publish DIR KEY DEB...: DIR holds the .debs, signed by KEY.
publish() {
  local dir=$1 key=$2
  shift 2
  if [ "$key" = release ]; then
    MARROWFEN_SIGN_OPENPGP_HOME=$work/keys/release.home MARROWFEN_SIGN_OPENPGP_KEY_ID=$(cat "$work/keys/release.fpr") \
      MARROWFEN_SIGN_OPENPGP_PASSPHRASE_FILE=$work/keys/release.pass bash scripts/apt-repo.sh "$dir" "$@" >/dev/null
  else
    MARROWFEN_SIGN_OPENPGP_KEY=$work/keys/$key.key MARROWFEN_SIGN_OPENPGP_PASSPHRASE_FILE=$work/keys/$key.pass \
      bash scripts/apt-repo.sh "$dir" "$@" >/dev/null
  fi
}
publish "$work/debs/other-repo" other "$newer"
keyring=/usr/share/keyrings/marrowfen-archive-keyring.gpg
# in_apt_update LIST: apt-get update of that sources list only: the container has no way to the
# Debian archive of its sources.list.
in_apt_update() {
  inside apt-get update -o "Dir::Etc::SourceList=/etc/apt/sources.list.d/$1" -o Dir::Etc::SourceParts=- \
    -o APT::Get::List-Cleanup=0
}
in_apt() { inside env DEBIAN_FRONTEND=noninteractive apt-get -y -qq "$@"; }
candidate() { inside apt-cache policy "$name" | sed -n 's/^ *Candidate: //p'; }

for release in "${releases[@]}"; do
  started=$SECONDS
  tree=$(make_root "$release" systemd curl "${depends[@]}")
  rm -rf "$work/debs/repo"
  publish "$work/debs/repo" release "$deb"
  boot "$tree" "$release"

  # The repository as a user adds it; apt starts the service through the postinst, and systemctl
  # waits for the service's READY=1.
  inside install -m 0644 /debs/marrowfen-archive-keyring.gpg "$keyring"
  inside sh -c "echo 'deb [signed-by=$keyring] file:/debs/repo marrowfen main' >/etc/apt/sources.list.d/marrowfen.list"
  updated() { in_apt_update marrowfen.list >"$work/update.log" 2>&1; }
  status=0
  updated || status=$?
  [ "$status" = 0 ] || cat "$work/update.log" >&2
  check "$release: apt-get update takes the signed repository, with no warning" sh -c \
    "test $status = 0 && ! grep -q '^[WE]:' '$work/update.log'"
  check "$release: the repository offers $version" test "$(candidate)" = "$version"
  in_apt install "$name" >"$work/apt.log" 2>&1 ||
    {
      cat "$work/apt.log" >&2
      fail "$release: apt installs the package from the repository"
    }
  pass "$release: apt installs the package from the repository"
  check "$release: $version is installed" test "$(inside dpkg-query -W -f='${Version}' "$name")" = "$version"
  check "$release: the unit is enabled" test "$(inside systemctl is-enabled "$name.service")" = enabled
  check "$release: the install leaves it active" unit_is active
  check "$release: and /ping answers then" in_ping_answers
  check "$release: the unit is Type=notify" test "$(property Type)" = notify
  inside systemctl stop "$name.service"
  check "$release: systemctl stop ends it" unit_is inactive
  check "$release: the port is closed after the stop" in_port_closed
  inside systemctl start --no-block "$name.service"
  check "$release: a start makes it active, and /ping answers as soon as it is" \
    wait_until 60 active_then_answers

  # A crash: systemd starts it again, RestartSec=5s after.
  main_pid=$(property MainPID)
  check "$release: no restart so far" test "$(property NRestarts)" = 0
  crashed=$(date +%s%N)
  in_kill SEGV "$main_pid"
  check "$release: a SIGSEGV restarts the service" wait_until 60 restarted_once
  waited_ms=$((($(date +%s%N) - crashed) / 1000000))
  check "$release: the restart came 5 s after the crash (${waited_ms} ms)" test "$waited_ms" -ge 5000
  check "$release: the restarted service has a new pid" test "$(property MainPID)" != "$main_pid"
  check "$release: /ping answers after the restart" in_ping_answers

  # A stop ends the service only (KillMode=process).
  main_pid=$(property MainPID)
  body="{\"path\":$(json_string /usr/bin/sleep),\"arg\":$(json_string 300)}"
  check "$release: it launches /usr/bin/sleep 300" test "$(in_api -w '%{http_code}' \
    -H 'Content-Type: application/json' -d "$body" http://127.0.0.1:47890/start)" = 200
  child_pids() { in_children "$main_pid" sleep; }
  one_child() { [ "$(child_pids | wc -l)" = 1 ]; }
  check "$release: the program runs, a child of the service" wait_until 20 one_child
  child_pid=$(child_pids)
  inside systemctl stop "$name.service"
  check "$release: systemctl stop ends the service" unit_is inactive
  check "$release: the service's process has ended" wait_until 20 in_process_gone "$main_pid"
  check "$release: the launched program still runs after the stop" in_process_runs "$child_pid"
  in_kill TERM "$child_pid"
  check "$release: the program ends on SIGTERM to its pid" wait_until 20 in_process_gone "$child_pid"

  # A taken port: the start fails, with the service's line in the unit's journal.
  inside perl -MIO::Socket::INET -e '
    my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1:47890", Listen => 5, ReuseAddr => 1)
      or die "listen: $!\n";
    open(my $f, ">", "/run/port-holder.pid.new") or die "$!\n";
    print $f "$$\n";
    close $f;
    rename "/run/port-holder.pid.new", "/run/port-holder.pid" or die "$!\n";
    sleep 600;' 2>"$work/holder.err" &
  holder_pid=$!
  holder_ready() { inside test -s /run/port-holder.pid; }
  wait_until 30 holder_ready || cat "$work/holder.err" >&2
  check "$release: a listener holds 127.0.0.1:47890" holder_ready
  holder_in=$(inside cat /run/port-holder.pid)
  status=0
  inside systemctl start "$name.service" 2>"$work/start.err" || status=$?
  check "$release: with the port taken, systemctl start fails" test "$status" != 0
  check "$release: the unit's result is exit-code, status 1" test \
    "$(property Result)/$(property ExecMainStatus)" = exit-code/1
  # Restart=on-failure: between the tries the unit is activating/auto-restart, not failed/failed.
  state=$(property ActiveState)/$(property SubState)
  check "$release: the unit waits to be started again ($state)" test "$state" = activating/auto-restart
  journal_holds() {
    inside journalctl -u "$name.service" --no-pager -o cat |
      grep -qF "error binding to 127.0.0.1:47890: error creating server listener: "
  }
  check "$release: the journal shows the service's error line" wait_until 30 journal_holds
  in_kill TERM "$holder_in"
  wait "$holder_pid" || true
  holder_pid=
  check "$release: with the port free again, the next restart serves" wait_until 60 active_then_answers

  # Who asked: a start's line is in the unit's journal under its MESSAGE_ID, naming curl as root.
  check "$release: a start of /usr/bin/true answers" test "$(in_api -o /dev/null -w '%{http_code}' \
    -H 'Content-Type: application/json' -d "{\"path\":$(json_string /usr/bin/true),\"arg\":\"\"}" \
    http://127.0.0.1:47890/start)" = 200
  start_journaled() {
    inside journalctl -u "$name.service" --no-pager -o cat MESSAGE_ID=7f03a248cb204135b112bb0b1b046bd0 |
      grep -qE '^started "/usr/bin/true" with argument "": child pid [0-9]+; caller pid [0-9]+, user root \(uid 0\), program "/usr/bin/curl"; HTTP/1\.1$'
  }
  check "$release: the journal names the start's caller under the start MESSAGE_ID" wait_until 30 start_journaled

  # A repository signed by another key: apt takes nothing from it.
  inside sh -c "echo 'deb [signed-by=$keyring] file:/debs/other-repo marrowfen main' >/etc/apt/sources.list.d/other.list"
  status=0
  in_apt_update other.list >"$work/update.log" 2>&1 || status=$?
  check "$release: apt-get update refuses a repository signed by another key" test "$status" != 0
  check "$release: it names the other key as the reason" grep -q "NO_PUBKEY\|not signed\|$(cut -c25- "$work/keys/other.fpr")" \
    "$work/update.log"
  check "$release: and offers nothing from it" test "$(candidate)" = "$version"
  inside rm /etc/apt/sources.list.d/other.list

  # A newer version published into the repository: apt upgrade takes it, and the upgrade
  # restarts the service; a purge takes everything away.
  publish "$work/debs/repo" release "$newer"
  updated || {
    cat "$work/update.log" >&2
    fail "$release: apt-get update sees the newer version"
  }
  check "$release: the repository offers $newer_version" test "$(candidate)" = "$newer_version"
  main_pid=$(property MainPID)
  in_apt upgrade >"$work/apt.log" 2>&1 ||
    {
      cat "$work/apt.log" >&2
      fail "$release: apt upgrade upgrades to $newer_version"
    }
  check "$release: apt upgrade upgrades to $newer_version" test \
    "$(inside dpkg-query -W -f='${Version}' "$name")" = "$newer_version"
  check "$release: the upgrade restarted the service" test "$(property MainPID)" != "$main_pid"
  check "$release: the service is active after the upgrade" unit_is active
  check "$release: /ping answers after the upgrade" in_ping_answers
  main_pid=$(property MainPID)
  inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$name" >"$work/apt.log" 2>&1 ||
    {
      cat "$work/apt.log" >&2
      fail "$release: apt purges the package"
    }
  check "$release: dpkg forgets the package" sh -c "! nsenter --target $init_pid --all dpkg-query -W $name >/dev/null 2>&1"
  check "$release: the service has ended" in_process_gone "$main_pid"
  check "$release: the port is closed after the purge" in_port_closed
  for file in /usr/sbin/$name /lib/systemd/system/$name.service /usr/lib/systemd/system/$name.service \
    /etc/systemd/system/$name.service /etc/systemd/system/multi-user.target.wants/$name.service \
    /var/lib/systemd/deb-systemd-helper-enabled/$name.service \
    /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/$name.service \
    /var/lib/systemd/deb-systemd-helper-masked/$name.service /usr/share/doc/$name; do
    check "$release: the purge leaves no $file" sh -c "! nsenter --target $init_pid --all test -e $file -o -L $file"
  done
  check "$release: systemd no longer knows the unit file" test \
    "$(inside systemctl show -P LoadState "$name.service")" = not-found

  end_container
  echo "$release: done in $((SECONDS - started)) s"
done

echo "deb under systemd: $passed passed, 0 failed"
