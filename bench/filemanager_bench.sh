#!/usr/bin/env bash
# The file manager's API under two loads, through the real daemon with a published folder:
#   list    GET /api/resources/many/ of a folder of FILES files (latency; the daemon's peak RSS)
#   upload  POST /api/resources/up.bin?override=true of a SIZE_MB file held in the page cache
#           (MB/s), beside the raw rate of writing the same bytes into the folder with dd
#
# Usage: bench/filemanager_bench.sh
# Settings (environment): BUILD_DIR (default build/), FILES (10000), SIZE_MB (1024), REPEAT (5).
# Runs the daemon in local platform mode in a temporary state folder (a fake sync engine beside
# it, so that no Syncthing starts) and stops it on exit.
set -euo pipefail
bench_name=filemanager_bench
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
files=${FILES:-10000}
size_mb=${SIZE_MB:-1024}
repeat=${REPEAT:-5}

prepare_daemon_bench

mkdir -p "$work/folder/many"
(cd "$work/folder/many" && seq -f "file-%05g.txt" 1 "$files" | xargs touch)
head -c $((size_mb * 1024 * 1024)) /dev/urandom > "$work/payload.bin"
serve_folder "$work/folder"

list_times=()
for _ in $(seq "$repeat"); do
  list_times+=("$(curl -sf -o "$work/listing.json" -w '%{time_total}' "$fm/api/resources/many/")")
done
[[ $(jq '.items | length' "$work/listing.json") == "$files" ]] || die "the listing holds the wrong count"
rss_after_list=$(( $(peak_rss_kb "$daemon_pid") / 1024 ))

upload_rates=() raw_rates=()
for round in $(seq "$repeat"); do
  start=$(date +%s.%N)
  dd if="$work/payload.bin" of="$work/folder/raw-$round.bin" bs=1M status=none
  end=$(date +%s.%N)
  raw_rates+=("$(echo "$size_mb * 1.048576 / ($end - $start)" | bc -l)")
  rm -f "$work/folder/raw-$round.bin"
  rate=$(curl -sf -o /dev/null -w "%{speed_upload}" -X POST -T "$work/payload.bin" \
    -H 'Content-Type: application/octet-stream' "$fm/api/resources/up.bin?override=true") ||
    die "the upload failed"
  upload_rates+=("$(echo "$rate / 1000000" | bc -l)")
done
cmp -s "$work/payload.bin" "$work/folder/up.bin" || die "the uploaded file differs"

echo "# file manager API, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| work | median | range |"
echo "|---|---:|---:|"
echo "| list $files files (s) | $(median "${list_times[@]}") | $(range "${list_times[@]}") |"
printf '| upload %d MiB (MB/s) | %.0f | %s |\n' "$size_mb" "$(median "${upload_rates[@]}")" \
  "$(range "${upload_rates[@]}" | awk -F'–' '{printf "%.0f–%.0f", $1, $2}')"
printf '| dd into the folder, page cache (MB/s) | %.0f | %s |\n' "$(median "${raw_rates[@]}")" \
  "$(range "${raw_rates[@]}" | awk -F'–' '{printf "%.0f–%.0f", $1, $2}')"
echo
echo "Daemon peak RSS after the listings: $rss_after_list MiB; at the end: $(( $(peak_rss_kb "$daemon_pid") / 1024 )) MiB"
