#!/usr/bin/env bash
# The MCP server mode with the real keyring: a protected session file is read without loading
# libsecret or GLib, and a plain one is written back protected right after the first answer,
# or before a start-up failure ends the process.
set -u
trap "" PIPE  # a server that failed its start-up has closed its input
bin=$1
[ -n "${SORV_DESKTOP_SESSION:-}" ] || { echo "needs with-desktop.sh"; exit 77; }
command -v sqlite3 >/dev/null || { echo "sqlite3 missing"; exit 77; }
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sqlite3 "$dir/sorv.sqlite" "CREATE TABLE transcriptions (id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp INTEGER NOT NULL, raw_text TEXT NOT NULL, polished_text TEXT NOT NULL,
  language TEXT NOT NULL, app_context TEXT NOT NULL, duration_ms INTEGER NOT NULL,
  speech_ms INTEGER NOT NULL DEFAULT 0, word_count INTEGER NOT NULL, user_key TEXT,
  edited_text TEXT, edited_status TEXT, deleted_at INTEGER);"
session="$dir/session.json"
init='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}}'
ping='{"jsonrpc":"2.0","id":2,"method":"ping"}'

magic() { head -c 4 "$1" | od -An -tx1 | tr -d ' \n'; }

# Starts the server, asks initialize then ping, and keeps the two answers ($answer, $pong) and
# the shared libraries mapped once ping is answered ($maps); then closes its input: $rc.
ask() {
  answer="" pong="" maps=""
  coproc SERVER { SORV_MCP_DATA_DIR="$dir" exec "$bin" mcp 2>>"$dir/stderr"; }
  local server=$SERVER_PID out=${SERVER[0]} in=${SERVER[1]}
  echo "$init" >&"$in"
  IFS= read -r -t 60 answer <&"$out"
  echo "$ping" >&"$in"
  IFS= read -r -t 60 pong <&"$out"
  maps=$(grep -o '[^/ ]*\.so[.0-9]*$' "/proc/$server/maps" 2>/dev/null | sort -u)
  eval "exec $in>&-"
  wait "$server"
  rc=$?
}
has_account() { [[ "$answer" == *'signed-in account (ann@example.com)'* ]]; }
no_keyring_library() { ! grep -qE 'libsecret|libglib|libgio' <<<"$maps"; }

# A plain file from an older version: answered, then written back protected before the next
# request is answered.
printf '%s' '{"access":"token","refresh":null,"password":null,"email":"ann@example.com","accounts":[]}' >"$session"
ask
check "plain file: initialize answered with the account" "$(has_account; echo $?)"
check "plain file: ping answered" "$([[ "$pong" == *'"id":2'* ]]; echo $?)"
check "plain file: exit code 0" "$rc"
check "plain file: written back protected" "$([ "$(magic "$session")" = 01535653 ]; echo $?)"

# The protected file it became: read with the key from the keyring, and neither libsecret nor
# GLib is loaded.
ask
check "protected file: initialize answered with the account" "$(has_account; echo $?)"
check "protected file: exit code 0" "$rc"
check "protected file: no keyring library loaded [$(tr '\n' ' ' <<<"$maps")]" "$(no_keyring_library; echo $?)"

# A plain file that signs nobody in but holds a legacy list: the start-up failure still leaves
# the file protected and the list emptied.
printf '%s' '{"access":null,"refresh":null,"password":null,"email":null,"accounts":[{"email":"a@x","password":"p","last_used_at":5}]}' >"$session"
: >"$dir/stderr"
ask
check "nobody signed in: exit code 1" "$([ "$rc" -eq 1 ]; echo $?)"
check "nobody signed in: the fatal line" "$(grep -q '^sorvanel mcp: nobody is signed in' "$dir/stderr"; echo $?)"
check "nobody signed in: written back protected" "$([ "$(magic "$session")" = 01535653 ]; echo $?)"

[ "$fails" -eq 0 ] || { cat "$dir/stderr"; exit 1; }
