#!/usr/bin/env bash
# How long the real program's take waits for its target's context at the stop, with a GTK
# text view under AT-SPI as the target, in a private desktop session. Each build given is
# started in turn in the same session, signed in against a stand-in relay on loopback that
# answers at once; espeak-ng speech plays into the session's microphone; the hotkey
# (Ctrl+Space) is held through XTest for SORV_BENCH_HOLD_SECONDS (default 2) per take, and the
# next take starts once the text of the previous one is in the view. The program logs the
# wait of every take ("context: ... waited N ms"); printed per build: the takes, the median,
# the 90th percentile and the highest wait, and how many uploads carried the category and the
# character before the caret (ins_prev_char) as the relay received them.
#
#   bash bench/context_wait.sh [TAKES] BUILD_DIR [BUILD_DIR...]   (default 20 takes, build/dev)
#
# A build needs the program and the test programs: cmake --build --preset dev.
set -u
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
takes=20
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  takes=$1
  shift
fi
[ "$#" -gt 0 ] || set -- "$top/build/dev"
if [ -z "${SORV_CONTEXT_WAIT_INSIDE:-}" ]; then
  builds=()
  for b in "$@"; do builds+=("$(cd "$b" && pwd)"); done
  SORV_CONTEXT_WAIT_INSIDE=1 exec bash "$top/scripts/with-desktop.sh" \
    bash "${BASH_SOURCE[0]}" "$takes" "${builds[@]}"
fi
. "$top/bench/desktop_lib.sh"
export SORV_TEST_SKIP_MIC_PROBE=1 LANG=en_US.UTF-8
hold=${SORV_BENCH_HOLD_SECONDS:-2}
work=$(mktemp -d /tmp/sorv-context.XXXXXX)
relay_pid=""
speaker_pid=""
target_pid=""
cleanup() {
  bench_stop
  for p in $target_pid $speaker_pid $relay_pid; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The stand-in relay: every upload's form fields (not the audio) as one JSON line.
cat >"$work/relay.py" <<'PY'
import http.server, json, re, sys
forms = open(sys.argv[2], "a", buffering=1)
class Relay(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def answer(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path != "/transcribe":
            return self.answer({})
        fields = {m.group(1).decode(): m.group(2).decode("utf-8", "replace")
                  for m in re.finditer(rb'name="([^"]+)"\r\n\r\n(.*?)\r\n--', body, re.S)}
        forms.write(json.dumps(fields) + "\n")
        self.answer({"raw": "hello world", "text": "Hello world.", "language": "en",
                     "duration_seconds": 1.5, "word_count": 2, "timings": {"total_ms": 1}})
    def do_GET(self):
        self.answer({})
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Relay).serve_forever()
PY
port=$((20000 + RANDOM % 20000))
/usr/bin/python3 "$work/relay.py" "$port" "$work/forms.jsonl" &
relay_pid=$!
python3 "$top/scripts/speak_into_mic.py" "please send the quarterly report today" \
  "$SORV_PULSE_DIR/mic.fifo" &
speaker_pid=$!

# Prints the median, 90th percentile and highest of the numbers on standard input.
summary() {
  sort -n | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "no takes"; exit }
    p90 = int((NR * 9 + 9) / 10); if (p90 > NR) p90 = NR
    printf "%d takes, wait median %d ms, p90 %d ms, max %d ms", NR, v[int((NR + 1) / 2)], v[p90], v[NR]
  }'
}

echo "uptime: $(uptime)"
for build in "$@"; do
  data=$(bench_data_dir)
  rm -rf "$data"
  mkdir -p "$data"
  /usr/bin/python3 - "$top/tests/fixtures/settings/defaults.json" "$data/settings.json" "$port" <<'PY'
import json, sys
settings = json.load(open(sys.argv[1]))
settings["proxy_url"] = "http://127.0.0.1:" + sys.argv[3]
settings["launch_at_startup"] = False
json.dump(settings, open(sys.argv[2], "w"), indent=2)
PY
  payload=$(printf '{"sub":"u-1","email":"bench@example.com","exp":4102444800}' | base64 -w0 | tr '+/' '-_' | tr -d '=')
  "$build/sorvanel" set-key sorv_session "eyJhbGciOiJIUzI1NiJ9.$payload.c2ln" >/dev/null || exit 1
  : >"$work/forms.jsonl"
  rm -f "$work/text"
  "$build/tests/gtk_text_target" text "$work/text" >/dev/null 2>&1 &
  target_pid=$!
  bench_start_and_wait Sorvanel "$build/sorvanel" || { echo "$build: the program did not start"; exit 1; }
  for _ in $(seq 1 300); do grep -qs "modhook: installed" "$data"/logs/*; [ $? -eq 0 ] && break; sleep 0.1; done
  sleep 2
  for i in $(seq 1 "$takes"); do
    xdotool search --name '^sorv-target-text$' windowactivate 2>/dev/null
    sleep 0.5
    before=$(stat -c %s "$work/text" 2>/dev/null || echo 0)
    xdotool keydown ctrl+space
    sleep "$hold"
    xdotool keyup space keyup ctrl
    for _ in $(seq 1 150); do
      [ "$(stat -c %s "$work/text" 2>/dev/null || echo 0)" -gt "$before" ] && break
      sleep 0.1
    done
  done
  sleep 1
  bench_stop
  kill "$target_pid" 2>/dev/null
  wait "$target_pid" 2>/dev/null
  target_pid=""
  waits=$(grep -ho 'context: .* waited [0-9]* ms' "$data"/logs/* | grep -o '[0-9]* ms$' | cut -d' ' -f1)
  bound=$(cat "$data"/logs/* | grep -c 'context: not read within')
  uploads=$(wc -l <"$work/forms.jsonl")
  with_caret=$(grep -c '"ins_prev_char"' "$work/forms.jsonl")
  with_category=$(grep -c '"app_cat"' "$work/forms.jsonl")
  echo "$build: $(printf '%s\n' $waits | summary); past the bound $bound;" \
    "uploads $uploads, with app_cat $with_category, with ins_prev_char $with_caret"
done
