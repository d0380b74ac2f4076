#!/usr/bin/env bash
# The desktop application starting for real inside the private desktop session: main page
# shown (screenshot), the idle bar shown without taking the focus, second start hands over,
# log and install record written, an old settings file migrated, and a cold start over a
# 100,000-row history.
set -u
bin=$1
src=$2
[ -n "${SORV_DESKTOP_SESSION:-}" ] || { echo "needs with-desktop.sh"; exit 77; }
export SORV_TEST_SKIP_MIC_PROBE=1
data="$XDG_DATA_HOME/app.sorv.dictation"
out=$(mktemp -d /tmp/sorv-startup.XXXXXX)
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
trap stop_app EXIT

# Wait (up to $2 seconds) for a visible window with exactly this name.
wait_visible() {
  local deadline=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  return 1
}

# An old settings file: only the required keys, no migration counter.
mkdir -p "$data"
/usr/bin/python3 - "$src/tests/fixtures/settings/defaults.json" "$data/settings.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
keys = ["hotkey", "hotkey_mode", "cancel_hotkey", "polish_enabled", "language", "theme",
        "sorv_bar_visible", "sorv_bar_opacity", "style", "mode"]
json.dump({k: d[k] for k in keys}, open(sys.argv[2], "w"), indent=2)
PY

"$bin" >"$out/first.log" 2>&1 &
pid=$!
wait_visible "Sorvanel" 30
check "main window shown" $?
sleep 1  # let the page paint
import -window root "$out/screen.png"
colours=$(convert "$out/screen.png" -format %k info: 2>/dev/null || echo 0)
echo "screenshot: $out/screen.png ($colours colours)"
check "screenshot is not blank" "$([ "${colours:-0}" -gt 1 ] && echo 0 || echo 1)"

# The idle pill is on by default: one bar, on the one monitor.
wait_visible "Sorvanel Bar" 10
bar_visible=$(xdotool search --onlyvisible --name "^Sorvanel Bar\$" 2>/dev/null | wc -l)
check "one bar shown as the idle pill" "$([ "$bar_visible" -eq 1 ] && echo 0 || echo 1)"
active=$(xdotool getactivewindow getwindowname 2>/dev/null)
echo "active window: $active"
check "keyboard focus not on the bar" "$([ "$active" != "Sorvanel Bar" ] && echo 0 || echo 1)"

check "log file of the UTC day" "$([ -f "$data/logs/sorv.log.$(date -u +%F)" ] && echo 0 || echo 1)"
/usr/bin/python3 - "$data/install.json" <<'PY'
import json, re, sys
rec = json.load(open(sys.argv[1]))
ok = any(isinstance(v, str) and re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", v)
         for v in rec.values())
sys.exit(0 if ok else 1)
PY
check "install.json holds a lowercase UUID v4" $?
grep -q '"settings_migrations": 2' "$data/settings.json"
check "old settings.json migrated" $?

timeout 20 "$bin" >"$out/second.log" 2>&1
check "second start exits 0" $?
# The second process ends at once after the hand-off; its line is in the day's file anyway.
grep -q "another instance is running" "$data/logs/sorv.log.$(date -u +%F)"
check "hand-off line in the day's log file" $?
kill -0 "$pid" 2>/dev/null
check "first instance still runs" $?
stop_app

# Cold start over a 100,000-row history.
db="$data/sorv.sqlite"
if [ -f "$db" ]; then
  account="someone@example.com"
  sqlite3 "$db" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
    INSERT INTO transcriptions (timestamp, raw_text, polished_text, language, app_context, duration_ms,
                                word_count, user_key)
    SELECT 1700000000 + i * 60, printf('raw dictation number %d with a few words of text', i),
           printf('Polished dictation number %d with a few words of text.', i), 'en', 'editor', 4000, 10,
           '$account' FROM n;" 2>"$out/sqlite.err"
  check "100,000 rows inserted" $?
  start=$(date +%s%N)
  "$bin" >"$out/cold.log" 2>&1 &
  pid=$!
  wait_visible "Sorvanel" 60
  shown=$?
  end=$(date +%s%N)
  check "main window shown over a large history" $shown
  echo "cold start to main window with 100,000 rows: $(( (end - start) / 1000000 )) ms"
  stop_app
else
  check "database created by the first start" 1
fi

[ "$fails" -eq 0 ] && rm -rf "$out"
[ "$fails" -eq 0 ] || { echo "artifacts kept in $out"; cat "$out"/*.log | tail -40; exit 1; }
