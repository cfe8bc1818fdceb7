#!/usr/bin/env bash
# Archive downloads through the real daemon, every format beside the command-line tool that
# makes the same archive from the same tree: wall time, CPU time (user + system), the time to the
# first byte, and how far the daemon's resident set grew while it packed.
#
# Usage: bench/archive_bench.sh
# Settings (environment): BUILD_DIR (default build/), SIZE_MB (200), FORMATS (all seven).
# The tree is a third incompressible files with the extensions zip stores (.jpg, .mp4), a third
# text, and a third in 4 KiB files; it is read once before the rounds so that both sides read it
# from the page cache.
set -euo pipefail
bench_name=archive_bench
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
size_mb=${SIZE_MB:-200}
formats=${FORMATS:-"zip tar targz tarbz2 tarxz tarlz4 tarsz"}

prepare_daemon_bench zip=zip bzip2=bzip2 xz=xz-utils lz4=lz4

# The tree: size_mb/3 of random media files, of text (the system's C headers,
# repeated), and of small files.
tree=$work/folder/tree
third=$((size_mb * 1024 * 1024 / 3))
mkdir -p "$tree/media" "$tree/text" "$tree/small"
for i in $(seq 1 $((third / (4 << 20)))); do
  head -c $((4 << 20)) /dev/urandom > "$tree/media/clip-$i.$( ((i % 2)) && echo jpg || echo mp4)"
done
text_seed=$work/seed.txt
find /usr/include -name '*.h' -size -256k | sort | sed -n 1,2000p | xargs cat > "$text_seed"
i=0
while (( $(du -sb "$tree/text" | cut -f1) < third )); do
  i=$((i + 1))
  cp "$text_seed" "$tree/text/headers-$i.txt"
done
for i in $(seq 1 $((third / 4096))); do
  head -c 4096 "$text_seed" > "$tree/small/f$i"
done
cat $(find "$tree" -type f) > /dev/null
tree_mb=$(( $(du -sb "$tree" | cut -f1) / 1048576 ))
file_count=$(find "$tree" -type f | wc -l)

serve_folder "$work/folder"
tick=$(getconf CLK_TCK)

# The command that makes the same archive of tree/ (run in the folder), writing it to stdout.
tool_for() {
  case $1 in
    zip) echo "zip -qr -6 - tree" ;;
    tar) echo "tar -cf - tree" ;;
    targz) echo "tar -czf - tree" ;;
    tarbz2) echo "tar -cjf - tree" ;;
    tarxz) echo "tar -cJf - tree" ;;
    tarlz4) echo "tar -cf - tree | lz4 -9 -q" ;;
    tarsz) echo "" ;;
  esac
}

rss_kb() { awk "/^$2:/ {print \$2}" "/proc/$1/status"; }
own_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

echo "# archive downloads, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "Tree: $tree_mb MiB in $file_count files."
echo
echo "| format | daemon wall (s) | daemon CPU (s) | first byte (ms) | RSS growth (MiB) | size (MiB) | tool | tool wall (s) | tool CPU (s) | tool size (MiB) |"
echo "|---|---:|---:|---:|---:|---:|---|---:|---:|---:|"
for format in $formats; do
  echo 5 > "/proc/$daemon_pid/clear_refs"  # the peak resident set starts again from now
  rss_before=$(rss_kb "$daemon_pid" VmRSS)
  ticks_before=$(own_ticks "$daemon_pid")
  read -r first total size < <(curl -sf -o "$work/out" -w '%{time_starttransfer} %{time_total} %{size_download}\n' \
    "$fm/api/raw/tree?algo=$format")
  ticks_after=$(own_ticks "$daemon_pid")
  growth=$(( ($(rss_kb "$daemon_pid" VmHWM) - rss_before) / 1024 ))
  daemon_cpu=$(echo "($ticks_after - $ticks_before) / $tick" | bc -l)
  tool=$(tool_for "$format")
  tool_wall="–" tool_cpu="–" tool_size="–"
  if [[ -n $tool ]]; then
    TIMEFORMAT='%R %U %S'
    read -r wall user sys < <({ time (cd "$work/folder" && bash -c "$tool" > "$work/tool-out"); } 2>&1)
    tool_wall=$wall
    tool_cpu=$(printf '%.2f' "$(echo "$user + $sys" | bc -l)")
    tool_size=$(( $(stat -c %s "$work/tool-out") / 1048576 ))
  fi
  printf '| %s | %.2f | %.2f | %.0f | %d | %d | %s | %s | %s | %s |\n' "$format" "$total" "$daemon_cpu" \
    "$(echo "$first * 1000" | bc -l)" "$growth" $((size / 1048576)) "${tool:-none}" "$tool_wall" "$tool_cpu" "$tool_size"
done
