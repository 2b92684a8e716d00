#!/usr/bin/env bash
# What a tiny GET /ping costs our service beside nginx (1 worker), h2o (1 thread) and nghttpd
# (1 thread, h2c only), all measured in the same run. Every server runs on core 0 and the load
# client on core 1; within each repeat the servers take turns, in a rotating order, so that all of
# them see the same machine. The figure that counts is the server's CPU time per request (all its
# processes and threads, from /proc); req/s is printed beside it.
#
#   bench/http_compare.sh [--repeats K] [--requests N] [--quick] [--private-net] [--workloads LIST]
#                         [--service PATH] [--chart SVG]
#
# --quick is a smoke run (small N, 3 repeats). --private-net runs everything in a network namespace
# of its own (unshare -n as root, unshare -rn otherwise), which is also what happens when one of the ports is already taken.
# --workloads takes a comma-separated subset of h1, h10, h2m1 and h2m10 (all of them by default).
# --service measures another build of the service (an older one, say) in place of build/linux's.
# --chart draws the ratios of this run, ours against each peer, as an SVG (with gnuplot).
# It is a report: the exit status is 0 whatever the figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export PATH="$PATH:/usr/sbin:/sbin"

repeats=5
requests=50000
repeats_given=0
requests_given=0
quick=0
private_net=0
chosen_workloads=h1,h10,h2m1,h2m10
service=build/linux/src/marrowfen-helper-service
service_given=0
chart=""
in_netns=0
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --repeats)
      repeats=$2
      repeats_given=1
      shift 2
      ;;
    --requests)
      requests=$2
      requests_given=1
      shift 2
      ;;
    --quick)
      quick=1
      shift
      ;;
    --private-net)
      private_net=1
      shift
      ;;
    --workloads)
      chosen_workloads=$2
      shift 2
      ;;
    --service)
      service=$(realpath "$2")
      service_given=1
      args+=(--service "$service")
      shift 2
      ;;
    --chart)
      chart=$(realpath -m "$2")
      args+=(--chart "$chart")
      shift 2
      ;;
    --in-netns) # set by the re-exec below
      in_netns=1
      shift
      ;;
    *)
      echo "usage: $0 [--repeats K] [--requests N] [--quick] [--private-net] [--workloads LIST]" \
        "[--service PATH] [--chart SVG]" >&2
      exit 2
      ;;
  esac
done
if [ "$quick" = 1 ]; then
  [ "$requests_given" = 1 ] || requests=5000
  [ "$repeats_given" = 1 ] || repeats=3
fi
case "$repeats$requests" in
  *[!0-9]*) echo "--repeats and --requests take whole numbers" >&2 && exit 2 ;;
esac
[ "$repeats" -ge 1 ] || repeats=1
[ "$requests" -ge 50 ] || requests=50 # one request per client at least

ours_port=47890 # fixed: the service has no other
nginx_h1_port=47891
nginx_h2_port=47892 # nginx speaks h2c only on a port of its own
h2o_port=47893
nghttpd_port=47894
all_ports=("$ours_port" "$nginx_h1_port" "$nginx_h2_port" "$h2o_port" "$nghttpd_port")

manager=build/linux/tools/local-service-manager

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

if [ "$in_netns" = 0 ]; then
  for tool in nginx h2o nghttpd h2load nghttp ab taskset unshare ip gnuplot; do
    command -v "$tool" >/dev/null || {
      bash scripts/install-bench-deps.sh
      break
    }
  done
  # Build when there is no binary yet or a source is newer than it.
  if [ "$service_given" = 0 ] && { [ ! -x "$service" ] ||
    [ -n "$(find src tools CMakeLists.txt -newer "$service" -print -quit)" ]; }; then
    bash scripts/build.sh linux >/dev/null
  fi
  taken=0
  for port in "${all_ports[@]}"; do port_taken "$port" && taken=1; done
  if [ "$private_net" = 1 ] || [ "$taken" = 1 ]; then
    [ "$taken" = 1 ] && echo "a port of ours is taken: running in a private network namespace"
    # Root needs no user namespace, and nginx and h2o cannot drop to their accounts inside one.
    if [ "$(id -u)" = 0 ]; then netns=(unshare -n); else netns=(unshare -rn); fi
    exec "${netns[@]}" bash "$0" --in-netns "${args[@]}"
  fi
else
  ip link set lo up
fi

work=$(mktemp -d)
server_pids=()
cleanup() {
  local pid
  for pid in "${server_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 141' PIPE
trap 'exit 143' TERM

mkdir -p "$work/htdocs"
printf 2024125 >"$work/htdocs/ping"

mkdir -p "$work/nginx"
# Run as root, nginx and h2o switch to an account of their own unless told to stay.
stay_user=""
h2o_user=""
if [ "$(id -u)" = 0 ]; then
  stay_user="user root $(id -gn);"
  h2o_user="user: root"
fi
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
$stay_user
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_h1_port;
    listen 127.0.0.1:$nginx_h2_port http2;
    location = /ping { return 200 "2024125"; }
  }
}
EOF

cat >"$work/h2o.conf" <<EOF
listen:
  port: $h2o_port
  host: 127.0.0.1
num-threads: 1
$h2o_user
pid-file: $work/h2o.pid
error-log: $work/h2o-error.log
hosts:
  default:
    paths:
      /ping:
        file.file: $work/htdocs/ping
EOF

declare -A pid_of
declare -A how_started

# Starts a server on core 0 and waits until its port answers; a server that does not come up is
# left out of the run.
start_server() {
  local name=$1 port=$2
  shift 2
  taskset -c 0 "$@" >"$work/$name.out" 2>&1 &
  local pid=$!
  server_pids+=("$pid")
  for _ in $(seq 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || true
      return 1
    fi
    port_taken "$port" && {
      pid_of[$name]=$pid
      return 0
    }
    sleep 0.1
  done
  return 1
}

# The service refuses to run without a service manager in some builds; the local one stands in.
if start_server ours "$ours_port" "$service"; then
  how_started[ours]=direct
elif [ -x "$manager" ] && start_server ours "$ours_port" "$manager" "$service"; then
  how_started[ours]="under $manager"
else
  echo "our service did not start:" && cat "$work/ours.out"
fi
start_server nginx "$nginx_h1_port" nginx -p "$work/nginx" -e "$work/nginx/error.log" \
  -c "$work/nginx/nginx.conf" -g 'daemon off;' || echo "nginx did not start: $(cat "$work/nginx.out")"
start_server h2o "$h2o_port" h2o -c "$work/h2o.conf" || echo "h2o did not start: $(cat "$work/h2o.out")"
start_server nghttpd "$nghttpd_port" nghttpd --no-tls -n 1 -a 127.0.0.1 -d "$work/htdocs" "$nghttpd_port" ||
  echo "nghttpd did not start: $(cat "$work/nghttpd.out")"

h1_port() {
  case "$1" in
    ours) echo "$ours_port" ;;
    nginx) echo "$nginx_h1_port" ;;
    h2o) echo "$h2o_port" ;;
    *) echo "" ;;
  esac
}
h2_port() {
  case "$1" in
    ours) echo "$ours_port" ;;
    nginx) echo "$nginx_h2_port" ;;
    h2o) echo "$h2o_port" ;;
    nghttpd) echo "$nghttpd_port" ;;
  esac
}

# A server that answers anything but 2024125 would measure something else.
answers_ping() {
  local name=$1 port body
  port=$(h2_port "$name")
  body=$(timeout 5 nghttp "http://127.0.0.1:$port/ping" 2>/dev/null) || body=""
  [ "$body" = 2024125 ] || return 1
  port=$(h1_port "$name")
  [ -z "$port" ] && return 0
  body=$(
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'GET /ping HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
    timeout 5 cat <&3 | sed -n '/^\r\{0,1\}$/,$p' | tail -n +2
  ) || body=""
  [ "$body" = 2024125 ]
}

servers=()
for name in ours nginx h2o nghttpd; do
  [ -n "${pid_of[$name]:-}" ] || continue
  if answers_ping "$name"; then
    servers+=("$name")
  else
    echo "$name does not answer GET /ping with 2024125: left out"
  fi
done

IFS=, read -r -a workloads <<<"$chosen_workloads"
for workload in "${workloads[@]}"; do
  case "$workload" in
    h1 | h10 | h2m1 | h2m10) ;;
    *) echo "unknown workload: $workload (h1, h10, h2m1, h2m10)" >&2 && exit 2 ;;
  esac
done
declare -A title=(
  [h1]="HTTP/1.1 keep-alive"
  [h10]="HTTP/1.0 new conn"
  [h2m1]="h2c -m 1"
  [h2m10]="h2c -m 10"
)

clk_tck=$(getconf CLK_TCK)

# The server's process and every process below it (nginx's worker, h2o's helper, the manager's
# service).
tree_of() {
  ps -e -o pid=,ppid= | awk -v top="$1" '
    { parent[$1] = $2 }
    END {
      keep[top] = 1; print top
      do { grown = 0
        for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; print p; grown = 1 }
      } while (grown)
    }'
}

# Prints "<ns from stat> <ns from schedstat>" for the given processes. stat counts the threads that
# have ended too, but in 10 ms ticks; schedstat is exact but only sees the threads still there.
# A thread may end between the glob and the read: getline skips what has gone.
cpu_sample() {
  local files=() pid
  for pid in "$@"; do files+=("/proc/$pid/stat" /proc/"$pid"/task/*/schedstat); done
  awk -v hz="$clk_tck" 'BEGIN {
    for (i = 1; i < ARGC; i++) {
      f = ARGV[i]
      if ((getline line < f) > 0) {
        if (f ~ /\/stat$/) { sub(/^.*\) /, "", line); split(line, x, " "); ticks += x[12] + x[13] }
        else { split(line, x, " "); sched += x[1] }
      }
      close(f)
    }
    printf "%.0f %.0f\n", ticks * 1e9 / hz, sched
  }' "${files[@]}"
}

client_command() {
  local server=$1 workload=$2 n=$3
  case "$workload" in
    h1) echo "h2load --h1 -c 50 -n $n http://127.0.0.1:$(h1_port "$server")/ping" ;;
    h10) echo "ab -q -r -c 50 -n $n http://127.0.0.1:$(h1_port "$server")/ping" ;;
    h2m1) echo "h2load -c 50 -m 1 -n $n http://127.0.0.1:$(h2_port "$server")/ping" ;;
    h2m10) echo "h2load -c 50 -m 10 -n $n http://127.0.0.1:$(h2_port "$server")/ping" ;;
  esac
}

takes_part() {
  local server=$1 workload=$2
  case "$workload" in
    h1 | h10) [ -n "$(h1_port "$server")" ] ;;
    *) true ;;
  esac
}

results="$work/results"
: >"$results"

# One client run against one server; appends "workload server cpu_us_per_request req_per_s" to
# the results, or reports why there is no figure.
measure() {
  local server=$1 workload=$2 n=$3 record=$4 pids before after out ok rps
  read -r -a pids <<<"$(tree_of "${pid_of[$server]}" | tr '\n' ' ')"
  before=$(cpu_sample "${pids[@]}")
  # shellcheck disable=SC2046 # the command is words on purpose
  out=$(timeout 120 taskset -c 1 $(client_command "$server" "$workload" "$n") 2>&1) || true
  after=$(cpu_sample "${pids[@]}")
  if [ "$workload" = h10 ]; then
    ok=$(awk '/^Complete requests:/ { c = $3 } /^Failed requests:/ { f = $3 } /^Non-2xx responses:/ { x = $3 }
              END { print c - f - x }' <<<"$out")
    rps=$(awk '/^Requests per second:/ { print $4 }' <<<"$out")
  else
    ok=$(awk '/^status codes:/ { print $3 }' <<<"$out")
    rps=$(awk '/^finished in/ { print $4 }' <<<"$out")
  fi
  [ "$record" = 1 ] || return 0
  if [ -z "$ok" ] || [ -z "$rps" ] || [ "$ok" -lt "$n" ]; then
    echo "  $server, ${title[$workload]}: ${ok:-0} of $n requests answered with 2xx; no figure" >&2
    return 0
  fi
  # schedstat unless threads ended during the run (stat then saw more than its rounding explains).
  read -r s0 t0 <<<"$before"
  read -r s1 t1 <<<"$after"
  awk -v w="$workload" -v s="$server" -v ds=$((s1 - s0)) -v dt=$((t1 - t0)) -v n="$n" -v rps="$rps" \
    -v procs="${#pids[@]}" -v hz="$clk_tck" 'BEGIN {
      cpu = (ds - dt > procs * 1e9 / hz + ds * 0.02) ? ds : dt
      printf "%s %s %.3f %s\n", w, s, cpu / n / 1000, rps
    }' >>"$results"
}

echo "servers on core 0, clients on core 1; repeats: $repeats, requests per client run: $requests"
echo "ours: $service (${how_started[ours]:-not running})"
echo "peers: $(nginx -v 2>&1 | sed 's/.*: //'), h2o $(h2o -v | awk 'NR == 1 { print $3 }'), nghttpd $(nghttpd --version | awk '{ print $NF }')"
[ "$in_netns" = 1 ] && echo "in a private network namespace"

# The service's own resident memory, in kB (under the manager, the service is its child).
ours_rss_kb() {
  local pid
  pid=$(tree_of "${pid_of[ours]}" | tail -n 1)
  awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0
}
ours_served=0
rss_idle_kb=0
[ -n "${pid_of[ours]:-}" ] && rss_idle_kb=$(ours_rss_kb)

# A first short round warms every server up (caches, allocators, the service's lazy setup).
warm=$((requests / 10 > 500 ? requests / 10 : 500))
[ "$warm" -le "$requests" ] || warm=$requests
for workload in "${workloads[@]}"; do
  for server in "${servers[@]}"; do
    takes_part "$server" "$workload" && measure "$server" "$workload" "$warm" 0
    [ "$server" = ours ] && ours_served=$((ours_served + warm))
  done
done

count=${#servers[@]}
for repeat in $(seq "$repeats"); do
  echo "repeat $repeat of $repeats" >&2
  for workload in "${workloads[@]}"; do
    for i in $(seq 0 $((count - 1))); do
      server=${servers[$(((i + repeat) % count))]}
      takes_part "$server" "$workload" && measure "$server" "$workload" "$requests" 1
      [ "$server" = ours ] && ours_served=$((ours_served + requests))
    done
  done
done

# Medians per workload and server, and ours against each peer.
summary="$work/summary"
for workload in "${workloads[@]}"; do
  for server in "${servers[@]}"; do
    awk -v w="$workload" -v s="$server" '
      function median(a, len,    i, j, t, m) {
        for (i = 2; i <= len; i++)
          for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
        m = int((len + 1) / 2)
        return (len % 2) ? a[m] : (a[m] + a[m + 1]) / 2
      }
      $1 == w && $2 == s { cpu[++n] = $3 + 0; rps[n] = $4 + 0 }
      END { if (n) printf "%s %s %.3f %.0f %d\n", w, s, median(cpu, n), median(rps, n), n }' "$results"
  done
done >"$summary"

echo
# µ takes two bytes, and printf pads bytes.
printf '%-20s %-8s %13s %10s %13s %13s %5s\n' workload server "cpu µs/req" "req/s" "cpu ours/x" "req/s ours/x" runs
for workload in "${workloads[@]}"; do
  awk -v w="$workload" -v t="${title[$workload]}" '
    $1 == w { server[++n] = $2; cpu[$2] = $3; rps[$2] = $4; runs[$2] = $5 }
    END {
      for (i = 1; i <= n; i++) {
        s = server[i]
        if (s == "ours" || !("ours" in cpu)) { rc = "-"; rr = "-" }
        else { rc = sprintf("%.2f", cpu["ours"] / cpu[s]); rr = sprintf("%.2f", rps["ours"] / rps[s]) }
        printf "%-20s %-8s %12.2f %10d %13s %13s %5d\n", t, s, cpu[s], rps[s], rc, rr, runs[s]
      }
    }' "$summary"
done
echo "(cpu: the server's user+system time per request, medians of the repeats; x: the server of the line)"

echo
echo "goals (server CPU per request, ours against the peer):"
goal() {
  local workload=$1 peer=$2 limit=$3 label=$4
  awk -v w="$workload" -v p="$peer" -v limit="$limit" -v label="$label" '
    $1 == w { cpu[$2] = $3 }
    END {
      line = sprintf("  %-28s ours <= %.2f x %-8s", label, limit, p)
      if (!("ours" in cpu) || !(p in cpu)) { print line "  no figure"; exit }
      ratio = cpu["ours"] / cpu[p]
      printf "%s  %.2f x  %s\n", line, ratio, ratio <= limit ? "met" : "NOT met"
    }' "$summary"
}
goal h1 nginx 1.15 "HTTP/1.1 keep-alive"
goal h10 nginx 1.05 "HTTP/1.0 new connection"
goal h2m1 h2o 1.0 "h2c -m 1"
goal h2m10 nghttpd 1.0 "h2c -m 10"

if [ -n "$chart" ]; then
  # One group of bars per workload: ours against each peer that took part (1.0 is the peer's cost).
  data="$work/chart.dat"
  for workload in "${workloads[@]}"; do
    awk -v w="$workload" -v t="${title[$workload]}" '
      $1 == w { cpu[$2] = $3 }
      END {
        line = "\"" t "\""
        split("nginx h2o nghttpd", peers, " ")
        for (i = 1; i <= 3; i++) {
          p = peers[i]
          line = line " " ((("ours" in cpu) && (p in cpu)) ? sprintf("%.3f", cpu["ours"] / cpu[p]) : "NaN")
        }
        print line
      }' "$summary"
  done >"$data"
  gnuplot <<PLOT && echo "chart: $chart"
set terminal svg size 720,360 dynamic font "sans,12"
set output "$chart"
set title "Server CPU per GET /ping, ours divided by the peer's (below 1: ours is cheaper)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set yrange [0:*]
set grid ytics
set key below horizontal
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2 linecolor rgb "#444444"
plot "$data" using 2:xtic(1) title "against nginx", "" using 3 title "against h2o", "" using 4 title "against nghttpd"
PLOT
fi

if [ -n "${pid_of[ours]:-}" ]; then
  rss_after_kb=$(ours_rss_kb)
  echo
  echo "memory (ours, resident):"
  awk -v idle="$rss_idle_kb" -v after="$rss_after_kb" -v served="$ours_served" 'BEGIN {
    printf "  %-28s %6.1f MB   goal <= 3 MB  %s\n", "idle, after 2 requests", idle / 1024, idle <= 3072 ? "met" : "NOT met"
    printf "  %-28s %6.1f MB   goal <= 6 MB  %s\n", "after " served " requests", after / 1024, after <= 6144 ? "met" : "NOT met"
  }'
fi
exit 0
