#!/usr/bin/env bash
# `sorvanel set-key` against the real keyring, and the console texts and exit codes.
set -u
bin=$1
[ -n "${SORV_DESKTOP_SESSION:-}" ] || { echo "needs with-desktop.sh"; exit 77; }
err=$(mktemp)
trap 'rm -f "$err"' EXIT
fails=0
check() {  # name, expected, actual
  if [ "$2" == "$3" ]; then echo "ok: $1"; else echo "FAIL: $1: expected [$2] got [$3]"; fails=$((fails + 1)); fi
}

out=$("$bin" set-key openai sk-test 2>"$err"); rc=$?
check "set-key openai prints" "Saved OpenAI key to OS keychain." "$out"
check "set-key openai exit" 0 "$rc"
check "keyring holds the key" "sk-test" "$(secret-tool lookup service app.sorv.dictation account openai)"

out=$("$bin" set-key bogus x 2>"$err"); rc=$?
check "unknown provider stdout" "" "$out"
check "unknown provider stderr" "Unknown provider 'bogus'. Use: groq | openai | anthropic" "$(cat "$err")"
check "unknown provider exit" 1 "$rc"

# A session token lands in the protected session file of the data folder.
out=$("$bin" set-key sorv_session_refresh r-123 2>"$err"); rc=$?
check "session token prints" "Saved Sorvanel refresh key to OS keychain." "$out"
check "session token exit" 0 "$rc"
file="$XDG_DATA_HOME/app.sorv.dictation/session.json"
check "session file magic" "01535653" "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')"
check "session file mode" "600" "$(stat -c %a "$file")"
check "data folder mode" "700" "$(stat -c %a "$(dirname "$file")")"

[ "$fails" -eq 0 ] || exit 1
