#!/usr/bin/env bash
# Puts the same NFSv3 work on nfs_bench_server (our export of a folder) and on nfs-ganesha (VFS
# back end) on loopback, through libnfs's command-line tools, and prints one table: medians of
# rounds that alternate between the two servers, since loopback numbers on a small shared machine
# move a lot from one run to the next.
#
# Work (each a fresh libnfs client: connect, MOUNT, then the operations):
#   read   nfs-cp of a SIZE_MB file from the server to a local file (page cache)
#   write  nfs-cp of a SIZE_MB local file (page cache) to a new file on the server (one 1 MiB
#          WRITE at a time)
#   write8 the same copy by bench/nfs_copy_in with 8 WRITEs in flight, as kernel clients write
#   list   nfs-ls of the exported folder, which holds FILES empty files (READDIRPLUS, 8 KiB
#          replies: libnfs 4.0's nfs-ls asks for no more)
#   list32 the same listing by bench/nfs_list_dir, asking for 32 KiB replies as kernel clients do
#   small  SMALL runs of nfs-cat on a 4 KiB file (connect, mount, lookup, read: per-client cost)
#
# Usage: bench/nfs_vs_ganesha.sh
# Settings (environment):
#   BUILD_DIR   build directory holding bench/nfs_bench_server, bench/nfs_copy_in and
#               bench/nfs_list_dir (default: build/; built if missing)
#   SIZE_MB     size of the read and write file (default 512)
#   FILES       empty files in the exported folder (default 10000)
#   SMALL       nfs-cat runs for "small" (default 100)
#   REPEAT      rounds per work and server; the table gives medians (default 3)
#   THREADS     io_context threads of nfs_bench_server (default 2)
#   WORKS       the work to run (default "read write write8 list list32 small")
#
# Installs nfs-ganesha, nfs-ganesha-vfs, rpcbind (ganesha registers with it) and libnfs-utils
# with apt-get when missing. Must run as root (ganesha binds privileged resources). Everything
# it starts listens on 127.0.0.1 and is stopped on exit; an rpcbind it started is stopped too.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
size_mb=${SIZE_MB:-512}
files=${FILES:-10000}
small=${SMALL:-100}
repeat=${REPEAT:-3}
threads=${THREADS:-2}
read -r -a works <<<"${WORKS:-read write write8 list list32 small}"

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
copy_in_bin=$(bench_binary nfs_copy_in)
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
    echo "nfs://127.0.0.1$2?version=3&nfsport=$ours_port&mountport=$ours_port&auto-traverse-mounts=0"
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
run_work() {  # run_work WORK SIDE ROUND: prints the seconds it took
  local work_name=$1 side=$2 round=$3 start end listed
  case $work_name in read | write | write8) warm_memory ;; esac
  start=$(now)
  case $work_name in
    read) nfs-cp "$(url "$side" /big.bin)" "$work/read.out" >/dev/null && rm "$work/read.out" ;;
    write) nfs-cp "$work/payload.bin" "$(url "$side" "/up-$round.bin")" >/dev/null ;;
    write8) "$copy_in_bin" "$work/payload.bin" "$(url "$side" "/in-$round.bin")" 8 >/dev/null ;;
    list) [[ $(nfs-ls "$(url "$side" /)" | wc -l) -ge $files ]] || die "$side listed too few" ;;
    list32)
      if [[ $side == ours ]]; then
        listed=$("$list_bin" 127.0.0.1 "$ours_port" "$ours_port" / 32768)
      else
        listed=$("$list_bin" 127.0.0.1 "$g_nfs" "$g_mnt" "$work/ganesha" 32768)
      fi
      [[ ${listed%% *} -ge $files ]] || die "$side listed too few: $listed"
      ;;
    small) for _ in $(seq "$small"); do nfs-cat "$(url "$side" /small.bin)" >/dev/null; done ;;
  esac
  end=$(now)
  echo "$end - $start" | bc -l
}

# Every round starts with no dirty pages: a round after gigabytes of earlier writes would
# otherwise share the CPU and the disk with their write-back, whichever server it measures. A
# written file goes before the next round for the same reason.
sync
declare -A times
for work_name in "${works[@]}"; do
  for round in $(seq "$repeat"); do
    for side in ours ganesha; do
      t=$(run_work "$work_name" "$side" "$round")
      times[$work_name.$side]+="$t "
      rm -f "$work"/{ours,ganesha}/{up,in}-*.bin
      sync
    done
  done
done

printf '\n| work | ours | nfs-ganesha | ours / ganesha (time) |\n|---|---|---|---|\n'
for work_name in "${works[@]}"; do
  # shellcheck disable=SC2086  # the fields are space-separated lists of numbers
  o=$(median ${times[$work_name.ours]})
  g=$(median ${times[$work_name.ganesha]})
  case $work_name in
    read | write | write8) unit() { printf '%.0f MB/s (%.2f s)' "$(echo "$size_mb * 1.048576 / $1" | bc -l)" "$1"; } ;;
    list | list32) unit() { printf '%.3f s' "$1"; } ;;
    small) unit() { printf '%.2f ms/client' "$(echo "$1 * 1000 / $small" | bc -l)"; } ;;
  esac
  printf '| %s | %s | %s | %.2f |\n' "$work_name" "$(unit "$o")" "$(unit "$g")" "$(echo "$o / $g" | bc -l)"
done
printf '| peak RSS | %d MiB | %d MiB | |\n' $(( $(peak_rss_kb "$ours_pid") / 1024 )) \
  $(( $(peak_rss_kb "$ganesha_pid") / 1024 ))
