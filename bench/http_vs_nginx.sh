#!/usr/bin/env bash
# Load-tests http_bench_server (our Router + Server) and nginx side by side on loopback with wrk,
# on the same resources (/hello, /blob, /stream, and a 1 GiB /file), and prints one table per CPU placement: medians over rounds that
# alternate between the two servers, since loopback numbers on a small shared machine move a lot
# from one run to the next.
#
# Usage: bench/http_vs_nginx.sh
# Settings (environment):
#   BUILD_DIR        build directory holding bench/http_bench_server (default: build/; built if missing)
#   DURATION         wrk run length per resource, in seconds with an "s" (default 10s)
#   CONNECTIONS      wrk connections (default 64)
#   FILE_CONNECTIONS wrk connections for the 1 GiB /file (default 2: each answer takes a while)
#   WRK_THREADS      wrk threads (default 2)
#   SERVER_THREADS   io_context threads of http_bench_server; nginx gets as many workers (default 2)
#   REACTORS         "per-thread": http_bench_server runs an io_context per thread, each with its
#                    own listening socket (SO_REUSEPORT), as nginx runs an event loop per worker;
#                    otherwise one io_context run by every thread, as the daemon runs (default)
#   REPEAT           measured rounds per resource and server; the table gives medians (default 3)
#   MODES            placements to run, any of:
#                      shared  servers, wrk and everything else share all cores
#                      pinned  the server on CPU 0, wrk on CPU 1 (taskset)
#                    (default "shared pinned")
#   RAW_DIR          if set, wrk's full output is kept there
#   RESOURCES        the resources to load (default "hello blob stream file")
#
# Installs nginx (nginx-light) and wrk with apt-get when they are missing. Everything it starts
# listens on 127.0.0.1 only and is stopped on exit.
set -euo pipefail
bench_name=http_vs_nginx
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
file_connections=${FILE_CONNECTIONS:-2}
wrk_threads=${WRK_THREADS:-2}
server_threads=${SERVER_THREADS:-2}
repeat=${REPEAT:-3}
modes=${MODES:-shared pinned}
raw_dir=${RAW_DIR:-}
read -r -a resources <<<"${RESOURCES:-hello blob stream file}"

# --- tools ---------------------------------------------------------------------------------------

missing=()
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx-light)
command -v wrk >/dev/null || missing+=(wrk)
command -v taskset >/dev/null || missing+=(util-linux)
install_packages "${missing[@]}"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

server_bin=$(bench_binary http_bench_server)

ncpu=$(nproc)
if [[ $modes == *pinned* && $ncpu -lt 2 ]]; then
  log "one CPU only: skipping the pinned placement"
  modes=${modes//pinned/}
fi

# --- state and clean-up ---------------------------------------------------------------------------

work=$(mktemp -d /tmp/http_vs_nginx.XXXXXX)
chmod 0755 "$work"  # nginx workers may run as another user and must read the files
nginx_pid=""
ours_pid=""

stop_servers() {
  stop_pid "$nginx_pid" QUIT  # graceful: the master stops its workers
  stop_pid "$ours_pid" TERM
  nginx_pid=""
  ours_pid=""
}
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- content --------------------------------------------------------------------------------------

# The same bytes as http_bench_server's payload: 'a'..'z' repeated over 1 MiB.
mkdir -p "$work/html"
head -c $((1 << 20)) < <(yes abcdefghijklmnopqrstuvwxyz | tr -d '\n') > "$work/html/blob"
cp "$work/html/blob" "$work/html/stream"
# The large file: written out (not sparse), so both servers send real page-cache pages.
head -c $((1 << 30)) /dev/zero > "$work/html/file"
chmod 0644 "$work/html/blob" "$work/html/stream" "$work/html/file"

# --- servers --------------------------------------------------------------------------------------

start_nginx() {  # start_nginx PORT CPU-PREFIX...
  local port=$1
  shift
  mkdir -p "$work/nginx"
  cat > "$work/nginx/nginx.conf" <<EOF
worker_processes $server_threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 120s;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/html;
    location = /hello {
      default_type text/plain;
      return 200 "Hello, world!\n";
    }
  }
}
EOF
  "$@" "$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  wait_port "$port" "$nginx_pid" || { cat "$work/nginx/error.log" >&2; die "nginx did not start"; }
}

start_ours() {  # start_ours PORT CPU-PREFIX...
  local port=$1
  shift
  "$@" "$server_bin" "$port" "$server_threads" "$work/html/file" > "$work/ours.out" &
  ours_pid=$!
  wait_port "$port" "$ours_pid" || die "http_bench_server did not start"
}

clk_tck=$(getconf CLK_TCK)

# --- measuring ------------------------------------------------------------------------------------

echo "# http_bench_server vs nginx: wrk -t$wrk_threads -c$connections -d$duration --latency, loopback, $repeat rounds"
echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $ncpu CPUs ($(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)),"
echo "# $("$nginx_bin" -v 2>&1 | sed 's/^nginx version: //'), $(wrk -v 2>&1 | head -1 | awk '{print $1, $2}'), server threads / nginx workers: $server_threads"

for mode in $modes; do
  case $mode in
    shared) server_cpu=(); client_cpu=() ;;
    pinned) server_cpu=(taskset -c 0); client_cpu=(taskset -c 1) ;;
    *) die "unknown mode $mode" ;;
  esac
  echo
  echo "## $mode (load average before: $(cut -d' ' -f1-3 /proc/loadavg))"
  # Both servers run for the whole placement; an idle one costs nothing. Rounds alternate between
  # them so that a change in the machine's other load falls on both alike.
  declare -A port=()
  port[ours]=$(free_port)
  start_ours "${port[ours]}" "${server_cpu[@]}"
  port[nginx]=$(free_port)
  while [[ ${port[nginx]} == "${port[ours]}" ]]; do port[nginx]=$(free_port); done
  start_nginx "${port[nginx]}" "${server_cpu[@]}"
  declare -A rps=() p50=() p99=() tps=() errs=() cpu=()
  for round in $(seq "$repeat"); do
    for r in "${resources[@]}"; do
      conns=$connections
      [[ $r == file ]] && conns=$file_connections
      for server in ours nginx; do
        url=http://127.0.0.1:${port[$server]}/$r
        if [[ $round == 1 ]]; then
          # A short warm-up: connections, caches and the allocator settle before the first run.
          "${client_cpu[@]}" timeout 30 wrk -t"$wrk_threads" -c"$conns" -d2s "$url" >/dev/null
        fi
        key=$server/$r
        pid=$ours_pid
        [[ $server == nginx ]] && pid=$nginx_pid
        before=$(cpu_ticks "$pid")
        result=$(run_wrk "$mode-$server-$r-$round" "$url" "$conns" "${client_cpu[@]}")
        after=$(cpu_ticks "$pid")
        read -r a b c d e n <<<"$result"
        cpu[$key]+="$(awk -v t=$((after - before)) -v hz="$clk_tck" -v n="$n" 'BEGIN { printf "%.1f", n ? t / hz * 1e6 / n : 0 }') "
        rps[$key]+="$a "
        p50[$key]+="$b "
        p99[$key]+="$c "
        tps[$key]+="$d "
        errs[$key]=$(( ${errs[$key]:-0} + e ))
      done
    done
  done
  echo
  echo "| server | resource | requests/s (median) | requests/s (range) | p50 ms | p99 ms | transfer MB/s | server CPU µs/request | errors |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
  for server in ours nginx; do
    for r in "${resources[@]}"; do
      key=$server/$r
      # shellcheck disable=SC2086  # the fields are space-separated lists of numbers
      echo "| $server | /$r | $(median ${rps[$key]}) | $(range ${rps[$key]}) | $(median ${p50[$key]}) |" \
        "$(median ${p99[$key]}) | $(median ${tps[$key]}) | $(median ${cpu[$key]}) | ${errs[$key]} |"
    done
  done
  echo
  echo "Peak RSS (VmHWM; nginx: master + workers): ours $(( $(peak_rss_kb "$ours_pid") / 1024 )) MiB," \
    "nginx $(( $(peak_rss_kb "$nginx_pid") / 1024 )) MiB"
  stop_servers
  unset port rps p50 p99 tps errs cpu
done
