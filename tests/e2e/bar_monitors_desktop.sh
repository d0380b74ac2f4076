#!/usr/bin/env bash
# The bars of the whole program on a 2304x800 X screen split into two RandR monitors: one bar
# per monitor above the bottom of its work area, kept above other windows without taking the
# focus; clicks pass through a bar outside its pill; a removed monitor loses its bar (and the
# stand-in backend hears of it); a bar moved by 2 px is left alone, by 3 px put back; a smaller
# work area moves the bar up. Then the
# first-turn setup with an unusable hotkey: reset to the default, reported, and no idle bar
# when the settings hide it.
set -u
bin=$1
src=$2
build=$3
[ -n "${SORV_DESKTOP_SESSION:-}" ] || { echo "needs with-desktop.sh"; exit 77; }
if [ -z "${SORV_BAR_MONITORS_INSIDE:-}" ]; then
  # A session of its own: the screen needs room for both monitors.
  SORV_BAR_MONITORS_INSIDE=1 exec bash "$src/scripts/with-desktop.sh" --screen 2304x800 \
    bash "${BASH_SOURCE[0]}" "$@"
fi
export SORV_TEST_SKIP_MIC_PROBE=1
data="$XDG_DATA_HOME/app.sorv.dictation"
out=$(mktemp -d /tmp/sorv-bars.XXXXXX)
backend=""
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
stop_all() {
  stop_app
  [ -z "$backend" ] || { kill "$backend" 2>/dev/null; wait "$backend" 2>/dev/null; }
}
trap stop_all EXIT

# The stand-in backend: every telemetry event, one JSON line each, in $out/events.jsonl.
/usr/bin/python3 - "$out" <<'PY' &
import http.server, json, sys
out = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", 0)))
        if self.path == "/telemetry/event":
            with open(out + "/events.jsonl", "ab") as f:
                f.write(body.replace(b"\n", b" ") + b"\n")
        self.send_response(200)
        self.send_header("content-length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
open(out + "/port", "w").write(str(server.server_address[1]))
server.serve_forever()
PY
backend=$!
for _ in $(seq 1 100); do [ -s "$out/port" ] && break; sleep 0.05; done
port=$(cat "$out/port")
touch "$out/events.jsonl"

# settings.json: the defaults, with the backend, the idle pill and a hotkey of our choice.
write_settings() {  # hotkey, idle_bar_visible (true/false)
  mkdir -p "$data"
  /usr/bin/python3 - "$src/tests/fixtures/settings/defaults.json" "$data/settings.json" \
    "http://127.0.0.1:$port" "$1" "$2" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["proxy_url"] = sys.argv[3]
d["hotkey"] = sys.argv[4]
d["idle_bar_visible"] = sys.argv[5] == "true"
json.dump(d, open(sys.argv[2], "w"), indent=2)
PY
}

# The visible bars, as "id x y width height" lines sorted by x.
bars() {
  local id
  for id in $(xdotool search --onlyvisible --name '^Sorvanel Bar$' 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$id")"
    echo "$id $X $Y $WIDTH $HEIGHT"
  done | sort -k2 -n
}
wait_bars() {  # count, seconds
  local deadline=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ "$(bars | wc -l)" -eq "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
# The top-level client window under the pointer (the window manager's frame mapped to it).
under_pointer() {
  local w
  eval "$(xdotool getmouselocation --shell)"
  w=$WINDOW
  if xprop -id "$w" WM_NAME 2>/dev/null | grep -q '='; then echo "$w"; return; fi
  # A frame: its client is the child that carries a name.
  xwininfo -children -id "$w" 2>/dev/null | awk '/^ +0x/ {print $1}' | while read -r c; do
    if xprop -id "$c" WM_NAME 2>/dev/null | grep -q '='; then printf '%d\n' "$c"; break; fi
  done
}
events_named() {  # name: the properties of each such event, one JSON line each
  /usr/bin/python3 - "$out/events.jsonl" "$1" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e.get("event") == sys.argv[2]:
        print(json.dumps(e["properties"]))
PY
}
first_event() {  # name, tries: the first such event's properties, waited for up to tries x 0.1 s
  local found=""
  for _ in $(seq 1 "$2"); do
    found=$(events_named "$1" | head -1)
    [ -n "$found" ] && break
    sleep 0.1
  done
  echo "$found"
}
holds() {  # properties (one JSON line), a Python condition on them as p: 0 when it holds
  echo "$1" | /usr/bin/python3 -c "
import json, sys
p = json.loads(sys.stdin.read())
sys.exit(0 if ($2) else 1)" 2>/dev/null
}

xrandr --setmonitor L 1280/338x800/211+0+0 screen >/dev/null
xrandr --setmonitor R 1024/270x768/203+1280+0 none >/dev/null
echo "monitors: $(xrandr --listactivemonitors | head -1)"

write_settings "Ctrl+Space" true
"$bin" >"$out/first.log" 2>&1 &
pid=$!
wait_bars 2 30
check "two bars shown" $?
# A bar is mapped first and placed a moment later: wait for its place rather than reading the
# geometry the instant both are visible (on two busy cores the move came after the read).
for _ in $(seq 1 100); do
  bars >"$out/bars"
  [ "$(awk '{print $2 "-" $3 "-" $4 "-" $5}' "$out/bars" | paste -sd' ')" = "480-698-320-96 1632-666-320-96" ] && break
  sleep 0.1
done
cat "$out/bars"
read -r left lx ly lw lh < <(sed -n 1p "$out/bars")
read -r right rx ry rw rh < <(sed -n 2p "$out/bars")
check "left bar 320x96 at 480,698" "$([ "${lx:-}-${ly:-}-${lw:-}-${lh:-}" = "480-698-320-96" ] && echo 0 || echo 1)"
check "right bar 320x96 at 1632,666" "$([ "${rx:-}-${ry:-}-${rw:-}-${rh:-}" = "1632-666-320-96" ] && echo 0 || echo 1)"
for id in ${left:-} ${right:-}; do
  xprop -id "$id" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE
  check "bar $id kept above" $?
done
active=$(xdotool getactivewindow getwindowname 2>/dev/null)
echo "active window: $active"
check "keyboard focus not on a bar" "$([ "$active" != "Sorvanel Bar" ] && echo 0 || echo 1)"

# Outside its pill a bar lets the pointer through; over the idle pill it takes it.
if [ -n "${left:-}" ]; then
  xdotool mousemove --sync $((lx + 20)) $((ly + 20))
  sleep 1.2  # several hover cycles
  below=$(under_pointer)
  echo "under the pointer outside the pill: $below (bar $left)"
  check "outside the pill the window below gets the pointer" "$([ -n "$below" ] && [ "$below" != "$left" ] && echo 0 || echo 1)"
  xdotool mousemove --sync $((lx + 160)) $((ly + 96 - 7))
  sleep 1.2
  over=$(under_pointer)
  echo "under the pointer on the pill: $over"
  check "the idle pill takes the pointer" "$([ "$over" = "$left" ] && echo 0 || echo 1)"
  xdotool mousemove --sync 1000 100
fi

# The right monitor goes: its bar closes within 5 s, and the backend hears of it (the first
# re-place of the hour is reported at once).
xrandr --delmonitor R >/dev/null
wait_bars 1 5
check "the removed monitor's bar closed within 5 s" $?
replaced=$(first_event heal.sorvbar_replaced 50)
echo "heal.sorvbar_replaced: $replaced"
holds "$replaced" 'p.get("monitors") == 1 and p.get("also_since_last") == 0'
check "heal.sorvbar_replaced with 1 monitor, 0 since the last" $?
# A bar moved by 2 px stays; by 3 px it is put back after two checks.
if [ -n "${left:-}" ]; then
  xdotool windowmove "$left" $((lx + 2)) "$ly"
  sleep 5
  eval "$(xdotool getwindowgeometry --shell "$left")"
  check "a bar moved by 2 px stays there (at $X)" "$([ "$X" -eq $((lx + 2)) ] && echo 0 || echo 1)"
  xdotool windowmove "$left" $((lx + 3)) "$ly"
  placed=1
  for _ in $(seq 1 80); do
    eval "$(xdotool getwindowgeometry --shell "$left")"
    [ "$X" -eq "$lx" ] && { placed=0; break; }
    sleep 0.1
  done
  check "a bar moved by 3 px is put back (at $X)" $placed
  # A panel takes the bottom 40 px of the screen (the work area of every desktop shrinks): the
  # bar goes up with it, told by the root window's property rather than by looking again.
  desktops=$(xprop -root _NET_NUMBER_OF_DESKTOPS | awk '{print $NF}')
  areas=$(for _ in $(seq 1 "${desktops:-1}"); do printf '0, 0, 2304, 760, '; done)
  xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA "${areas%, }"
  moved=1
  for _ in $(seq 1 80); do
    eval "$(xdotool getwindowgeometry --shell "$left")"
    [ "$Y" -eq $((ly - 40)) ] && { moved=0; break; }
    sleep 0.1
  done
  check "the bar follows a smaller work area up by 40 px (at $Y)" $moved
fi

stop_app

# First-turn setup: an unusable hotkey is reset to the default and reported; once a name that
# is no key, once a bare key another X client holds (a bare key has no fallback).
boot_with_hotkey() {  # hotkey, idle_bar_visible, what
  : >"$out/events.jsonl"
  write_settings "$1" "$2"
  "$bin" >"$out/boot-$1.log" 2>&1 &
  pid=$!
  local boot
  boot=$(first_event health.boot 300)
  echo "health.boot ($3): $boot"
  holds "$boot" 'p.get("hotkey_ok") is True and p.get("healed") == ["hotkey_reset"]'
  check "$3: health.boot says the hotkeys are live after the reset" $?
  check "$3: heal.hotkey_reset sent" "$([ -n "$(events_named heal.hotkey_reset)" ] && echo 0 || echo 1)"
  /usr/bin/python3 -c '
import json, sys
sys.exit(0 if json.load(open(sys.argv[1]))["hotkey"] == "Ctrl+Space" else 1)' "$data/settings.json"
  check "$3: settings.json holds the default hotkey" $?
}

boot_with_hotkey "Ctrl+Bogus" false "no such key"
sleep 2
check "no bar with the idle pill off" "$([ "$(bars | wc -l)" -eq 0 ] && echo 0 || echo 1)"
stop_app

mkfifo "$out/grab.in"
"$build/tests/x_key_grab" F9 <"$out/grab.in" >"$out/grab.out" 2>&1 &
grabber=$!
exec 8>"$out/grab.in"  # the grab lasts while this stays open
for _ in $(seq 1 50); do grep -q grabbed "$out/grab.out" 2>/dev/null && break; sleep 0.1; done
check "another client holds F9" "$(grep -q grabbed "$out/grab.out" && echo 0 || echo 1)"
boot_with_hotkey "F9" true "F9 held elsewhere"
stop_app
exec 8>&-
wait "$grabber" 2>/dev/null

[ "$fails" -eq 0 ] && rm -rf "$out"
[ "$fails" -eq 0 ] || { echo "artifacts kept in $out"; tail -n 40 "$out"/*.log; exit 1; }
