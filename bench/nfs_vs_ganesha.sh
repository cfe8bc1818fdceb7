#!/usr/bin/env bash
# Puts the same NFSv3 work on nfs_bench_server (our export of a folder) and on nfs-ganesha (VFS
# back end) on loopback, through libnfs's command-line tools, and prints one table: medians of
# rounds that alternate between the two servers, since loopback numbers on a small shared machine
# move a lot from one run to the next.
#
# Work (each a fresh libnfs client: connect, MOUNT, then the operations):
#   read     nfs-cp of a SIZE_MB file from the server to a local file (page cache; one 1 MiB READ
#            at a time)
#   read8    the same copy by bench/nfs_copy with 8 READs in flight, as kernel clients read ahead
#   write    nfs-cp of a SIZE_MB local file (page cache) to a new file on the server (one 1 MiB
#            WRITE at a time)
#   write8   the same copy by bench/nfs_copy with 8 WRITEs in flight, as kernel clients write
#   list     nfs-ls of the exported folder, which holds FILES empty files (READDIRPLUS, 8 KiB
#            replies: libnfs 4.0's nfs-ls asks for no more), by the first client after the
#            folder changed (an entry made and removed before each round)
#   list2    the same listing by a second client of the unchanged folder: one listing runs
#            untimed first, and the folder's last change is older than the servers' timestamp
#            settling (2 s)
#   list32   "list" by bench/nfs_list_dir, asking for 32 KiB replies as kernel clients do
#   list32b  "list2" with 32 KiB replies
#   new      bench/nfs_list_dir (8 KiB replies, as nfs-ls) of a folder of FILES empty files that
#            neither server has seen before, made before each round: the first listing of a
#            folder. (After a change made beside it, as "list" does, nfs-ganesha answers from its
#            caches: it lists neither new nor removed files, nor new sizes, until they expire.)
#   new32    "new" with 32 KiB replies
#   small    SMALL runs of nfs-cat on a 4 KiB file, one after another (connect, mount, lookup,
#            read: per-client cost)
#   clients  CLIENTS clients at once, each running nfs-cat on the 4 KiB file CLIENT_RUNS times
#
# Usage: bench/nfs_vs_ganesha.sh
# Settings (environment):
#   BUILD_DIR   build directory holding bench/nfs_bench_server, bench/nfs_copy and
#               bench/nfs_list_dir (default: build/; built if missing)
#   SIZE_MB     size of the read and write file (default 1024)
#   FILES       empty files in the exported folder (default 10000)
#   SMALL       nfs-cat runs for "small" (default 100)
#   CLIENTS     clients at once for "clients" (default 20)
#   CLIENT_RUNS nfs-cat runs of each of them (default 5)
#   REPEAT      rounds per work and server; the table gives medians (default 3)
#   THREADS     single-threaded contexts serving nfs_bench_server's connections (default 2)
#   WORKS       the work to run (default "read read8 write write8 list list2 list32 list32b new new32
#               small clients")
#
# Installs nfs-ganesha, nfs-ganesha-vfs, rpcbind (ganesha registers with it) and libnfs-utils
# with apt-get when missing. Must run as root (ganesha binds privileged resources). Everything
# it starts listens on 127.0.0.1 and is stopped on exit; an rpcbind it started is stopped too.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
size_mb=${SIZE_MB:-1024}
files=${FILES:-10000}
small=${SMALL:-100}
clients=${CLIENTS:-20}
client_runs=${CLIENT_RUNS:-5}
repeat=${REPEAT:-3}
threads=${THREADS:-2}
read -r -a works <<<"${WORKS:-read read8 write write8 list list2 list32 list32b new new32 small clients}"

bench_name=nfs_vs_ganesha
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
[[ $(id -u) -eq 0 ]] || die "run as root"

missing=()
[[ -x /usr/bin/ganesha.nfsd ]] || missing+=(nfs-ganesha nfs-ganesha-vfs)
command -v rpcbind >/dev/null || [[ -x /usr/sbin/rpcbind ]] || missing+=(rpcbind)
command -v nfs-cp >/dev/null || missing+=(libnfs-utils)
install_packages "${missing[@]}"

server_bin=$(bench_binary nfs_bench_server)
copy_bin=$(bench_binary nfs_copy)
list_bin=$(bench_binary nfs_list_dir)

work=$(mktemp -d /tmp/nfs_vs_ganesha.XXXXXX)
ours_pid="" ganesha_pid="" rpcbind_pid=""
cleanup() {
  for pid in $ours_pid $ganesha_pid $rpcbind_pid; do kill "$pid" 2>/dev/null || true; done
  sleep 1
  for pid in $ours_pid $ganesha_pid $rpcbind_pid; do kill -9 "$pid" 2>/dev/null || true; done
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

# --- the folders: one per server, same content ---------------------------------------------------

log "making the files ($size_mb MiB file, $files empty files)"
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$work/payload.bin"
for side in ours ganesha; do
  dir=$work/$side
  mkdir -p "$dir"
  cp "$work/payload.bin" "$dir/big.bin"
  head -c 4096 /dev/urandom >"$dir/small.bin"
  (cd "$dir" && seq -f "file-%05g" 1 "$files" | xargs touch)
done
chmod -R a+rwX "$work"

# --- the servers ----------------------------------------------------------------------------------

ours_port=20590
"$server_bin" "$work/ours" "$ours_port" "$threads" >"$work/ours.log" 2>&1 &
ours_pid=$!
sleep 0.5
kill -0 "$ours_pid" 2>/dev/null || die "nfs_bench_server did not start: $(cat "$work/ours.log")"

if ! pgrep -x rpcbind >/dev/null; then
  mkdir -p /run/rpcbind
  rpcbind -f &
  rpcbind_pid=$!
fi
g_nfs=20490 g_mnt=20491
cat >"$work/ganesha.conf" <<EOF
NFS_CORE_PARAM {
  NFS_Port = $g_nfs; MNT_Port = $g_mnt; NLM_Port = 20492; Rquota_Port = 20493;
  Bind_addr = 127.0.0.1; Protocols = 3; Enable_NLM = false; Enable_RQUOTA = false;
}
NFS_KRB5 { Active_krb5 = false; }
NFSV4 { Graceless = true; }
EXPORT {
  Export_Id = 1; Path = $work/ganesha; Pseudo = /export; Access_Type = RW;
  Squash = No_Root_Squash; Protocols = 3; Transports = TCP; SecType = sys;
  FSAL { Name = VFS; }
}
EOF
/usr/bin/ganesha.nfsd -F -f "$work/ganesha.conf" -L "$work/ganesha.log" -p "$work/ganesha.pid" &
ganesha_pid=$!

url() {  # url SIDE PATH
  if [[ $1 == ours ]]; then
    # The plain URL: libnfs asks for the export list first. A file of the root is named with
    # "//", which makes libnfs mount "/".
    local path=$2
    [[ $path == / ]] || path=/$path
    echo "nfs://127.0.0.1$path?version=3&nfsport=$ours_port&mountport=$ours_port"
  else
    echo "nfs://127.0.0.1$work/ganesha${2%/}?version=3&nfsport=$g_nfs&mountport=$g_mnt&auto-traverse-mounts=0"
  fi
}

for side in ours ganesha; do
  for _ in $(seq 100); do
    nfs-cat "$(url $side /small.bin)" >/dev/null 2>&1 && break
    sleep 0.2
  done
  nfs-cat "$(url $side /small.bin)" >/dev/null || die "$side does not answer (logs in $work)"
done

# --- the work -------------------------------------------------------------------------------------

now() { date +%s.%N; }
# On a VM that hands freed memory back to its host (free page reporting, a few seconds after it
# is freed), the first touch of such memory faults it in again at about 0.5 GB/s, far slower than
# writing into the page cache. A server that keeps a deleted file open (ganesha does) leaves the
# next round only such memory, and its rival then pays for it. So each round of file data starts
# by writing and deleting as much as it moves: both servers then find memory the VM holds.
warm_memory() {
  head -c $((size_mb * 1024 * 1024)) /dev/zero >"$work/warm.bin"
  rm "$work/warm.bin"
}
list_ls() {  # list_ls SIDE: nfs-ls of the export's root
  [[ $(nfs-ls "$(url "$1" /)" | wc -l) -ge $files ]] || die "$1 listed too few"
}
list_dir() {  # list_dir SIDE FOLDER SIZE: bench/nfs_list_dir of the folder ("" the root)
  local listed
  if [[ $1 == ours ]]; then
    listed=$("$list_bin" 127.0.0.1 "$ours_port" "$ours_port" "/$2" "$3")
  else
    listed=$("$list_bin" 127.0.0.1 "$g_nfs" "$g_mnt" "$work/ganesha/$2" "$3")
  fi
  [[ ${listed%% *} -ge $files ]] || die "$1 listed too few in /$2: $listed"
}
list_32k() { list_dir "$1" "" 32768; }  # list_32k SIDE: the root with 32 KiB replies
new_folder() {  # new_folder SIDE NAME: a folder of $files empty files below the export
  mkdir "$work/$1/$2"
  (cd "$work/$1/$2" && seq -f "new-%05g" 1 "$files" | xargs touch)
}
cat_loop() {  # cat_loop SIDE RUNS: RUNS nfs-cat clients of the small file, one after another
  for _ in $(seq "$2"); do nfs-cat "$(url "$1" /small.bin)" >/dev/null || die "$1: nfs-cat failed"; done
}
at_once() {  # at_once SIDE: $clients cat_loops at once
  local pids=() pid
  for _ in $(seq "$clients"); do
    cat_loop "$1" "$client_runs" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || die "$1: a client failed"; done
}
run_work() {  # run_work WORK SIDE ROUND: prints the seconds it took
  local work_name=$1 side=$2 round=$3 start end
  case $work_name in
    read | read8 | write | write8) warm_memory ;;
    # A fresh listing: the folder has changed since the last one.
    list | list32) touch "$work/$side/.changed" && rm "$work/$side/.changed" ;;
    # A second client: the first has listed the folder.
    list2) list_ls "$side" ;;
    list32b) list_32k "$side" ;;
    new | new32) new_folder "$side" "$work_name-$round" ;;
  esac
  start=$(now)
  case $work_name in
    read) nfs-cp "$(url "$side" /big.bin)" "$work/read.out" >/dev/null && rm "$work/read.out" ;;
    write) nfs-cp "$work/payload.bin" "$(url "$side" "/up-$round.bin")" >/dev/null ;;
    read8) "$copy_bin" out "$work/read.out" "$(url "$side" /big.bin)" 8 >/dev/null && rm "$work/read.out" ;;
    write8) "$copy_bin" in "$work/payload.bin" "$(url "$side" "/in-$round.bin")" 8 >/dev/null ;;
    list | list2) list_ls "$side" ;;
    list32 | list32b) list_32k "$side" ;;
    new) list_dir "$side" "$work_name-$round" 8192 ;;
    new32) list_dir "$side" "$work_name-$round" 32768 ;;
    small) cat_loop "$side" "$small" ;;
    clients) at_once "$side" ;;
  esac
  end=$(now)
  echo "$end - $start" | bc -l
}

# Every round starts with no dirty pages: a round after gigabytes of earlier writes would
# otherwise share the CPU and the disk with their write-back, whichever server it measures. A
# written file goes before the next round for the same reason.
sync
log "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A times
for work_name in "${works[@]}"; do
  # The second-client listings find a folder whose last change (a fresh round's) has settled.
  case $work_name in list2 | list32b) sleep 2.5 ;; esac
  for round in $(seq "$repeat"); do
    for side in ours ganesha; do
      t=$(run_work "$work_name" "$side" "$round")
      times[$work_name.$side]+="$t "
      rm -f "$work"/{ours,ganesha}/{up,in}-*.bin
      sync
    done
  done
done

log "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

# A cell: the median and the range of the rounds, in the work's unit.
cell() {  # cell WORK TIMES...
  local work_name=$1 m lo hi
  shift
  m=$(median "$@")
  lo=$(printf '%s\n' "$@" | sort -g | head -1)
  hi=$(printf '%s\n' "$@" | sort -g | tail -1)
  case $work_name in
    read | read8 | write | write8)  # rates: the fastest round is the shortest time
      rate() { echo "$size_mb * 1.048576 / $1" | bc -l; }
      printf '%.0f MB/s (%.0f–%.0f)' "$(rate "$m")" "$(rate "$hi")" "$(rate "$lo")" ;;
    list | list2 | list32 | list32b | new | new32) printf '%.3f s (%.3f–%.3f)' "$m" "$lo" "$hi" ;;
    small)
      per() { echo "$1 * 1000 / $small" | bc -l; }
      printf '%.2f ms/client (%.2f–%.2f)' "$(per "$m")" "$(per "$lo")" "$(per "$hi")" ;;
    clients)
      per() { echo "$clients * $client_runs / $1" | bc -l; }
      printf '%.0f clients/s (%.0f–%.0f)' "$(per "$m")" "$(per "$hi")" "$(per "$lo")" ;;
  esac
}

printf '\n| work | ours: median (range) | nfs-ganesha: median (range) | ours / ganesha (time) |\n|---|---|---|---|\n'
for work_name in "${works[@]}"; do
  # shellcheck disable=SC2086  # the fields are space-separated lists of numbers
  o=$(median ${times[$work_name.ours]})
  # shellcheck disable=SC2086
  g=$(median ${times[$work_name.ganesha]})
  # shellcheck disable=SC2086
  printf '| %s | %s | %s | %.2f |\n' "$work_name" "$(cell "$work_name" ${times[$work_name.ours]})" \
    "$(cell "$work_name" ${times[$work_name.ganesha]})" "$(echo "$o / $g" | bc -l)"
done
printf '| peak RSS | %d MiB | %d MiB | |\n' $(( $(peak_rss_kb "$ours_pid") / 1024 )) \
  $(( $(peak_rss_kb "$ganesha_pid") / 1024 ))
