# Helpers sourced by the desktop scripts (not a test itself).

# ---- scripts that start the program themselves ----

fails=0
pid=""

# Records one result and counts the failures: name, condition result (0 = ok).
check() {
  if [ "$2" -eq 0 ]; then echo "ok: $1"; else echo "FAIL: $1"; fails=$((fails + 1)); fi
}

# Polls the command (every 0.1 s) until it succeeds or the seconds are up; its last status.
# A check waits for what it checks this way: the machine may be slow.
wait_until() {  # seconds command [args...]
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# Stops the program started as $pid: asked first, killed when it is still there after 5 s.
stop_app() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    pid=""
  fi
}

# ---- the smoke scripts over the WebKitGTK harness ----

# A scratch folder $out and the build's screenshots folder $shots; at exit the harness started
# as $pid is stopped and $out removed.
smoke_scratch() {  # build-dir
  out=$(mktemp -d)
  shots="$1/screenshots"
  mkdir -p "$shots"
  pid=
  trap smoke_cleanup EXIT
}
smoke_cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$out"
}
