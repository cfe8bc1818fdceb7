#!/usr/bin/env bash
# One file downloaded from the real daemon's file manager (GET /api/raw/) with curl, directly and
# through a real tarnwell-relay: a tarnwell-peer port joined to the file manager by a relayed
# stream, one peer logged in over TLS on TCP, one over QUIC. Prints MiB/s and the CPU time per MiB
# of every process on the path (daemon, relay, peer; curl not counted). Loopback only; it stops
# by itself.
#
# Usage: bench/tunnel_download_bench.sh [MIB [ROUNDS]]   (default 1024 MiB, 2 rounds; BUILD_DIR)
#
# The peer's transport is the one named; the relay opens the service's end on the first live
# session the service logged in with (the script prints the order of the logins).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench_name=tunnel_download_bench
build_dir=${BUILD_DIR:-$root/build}
mib=${1:-1024}
rounds=${2:-2}
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

prepare_daemon_bench
BUILD_DIR=$build_dir "$root/scripts/build" tarnwell-relay tarnwell-peer >&2
relay_pid="" tcp_peer="" udp_peer=""
trap 'stop_pid "$tcp_peer" TERM; stop_pid "$udp_peer" TERM; stop_pid "$relay_pid" TERM; stop_pid "$daemon_pid" TERM; rm -rf "$work"' EXIT

pki=$work/pki
"$root/tools/dev-pki" "$pki" server relay 127.0.0.1 localhost
"$root/tools/dev-pki" "$pki" client daemon
"$root/tools/dev-pki" "$pki" client peer

: > "$work/relay.out"
"$build_dir/src/relay/tarnwell-relay" -listen 127.0.0.1:0 -ca "$pki/ca.pem" -cert "$pki/relay.pem" \
  -key "$pki/relay.key" > "$work/relay.out" 2> "$work/relay.log" &
relay_pid=$!
line=$(first_line "$work/relay.out" "$relay_pid")
[[ $line == "listening on "* ]] || die "the relay did not start: $(tail -3 "$work/relay.log")"
relay_addr=${line#listening on }

export TARNWELL_SERVER_ADDRS=$relay_addr TARNWELL_P2P_CA=$pki/ca.pem
export TARNWELL_P2P_CERT=$pki/daemon.pem TARNWELL_P2P_KEY=$pki/daemon.key
mkdir -p "$work/folder"
truncate -s "${mib}M" "$work/folder/big.bin"
serve_folder "$work/folder"
sub=$(curl -sf "http://127.0.0.1:$(cat "$work/state/port")/services" | jq -r '.[0].subdomain')

# start_peer NETWORK: a tarnwell-peer over NETWORK only; sets peer_pid and peer_url once the file
# manager answers through it.
start_peer() {
  local out=$work/peer-$1.out line
  : > "$out"
  "$build_dir/src/relay/tarnwell-peer" -relay "$relay_addr" -ca "$pki/ca.pem" -cert "$pki/peer.pem" \
    -key "$pki/peer.key" -target "$sub" -network "$1" -id "peer-$1" > "$out" 2>> "$work/peer.log" &
  peer_pid=$!
  line=$(first_line "$out" "$peer_pid")
  [[ $line == "listening on "* ]] || die "tarnwell-peer did not start: $(tail -3 "$work/peer.log")"
  peer_url=http://${line#listening on }
  for _ in $(seq 200); do
    curl -sf --max-time 5 -o /dev/null "$peer_url/api/resources/" && return
    sleep 0.1
  done
  die "the file manager does not answer through the relay over $1"
}
# Both of the service's sessions up first, so that the relay's choice stays the same.
for _ in $(seq 300); do
  [[ $(grep -c "msg=\"client logged in\" controlId=$sub " "$work/relay.log") -ge 2 ]] && break
  sleep 0.1
done
start_peer tcp
tcp_peer=$peer_pid tcp_url=$peer_url
start_peer udp
udp_peer=$peer_pid udp_url=$peer_url
logins=$(grep -o 'controlId=[^ ]* network=[a-z]*' "$work/relay.log" | tr '\n' ' ')

# download LABEL BASE: one download of big.bin; prints "LABEL MiB/s CPU-ms/MiB".
download() {
  local label=$1 base=$2 before after speed ticks hz
  hz=$(getconf CLK_TCK)
  before=$(( $(cpu_ticks "$daemon_pid") + $(cpu_ticks "$relay_pid") + $(cpu_ticks "$tcp_peer") + $(cpu_ticks "$udp_peer") ))
  speed=$(curl -sf --max-time 600 -o /dev/null -w '%{speed_download}' "$base/api/raw/big.bin") ||
    die "the download over $label failed"
  after=$(( $(cpu_ticks "$daemon_pid") + $(cpu_ticks "$relay_pid") + $(cpu_ticks "$tcp_peer") + $(cpu_ticks "$udp_peer") ))
  ticks=$((after - before))
  awk -v l="$label" -v s="$speed" -v t="$ticks" -v hz="$hz" -v m="$mib" \
    'BEGIN { printf "%-16s %8.1f MiB/s  %6.2f CPU ms/MiB\n", l, s / 1048576, t * 1000 / hz / m }'
}

log "daemon $daemon_pid serves $sub; relay $relay_addr; logins in order: $logins"
for round in $(seq 1 "$rounds"); do
  echo "round $round: ${mib} MiB"
  download direct "$fm"
  download "relay, peer TLS" "$tcp_url"
  download "relay, peer QUIC" "$udp_url"
done
