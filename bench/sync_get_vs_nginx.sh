#!/usr/bin/env bash
# GET of a 1 KiB file with Basic credentials through the daemon's own "/sync/" WebDAV endpoint
# (the path a user's WebDAV client takes: the file service's pipeline, the credential check, the
# daemon's threads) beside nginx serving the same file behind auth_basic with a plain password
# file, on loopback with wrk; rounds alternate between the two.
#
# Usage: bench/sync_get_vs_nginx.sh
# Settings (environment): BUILD_DIR (default build/), DURATION (4s), WRK_THREADS (4),
# CONNECTIONS (64), NGINX_WORKERS (auto: one per core, as the daemon's connection pool),
# REPEAT (3). Must run as root (nginx's private configuration writes its pid file in /tmp).
set -euo pipefail
bench_name=sync_get_vs_nginx
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
duration=${DURATION:-4s}
wrk_threads=${WRK_THREADS:-4}
connections=${CONNECTIONS:-64}
workers=${NGINX_WORKERS:-auto}
repeat=${REPEAT:-3}

prepare_daemon_bench nginx=nginx-light wrk=wrk
chmod 0755 "$work"  # nginx's workers (nobody) read the folder
mkdir -p "$work/folder" "$work/nginx"
head -c 1024 /dev/urandom >"$work/folder/f1k"
serve_folder "$work/folder"
enable_sync_webdav u p

nginx_port=$(free_port)
printf 'u:{PLAIN}p\n' >"$work/nginx/htpasswd"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off; sendfile on; tcp_nopush on; keepalive_requests 10000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/folder;
    location / { auth_basic "bench"; auth_basic_user_file $work/nginx/htpasswd; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx"
trap 'nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -s stop 2>/dev/null || true; stop_pid "$daemon_pid" TERM; rm -rf "$work"' EXIT
wait_port "$nginx_port" "$(cat "$work/nginx/nginx.pid")"
curl -sf -u u:p -o /dev/null "http://127.0.0.1:$nginx_port/f1k" || die "nginx does not serve f1k"

rate() {  # rate URL: requests per second of one wrk run
  wrk -t"$wrk_threads" -c"$connections" -d"$duration" -H "Authorization: Basic dTpw" "$1" |
    awk '/^Requests\/sec/ { print $2 }'
}
ours=() theirs=()
for round in $(seq "$repeat"); do
  ours+=("$(rate "$fm/sync/f1k")")
  theirs+=("$(rate "http://127.0.0.1:$nginx_port/f1k")")
  log "round $round: daemon ${ours[-1]}, nginx ${theirs[-1]} requests/s"
done
echo "| server | requests/s (median) | range |"
echo "|---|---:|---:|"
echo "| daemon /sync/ | $(median "${ours[@]}") | $(range "${ours[@]}") |"
echo "| nginx auth_basic | $(median "${theirs[@]}") | $(range "${theirs[@]}") |"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
