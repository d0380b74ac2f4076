#!/usr/bin/env bash
# The desktop application keeps its data folder private and survives hostile files in it:
# modes of everything a fresh start writes, a folder open to others narrowed (and said once),
# saves through symbolic links, a FIFO, /dev/zero and a deeply nested crash record reported as
# unusable while start-up goes on, and temporary files of killed saves removed.
set -u
bin=$1
src=$2
[ -n "${SORV_DESKTOP_SESSION:-}" ] || { echo "needs with-desktop.sh"; exit 77; }
export SORV_TEST_SKIP_MIC_PROBE=1
# A data folder of this test alone.
XDG_DATA_HOME=$(mktemp -d /tmp/sorv-private.XXXXXX)
export XDG_DATA_HOME
data="$XDG_DATA_HOME/app.sorv.dictation"
elsewhere=$(mktemp -d /tmp/sorv-elsewhere.XXXXXX)
log="$data/logs/sorv.log.$(date -u +%F)"
umask 022  # what the files would get without the program's care
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cleanup() {
  stop_app
  [ "$fails" -eq 0 ] && rm -rf "$XDG_DATA_HOME" "$elsewhere"
}
trap cleanup EXIT

# Starts the program and waits (up to 30 s) for its main window.
start_app() {
  "$bin" >>"$elsewhere/stdout.log" 2>&1 &
  pid=$!
  local deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if xdotool search --onlyvisible --name "^Sorvanel\$" >/dev/null 2>&1; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
# Waits (up to 10 s) for a line matching the pattern in the day's log file.
wait_log() {
  local deadline=$((SECONDS + 10))
  while [ "$SECONDS" -lt "$deadline" ]; do
    grep -q -- "$1" "$log" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
mode_is() {  # expected mode, path
  [ "$(stat -c %a "$2" 2>/dev/null)" = "$1" ]
}
dead_pid() {
  true &
  local p=$!
  wait "$p"
  echo "$p"
}
old_settings() {  # the required keys only, no migration counter
  /usr/bin/python3 - "$src/tests/fixtures/settings/defaults.json" "$1" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
keys = ["hotkey", "hotkey_mode", "cancel_hotkey", "polish_enabled", "language", "theme",
        "sorv_bar_visible", "sorv_bar_opacity", "style", "mode"]
json.dump({k: d[k] for k in keys}, open(sys.argv[2], "w"), indent=2)
PY
}

# 1. A fresh start: nothing of the program exists yet.
start_app
check "fresh start shows the main window" $?
wait_log "sorvanel" >/dev/null || true
mode_is 700 "$data"
check "data folder is 0700" $?
mode_is 700 "$data/logs"
check "logs folder is 0700" $?
for f in "$data"/logs/* "$data/sorv.sqlite" "$data/sorv.sqlite-wal" "$data/sorv.sqlite-shm" \
  "$data/install.json"; do
  mode_is 600 "$f"
  check "$(basename "$f") is 0600" $?
done
# The web views' storage and caches stay in private folders of ours.
[ "$(ls "$XDG_DATA_HOME")" = "app.sorv.dictation" ] && [ -d "$data/webview" ]
check "web view storage inside the data folder" $?
mode_is 700 "${XDG_CACHE_HOME:-$HOME/.cache}/app.sorv.dictation"
check "cache folder is 0700" $?
# The web processes' own files and folders: private too (waits for their first file).
deadline=$((SECONDS + 10))
until [ -n "$(find "$data/webview" -type f 2>/dev/null | head -1)" ] || [ "$SECONDS" -ge "$deadline" ]; do
  sleep 0.05
done
[ -n "$(find "$data/webview" -type f | head -1)" ]
check "the web view wrote its storage" $?
open_files=$(find "$data/webview" "${XDG_CACHE_HOME:-$HOME/.cache}/app.sorv.dictation" \
  \( -type f ! -perm 600 \) -o \( -type d ! -perm 700 \) | tee "$elsewhere/open-webview.txt" | wc -l)
check "web view storage files are 0600 and its folders 0700" "$open_files"
stop_app

# 2. A folder left open by someone else, and the settings and session files rewritten at start
#    (an old settings file is migrated, a plain session is protected).
old_settings "$data/settings.json"
printf '{"access":"token","refresh":null,"password":null,"email":"ann@example.com","accounts":[]}' \
  >"$data/session.json"
chmod 755 "$data" "$data/logs"
chmod 644 "$data"/logs/* "$data"/sorv.sqlite* "$data/install.json"
start_app
check "start on a folder open to others" $?
wait_log "was open to other users"
check "the repair is logged" $?
mode_is 700 "$data"
check "data folder narrowed to 0700" $?
for f in "$data"/logs/* "$data"/sorv.sqlite* "$data/install.json" "$data/settings.json" \
  "$data/session.json"; do
  mode_is 600 "$f"
  check "$(basename "$f") is 0600" $?
done
grep -q '"settings_migrations": 2' "$data/settings.json"
check "settings.json rewritten by the migration" $?
[ "$(head -c 4 "$data/session.json" | tail -c 3)" = "SVS" ]
check "session.json rewritten in the protected form" $?
stop_app

# 3. Links, /dev/zero, a deep crash record and the leftovers of killed saves (made private by
#    the test itself, so there is nothing to repair this time).
umask 077
rm -f "$data/settings.json" "$data/session.json" "$data/install.json"
old_settings "$elsewhere/settings.json"
ln -s "$elsewhere/settings.json" "$data/settings.json"
echo '{"install_id":"kept-id","last_version":"0.1"}' >"$elsewhere/install.json"
ln -s "$elsewhere/install.json" "$data/install.json"
ln -s /dev/zero "$data/session.json"
/usr/bin/python3 -c 'import sys; sys.stdout.write("{\"at\":1,\"x\":" + "[" * 70000 + "]" * 70000 + "}")' \
  >"$data/last-crash.json"
gone=$(dead_pid)
for name in settings.json session.json install.json; do
  echo partial >"$data/.$name.tmp-$gone-0"
done
start_app
check "start-up goes on past /dev/zero and a deep crash record" $?
wait_log "session file $data/session.json is unusable (read $data/session.json: not a regular file)"
check "/dev/zero as session.json is reported as unusable" $?
wait_log "crash record $data/last-crash.json is unusable (nesting deeper than 128 levels)"
check "the deep crash record is reported as unusable" $?
[ -L "$data/settings.json" ] && grep -q '"settings_migrations": 2' "$elsewhere/settings.json"
check "settings.json is still a link and its target holds the saved settings" $?
mode_is 600 "$elsewhere/settings.json"
check "the link's target is 0600" $?
[ -L "$data/install.json" ] && grep -q '"install_id": "kept-id"' "$elsewhere/install.json" &&
  grep -q '"last_version": "1.47.0"' "$elsewhere/install.json"
check "install.json is still a link and its target holds the new record" $?
leftovers=$(find "$data" -maxdepth 1 -name "*.tmp-$gone-*" | wc -l)
check "temporary files of killed saves are gone" "$leftovers"
[ "$(grep -c 'was open to other users' "$log")" -eq 1 ]
check "the repair was logged once" $?
stop_app

# 4. A FIFO at settings.json: reported, start-up goes on with the defaults.
rm -f "$data/settings.json"
mkfifo "$data/settings.json"
start_app
check "start-up goes on past a FIFO at settings.json" $?
wait_log "settings file $data/settings.json is unusable (not a regular file); using the defaults"
check "the FIFO is reported as unusable" $?
stop_app

[ "$fails" -eq 0 ] || { echo "artifacts kept in $XDG_DATA_HOME"; tail -40 "$log"; tail -20 "$elsewhere/stdout.log"; exit 1; }
