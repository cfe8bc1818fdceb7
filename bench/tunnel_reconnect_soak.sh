#!/usr/bin/env bash
# Relay restarts against the real daemon: TarnwellService serves a folder with its tunnel pointed
# at a real tarnwell-relay (development certificates from tools/dev-pki), and the relay is killed
# (SIGKILL, as in a crash) and started again on its port CYCLES times, each time waiting until the
# service has logged in to it again over TCP. The daemon's open descriptors, threads and resident
# set are printed at the start, every 100 cycles and at the end, once the service has logged in
# over both transports. Loopback only; it stops by itself.
#
# Usage: bench/tunnel_reconnect_soak.sh [CYCLES]   (default 1000; BUILD_DIR, default build/)
#
# Each cycle takes about 3 s: the service's first try after the relay vanished finds no relay yet,
# and it tries again after its retry delay. A QUIC session to a killed relay ends only when its
# keepalive goes unanswered, so QUIC logs in less often; its logins are counted as they come.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench_name=tunnel_reconnect_soak
build_dir=${BUILD_DIR:-$root/build}
cycles=${1:-1000}
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

prepare_daemon_bench
BUILD_DIR=$build_dir "$root/scripts/build" tarnwell-relay >&2
relay_bin=$build_dir/src/relay/tarnwell-relay
relay_pid=""
trap 'stop_pid "$relay_pid" KILL; stop_pid "$daemon_pid" TERM; rm -rf "$work"' EXIT

pki=$work/pki
"$root/tools/dev-pki" "$pki" server relay 127.0.0.1 localhost
"$root/tools/dev-pki" "$pki" client daemon

# start_relay LISTEN: starts the relay (its log in $work/relay.log) and sets relay_addr. A port
# just freed may be held by another process for a moment: a start that fails is tried again, for
# up to 20 s.
start_relay() {
  local listen=$1 line=""
  for _ in $(seq 100); do
    : > "$work/relay.out"
    "$relay_bin" -listen "$listen" -ca "$pki/ca.pem" -cert "$pki/relay.pem" -key "$pki/relay.key" \
      > "$work/relay.out" 2>> "$work/relay.log" &
    relay_pid=$!
    line=$(first_line "$work/relay.out" "$relay_pid")
    if [[ $line == "listening on "* ]]; then
      relay_addr=${line#listening on }
      return
    fi
    stop_pid "$relay_pid" KILL
    sleep 0.2
  done
  die "the relay does not start: $line"
}

# logins NETWORK: the service's logins over NETWORK that the relays logged so far.
logins() {
  grep -c "msg=\"client logged in\" controlId=$sub network=$1 " "$work/relay.log" || true
}

# wait_logins NETWORK COUNT SECONDS: waits until the logins over NETWORK reach COUNT.
wait_logins() {
  local deadline=$((SECONDS + $3))
  while (( $(logins "$1") < $2 )); do
    (( SECONDS < deadline )) || die "no login over $1 within $3 s (cycle $cycle); $(tail -3 "$work/relay.log")"
    sleep 0.05
  done
}

# report LABEL: the daemon's descriptors, threads and resident set (kB).
report() {
  printf '%-10s descriptors %4d  threads %3d  RSS %7d kB  logins tcp %4d quic %4d\n' "$1" \
    "$(ls "/proc/$daemon_pid/fd" | wc -l)" "$(awk '/^Threads:/ {print $2}' "/proc/$daemon_pid/status")" \
    "$(awk '/^VmRSS:/ {print $2}' "/proc/$daemon_pid/status")" "$(logins tcp)" "$(logins quic)"
}

# Both sessions up: the state at which the start and the end are compared. A QUIC session to a
# relay killed meanwhile ends only with its keepalive (30 s, and 10 s for the answer).
settled() {
  local tcp quic
  tcp=$(logins tcp)
  quic=$(logins quic)
  stop_pid "$relay_pid" KILL
  start_relay "$relay_addr"
  wait_logins tcp $((tcp + 1)) 30
  wait_logins quic $((quic + 1)) 90
}

cycle=0
start_relay 127.0.0.1:0
export TARNWELL_SERVER_ADDRS=$relay_addr TARNWELL_P2P_CA=$pki/ca.pem
export TARNWELL_P2P_CERT=$pki/daemon.pem TARNWELL_P2P_KEY=$pki/daemon.key
mkdir -p "$work/folder"
echo "reconnect soak" > "$work/folder/hello.txt"
serve_folder "$work/folder"
sub=$(curl -sf "http://127.0.0.1:$(cat "$work/state/port")/services" | jq -r '.[0].subdomain')
log "daemon $daemon_pid serves $sub; relay at $relay_addr; $cycles relay restarts"
wait_logins tcp 1 30
wait_logins quic 1 30
# Let the first minute's set-up (the sync engine, caches) settle before the starting figures.
sleep 5
report start
began=$SECONDS
for cycle in $(seq 1 "$cycles"); do
  before=$(logins tcp)
  stop_pid "$relay_pid" KILL
  start_relay "$relay_addr"
  wait_logins tcp $((before + 1)) 30
  if (( cycle % 100 == 0 )); then report "$cycle"; fi
done
settled
report end
log "$cycles restarts in $((SECONDS - began)) s"
