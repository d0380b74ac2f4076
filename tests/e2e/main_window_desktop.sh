#!/usr/bin/env bash
# Closing the main window the way the window manager closes it (Alt+F4 in openbox, as its
# title-bar button does) hides it while the program goes on; the tray's "Open Sorvanel" (asked
# over D-Bus, as a tray host asks), its "History" and a second start each show it again: the
# same window, mapped, showing its page as it was.
# args: binary source-dir build-dir
set -u
bin=$1
[ -n "${SORV_DESKTOP_SESSION:-}" ] || { echo "needs with-desktop.sh"; exit 77; }
command -v gdbus >/dev/null || { echo "main_window: gdbus is not installed"; exit 77; }
export SORV_TEST_SKIP_MIC_PROBE=1
work=$(mktemp -d /tmp/sorv-main-window.XXXXXX)
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cleanup() {
  stop_app
  [ "$fails" -eq 0 ] && [ -z "${SORV_KEEP:-}" ] && rm -rf "$work"
}
trap cleanup EXIT

visible() { xdotool search --onlyvisible --name '^Sorvanel$' 2>/dev/null | head -1; }
until_visible() {  # up to 30 s
  for _ in $(seq 1 300); do [ -n "$(visible)" ] && return 0; sleep 0.1; done
  return 1
}
until_hidden() {
  for _ in $(seq 1 300); do [ -z "$(visible)" ] && return 0; sleep 0.1; done
  return 1
}
# The window's map state as the X server has it.
map_state() { xwininfo -id "$1" 2>/dev/null | sed -n 's/.*Map State: //p'; }
# How far a screenshot of the window lies from the first one (0: the same picture).
distance() { compare -metric RMSE "$work/before.png" "$1" null: 2>&1 | sed -E 's/.*\((.*)\).*/\1/'; }
# Waits (up to 20 s) until a screenshot of the window is the first one again.
shows_its_page() {  # name of the screenshot
  local d=""
  for _ in $(seq 1 40); do
    import -window "$win" "$work/$1.png" 2>/dev/null
    d=$(distance "$work/$1.png")
    awk -v d="$d" 'BEGIN { exit !(d != "" && d + 0 < 0.05) }' && { echo "  $1: distance $d"; return 0; }
    sleep 0.5
  done
  echo "  $1: $(map_state "$win"), picture distance $d"
  return 1
}

"$bin" >"$work/run.log" 2>&1 &
pid=$!
until_visible
check "main window shown" $?
win=$(visible)
# The page is drawn once the window's picture has many colours (an empty view has one).
colours=0
for _ in $(seq 1 60); do
  import -window "$win" "$work/before.png" 2>/dev/null
  colours=$(convert "$work/before.png" -format %k info: 2>/dev/null || echo 0)
  [ "${colours:-0}" -gt 10 ] && break
  sleep 0.5
done
check "the page is drawn ($colours colours)" $([ "${colours:-0}" -gt 10 ] && echo 0 || echo 1)
# ...and settled: two pictures a second apart are the same.
for _ in $(seq 1 20); do
  sleep 1
  import -window "$win" "$work/settled.png" 2>/dev/null
  awk -v d="$(distance "$work/settled.png")" 'BEGIN { exit !(d != "" && d + 0 < 0.01) }' && break
  cp "$work/settled.png" "$work/before.png"
done

close() {
  xdotool windowactivate --sync "$win" key --clearmodifiers alt+F4 2>/dev/null
  until_hidden
}

# The tray's menu over D-Bus, as a tray host reads and clicks it: the item of this label.
tray_click() {  # label
  local name menu layout id
  for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
    [ "$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null |
      grep -o '[0-9]*' | tail -1)" = "$pid" ] || continue
    menu=$(gdbus call --session --dest "$name" --object-path /org/ayatana/NotificationItem/app_sorv_dictation_main \
      --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu 2>/dev/null |
      grep -o "'/[^']*'" | tr -d "'")
    [ -n "$menu" ] || continue
    layout=$(gdbus call --session --dest "$name" --object-path "$menu" \
      --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []')
    id=$(grep -oE "\(([0-9]+), \{[^}]*'label': <'$1'>" <<<"$layout" | grep -oE '^\([0-9]+' | tr -d '(')
    [ -n "$id" ] || { echo "  no tray item '$1' in $layout"; return 1; }
    gdbus call --session --dest "$name" --object-path "$menu" \
      --method com.canonical.dbusmenu.Event -- "$id" clicked '<0>' 0 >/dev/null
    return $?
  done
  echo "  the program has no tray menu on the session bus"
  return 1
}

for way in "Open Sorvanel" "History" "second start"; do
  close
  check "[$way] the window manager's close hides the window" $?
  kill -0 "$pid" 2>/dev/null
  check "[$way] the program goes on" $?
  check "[$way] the window is kept, unmapped ($(map_state "$win"))" \
    $([ "$(map_state "$win")" = IsUnMapped ] && echo 0 || echo 1)
  if [ "$way" = "second start" ]; then
    timeout 30 "$bin" >"$work/second.log" 2>&1
    check "[$way] the second start hands over and ends with 0" $?
  else
    tray_click "$way"
    check "[$way] the tray item is clicked" $?
  fi
  until_visible
  check "[$way] the window is shown again" $?
  check "[$way] it is the same window" $([ "$(visible)" = "$win" ] && echo 0 || echo 1)
  check "[$way] mapped ($(map_state "$win"))" $([ "$(map_state "$win")" = IsViewable ] && echo 0 || echo 1)
  shows_its_page "after-$(tr ' ' - <<<"$way")"
  check "[$way] it shows its page as it was" $?
done

[ "$fails" -eq 0 ] || { echo "--- log"; tail -30 "$work/run.log"; }
echo "$((fails == 0 ? 1 : 0)) passed, $((fails == 0 ? 0 : 1)) failed"
[ "$fails" -eq 0 ]
