#!/usr/bin/env bash
# Floods the daemon's local listeners (the IPC socket and the control API) and reads its resident
# memory (VmRSS) before, during and after, to see whether memory comes back once the connections
# are gone.
#
# Usage: bench/local_flood.sh
# Settings (environment):
#   BUILD_DIR   build directory holding src/service/TarnwellService (default: build/)
#   CONNS       connections per round, alternating between the two listeners (default 10000)
#   TIMEOUT_MS  the daemon's deadline for incomplete requests (default 2000, so rounds are short)
#   PRELOAD     a library preloaded into the daemon only, to compare allocators
#               (e.g. /usr/lib/x86_64-linux-gnu/libjemalloc.so.2 from libjemalloc2)
#
# Rounds, each printed with VmRSS and its anonymous and file-backed parts in KiB:
#   idle        the daemon started, nothing connected
#   held N      CONNS connections that send half a request and wait; the daemon serves up to its
#               cap per listener and closes the rest at once (two rounds)
#   after-held N  the clients gone, after the deadline has passed
#   requests    CONNS complete requests, 200 at a time (ping and "services")
#   after-req   a second later
# The daemon runs in a temporary root and is killed on exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench_name=local_flood
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
quiet_sync_engine
build_dir=${BUILD_DIR:-$root/build}
conns=${CONNS:-10000}
timeout_ms=${TIMEOUT_MS:-2000}
binary=$build_dir/src/service/TarnwellService
[[ -x $binary ]] || { echo "local_flood: build TarnwellService first" >&2; exit 1; }

tmp=$(mktemp -d)
pid=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
export TARNWELL_INSTALL_DIR=$tmp/install TARNWELL_DB_DIR=$tmp/db TARNWELL_RUN_DIR=$tmp/run
export TARNWELL_LOCAL_TIMEOUT_MS=$timeout_ms
mkdir -p "$tmp/install" "$tmp/data"
"$binary" -writeConf -writeDataDir "$tmp/data" >/dev/null 2>&1
LD_PRELOAD=${PRELOAD:-} "$binary" 2>"$tmp/daemon.log" &
pid=$!
for _ in $(seq 100); do [[ -s $tmp/install/port ]] && break; sleep 0.1; done
sleep 1

python3 - "$pid" "$(cat "$tmp/install/port")" "$tmp/run/service.sock" "$conns" "$timeout_ms" <<'PY'
import resource, socket, sys, time
from concurrent.futures import ThreadPoolExecutor

pid, port, sock_path, conns, timeout_ms = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def rss():
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile"):
                fields[key] = int(value.split()[0])
    return fields

def report(name):
    r = rss()
    print(f"{name:12s} VmRSS {r['VmRSS']:7d} KiB  anon {r['RssAnon']:7d}  file {r['RssFile']:6d}", flush=True)

def tcp():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.connect(("127.0.0.1", port))
    return s

def unix():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sock_path)
    return s

report("idle")
for round in (1, 2):
    held = []
    for i in range(conns):
        make, half = ((tcp, b"GET /runtime HTTP/1.1\r\nHost: 127.0.0.1\r\n"), (unix, b'{"func":"serv'))[i % 2]
        try:
            s = make()
            s.send(half)
            held.append(s)
        except OSError:
            pass
    time.sleep(0.5)
    report(f"held {round}")
    for s in held:
        s.close()
    time.sleep(timeout_ms / 1000 + 1)
    report(f"after-held {round}")

def ping(i):
    try:
        if i % 2:
            s = unix()
            s.sendall(b'{"func":"services","args":[]}')
        else:
            s = tcp()
            s.sendall(b"GET /fennox/tarnwell/service/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        while s.recv(4096):
            pass
        s.close()
    except OSError:
        pass

with ThreadPoolExecutor(200) as pool:
    list(pool.map(ping, range(conns)))
report("requests")
time.sleep(1)
report("after-req")
PY
echo "refusal lines logged: $(grep -c 'too many connections' "$tmp/daemon.log" || true)"
