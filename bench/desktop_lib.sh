# Helpers sourced by the desktop start-up and idle benchmarks (not a benchmark itself). They
# run inside scripts/with-desktop.sh, where HOME and the XDG folders are private.

# The data folder of a run: $XDG_DATA_HOME/app.sorv.dictation.
bench_data_dir() { echo "$XDG_DATA_HOME/app.sorv.dictation"; }

# Starts "$@" in the background as $bench_pid and waits (up to 60 s) until a visible window
# named exactly $1 is there; the program is the rest of the arguments.
bench_start_and_wait() {  # title program [args...]
  local title=$1
  shift
  "$@" >/dev/null 2>&1 &
  bench_pid=$!
  for _ in $(seq 1 600); do
    xdotool search --onlyvisible --name "^$title\$" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# Stops the program started as $bench_pid (asked first, killed after 5 s) and its helpers.
bench_stop() {
  [ -n "${bench_pid:-}" ] || return 0
  kill "$bench_pid" 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$bench_pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$bench_pid" 2>/dev/null
  wait "$bench_pid" 2>/dev/null
  bench_pid=""
}

# Every process below $1 (the web and network processes may sit under a helper).
bench_descendants() {
  local p
  for p in $(ps -o pid= --ppid "$1"); do
    echo "$p"
    bench_descendants "$p"
  done
}

# A data folder in which an account is signed in and owns $2 dictations: made by a first start
# (schema), the rows and a stored session, and a second start that protects the session the way
# a real sign-in leaves it. The folder is copied to $1.
bench_signed_in_template() {  # destination rows program
  local dest=$1 rows=$2 bin=$3
  local data
  data=$(bench_data_dir)
  rm -rf "$data"
  bench_start_and_wait Sorvanel "$bin" || { echo "the program did not start" >&2; return 1; }
  sleep 2
  bench_stop
  local account=someone@example.com
  sqlite3 "$data/sorv.sqlite" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
    INSERT INTO transcriptions (timestamp, raw_text, polished_text, language, app_context, duration_ms,
                                speech_ms, word_count, user_key)
    SELECT strftime('%s', 'now') - i * 600, printf('raw dictation number %d with a few words of text', i),
           printf('Polished dictation number %d with a few words of text.', i), 'en', 'Editor - notes.txt',
           4000 + i % 9000, 3000 + i % 7000, 10 + i % 40, '$account' FROM n;" || return 1
  # An access token that expires in 2100; the refresh cannot reach the auth service here, so
  # the stored session stands (as it does for a user who starts the program offline).
  local payload
  payload=$(printf '{"sub":"u-1","email":"%s","exp":4102444800}' "$account" | base64 -w0 | tr '+/' '-_' | tr -d '=')
  printf '{"access":"eyJhbGciOiJIUzI1NiJ9.%s.c2ln","refresh":"r-1","password":null,"email":"%s","accounts":[]}' \
    "$payload" "$account" >"$data/session.json"
  chmod 600 "$data/session.json"
  bench_start_and_wait Sorvanel "$bin" || { echo "the program did not start signed in" >&2; return 1; }
  sleep 4
  bench_stop
  rm -rf "$dest"
  cp -a "$data" "$dest"
}

# A fresh start: no data folder (or a copy of $1) and no web view caches or storage, ours or
# the floor's. The desktop's own caches (Mesa's shader cache) stay, as they do between two
# starts on a user's machine.
bench_fresh_folders() {  # [template]
  local data
  data=$(bench_data_dir)
  rm -rf "$data" "$XDG_CACHE_HOME/app.sorv.dictation" "$XDG_CACHE_HOME/webkitgtk" \
    "$XDG_DATA_HOME/webkitgtk" "$HOME/.local/share/webkitgtk" "$HOME/.cache/webkitgtk"
  [ -z "${1:-}" ] || cp -a "$1" "$data"
}

# Settings of the defaults with the relay at $3 (launch at login off) in the data folder, and a
# session the program takes as signed in for a year, stored with $2's set-key.
bench_sign_in() {  # source-dir program relay-url
  local data
  data=$(bench_data_dir)
  mkdir -p "$data"
  /usr/bin/python3 - "$1/tests/fixtures/settings/defaults.json" "$data/settings.json" "$3" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["proxy_url"] = sys.argv[3]
d["launch_at_startup"] = False
json.dump(d, open(sys.argv[2], "w"), indent=2)
PY
  local token
  token=$(/usr/bin/python3 - <<'PY'
import base64, json, time
b = lambda s: base64.urlsafe_b64encode(s.encode()).decode().rstrip("=")
claims = {"sub": "5f0c1d2e-3a4b-4c5d-8e9f-0a1b2c3d4e5f", "email": "tester@example.com",
          "exp": int(time.time()) + 365 * 86400}
print(b(json.dumps({"alg": "HS256", "typ": "JWT"})) + "." + b(json.dumps(claims)) + "." + b("signature"))
PY
)
  "$2" set-key sorv_session "$token" >/dev/null 2>&1
}
