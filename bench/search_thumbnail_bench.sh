#!/usr/bin/env bash
# Search and thumbnails through the real daemon with a published folder, beside the standard
# tools on the same files:
#   search     GET /api/search/tree?query=TERM over a tree of ENTRIES entries, against
#              `find tree -iname '*TERM*'` (wall time; time to the first result; peak RSS)
#   thumbnail  GET /api/thumbnail/image/photos/N.jpg?width=256&height=256 of PHOTOS 4000 x 3000
#              JPEGs, one request at a time and PARALLEL at once (one curl for all), against one
#              `vipsthumbnail -s 256x256` run over all of them (thumbnails per second)
#
# Usage: bench/search_thumbnail_bench.sh
# Settings (environment): BUILD_DIR (default build/), ENTRIES (100000), PHOTOS (40), PARALLEL (4),
# REPEAT (5).
set -euo pipefail
bench_name=search_thumbnail_bench
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
entries=${ENTRIES:-100000}
photos=${PHOTOS:-40}
parallel=${PARALLEL:-4}
repeat=${REPEAT:-5}

prepare_daemon_bench ffmpeg=ffmpeg vipsthumbnail=libvips-tools

# The tree: 100 folders of equal share, every 100th name holding "Report".
log "making $entries entries and $photos photos"
per=$((entries / 100 - 1))
for d in $(seq -w 0 99); do
  mkdir -p "$work/folder/tree/d$d"
  (cd "$work/folder/tree/d$d" &&
    seq -f "%06g" 1 "$per" | awk -v d="$d" '{ print ($1 % 100 == 0 ? "Report-" : "note-") d "-" $1 ".txt" }' |
    xargs touch)
done
mkdir -p "$work/folder/photos" "$work/vips"
for i in $(seq "$photos"); do
  ffmpeg -v error -f lavfi -i "testsrc2=size=4000x3000" -frames:v 1 -q:v 3 -vf "hue=h=$((i * 9))" \
    "$work/folder/photos/$i.jpg"
done
serve_folder "$work/folder"

# Seconds until the first result of a search arrives, and until its end.
first_and_total() {
  python3 - "$1" <<'PY'
import sys, time, urllib.request
start = time.monotonic()
first = None
with urllib.request.urlopen(sys.argv[1]) as r:
    while True:
        piece = r.read1(65536)
        if not piece:
            break
        if first is None and b"{" in piece:
            first = time.monotonic() - start
print(f"{first if first is not None else float('nan'):.4f} {time.monotonic() - start:.4f}")
PY
}

find "$work/folder/tree" -iname '*report*' > /dev/null  # both runs from a warm cache
find_times=() search_times=() first_times=()
for _ in $(seq "$repeat"); do
  start=$(date +%s.%N)
  found=$(find "$work/folder/tree" -iname '*report*' | wc -l)
  end=$(date +%s.%N)
  find_times+=("$(echo "$end - $start" | bc -l)")
  read -r first total < <(first_and_total "$fm/api/search/tree?query=report")
  first_times+=("$first")
  search_times+=("$total")
done
answered=$(curl -sf "$fm/api/search/tree?query=report" | jq length)
[[ $answered == "$found" ]] || die "the search found $answered, find $found"
rss_after_search=$(( $(peak_rss_kb "$daemon_pid") / 1024 ))

# One curl for all the requests (kept-alive connections), so that starting a client is not
# counted per thumbnail.
requests=()
for i in $(seq "$photos"); do
  requests+=(-o /dev/null "$fm/api/thumbnail/image/photos/$i.jpg?width=256&height=256")
done
vips_rates=() serial_rates=() parallel_rates=()
for _ in $(seq "$repeat"); do
  start=$(date +%s.%N)
  vipsthumbnail -s 256x256 -o "$work/vips/%s.png" "$work"/folder/photos/*.jpg
  end=$(date +%s.%N)
  vips_rates+=("$(echo "$photos / ($end - $start)" | bc -l)")

  start=$(date +%s.%N)
  curl -sf "${requests[@]}" || die "a thumbnail failed"
  end=$(date +%s.%N)
  serial_rates+=("$(echo "$photos / ($end - $start)" | bc -l)")

  start=$(date +%s.%N)
  curl -sf --parallel --parallel-max "$parallel" "${requests[@]}" || die "a thumbnail failed"
  end=$(date +%s.%N)
  parallel_rates+=("$(echo "$photos / ($end - $start)" | bc -l)")
done

echo "# search and thumbnails, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| work | median | range |"
echo "|---|---:|---:|"
echo "| find -iname, $entries entries, $found found (s) | $(median "${find_times[@]}") | $(range "${find_times[@]}") |"
echo "| search, whole answer (s) | $(median "${search_times[@]}") | $(range "${search_times[@]}") |"
echo "| search, first result (s) | $(median "${first_times[@]}") | $(range "${first_times[@]}") |"
printf '| vipsthumbnail, one run over %d photos (thumbnails/s) | %.1f | %s |\n' "$photos" \
  "$(median "${vips_rates[@]}")" "$(range "${vips_rates[@]}" | awk -F'–' '{printf "%.1f–%.1f", $1, $2}')"
printf '| daemon, one request at a time (thumbnails/s) | %.1f | %s |\n' \
  "$(median "${serial_rates[@]}")" "$(range "${serial_rates[@]}" | awk -F'–' '{printf "%.1f–%.1f", $1, $2}')"
printf '| daemon, %d requests at once (thumbnails/s) | %.1f | %s |\n' "$parallel" \
  "$(median "${parallel_rates[@]}")" "$(range "${parallel_rates[@]}" | awk -F'–' '{printf "%.1f–%.1f", $1, $2}')"
echo
echo "Daemon peak RSS after the searches: $rss_after_search MiB; at the end: $(( $(peak_rss_kb "$daemon_pid") / 1024 )) MiB"
