#!/usr/bin/env bash
# The console modes without a keyring or session bus: standard output carries only the result
# lines, everything the core logs goes to standard error.
set -u
bin=$1
home=$(mktemp -d /tmp/sorv-console.XXXXXX)
trap 'rm -rf "$home"' EXIT
fails=0
check() {  # name, expected, actual
  if [ "$2" == "$3" ]; then echo "ok: $1"; else echo "FAIL: $1: expected [$2] got [$3]"; fails=$((fails + 1)); fi
}
run() {  # arguments of the program; fills out, err, rc
  env -i PATH="$PATH" HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus" "$bin" "$@" >"$home/out" 2>"$home/err"
  rc=$?
  out=$(cat "$home/out")
  err=$(cat "$home/err")
}

# name | arguments | exit code | standard output | a line standard error must hold
while IFS='|' read -r name args code expected_out expected_err; do
  read -ra argv <<<"$args"
  run "${argv[@]}"
  check "$name: exit code" "$code" "$rc"
  check "$name: standard output" "$expected_out" "$out"
  grep -qF -- "$expected_err" <<<"$err"
  check "$name: standard error holds [$expected_err]" 0 $?
done <<'CASES'
session token, no keyring|set-key sorv_session tok-1|1||AES-GCM protect failed
session token, no keyring (result line)|set-key sorv_session tok-1|1||Failed: the session could not be protected
API key, no keyring|set-key openai sk-test|1||Failed: keychain:
unknown provider|set-key bogus x|1||Unknown provider 'bogus'
CASES

# register-mcp: every line on standard output is one of its two result lines.
mkdir -p "$home/config/Claude"
run register-mcp
check "register-mcp: exit code" 0 "$rc"
bad=$(grep -cvE '^(registered|unchanged) claude \((standard|store)\): |^  command: .* mcp$' "$home/out")
check "register-mcp: only result lines on standard output" 0 "$bad"
check "register-mcp: two result lines" 2 "$(wc -l <"$home/out")"

[ "$fails" -eq 0 ] || exit 1
