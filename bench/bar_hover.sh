#!/usr/bin/env bash
# Runs bar_hover_bench on a 2304x800 X screen with two RandR monitors (so two bars), in a
# private desktop session of its own.
#
#   bash bench/bar_hover.sh [path/to/bar_hover_bench]
set -u
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${1:-$top/build/dev/bench/bar_hover_bench}
if [ -z "${SORV_BAR_BENCH_INSIDE:-}" ]; then
  SORV_BAR_BENCH_INSIDE=1 exec bash "$top/scripts/with-desktop.sh" --screen 2304x800 \
    bash "${BASH_SOURCE[0]}" "$bin"
fi
xrandr --setmonitor L 1280/338x800/211+0+0 screen >/dev/null
xrandr --setmonitor R 1024/270x768/203+1280+0 none >/dev/null
xdotool mousemove --sync 100 100
"$bin" --benchmark_min_time=2s
