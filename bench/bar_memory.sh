#!/usr/bin/env bash
# The idle memory of the desktop program with the bar shown: proportional set size (PSS) of
# the core process and of each web and network process it started, a few seconds after
# start-up, on a two-monitor X screen (so two bars). Also the core's CPU time over an idle
# minute with the pill shown (SORV_BENCH_IDLE_SECONDS, default 60; 0 skips it).
#
#   bash bench/bar_memory.sh [path/to/sorvanel]
#
# Starts its own private desktop session (scripts/with-desktop.sh).
set -u
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${1:-$top/build/dev/sorvanel}
if [ -z "${SORV_BAR_BENCH_INSIDE:-}" ]; then
  SORV_BAR_BENCH_INSIDE=1 exec bash "$top/scripts/with-desktop.sh" --screen 2304x800 \
    bash "${BASH_SOURCE[0]}" "$bin"
fi

xrandr --setmonitor L 1280/338x800/211+0+0 screen >/dev/null
xrandr --setmonitor R 1024/270x768/203+1280+0 none >/dev/null
export SORV_TEST_SKIP_MIC_PROBE=1
"$bin" >/dev/null 2>&1 &
app=$!
trap 'kill $app 2>/dev/null; wait $app 2>/dev/null' EXIT

for _ in $(seq 1 300); do
  [ "$(xdotool search --onlyvisible --name '^Sorvanel Bar$' 2>/dev/null | wc -l)" -ge 2 ] && break
  sleep 0.1
done
sleep 8  # let the pages settle

pss_kb() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null; }
# Every process below the core (the web processes may sit under a helper).
descendants() {
  local p
  for p in $(ps -o pid= --ppid "$1"); do echo "$p"; descendants "$p"; done
}
printf '%-24s %8s %10s\n' process pid "PSS (MB)"
total=0
for pid in "$app" $(descendants "$app"); do
  name=$(tr -d '\0' <"/proc/$pid/comm" 2>/dev/null)
  kb=$(pss_kb "$pid")
  [ -n "$kb" ] || continue
  total=$((total + kb))
  printf '%-24s %8s %10.1f\n' "$name" "$pid" "$(awk -v k="$kb" 'BEGIN {print k / 1024}')"
done
printf '%-24s %8s %10.1f\n' total "" "$(awk -v k="$total" 'BEGIN {print k / 1024}')"
echo "web processes: $(for p in $(descendants "$app"); do cat /proc/$p/comm; done | grep -c WebProces)"

seconds=${SORV_BENCH_IDLE_SECONDS:-60}
if [ "$seconds" -gt 0 ]; then
  ticks=$(getconf CLK_TCK)
  cpu() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
  all_cpu() {
    local p sum=0
    for p in "$app" $(descendants "$app"); do sum=$((sum + $(cpu "$p"))); done
    echo "$sum"
  }
  before=$(cpu "$app")
  before_all=$(all_cpu)
  sleep "$seconds"
  after=$(cpu "$app")
  after_all=$(all_cpu)
  awk -v a="$after" -v b="$before" -v t="$ticks" -v s="$seconds" \
    'BEGIN {printf "core CPU over %d s idle with the pill shown: %.2f %%\n", s, (a - b) * 100 / t / s}'
  awk -v a="$after_all" -v b="$before_all" -v t="$ticks" -v s="$seconds" \
    'BEGIN {printf "core with its web and network processes, same %d s: %.2f %%\n", s, (a - b) * 100 / t / s}'

fi
