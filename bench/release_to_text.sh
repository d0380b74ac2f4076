#!/usr/bin/env bash
# From key release to text on screen, through the real program in a private desktop session:
# speech plays into the session's microphone, an XTest client holds Ctrl+Space for 1.5 s and
# stamps its release, a stand-in relay answers every upload at once and stamps the request and
# the answer, and a GTK text view (the user's window, focused) stamps every change. The user's
# clipboard holds a small text. Printed, as p50 (with p10 and p90) over the takes:
#   release -> request   the Space release to the whole upload read by the relay
#   answer -> text       the relay's answer to the dictation in the window
# beside floors measured in the same run, against the same relay and the same window:
#   bare client          decodes the last upload, encodes its samples with libFLAC and posts
#                        them with the same form fields (its start to the request at the relay)
#   bare paste           an Xlib client that reads the clipboard, takes it with the same text,
#                        sends Ctrl+V, answers the window and puts the clipboard back (its start
#                        to the text in the window)
# and the ratios (targets: release -> request <= 3x the bare client, answer -> text <= 2x the
# bare paste).
#
#   bash bench/release_to_text.sh [build-dir] [takes]   (defaults: build/release, 20)
# The build needs sorvanel, sorvanel-desktop and the peers:
#   cmake --preset release && cmake --build --preset release \
#     --target sorvanel sorvanel-desktop bench_latency_peers bench_text_target
# Starts its own private desktop session (scripts/with-desktop.sh).
# With SORV_LATENCY_ANSWER_AFTER_MS=N the stand-in relay answers N ms after it read the upload
# (default: at once), so that the delivery need not share the machine with the pages' own
# reaction to the release.
# With SORV_LATENCY_KEEP=DIR the program logs its steps (SORV_LOG=debug: "step NAME at NS", on
# the monotonic clock the peers stamp with), and its logs, the release stamps ("releases") and
# the relay's log are copied to DIR at the end.
set -u
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
takes=${2:-20}
if [ -z "${SORV_LATENCY_BENCH_INSIDE:-}" ]; then
  SORV_LATENCY_BENCH_INSIDE=1 exec bash "$top/scripts/with-desktop.sh" \
    bash "${BASH_SOURCE[0]}" "$build" "$takes"
fi
bin=$build/sorvanel
peers=$build/bench/bench_latency_peers
target_bin=$build/bench/bench_text_target
for f in "$bin" "$peers" "$target_bin"; do
  [ -x "$f" ] || { echo "missing $f: build sorvanel, sorvanel-desktop, bench_latency_peers and bench_text_target"; exit 1; }
done

# shellcheck source=bench/desktop_lib.sh
. "$top/bench/desktop_lib.sh"
export SORV_TEST_SKIP_MIC_PROBE=1
data=$(bench_data_dir)
work=$(mktemp -d /tmp/sorv-latency.XXXXXX)
text="Bench words."
copied="a small text the user copied"
pids=()
cleanup() {
  local p
  if [ -n "${SORV_LATENCY_KEEP:-}" ]; then
    mkdir -p "$SORV_LATENCY_KEEP"
    cp "$work"/relay.log "$work"/releases "$SORV_LATENCY_KEEP"/ 2>/dev/null
    cat "$data"/logs/* >"$SORV_LATENCY_KEEP/app.log" 2>/dev/null
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits (at most $2 tenths of a second) until the command in $1 succeeds.
wait_for() {
  local i
  for i in $(seq 1 "$2"); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}
lines() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
uploads_seen() { [ -f "$work/relay.log" ] && grep -c ^upload "$work/relay.log" || echo 0; }
# The stamp of the first "changed" line of the window after line $1 whose length is $2.
text_stamp() { awk -v from="$1" -v want="$2" 'NR > from && $1 == "changed" && $2 == want {print $3; exit}' "$work/target.log"; }
# The request and answer stamps of upload number $1 at the relay.
relay_stamps() { awk -v n="$1" '$1 == "upload" {i++; if (i == n) {print $2, $3; exit}}' "$work/relay.log"; }
set_clipboard() {
  printf '%s' "$copied" | xclip -selection clipboard -i >/dev/null 2>&1
  wait_for '[ "$(xclip -selection clipboard -o 2>/dev/null)" = "$copied" ]' 30
}
focus_target() {
  xdotool search --name '^sorv-target-text$' windowactivate >/dev/null 2>&1
  wait_for '[ "$(xdotool getactivewindow getwindowname 2>/dev/null)" = sorv-target-text ]' 50
}

# The relay, the window and the user's clipboard.
SORV_RELAY_ANSWER_AFTER_MS=${SORV_LATENCY_ANSWER_AFTER_MS:-0} "$peers" relay "$work" "$text" >/dev/null 2>&1 &
pids+=($!)
wait_for '[ -f "$work/url" ]' 50 || { echo "the stand-in relay did not start"; exit 1; }
url=$(cat "$work/url")
"$target_bin" text - >"$work/target.log" 2>/dev/null &
pids+=($!)
wait_for 'grep -q ^ready "$work/target.log"' 100 || { echo "the text view did not start"; exit 1; }
set_clipboard

# The program, signed in, its relay the stand-in.
bench_sign_in "$top" "$bin" "$url"
[ -n "${SORV_LATENCY_KEEP:-}" ] && export SORV_LOG=debug
"$bin" >"$work/app.log" 2>&1 &
pids+=($!)
wait_for 'grep -q "modhook: installed\|global hotkeys" "$data"/logs/* 2>/dev/null' 300
wait_for 'xdotool search --onlyvisible --name "^Sorvanel\$" >/dev/null 2>&1' 300 ||
  { echo "the program did not start"; exit 1; }
sleep 2
focus_target || { echo "the text view did not take the focus"; exit 1; }
/usr/bin/python3 "$top/scripts/speak_into_mic.py" \
  "please send the quarterly report to the whole team today" "$SORV_PULSE_DIR/mic.fifo" &
pids+=($!)

length=0
uploads=0
: >"$work/ours"
# One take (the first is a warm-up and not counted); writes "release->request answer->text" ms.
take() {
  local from before stamps release request answer shown
  from=$(lines "$work/target.log")
  before=$uploads
  release=$("$peers" release 1500 | awk '/^release/ {print $2}')
  echo "$release" >>"$work/releases"
  uploads=$((uploads + 1))
  length=$((length + ${#text}))
  wait_for '[ "$(uploads_seen)" -gt '"$before"' ]' 300 || return 1
  wait_for '[ -n "$(text_stamp '"$from $length"')" ]' 300 || return 1
  read -r request answer <<<"$(relay_stamps "$uploads")"
  shown=$(text_stamp "$from" "$length")
  # The restore of the user's clipboard, and the bar's return to rest, outside the timing.
  sleep 1.5
  awk -v r="$release" -v q="$request" -v a="$answer" -v s="$shown" \
    'BEGIN {printf "%.1f %.1f\n", (q - r) / 1e6, (s - a) / 1e6}'
}
take >/dev/null || { echo "the warm-up take did not arrive: see $work/app.log"; tail -20 "$data"/logs/*; exit 1; }
for i in $(seq 1 "$takes"); do
  take >>"$work/ours" || { echo "take $i did not arrive"; tail -20 "$data"/logs/*; exit 1; }
done

# The floors, against the same relay and window.
: >"$work/post"
for i in $(seq 1 "$takes"); do
  start=$("$peers" post "$work" | awk '/^start/ {print $2}')
  uploads=$((uploads + 1))
  wait_for '[ "$(uploads_seen)" -ge '"$uploads"' ]' 100 || { echo "bare post $i failed"; exit 1; }
  read -r request _ <<<"$(relay_stamps "$uploads")"
  awk -v s="$start" -v q="$request" 'BEGIN {printf "%.1f\n", (q - s) / 1e6}' >>"$work/post"
done
: >"$work/paste"
for i in $(seq 1 "$takes"); do
  set_clipboard
  focus_target
  from=$(lines "$work/target.log")
  length=$((length + ${#text}))
  start=$("$peers" paste "$text" | awk '/^start/ {print $2}')
  wait_for '[ -n "$(text_stamp '"$from $length"')" ]' 50 || { echo "bare paste $i did not arrive"; exit 1; }
  shown=$(text_stamp "$from" "$length")
  awk -v s="$start" -v t="$shown" 'BEGIN {printf "%.1f\n", (t - s) / 1e6}' >>"$work/paste"
done

# p10 p50 p90 of a column of numbers.
percentiles() {
  sort -n | awk '{v[NR] = $1} END {
    i10 = int((NR - 1) * 0.1 + 1.5); i50 = int((NR - 1) * 0.5 + 1.5); i90 = int((NR - 1) * 0.9 + 1.5)
    printf "%8.1f %8.1f %8.1f", v[i10], v[i50], v[i90]
  }'
}
echo "($takes takes; ms; $(uptime | sed 's/^ *//'))"
printf '%-34s %8s %8s %8s\n' "" p10 p50 p90
ours_rr=$(awk '{print $1}' "$work/ours" | percentiles)
ours_at=$(awk '{print $2}' "$work/ours" | percentiles)
floor_rr=$(percentiles <"$work/post")
floor_at=$(percentiles <"$work/paste")
printf '%-34s %s\n' "release -> request (ours)" "$ours_rr"
printf '%-34s %s\n' "bare client: start -> request" "$floor_rr"
printf '%-34s %s\n' "answer -> text (ours)" "$ours_at"
printf '%-34s %s\n' "bare paste: start -> text" "$floor_at"
read -r _ a _ <<<"$ours_rr"
read -r _ b _ <<<"$floor_rr"
read -r _ c _ <<<"$ours_at"
read -r _ d _ <<<"$floor_at"
awk -v a="$a" -v b="$b" -v c="$c" -v d="$d" 'BEGIN {
  printf "ratio release -> request, p50: %.2fx (target <= 3)\n", a / b
  printf "ratio answer -> text, p50:     %.2fx (target <= 2)\n", c / d
}'
