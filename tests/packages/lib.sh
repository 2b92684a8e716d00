# Sourced by the package tests: checks that count, and bounded waits.
passed=0

pass() {
  passed=$((passed + 1))
  echo "ok - $*"
}

fail() {
  echo "FAIL - $*" >&2
  exit 1
}

# check DESCRIPTION COMMAND...: the command must succeed.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# wait_until SECONDS COMMAND...: retries the command every 0.2 s until it succeeds.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# Ended, or a zombie that only waits for its parent to collect it.
process_gone() {
  local state
  state=$(ps -o stat= -p "$1") || return 0
  [[ $state == Z* ]]
}
process_runs() { ! process_gone "$1"; }

api() { curl -sS --max-time 20 "$@"; }
port_closed() { ! curl -s --max-time 5 -o /dev/null http://127.0.0.1:47890/ping; }
ping_answers() { [ "$(curl -s --max-time 5 http://127.0.0.1:47890/ping)" = 2024125 ]; }

# A JSON string of plain text: only backslashes and quotes need escapes here.
json_string() {
  local text=${1//\\/\\\\}
  printf '"%s"' "${text//\"/\\\"}"
}

# start_child PATH ARG: POST /start; a launch answers 200 with an empty body.
start_child() {
  local body="{\"path\":$(json_string "$1"),\"arg\":$(json_string "$2")}"
  [ "$(api -w '%{http_code}' -H 'Content-Type: application/json' -d "$body" http://127.0.0.1:47890/start)" = 200 ]
}

stop_child() { [ "$(api -w '%{http_code}' -X POST http://127.0.0.1:47890/stop)" = 200 ]; }
logs_hold() { api http://127.0.0.1:47890/logs | grep -qF -- "$1"; }

# signed_copy_of UNSIGNED SIGNED: SIGNED is the PE file UNSIGNED with an Authenticode signature
# added: the same bytes but for the checksum and the certificate table's entry in the PE32+
# header, and the signature after them.
signed_copy_of() {
  local size pe offset
  size=$(stat -c %s "$1")
  [ "$(stat -c %s "$2")" -gt "$size" ] || return 1
  pe=$(od -An -tu4 -j 60 -N4 "$1" | tr -d ' ')
  local checksum=$((pe + 24 + 64)) certificates=$((pe + 24 + 112 + 4 * 8))
  while read -r offset; do
    offset=$((offset - 1))
    ((offset >= checksum && offset < checksum + 4)) ||
      ((offset >= certificates && offset < certificates + 8)) || return 1
  done < <(cmp -l -n "$size" "$1" "$2" | awk '{ print $1 }')
}
