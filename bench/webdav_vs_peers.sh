#!/usr/bin/env bash
# Puts the same WebDAV load on the daemon's own "/sync/" endpoint (a folder published in local
# platform mode, reached with Basic credentials as a user's client takes it: the file service's
# dispatch, the credential check, its connection threads), webdav_bench_server (our handler over
# a folder, nothing else), nginx (its dav module and the dav-ext module for PROPFIND) and Apache
# (mod_dav, mod_dav_fs) on loopback with wrk, and prints one table of medians over rounds that
# alternate between the servers (with the CPU time each server used per request: user and system,
# all its threads and processes), the time of one PROPFIND Depth 1 alone, and peak RSS.
#
# Work (wrk connections in brackets):
#   get1k       GET of a 1 KiB file [CONNECTIONS]
#   range64k    GET of a random 64 KiB range of a 1 GiB file [CONNECTIONS]
#   file1g      GET of the whole 1 GiB file [2]
#   propfind1   PROPFIND Depth 1, allprop, of a folder of FILES files [4]
#   propfindinf PROPFIND Depth infinity, allprop, of a tree of about 2,000 entries [4]
#   put100m     PUT of 100 MiB, over 8 names per wrk thread in turn [2]
#
# Usage: bench/webdav_vs_peers.sh
# Settings (environment):
#   BUILD_DIR       build directory (default build/); TarnwellService and bench/webdav_bench_server
#                   are built there when missing
#   DAEMON_BIN      the daemon to load instead of the one built there (an older build to compare)
#   SERVERS         the servers, the first being the one the others are compared with
#                   (default "daemon ours nginx apache")
#   DURATION        wrk run length per work, with an "s" (default 10s)
#   CONNECTIONS     wrk connections of get1k and range64k (default 64)
#   WRK_THREADS     wrk threads, at most one per connection (default 2)
#   SERVER_THREADS  threads of ours; nginx workers (default 2); Apache runs its event MPM as is, the
#                   daemon one connection thread per core
#   FILES           files in the folder of propfind1 (default 10000)
#   WORKS           the works to run (default all, in the order above)
#   REPEAT          rounds; the table gives medians (default 3)
#   RAW_DIR         if set, wrk's full output is kept there
#
# Installs nginx-light, libnginx-mod-http-dav-ext, apache2 and wrk when missing. Must run as root
# (Apache drops to www-data, which then owns the folder it serves). Everything listens on
# 127.0.0.1 and is stopped on exit.
set -euo pipefail
bench_name=webdav_vs_peers
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-2}
server_threads=${SERVER_THREADS:-2}
files=${FILES:-10000}
read -r -a works <<<"${WORKS:-get1k range64k file1g propfind1 propfindinf put100m}"
read -r -a servers <<<"${SERVERS:-daemon ours nginx apache}"
repeat=${REPEAT:-3}
raw_dir=${RAW_DIR:-}
[[ $(id -u) -eq 0 ]] || die "run as root"

missing=()
[[ -x /usr/sbin/nginx ]] || missing+=(nginx-light)
[[ -f /usr/lib/nginx/modules/ngx_http_dav_ext_module.so ]] || missing+=(libnginx-mod-http-dav-ext)
[[ -x /usr/sbin/apache2 ]] || missing+=(apache2)
command -v wrk >/dev/null || missing+=(wrk)
command -v jq >/dev/null || missing+=(jq)
command -v curl >/dev/null || missing+=(curl)
install_packages "${missing[@]}"
has_server() { [[ " ${servers[*]} " == *" $1 "* ]]; }
has_server ours && server_bin=$(bench_binary webdav_bench_server)
if has_server daemon && [[ -n ${DAEMON_BIN:-} ]]; then
  bin=$DAEMON_BIN
elif has_server daemon; then
  BUILD_DIR=$build_dir "$root/scripts/build" TarnwellService >&2
  bin=$build_dir/src/service/TarnwellService
fi

work=$(mktemp -d /tmp/webdav_vs_peers.XXXXXX)
chmod 0755 "$work"
declare -A pid=() base=() auth=()
cleanup() {
  stop_pid "${pid[nginx]:-}" QUIT
  stop_pid "${pid[apache]:-}" TERM
  stop_pid "${pid[ours]:-}" TERM
  stop_pid "${pid[daemon]:-}" TERM
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- one folder per server, the same content -------------------------------------------------------

# One copy of each file, hard-linked into the three folders: the same bytes and page-cache pages.
mkdir -p "$work/content/many"
head -c 1024 /dev/urandom > "$work/content/small"
head -c $((1 << 30)) /dev/zero > "$work/content/big"
(cd "$work/content/many" && seq -f "file-%05g.txt" 1 "$files" | xargs touch)
for a in $(seq 10); do
  for b in $(seq 10); do
    mkdir -p "$work/content/tree/$a/$b"
    (cd "$work/content/tree/$a/$b" && seq -f "f%02g" 1 18 | xargs touch)
  done
done
for s in "${servers[@]}"; do
  cp -al "$work/content" "$work/$s"
  mkdir -p "$work/$s/up"
done
chown -R www-data:www-data "$work/apache/up"
mkdir -p "$work/lua"
propfind_lua() {  # propfind_lua DEPTH
  cat <<EOF
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "$1"
wrk.headers["Content-Type"] = "application/xml"
wrk.body = '<?xml version="1.0"?><propfind xmlns="DAV:"><allprop/></propfind>'
EOF
}
propfind_lua 1 > "$work/lua/propfind1.lua"
propfind_lua infinity > "$work/lua/propfindinf.lua"
cat > "$work/lua/range64k.lua" <<'EOF'
math.randomseed(os.time())
request = function()
  local start = math.random(0, (1073741824 - 65536) / 4096) * 4096
  local headers = {}
  for name, value in pairs(wrk.headers) do headers[name] = value end
  headers["Range"] = "bytes=" .. start .. "-" .. (start + 65535)
  return wrk.format("GET", nil, headers)
end
EOF
# Each wrk thread cycles through names of its own, so that no two requests in flight write the
# same file (WebDAV servers answer 423 or 409 to concurrent writers of one file).
cat > "$work/lua/put100m.lua" <<'EOF'
local next_id = 0
function setup(thread) thread:set("id", next_id); next_id = next_id + 1 end
local counter, body = 0, string.rep("x", 100 * 1048576)
request = function()
  counter = counter + 1
  return wrk.format("PUT", wrk.path .. id .. "-" .. (counter % 8) .. ".bin", nil, body)
end
EOF

# --- the servers ----------------------------------------------------------------------------------

if has_server daemon; then
  serve_folder "$work/daemon"
  enable_sync_webdav u p
  pid[daemon]=$daemon_pid
  base[daemon]=$fm/sync
  auth[daemon]="Basic $(printf u:p | base64)"
fi

if has_server ours; then
  port=$(free_port)
  "$server_bin" "$work/ours" "$port" "$server_threads" > "$work/ours.log" 2>&1 &
  pid[ours]=$!
  base[ours]=http://127.0.0.1:$port
  wait_port "$port" "${pid[ours]}" || die "webdav_bench_server did not start"
fi

if has_server nginx; then
  port=$(free_port)
  mkdir -p "$work/nginx-state"
  cat > "$work/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;
worker_processes $server_threads;
pid $work/nginx-state/nginx.pid;
error_log $work/nginx-state/error.log warn;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  client_max_body_size 0;
  client_body_temp_path $work/nginx-state/body;
  server {
    listen 127.0.0.1:$port;
    root $work/nginx;
    dav_methods PUT DELETE MKCOL COPY MOVE;
    dav_ext_methods PROPFIND OPTIONS;
    create_full_put_path on;
  }
}
EOF
  /usr/sbin/nginx -p "$work/nginx-state" -e "$work/nginx-state/error.log" -c "$work/nginx.conf" &
  pid[nginx]=$!
  base[nginx]=http://127.0.0.1:$port
  wait_port "$port" "${pid[nginx]}" || die "nginx did not start: $(cat "$work/nginx-state/error.log")"
fi

if has_server apache; then
  port=$(free_port)
  mods=/usr/lib/apache2/modules
  cat > "$work/apache.conf" <<EOF
ServerRoot $work
ServerName 127.0.0.1
LoadModule mpm_event_module $mods/mod_mpm_event.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule dav_module $mods/mod_dav.so
LoadModule dav_fs_module $mods/mod_dav_fs.so
User www-data
Group www-data
Listen 127.0.0.1:$port
PidFile $work/apache.pid
ErrorLog $work/apache-error.log
DAVLockDB $work/apache-state/davlock
KeepAliveTimeout 120
MaxKeepAliveRequests 0
DocumentRoot $work/apache
<Directory $work/apache>
  Dav On
  Require all granted
</Directory>
EOF
  mkdir -p "$work/apache-state"
  chown www-data:www-data "$work/apache-state"
  /usr/sbin/apache2 -f "$work/apache.conf" -DFOREGROUND &
  pid[apache]=$!
  base[apache]=http://127.0.0.1:$port
  wait_port "$port" "${pid[apache]}" || die "apache did not start: $(cat "$work/apache-error.log")"
fi

# --- the load -------------------------------------------------------------------------------------

declare -A rps=() p50=() tps=() errs=() alone=() cpu=()
clk_tck=$(getconf CLK_TCK)
for round in $(seq "$repeat"); do
  for w in "${works[@]}"; do
    for s in "${servers[@]}"; do
      conns=$connections wrk_script="" wrk_auth=${auth[$s]:-}
      case $w in
        get1k) path=/small ;;
        range64k) path=/big wrk_script=$work/lua/range64k.lua ;;
        file1g) path=/big conns=2 ;;
        propfind1) path=/many/ conns=4 wrk_script=$work/lua/propfind1.lua ;;
        propfindinf) path=/tree/ conns=4 wrk_script=$work/lua/propfindinf.lua ;;
        put100m) path=/up/ conns=2 wrk_script=$work/lua/put100m.lua ;;
        *) die "unknown work $w" ;;
      esac
      url=${base[$s]}$path
      threads=$(( conns < wrk_threads ? conns : wrk_threads ))  # wrk wants a connection per thread
      [[ $round == 1 ]] && timeout 30 wrk -t"$threads" -c"$conns" -d2s ${wrk_script:+-s "$wrk_script"} \
        ${wrk_auth:+-H "Authorization: $wrk_auth"} "$url" >/dev/null
      before=$(cpu_ticks "${pid[$s]}")
      read -r a b _ d e n <<<"$(wrk_threads=$threads run_wrk "$s-$w-$round" "$url" "$conns")"
      after=$(cpu_ticks "${pid[$s]}")
      cpu[$s/$w]+="$(awk -v t=$((after - before)) -v hz="$clk_tck" -v n="$n" 'BEGIN { printf "%.1f", n ? t / hz * 1e6 / n : 0 }') "
      rps[$s/$w]+="$a "
      p50[$s/$w]+="$b "
      tps[$s/$w]+="$d "
      errs[$s/$w]=$(( ${errs[$s/$w]:-0} + e ))
      if [[ $w == propfind1 ]]; then  # one request on an idle server, as a client browsing the folder
        alone[$s]+="$(curl -s -o /dev/null -w '%{time_total}' -X PROPFIND -H 'Depth: 1' \
          ${wrk_auth:+-H "Authorization: $wrk_auth"} --data '<?xml version="1.0"?><propfind xmlns="DAV:"><allprop/></propfind>' \
          "$url" | awk '{ printf "%.1f", $1 * 1000 }') "
      fi
    done
  done
  rm -f "$work"/*/up/*.bin
done

first=${servers[0]}
echo "# WebDAV: wrk -t$wrk_threads -d$duration, loopback, $repeat rounds, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs"
echo "# load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| work | server | requests/s (median) | p50 ms | MB/s | server CPU µs/request | errors | $first's requests/s ÷ this |"
echo "|---|---|---:|---:|---:|---:|---:|---:|"
for w in "${works[@]}"; do
  # shellcheck disable=SC2086  # the fields are space-separated lists of numbers
  reference=$(median ${rps[$first/$w]})
  for s in "${servers[@]}"; do
    # shellcheck disable=SC2086
    r=$(median ${rps[$s/$w]})
    # shellcheck disable=SC2086
    echo "| $w | $s | $r | $(median ${p50[$s/$w]}) | $(median ${tps[$s/$w]}) | $(median ${cpu[$s/$w]}) | ${errs[$s/$w]} |" \
      "$(awk -v a="$reference" -v b="$r" 'BEGIN { printf "%.2f", b ? a / b : 0 }') |"
  done
done
echo
if [[ " ${works[*]} " == *" propfind1 "* ]]; then
  line="One PROPFIND Depth 1 of $files files alone (ms, median):"
  # shellcheck disable=SC2086
  for s in "${servers[@]}"; do line+=" $s $(median ${alone[$s]}),"; done
  echo "${line%,}"
fi
line="Peak RSS (VmHWM, with children, MiB):"
for s in "${servers[@]}"; do line+=" $s $(( $(peak_rss_kb "${pid[$s]}") / 1024 )),"; done
echo "${line%,}"
