#!/usr/bin/env bash
# The desktop program's module in the pages' web process: loaded from the folder beside the
# program (the web process maps it), told to trim once the pages rest and reporting back, never
# while a take records; left out, with one line in the log, when its folder may be written by
# others, and not missed when the folder is not there.
# args: binary source-dir build-dir
set -u
bin=$1
src=$2
[ -n "${SORV_DESKTOP_SESSION:-}" ] || { echo "needs with-desktop.sh"; exit 77; }
module_folder=sorvanel-web-extensions
module=sorvanel-page-memory.so
export SORV_TEST_SKIP_MIC_PROBE=1 SORV_LOG=debug
XDG_DATA_HOME=$(mktemp -d /tmp/sorv-module.XXXXXX)
export XDG_DATA_HOME
out=$(mktemp -d /tmp/sorv-module-out.XXXXXX)
feeder=""
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cleanup() {
  stop_app
  [ -z "$feeder" ] || { kill "$feeder" 2>/dev/null; wait "$feeder" 2>/dev/null; }
  [ "$fails" -eq 0 ] && rm -rf "$XDG_DATA_HOME" "$out"
}
trap cleanup EXIT

data="$XDG_DATA_HOME/app.sorv.dictation"
mkdir -p "$data"
/usr/bin/python3 - "$src/tests/fixtures/settings/defaults.json" "$data/settings.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["proxy_url"] = "http://127.0.0.1:9"  # nothing listens: a take's upload fails at once
d["launch_at_startup"] = False
json.dump(d, open(sys.argv[2], "w"), indent=2)
PY
# Signed in, so that the hotkey starts a take.
token=$(/usr/bin/python3 - <<'PY'
import base64, json, time
b = lambda s: base64.urlsafe_b64encode(s.encode()).decode().rstrip("=")
claims = {"sub": "5f0c1d2e-3a4b-4c5d-8e9f-0a1b2c3d4e5f", "email": "tester@example.com",
          "exp": int(time.time()) + 365 * 86400}
print(b(json.dumps({"alg": "HS256", "typ": "JWT"})) + "." + b(json.dumps(claims)) + "." + b("signature"))
PY
)
"$bin" set-key sorv_session "$token" >/dev/null 2>&1

# Starts a program and waits (up to 30 s) for its main window; its output goes to $1.log.
start() {  # name, program
  "$2" >"$out/$1.log" 2>&1 &
  pid=$!
  local deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    xdotool search --onlyvisible --name '^Sorvanel$' >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
web_process() {
  local p c
  for p in $(ps -o pid= --ppid "$pid"); do
    for c in "$p" $(ps -o pid= --ppid "$p"); do
      [ "$(cat "/proc/$c/comm" 2>/dev/null)" = WebKitWebProces ] && { echo "$c"; return 0; }
    done
  done
  return 1
}
maps_module() { grep -q "/$module_folder/$module\$" "/proc/$(web_process)/maps" 2>/dev/null; }
# The pages have loaded (they report their first paint): their web process is up by then.
pages_loaded() { grep -q "first view painted" "$out/$1.log"; }
logged() { grep -q "$2" "$out/$1.log"; }  # name, pattern
trims() { grep -c "the pages' process trimmed its heap" "$out/$1.log"; }
# Waits until no new trim was reported for the given seconds (default 7: the pages rest, none
# is due), up to 60 s.
wait_rest() {  # name [quiet seconds]
  local last now quiet=0 need=${2:-7} deadline=$((SECONDS + 60))
  last=$(trims "$1")
  while [ "$SECONDS" -lt "$deadline" ] && [ "$quiet" -lt "$need" ]; do
    sleep 1
    now=$(trims "$1")
    if [ "$now" = "$last" ]; then quiet=$((quiet + 1)); else quiet=0; last=$now; fi
  done
  [ "$quiet" -ge "$need" ]
}

# 1. The program as built.
start built "$bin"
check "main window shown" $?
# The window shows before its web process has started, let alone loaded the module.
wait_until 30 web_process >/dev/null
web=$(web_process)
check "the pages have a web process ($web)" $([ -n "$web" ] && echo 0 || echo 1)
wait_until 30 maps_module
check "the web process maps $module_folder/$module" $?
# Start-up ends with the pages asking for their data; the trim follows once they rest.
for _ in $(seq 1 600); do [ "$(trims built)" -ge 1 ] && break; sleep 0.1; done
check "a trim reported after start-up" $([ "$(trims built)" -ge 1 ] && echo 0 || echo 1)
# The program's own background work (sign-in and sync retries, which reach the pages) may
# still bring a trim 5 s after it; what must hold is that trims stop: 15 s without one, within
# a minute, where a trim on a timer would never leave such a gap.
wait_rest built 15
check "then none while nothing changes (15 s without a trim within a minute)" $?

# A take held 8 s, longer than the pages' quiet time: no trim while it records; one after it.
/usr/bin/python3 "$src/scripts/speak_into_mic.py" \
  "please send the report to the whole team today" "$SORV_PULSE_DIR/mic.fifo" &
feeder=$!
before=$(trims built)
takes_before=$(grep -c "audio: levels" "$out/built.log")
xdotool keydown ctrl+space
sleep 8
during=$(trims built)
xdotool keyup space keyup ctrl
took() { [ "$(grep -c "audio: levels" "$out/built.log")" -gt "$takes_before" ]; }
wait_until 30 took
takes_after=$(grep -c "audio: levels" "$out/built.log")
check "the take recorded ($takes_before -> $takes_after takes measured)" \
  $([ "$takes_after" -gt "$takes_before" ] && echo 0 || echo 1)
check "no trim while the take recorded ($before -> $during)" $([ "$during" = "$before" ] && echo 0 || echo 1)
# The failed upload is retried once before the bar goes back to idle.
for _ in $(seq 1 300); do [ "$(trims built)" -gt "$during" ] && break; sleep 0.1; done
check "a trim after the take ($during -> $(trims built))" \
  $([ "$(trims built)" -gt "$during" ] && echo 0 || echo 1)
stop_app

# 2. A copy of the program whose module folder others may write: run without the module.
copy="$out/copy"
mkdir -p "$copy"
cp "$(dirname "$bin")/sorvanel" "$(dirname "$bin")/sorvanel-desktop" "$copy/"
cp -r "$(dirname "$bin")/$module_folder" "$copy/"
chmod 0777 "$copy/$module_folder"
start open "$copy/sorvanel"
check "open folder: main window shown" $?
wait_until 30 pages_loaded open
check "open folder: the pages loaded" $?
maps_module
check "open folder: the web process does not map the module" $([ $? -ne 0 ] && echo 0 || echo 1)
wait_until 10 logged open "warn.*the pages' process runs without our module: $copy/$module_folder may be written by others"
check "open folder: one line says why" $?
check "open folder: said once" $([ "$(grep -c "runs without our module" "$out/open.log")" -eq 1 ] && echo 0 || echo 1)
stop_app

# 3. Without the folder: the program works as before.
rm -rf "${copy:?}/$module_folder"
start missing "$copy/sorvanel"
check "no folder: main window shown" $?
wait_until 30 pages_loaded missing
check "no folder: the pages loaded" $?
wait_until 10 logged missing "info.*the pages' process runs without our module: there is no $copy/$module_folder"
check "no folder: an information line, no warning" $?
check "no folder: no warning about the module" \
  $(grep -q "warn.*runs without our module" "$out/missing.log" && echo 1 || echo 0)
stop_app

[ "$fails" -eq 0 ] || { echo "artifacts kept in $out"; tail -n 30 "$out"/*.log; exit 1; }
