#!/usr/bin/env bash
# The main window in the real WebKitGTK shell, signed in: every tab opens without a page error,
# and the settings' hotkey capture takes the Super key as Win ("Win+K") and the mouse side buttons
# (X buttons 9 and 8) as "Mouse5" and "Mouse4", written to settings.json by the real dispatcher;
# a side button never navigates the view away. The pages' console reaches the log through our
# module in the web process: the telemetry calls to the unreachable backend at debug, no page
# error at warning, and nothing on the web process's own standard output.
# args: binary source-dir build-dir
set -euo pipefail
build=$3
bin="$build/tests/webkit_smoke"
[ -n "${DISPLAY:-}" ] || { echo "webkit_tabs: no display (run under scripts/with-desktop.sh)" >&2; exit 77; }
command -v xdotool >/dev/null || { echo "webkit_tabs: xdotool is not installed" >&2; exit 77; }
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
smoke_scratch "$build"

LANG=en_US.UTF-8 "$bin" --report "$out/calls.jsonl" --signed-in 1 --exit-after-ms 120000 \
  --module-folder "$build/sorvanel-web-extensions" >"$out/stdout" 2>&1 &
pid=$!

seen() { grep -q "$1" "$out/calls.jsonl" 2>/dev/null; }
count() { grep -c "$1" "$out/calls.jsonl" 2>/dev/null || true; }
wait_for() {  # pattern, what
  for _ in $(seq 1 150); do seen "$1" && return 0; sleep 0.1; done
  echo "timed out waiting for $2"; return 1
}
wait_more() {  # pattern, count before, what
  for _ in $(seq 1 150); do [ "$(count "$1")" -gt "$2" ] && return 0; sleep 0.1; done
  echo "timed out waiting for $3"; return 1
}
fail=0
wait_for '"cmd":"get_stats"' "the home view" || fail=1
sleep 1
win=$(xdotool search --name '^Sorvanel$' | head -1)
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
click() { xdotool mousemove --window "$win" "$1" "$2" click 1; }
data_dir=$(head -1 "$out/calls.jsonl" | sed -E 's/.*"data_dir":"([^"]*)".*/\1/')

# The first-dictation guide covers a new account's window: skip it.
click 549 494
sleep 0.5

# Sidebar rows (client coordinates of the 1100×760 window), with a command each view sends.
tabs=("notes 163 notes_list" "meetings 204 list_meetings" "snippets 245 list_snippets"
  "dictionary 286 list_dict" "styles 327 get_me" "account 368 debug_keychain" "team 409 team_get_info"
  "settings 450 is_msix_package" "home 122 list_history")
for tab in "${tabs[@]}"; do
  read -r name y cmd <<<"$tab"
  before=$(count "\"cmd\":\"$cmd\"")
  click 70 "$y"
  if [ "$name" = account ]; then sleep 1; continue; fi  # the account view asks nothing new at once
  wait_more "\"cmd\":\"$cmd\"" "$before" "the $name view ($cmd)" || { fail=1; import -window root "$shots/webkit-tab-$name.png"; }
done

# Settings: capture Super+K on the primary row.
click 70 450
wait_for '"cmd":"is_msix_package"' "the settings view" || fail=1
sleep 0.5
setting() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2]))' "$data_dir/settings.json" "$1" 2>/dev/null || true; }
until_setting() {  # key, value
  for _ in $(seq 1 100); do [ "$(setting "$1")" = "$2" ] && return 0; sleep 0.1; done
  echo "settings.json: $1 is '$(setting "$1")', wanted '$2'"; return 1
}
pauses=$(count '"cmd":"pause_hotkeys"')
click 957 245
wait_more '"cmd":"pause_hotkeys"' "$pauses" "the capture's pause" || fail=1
xdotool key --clearmodifiers super+k
until_setting hotkey "Win+K" || fail=1

# Side buttons on the same row: the shell hands X buttons 9 and 8 to the page as DOM buttons 4 and 3.
for side in "9 Mouse5" "8 Mouse4"; do
  read -r xbutton name <<<"$side"
  pauses=$(count '"cmd":"pause_hotkeys"')
  click 957 245
  wait_more '"cmd":"pause_hotkeys"' "$pauses" "the capture's pause before button $xbutton" || fail=1
  xdotool click "$xbutton"
  until_setting hotkey "$name" || { fail=1; import -window root "$shots/webkit-settings-button$xbutton.png"; }
done
# Still the settings view (no back/forward): its capture takes a key once more.
pauses=$(count '"cmd":"pause_hotkeys"')
click 957 245
wait_more '"cmd":"pause_hotkeys"' "$pauses" "the capture's pause after the side buttons" || fail=1
xdotool key --clearmodifiers ctrl+alt+j
until_setting hotkey "Ctrl+Alt+J" || fail=1
import -window root "$shots/webkit-settings.png"

# The pages' console, in the log: the telemetry calls to the unreachable backend failed at
# debug (so the route works), and no page error (an uncaught exception, a refusal of the
# content-security policy) at warning or above. WebKit itself prints none of it.
if ! grep -E "\[debug\] page main: .*api\.sorvanel\.app" "$out/stdout" >/dev/null; then
  echo "no console line of the main page reached the log"; fail=1
fi
if grep -E "\[(warning|error|critical)\] page " "$out/stdout"; then
  echo "the pages logged an error"; fail=1
fi
if grep -E "^CONSOLE " "$out/stdout"; then
  echo "the pages' console reached standard output"; fail=1
fi
[ $fail -eq 0 ] && echo "1 passed, 0 failed" || { echo "0 passed, 1 failed"; tail -20 "$out/stdout"; }
exit $fail
