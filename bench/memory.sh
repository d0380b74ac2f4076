#!/usr/bin/env bash
# Memory of the desktop program against a bare WebKitGTK floor, in one run: proportional set
# size (PSS) of the core process and of the web and network processes it started, on a
# two-monitor X screen (so two bars), for these states:
#   1. idle after start, signed out (empty data folder)
#   2. idle, signed in, with 100,000 history rows
#   3. after opening every tab of the main window in turn (then back to Home)
#   4. after 10 takes, and after 50 takes (hotkey held 0.8 s, 1.2 s apart, speech into the
#      microphone, the relay unreachable so every take fails after its upload attempts)
# and the floor: a bare WebKitGTK window showing about:blank, with and without hardware
# acceleration (bench/webkit_floor.cpp).
#
#   bash bench/memory.sh [build-dir]      (default build/release; needs its sorvanel and
#                                          bench/webkit_floor: cmake --build --preset release
#                                          --target sorvanel webkit_floor)
# SORV_BENCH_TAKES (default 50) sets the number of takes; the web process's growth from the
# 10th take to the last is printed, so 210 takes measure "10 takes, then 200 more": PSS and
# anonymous memory of each process, and the web process's lowest anonymous memory over 30 s
# (SORV_BENCH_FLOOR_S), which leaves out what its next collection gives back.
#
# Starts its own private desktop session (scripts/with-desktop.sh).
set -u
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$top/build/release}
bin=$build/sorvanel
floor=$build/bench/webkit_floor
if [ -z "${SORV_MEMORY_BENCH_INSIDE:-}" ]; then
  SORV_MEMORY_BENCH_INSIDE=1 exec bash "$top/scripts/with-desktop.sh" --screen 2304x800 \
    bash "${BASH_SOURCE[0]}" "$build"
fi
[ -x "$bin" ] && [ -x "$floor" ] || { echo "build sorvanel and webkit_floor in $build first"; exit 1; }

xrandr --setmonitor L 1280/338x800/211+0+0 screen >/dev/null
xrandr --setmonitor R 1024/270x768/203+1280+0 none >/dev/null
export SORV_TEST_SKIP_MIC_PROBE=1
data="$XDG_DATA_HOME/app.sorv.dictation"
work=$(mktemp -d /tmp/sorv-memory.XXXXXX)
app=""
feeder=""
cleanup() {
  [ -z "$app" ] || { kill "$app" 2>/dev/null; wait "$app" 2>/dev/null; }
  [ -z "$feeder" ] || { kill "$feeder" 2>/dev/null; wait "$feeder" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT

pss_kb() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null; }
# Anonymous memory in MB of a process and everything below it, "core web network": what the
# program, the pages and WebKit allocated, without the file pages whose proportional share moves
# with what other processes on the machine map and what the page cache keeps.
tree_anon() {
  local p kb core=0 web=0 net=0
  for p in "$1" $(descendants "$1"); do
    kb=$(awk '/^Anonymous:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null)
    [ -n "$kb" ] || continue
    case "$(cat "/proc/$p/comm" 2>/dev/null)" in
      WebKitWebProces*) web=$((web + kb)) ;;
      WebKitNetworkPr*) net=$((net + kb)) ;;
      *) core=$((core + kb)) ;;
    esac
  done
  awk -v c="$core" -v w="$web" -v n="$net" 'BEGIN {printf "%.1f %.1f %.1f\n", c / 1024, w / 1024, n / 1024}'
}
# The web process's anonymous memory swings by about 20 MB as WebKit collects what the pages
# and its painting left behind (about every 30 s during takes): its lowest value over
# SORV_BENCH_FLOOR_S seconds (default 30), sampled each second, is what it keeps.
web_floor() {
  local i low="" a
  for i in $(seq 1 "${SORV_BENCH_FLOOR_S:-30}"); do
    read -r _ a _ <<<"$(tree_anon "$1")"
    low=$(awk -v a="$a" -v l="$low" 'BEGIN {print (l == "" || a < l) ? a : l}')
    sleep 1
  done
  echo "$low"
}
descendants() {
  local p
  for p in $(ps -o pid= --ppid "$1"); do echo "$p"; descendants "$p"; done
}
# PSS in MB of a process and everything below it: "total core web network".
tree_pss() {
  local p kb name total=0 core=0 web=0 net=0
  for p in "$1" $(descendants "$1"); do
    kb=$(pss_kb "$p")
    [ -n "$kb" ] || continue
    name=$(cat "/proc/$p/comm" 2>/dev/null)
    total=$((total + kb))
    case "$name" in
      WebKitWebProces*) web=$((web + kb)) ;;
      WebKitNetworkPr*) net=$((net + kb)) ;;
      *) core=$((core + kb)) ;;
    esac
  done
  awk -v t="$total" -v c="$core" -v w="$web" -v n="$net" \
    'BEGIN {printf "%.1f %.1f %.1f %.1f\n", t / 1024, c / 1024, w / 1024, n / 1024}'
}
# The same PSS split by kind for each kind of process ("core anon A file F shmem S; web ...;
# network ..."): anonymous memory is what the process allocated; the file-backed share moves
# with what other processes map and what the page cache keeps, so it varies between runs.
pss_kinds() {
  local p name
  for p in "$1" $(descendants "$1"); do
    name=$(cat "/proc/$p/comm" 2>/dev/null) || continue
    case "$name" in
      WebKitWebProces*) name=web ;;
      WebKitNetworkPr*) name=network ;;
      *) name=core ;;
    esac
    awk -v c="$name" '/^Pss_(Anon|File|Shmem):/ {print c, $1, $2}' "/proc/$p/smaps_rollup" 2>/dev/null
  done | awk '{ kb[$1 " " $2] += $3 } END {
    split("core web network", kinds, " ")
    for (i = 1; i <= 3; i++) {
      k = kinds[i]
      printf "%s%s anon %.1f file %.1f shmem %.1f", (i > 1 ? "; " : "  "), k, kb[k " Pss_Anon:"] / 1024,
        kb[k " Pss_File:"] / 1024, kb[k " Pss_Shmem:"] / 1024
    }
    print ""
  }'
}
wait_windows() {  # name regex, count
  for _ in $(seq 1 300); do
    [ "$(xdotool search --onlyvisible --name "$1" 2>/dev/null | wc -l)" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
settle() { sleep "${SORV_BENCH_SETTLE:-10}"; }

# The floor first.
floor_pss() {  # file for the split by kind, webkit_floor arguments
  local split=$1
  shift
  "$floor" "$@" >/dev/null 2>&1 &
  local f=$!
  wait_windows '^webkit-floor$' 1
  settle
  tree_pss "$f"
  pss_kinds "$f" >"$split"
  kill "$f"; wait "$f" 2>/dev/null
}
read -r floor_accel _ <<<"$(floor_pss "$work/floor-accel")"
read -r floor_plain _ <<<"$(floor_pss "$work/floor-plain" --no-accel)"

start_app() {
  "$bin" >>"$work/app.log" 2>&1 &
  app=$!
  wait_windows '^Sorvanel Bar$' 2 || echo "(the bars did not both show)"
  wait_windows '^Sorvanel$' 1
}
stop_app() { kill "$app"; wait "$app" 2>/dev/null; app=""; }

# The floor the program is held against draws the way the program does: without hardware
# acceleration when there is no GPU render node.
if ls /dev/dri/renderD* >/dev/null 2>&1; then floor_kind=accel; else floor_kind=plain; fi
if [ "$floor_kind" = accel ]; then floor_mb=$floor_accel; else floor_mb=$floor_plain; fi
printf '%-36s %7s %7s %7s %7s %7s %6s %7s\n' state total core web network floor ratio target
row() {  # name, "total core web network", target
  read -r t c w n <<<"$2"
  printf '%-36s %7s %7s %7s %7s %7s %6s %7s\n' "$1" "$t" "$c" "$w" "$n" "$floor_mb" \
    "$(awk -v a="$t" -v b="$floor_mb" 'BEGIN {printf "%.2f", a / b}')" "$3"
}
echo "(PSS in MB; floor: a bare WebKitGTK window on about:blank, $floor_accel MB with" \
  "hardware acceleration, $floor_plain MB without; the ratio is against $floor_mb MB)"
echo "(below a row: its PSS by kind in MB per kind of process; the floor's:)"
cat "$work/floor-$floor_kind"

# 1. Signed out, empty data folder (the settings keep the relay unreachable).
mkdir -p "$data"
/usr/bin/python3 - "$top/tests/fixtures/settings/defaults.json" "$data/settings.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["proxy_url"] = "http://127.0.0.1:9"  # nothing listens: every upload fails
d["launch_at_startup"] = False
d["idle_bar_visible"] = True
json.dump(d, open(sys.argv[2], "w"), indent=2)
PY
start_app
settle
row "idle after start, signed out" "$(tree_pss "$app")" "<= 180"
pss_kinds "$app"
stop_app

# 2. Signed in with 100,000 rows.
token=$(/usr/bin/python3 - <<'PY'
import base64, json, time
b = lambda s: base64.urlsafe_b64encode(s.encode()).decode().rstrip("=")
claims = {"sub": "5f0c1d2e-3a4b-4c5d-8e9f-0a1b2c3d4e5f", "email": "tester@example.com",
          "exp": int(time.time()) + 365 * 86400}
print(b(json.dumps({"alg": "HS256", "typ": "JWT"})) + "." + b(json.dumps(claims)) + "." + b("signature"))
PY
)
"$bin" set-key sorv_session "$token" >/dev/null 2>&1
sqlite3 "$data/sorv.sqlite" <<'SQL'
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO transcriptions (timestamp, raw_text, polished_text, language, app_context,
                            duration_ms, speech_ms, word_count, user_key)
SELECT strftime('%s', 'now') - i * 600,
       'please send the report about the budget review and call back ' || i,
       'Please send the report about the budget review and call back ' || i || '.',
       'en', 'bench', 4000, 3000, 12, 'tester@example.com'
FROM n;
SQL
echo "(history rows: $(sqlite3 "$data/sorv.sqlite" 'SELECT count(*) FROM transcriptions;'))"
start_app
settle
row "idle, signed in, 100k history rows" "$(tree_pss "$app")" "<= 190"
pss_kinds "$app"

# 3. Every tab of the main window in turn, by clicking the sidebar (its entries are 41 px apart
# from 121 px below the window's top, at 70 px from its left): Home, Notes, Meetings, Snippets,
# Dictionary, Style, Account, Team, Settings; then Home again for the takes.
main=$(xdotool search --onlyvisible --name '^Sorvanel$' | head -1)
for k in 0 1 2 3 4 5 6 7 8 0; do
  xdotool mousemove --window "$main" 70 $((121 + 41 * k)) click 1
  sleep 2
done
settle
row "after opening every tab" "$(tree_pss "$app")" "<= 220"
pss_kinds "$app"

# 4. Takes: speech into the session's microphone in real time, looped.
/usr/bin/python3 "$top/scripts/speak_into_mic.py" \
  "please send the quarterly report to the whole team today" "$SORV_PULSE_DIR/mic.fifo" &
feeder=$!
takes=${SORV_BENCH_TAKES:-50}
for i in $(seq 1 "$takes"); do
  xdotool keydown ctrl+space; sleep 0.8; xdotool keyup space keyup ctrl; sleep 1.2
  if [ "$i" -eq 10 ]; then
    settle
    after10=$(tree_pss "$app")
    anon10=$(tree_anon "$app")
    floor10=$(web_floor "$app")
    row "after 10 takes" "$after10" "<= 240"
  elif [ "$i" -eq 50 ] && [ "$takes" -gt 50 ]; then
    settle
    row "after 50 takes" "$(tree_pss "$app")" "-"
  fi
done
settle
after=$(tree_pss "$app")
anon=$(tree_anon "$app")
floor_end=$(web_floor "$app")
row "after $takes takes" "$after" "$([ "$takes" -eq 210 ] && echo "<= +10" || echo -)"
if [ "$takes" -gt 10 ]; then
  read -r t1 c1 w1 n1 <<<"$after10"
  read -r t2 c2 w2 n2 <<<"$after"
  read -r ac1 aw1 an1 <<<"$anon10"
  read -r ac2 aw2 an2 <<<"$anon"
  awk -v t1="$t1" -v t2="$t2" -v c1="$c1" -v c2="$c2" -v w1="$w1" -v w2="$w2" -v n1="$n1" \
    -v n2="$n2" -v n="$((takes - 10))" 'BEGIN {
    printf "growth from take 10 to %d: %.1f MB in all (core %+.1f, web %+.1f, network %+.1f; %.3f MB per take; target: <= 10 MB over 200 takes)\n",
      n + 10, t2 - t1, c2 - c1, w2 - w1, n2 - n1, (t2 - t1) / n }'
  awk -v c1="$ac1" -v c2="$ac2" -v w1="$aw1" -v w2="$aw2" -v n1="$an1" -v n2="$an2" \
    -v n="$((takes - 10))" 'BEGIN {
    printf "anonymous memory (core / web / network): %.1f / %.1f / %.1f MB at take 10, %.1f / %.1f / %.1f MB at take %d (%+.1f MB in all, %.3f MB per take)\n",
      c1, w1, n1, c2, w2, n2, n + 10, (c2 + w2 + n2) - (c1 + w1 + n1), ((c2 + w2 + n2) - (c1 + w1 + n1)) / n }'
  awk -v f1="$floor10" -v f2="$floor_end" -v s="${SORV_BENCH_FLOOR_S:-30}" -v n="$((takes - 10))" 'BEGIN {
    printf "web process, lowest anonymous memory over %d s: %.1f MB at take 10, %.1f MB at take %d (%+.1f MB, %.3f MB per take)\n",
      s, f1, f2, n + 10, f2 - f1, (f2 - f1) / n }'
fi
echo "takes logged: $(grep -c 'audio:' "$work/app.log") audio lines; web process ends: $(grep -c "web process ended" "$work/app.log")"
grep -h "web process ended\|pages are not loaded" "$work/app.log" | cut -c1-200
kill -0 "$app" 2>/dev/null && echo "web processes alive: $(descendants "$app" | while read -r p; do cat /proc/$p/comm 2>/dev/null; done | grep -c WebProces)"
