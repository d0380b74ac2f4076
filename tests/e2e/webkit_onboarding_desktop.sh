#!/usr/bin/env bash
# The pages in the real WebKitGTK shell under a German locale with no session: the German
# onboarding shows (the page language reaches the tray as "de", the sign-in page asks for the
# remembered accounts), the screenshot is not blank, and the pages log no policy violation.
# args: binary source-dir build-dir
set -euo pipefail
build=$3
bin="$build/tests/webkit_smoke"
[ -n "${DISPLAY:-}" ] || { echo "webkit_onboarding: no display (run under scripts/with-desktop.sh)" >&2; exit 77; }
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
smoke_scratch "$build"

LANG=de_DE.UTF-8 LANGUAGE= LC_ALL= LC_MESSAGES= "$bin" --report "$out/calls.jsonl" --exit-after-ms 30000 \
  >"$out/stdout" 2>&1 &
pid=$!

seen() { grep -q "$1" "$out/calls.jsonl" 2>/dev/null; }
for _ in $(seq 1 300); do
  if seen '"cmd":"list_saved_accounts"' && seen '"cmd":"set_tray_language"'; then break; fi
  sleep 0.1
done
sleep 1.5  # fonts and the first paint of the lazily loaded page
import -window root "$out/shot.png"
cp "$out/shot.png" "$shots/webkit-onboarding-de.png"

fail=0
seen '"cmd":"list_saved_accounts"' || { echo "the sign-in page did not load"; fail=1; }
grep '"cmd":"set_tray_language"' "$out/calls.jsonl" | grep -q '"lang":"de"' ||
  { echo "the page language is not German:"; grep set_tray_language "$out/calls.jsonl" || true; fail=1; }
if grep -Ei "content security policy|refused to (load|execute|apply|connect)" "$out/stdout"; then
  echo "the pages logged a policy violation"; fail=1
fi
# Not blank: the window draws more than a couple of colours.
colours=$(convert "$out/shot.png" -format %k info:)
[ "$colours" -gt 16 ] || { echo "the screenshot is blank ($colours colours)"; fail=1; }
[ $fail -eq 0 ] && echo "1 passed, 0 failed" || { echo "0 passed, 1 failed"; cat "$out/stdout" | tail -20; }
exit $fail
