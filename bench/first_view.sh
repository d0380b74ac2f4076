#!/usr/bin/env bash
# Cold start to the first real view, judged from outside by polling the screen: the program's
# main window showing the sign-in page (empty data folder) and the home view with its figures
# and history rows (signed in, 100,000 rows), against the floor: a bare WebKitGTK window of the
# same size showing the same built pages (it stays on their boot screen, nothing answers it).
#
#   bash bench/first_view.sh [BUILD_DIR]        (default build/release)
#
# Needs: cmake --build --preset release --target sorvanel bench_screen_watch bench_bare_webview
# Environment: SORV_BENCH_ROUNDS (default 3), SORV_BENCH_WATCH_SECONDS (default 12),
# SORV_BENCH_SHOTS (a folder that receives each case's last frame as a PPM).
#
# For each run, screen_watch starts the program and reports, in ms since the start, when the
# window was mapped, when it first showed more than a flat colour, and when it first showed
# what it settled on (the same frame as at the end, within a caret's worth of pixels). Ours is
# the settled time; the floor's is its first paint (its boot screen). Runs alternate between
# the cases; each case's median goes into the ratio. Starts its own private desktop session.
set -u
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
if [ -z "${SORV_FIRST_VIEW_INSIDE:-}" ]; then
  SORV_FIRST_VIEW_INSIDE=1 exec bash "$top/scripts/with-desktop.sh" --screen 1920x1080 \
    bash "${BASH_SOURCE[0]}" "$build"
fi
. "$top/bench/desktop_lib.sh"
bin="$build/sorvanel"
watch="$build/bench/bench_screen_watch"
bare="$build/bench/bench_bare_webview"
for f in "$bin" "$watch" "$bare"; do
  [ -x "$f" ] || { echo "missing $f: cmake --build --preset release --target sorvanel bench_screen_watch bench_bare_webview" >&2; exit 2; }
done
rounds=${SORV_BENCH_ROUNDS:-3}
seconds=${SORV_BENCH_WATCH_SECONDS:-12}
shots=${SORV_BENCH_SHOTS:-}
export SORV_TEST_SKIP_MIC_PROBE=1 LANG=en_US.UTF-8
work=$(mktemp -d /tmp/sorv-first-view.XXXXXX)
trap 'bench_stop; rm -rf "$work"' EXIT

echo "preparing a signed-in data folder with 100,000 rows..."
bench_signed_in_template "$work/signed-in" 100000 "$bin" || exit 1

# One run: prints the watcher's line.
run_case() {  # case
  local shot=(--log "$work/$1.log")
  [ -z "$shots" ] || { mkdir -p "$shots"; shot+=(--shot "$shots/$1.ppm"); }
  case $1 in
    floor) bench_fresh_folders; "$watch" "$seconds" Sorvanel "${shot[@]}" -- "$bare" "$top/ui/dist" ;;
    floor-flat)
      bench_fresh_folders
      WEBKIT_DISABLE_COMPOSITING_MODE=1 "$watch" "$seconds" Sorvanel "${shot[@]}" -- "$bare" "$top/ui/dist" ;;
    empty) bench_fresh_folders; "$watch" "$seconds" Sorvanel "${shot[@]}" -- "$bin" ;;
    rows) bench_fresh_folders "$work/signed-in"; "$watch" "$seconds" Sorvanel "${shot[@]}" -- "$bin" ;;
  esac
}
value() { sed -E "s/.*$1=(-?[0-9]+).*/\1/"; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR == 0) print -1; else print a[int((NR + 1) / 2)]}'; }

cases=(floor floor-flat empty rows)
# One start of each first, not counted: the desktop's caches are then as warm for every case.
for c in "${cases[@]}"; do run_case "$c" >/dev/null; done
for r in $(seq 1 "$rounds"); do
  for c in "${cases[@]}"; do
    line=$(run_case "$c")
    echo "round $r $c: $line"
    echo "$line" >>"$work/$c.runs"
    sleep 1
  done
done

floor=$(value first_paint_ms <"$work/floor.runs" | median)
flat=$(value first_paint_ms <"$work/floor-flat.runs" | median)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a < 0 || b <= 0) print "n/a"; else printf "%.2f", a / b}'; }
echo
printf '%-52s %7s %7s %7s %7s %7s\n' case mapped first view ratio "ratio*"
printf '%-52s %7s %7s %7s %7s %7s\n' "floor: bare WebKitGTK, built page (boot screen)" \
  "$(value mapped_ms <"$work/floor.runs" | median)" "$floor" "$floor" 1.00 "$(ratio "$floor" "$flat")"
printf '%-52s %7s %7s %7s %7s %7s\n' "floor*: the same without accelerated compositing" \
  "$(value mapped_ms <"$work/floor-flat.runs" | median)" "$flat" "$flat" "$(ratio "$flat" "$floor")" 1.00
for c in empty rows; do
  name="ours: empty data folder, sign-in page"
  [ "$c" = rows ] && name="ours: signed in, 100k rows, home view"
  mapped=$(value mapped_ms <"$work/$c.runs" | median)
  first=$(value first_paint_ms <"$work/$c.runs" | median)
  view=$(value settled_ms <"$work/$c.runs" | median)
  printf '%-52s %7s %7s %7s %7s %7s\n' "$name" "$mapped" "$first" "$view" "$(ratio "$view" "$floor")" \
    "$(ratio "$view" "$flat")"
done
echo "(medians of $rounds runs, ms from the start; view: the first frame of what the window settles"
echo " on; ratio: ours / the floor's first paint, ratio*: ours / floor*'s)"
