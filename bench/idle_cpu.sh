#!/usr/bin/env bash
# Idle CPU of the whole desktop program (the core and every web and network process it
# started) while nothing happens: signed out (the sign-in page, empty data folder: the first
# start opens the browser, which here is a handler that opens nothing, and the page waits on it:
# measured in the wait's first minute, while its ring turns, and again after that minute, once the
# page shows its hint and the ring stands still), signed out again (later starts of
# the same folders: the sign-in page alone, SORV_BENCH_AGAIN_STARTS starts, default 5, each run
# shown with the median and the highest, so that a result that differs from start to start
# shows) and signed in (the home view over 100,000 rows). Measured over SORV_BENCH_IDLE_SECONDS
# (default 30) from SORV_BENCH_SETTLE_SECONDS (default 15) after the start; beside it the floor, a bare
# WebKitGTK window showing the same built pages, measured the same way. Also each process's
# wake-ups per second (voluntary and involuntary context switches of all its threads) and the
# busiest threads.
#
#   bash bench/idle_cpu.sh [BUILD_DIR]        (default build/release)
#
# Needs: cmake --build --preset release --target sorvanel bench_bare_webview
# Starts its own private desktop session.
set -u
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
if [ -z "${SORV_IDLE_CPU_INSIDE:-}" ]; then
  SORV_IDLE_CPU_INSIDE=1 exec bash "$top/scripts/with-desktop.sh" --screen 1920x1080 \
    bash "${BASH_SOURCE[0]}" "$build"
fi
. "$top/bench/desktop_lib.sh"
bin="$build/sorvanel"
bare="$build/bench/bench_bare_webview"
for f in "$bin" "$bare"; do
  [ -x "$f" ] || { echo "missing $f: cmake --build --preset release --target sorvanel bench_bare_webview" >&2; exit 2; }
done
settle=${SORV_BENCH_SETTLE_SECONDS:-15}
seconds=${SORV_BENCH_IDLE_SECONDS:-30}
again_starts=${SORV_BENCH_AGAIN_STARTS:-5}
export SORV_TEST_SKIP_MIC_PROBE=1 LANG=en_US.UTF-8
work=$(mktemp -d /tmp/sorv-idle.XXXXXX)
trap 'bench_stop; rm -rf "$work"' EXIT

# Per thread of every process of the program: "pid tid comm cpu_ns switches". The processor
# time is the scheduler's own count in nanoseconds: the clock-tick figures of /proc/.../stat are
# whole ticks per thread, too coarse for threads that run a few microseconds at a time.
sample() {
  local p t
  for p in "$bench_pid" $(bench_descendants "$bench_pid"); do
    for t in /proc/"$p"/task/*; do
      [ -r "$t/schedstat" ] || continue
      awk -v pid="$p" -v tid="${t##*/}" -v status="$t/status" '
        { cpu = $1 }
        END {
          comm = ""; sw = 0
          while ((getline line < status) > 0) {
            if (line ~ /^Name:/) { sub(/^Name:[ \t]*/, "", line); comm = line }
            if (line ~ /ctxt_switches/) { split(line, f, ":"); sw += f[2] }
          }
          gsub(/ /, "_", comm)
          print pid, tid, comm, cpu, sw
        }' "$t/schedstat"
    done
  done
}

# Measures the running program (as $bench_pid) after waiting `wait` seconds (default the settle
# time); prints per-process lines and a total.
measure() {  # label [wait]
  sleep "${2:-$settle}"
  sample >"$work/before"
  sleep "$seconds"
  sample >"$work/after"
  awk -v ns=1e9 -v s="$seconds" -v label="$1" '
    NR == FNR { cpu[$1 " " $2] = $4; sw[$1 " " $2] = $5; next }
    {
      key = $1 " " $2
      if (!(key in cpu)) { cpu[key] = 0; sw[key] = 0 }
      dc = $4 - cpu[key]; ds = $5 - sw[key]
      pcpu[$1] += dc; pws[$1] += ds
      tc[key] = dc; tn[key] = $3; tw[key] = ds
      if ($1 == $2 || !($1 in pname)) pname[$1] = $3  # the process is named by its main thread
      total += dc
    }
    END {
      for (p in pcpu) printf "  %-22s pid %-8s %7.3f %% of a core %8.1f wake-ups/s\n", pname[p], p, pcpu[p] * 100 / ns / s, pws[p] / s
      n = 0
      for (k in tw) if (tw[k] / s >= 1) printf "    thread %-18s %7.3f %% %8.1f wake-ups/s\n", tn[k], tc[k] * 100 / ns / s, tw[k] / s
      for (p in pws) wakes += pws[p]
      printf "%s: %.3f %% of one core (all processes), %.1f wake-ups/s, over %d s\n", label, total * 100 / ns / s, wakes / s, s
    }' "$work/before" "$work/after"
}

echo "preparing a signed-in data folder with 100,000 rows..."
bench_signed_in_template "$work/signed-in" 100000 "$bin" || exit 1

bench_fresh_folders
bench_start_and_wait Sorvanel "$bare" "$top/ui/dist" || exit 1
measure "floor: bare WebKitGTK, built page" | tee "$work/floor.txt"
bench_stop

# The user's browser: a handler of web addresses that opens nothing, so the first start's sign-in
# waits on it as it would on a browser that opened.
mkdir -p "$XDG_DATA_HOME/applications"
printf '[Desktop Entry]\nType=Application\nName=Browser\nExec=true %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n' \
  >"$XDG_DATA_HOME/applications/bench-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/http=bench-browser.desktop\nx-scheme-handler/https=bench-browser.desktop\n' \
  >"$XDG_CONFIG_HOME/mimeapps.list"

bench_fresh_folders
bench_start_and_wait Sorvanel "$bin" || exit 1
measure "ours: signed out, waiting on the browser, its first minute" | tee "$work/out.txt"
# The wait's hint shows 60 s after the browser opened; measure from 5 s after that.
measure "ours: signed out, waiting on the browser, after its first minute" $((65 - settle - seconds > 0 ? 65 - settle - seconds : 0)) | tee "$work/out-later.txt"
bench_stop

# The first start opens the browser for sign-in and the page waits on it with a spinner; a
# later start of the same folders shows the sign-in page alone.
for run in $(seq 1 "$again_starts"); do
  bench_start_and_wait Sorvanel "$bin" || exit 1
  measure "ours: signed out, started again (start $run)" | tee "$work/again-$run.txt"
  bench_stop
done

bench_fresh_folders "$work/signed-in"
bench_start_and_wait Sorvanel "$bin" || exit 1
measure "ours: signed in, home view, 100k rows" | tee "$work/in.txt"
bench_stop

total_of() { sed -nE 's/.*: ([0-9.]+) % of one core.*/\1/p' "$1"; }
wakes_of() { sed -nE 's/.*of one core \(all processes\), ([0-9.]+) wake-ups.*/\1/p' "$1"; }
web_wakes_of() { awk '$1 == "WebKitWebProces" { w += $(NF - 1) } END { printf "%.1f", w }' "$1"; }
floor=$(total_of "$work/floor.txt")
line() {  # name ours web-wake-ups [all-wake-ups]
  awk -v o="$2" -v f="$floor" -v n="$1" -v w="$3" -v a="${4:--}" \
    'BEGIN {printf "%s: ours %.3f %%, floor %.3f %%, ratio %s, web process %s wake-ups/s, all processes %s wake-ups/s (target: ratio <= 1.2)\n", n, o, f, (f > 0 ? sprintf("%.2f", o / f) : "n/a"), w, a}'
}
echo
echo "floor: bare WebKitGTK, built page: $floor %, web process $(web_wakes_of "$work/floor.txt") wake-ups/s, all processes $(wakes_of "$work/floor.txt") wake-ups/s"
line "signed out, waiting, first minute      " "$(total_of "$work/out.txt")" "$(web_wakes_of "$work/out.txt")" "$(wakes_of "$work/out.txt")"
line "signed out, waiting, after a minute     " "$(total_of "$work/out-later.txt")" "$(web_wakes_of "$work/out-later.txt")" "$(wakes_of "$work/out-later.txt")"
for run in $(seq 1 "$again_starts"); do
  line "signed out, started again, start $run    " "$(total_of "$work/again-$run.txt")" "$(web_wakes_of "$work/again-$run.txt")" "$(wakes_of "$work/again-$run.txt")"
done
for run in $(seq 1 "$again_starts"); do total_of "$work/again-$run.txt"; done | sort -g >"$work/again-sorted"
median=$(awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }' "$work/again-sorted")
highest=$(tail -n 1 "$work/again-sorted")
line "signed out, started again, median      " "$median" "-"
line "signed out, started again, highest     " "$highest" "-"
line "signed in, home view, 100k rows        " "$(total_of "$work/in.txt")" "$(web_wakes_of "$work/in.txt")" "$(wakes_of "$work/in.txt")"
