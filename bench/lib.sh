# Shell functions the side-by-side benchmarks share. Source it after setting bench_name (the
# prefix of error messages); bench_binary reads build_dir; run_wrk reads duration, wrk_threads,
# raw_dir and, when set, wrk_script (a Lua script for wrk's -s) and wrk_auth (an Authorization
# header value for every request).

log() { echo "$*" >&2; }
die() { log "$bench_name: $*"; exit 1; }

# install_packages PACKAGE...: installs the Debian packages given (none: nothing to do).
install_packages() {
  [[ $# -eq 0 ]] && return
  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  log "installing $*"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "$@" >/dev/null
}

# quiet_sync_engine: the daemons started from now on keep their sync engine on this machine (no
# LAN discovery, global discovery, relays or gateway search).
quiet_sync_engine() {
  export TARNWELL_LOCAL_ANNOUNCE_ENABLED=false TARNWELL_GLOBAL_ANNOUNCE_ENABLED=false
  export TARNWELL_RELAYS_ENABLED=false TARNWELL_NAT_ENABLED=false
}

# bench_binary NAME: the path of bench program NAME in $build_dir, built first when missing.
bench_binary() {
  local bin=$build_dir/bench/$1
  if [[ ! -x $bin ]]; then
    log "building $1 in $build_dir"
    BUILD_DIR=$build_dir "$(dirname "${BASH_SOURCE[0]}")/../scripts/build" "$1" >&2
  fi
  echo "$bin"
}

stop_pid() {  # stop_pid PID SIGNAL: signal one process we started and wait (bounded) for its end
  local pid=$1 sig=$2
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 40000))
    port_in_use "$p" || { echo "$p"; return; }
  done
  die "no free port found"
}

# first_line FILE PID: the first line FILE gets while PID lives (at most 10 s); a program that
# prints "listening on HOST:PORT" once it is up tells where it listens this way.
first_line() {
  local line=""
  for _ in $(seq 200); do
    line=$(head -n 1 "$1")
    [[ -n $line ]] && break
    kill -0 "$2" 2>/dev/null || break
    sleep 0.05
  done
  echo "$line"
}

# wait_port PORT PID: waits (at most 10 s) until PORT accepts while PID lives.
wait_port() {
  for _ in $(seq 200); do
    port_in_use "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# Peak resident set (VmHWM, kB) of a process and its children: nginx's master and workers add up.
peak_rss_kb() {
  local total=0 pid kb
  for pid in "$1" $(ps -o pid= --ppid "$1" 2>/dev/null); do
    kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

# CPU time (user + system, clock ticks) used so far by a process and its children (nginx's workers).
cpu_ticks() {
  local total=0 pid t
  for pid in "$1" $(ps -o pid= --ppid "$1" 2>/dev/null); do
    t=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || true)
    total=$((total + ${t:-0}))
  done
  echo "$total"
}
# run_wrk LABEL URL CONNECTIONS CPU-PREFIX...: one bounded wrk run; prints
# "req/s p50-ms p99-ms MB/s errors requests".
run_wrk() {
  local label=$1 url=$2 conns=$3
  shift 3
  local secs=${duration%s}
  local out
  out=$("$@" timeout $((secs + 60)) wrk -t"$wrk_threads" -c"$conns" -d"$duration" --latency ${wrk_script:+-s "$wrk_script"} \
    ${wrk_auth:+-H "Authorization: $wrk_auth"} "$url") ||
    die "wrk failed against $url"
  [[ -n $raw_dir ]] && { mkdir -p "$raw_dir"; printf '%s\n' "$out" > "$raw_dir/$label.txt"; }
  awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /m$/) return v * 60000
      if (v ~ /s$/) return v * 1000
      return v + 0
    }
    function mb(v) {
      if (v ~ /GB$/) return v * 1024
      if (v ~ /MB$/) return v + 0
      if (v ~ /KB$/) return v / 1024
      return v / 1048576
    }
    / requests in / { n = $1 }
    /^Requests\/sec:/ { rps = $2 }
    /^Transfer\/sec:/ { tps = mb($2) }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    /Socket errors:/ { gsub(",", ""); errs += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { errs += $5 }
    END { printf "%.0f %.2f %.2f %.1f %d %d\n", rps, p50, p99, tps, errs, n }' <<<"$out"
}

# median VALUES...: the middle value (the lower middle of an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
range() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "–" hi }'; }

# prepare_daemon_bench [COMMAND=PACKAGE...]: installs what is missing of jq, curl and the commands
# given (each from its Debian package), builds TarnwellService in $build_dir (sets bin), makes the
# temporary folder work and, on exit, stops the daemon (daemon_pid) and removes work.
prepare_daemon_bench() {
  local missing=() need
  command -v jq >/dev/null || missing+=(jq)
  command -v curl >/dev/null || missing+=(curl)
  for need in "$@"; do
    command -v "${need%%=*}" >/dev/null || missing+=("${need#*=}")
  done
  install_packages "${missing[@]}"
  BUILD_DIR=$build_dir "$(dirname "${BASH_SOURCE[0]}")/../scripts/build" TarnwellService >&2
  bin=$build_dir/src/service/TarnwellService
  work=$(mktemp -d "/tmp/$bench_name.XXXXXX")
  daemon_pid=""
  trap 'stop_pid "$daemon_pid" TERM; rm -rf "$work"' EXIT
}

# serve_folder FOLDER: starts the daemon $bin in local platform mode with its state in
# $work/state (a fake sync engine and the system's ffmpeg beside it) and its log in
# $work/daemon.log, publishes FOLDER and waits until its file service answers; sets daemon_pid
# (the caller stops it) and fm (the file service's base URL).
serve_folder() {
  local folder=$1 state=$work/state api published port
  export TARNWELL_DB_DIR=$state/db TARNWELL_RUN_DIR=$state/run TARNWELL_INSTALL_DIR=$state
  export TARNWELL_API_BASE_URL=local
  quiet_sync_engine
  mkdir -p "$state"
  install -m 0755 "$(dirname "${BASH_SOURCE[0]}")/../tests/engines/fake-syncthing" "$state/syncthing"
  ln -sf "$(command -v ffmpeg)" "$state/ffmpeg"
  "$bin" -writeConf -writeDataDir "$work/data" >/dev/null
  "$bin" > "$work/daemon.log" 2>&1 &
  daemon_pid=$!
  for _ in $(seq 200); do
    [[ -s $state/port ]] && break
    sleep 0.05
  done
  [[ -s $state/port ]] || die "the daemon did not start: $(tail -5 "$work/daemon.log")"
  api=http://127.0.0.1:$(cat "$state/port")
  published=$(curl -sS --max-time 70 -w ' %{http_code}' -H 'Content-Type: application/json' \
    --data "$(jq -cn --arg f "$folder" '{folder: $f}')" "$api/local/publish") || true
  [[ $published == *" 200" ]] || die "publishing failed: $published; $(tail -3 "$work/daemon.log")"
  fm=""
  for _ in $(seq 200); do
    port=$(curl -sf "$api/services" | jq -r '.[0].listen_address // "" | split(":") | last')
    if [[ -n $port ]] && curl -sf --max-time 2 -o /dev/null "http://127.0.0.1:$port/api/resources/"; then
      fm=http://127.0.0.1:$port
      return
    fi
    sleep 0.1
  done
  die "the file service does not answer"
}

# enable_sync_webdav USER PASSWORD: switches on the "/sync/" WebDAV endpoint of the file service
# at $fm (serve_folder) with these credentials, and checks that it answers.
enable_sync_webdav() {
  local call
  for call in "/api/webdav-settings $(jq -cn --arg u "$1" --arg p "$2" '{username: $u, password: $p}')" \
    '/api/webdav-enable {}'; do
    curl -sf -H 'Content-Type: application/json' --data "${call#* }" "$fm${call%% *}" >/dev/null ||
      die "switching /sync/ on failed at ${call%% *}"
  done
  curl -sf -u "$1:$2" -o /dev/null -X PROPFIND -H 'Depth: 0' "$fm/sync/" || die "/sync/ does not answer"
}
