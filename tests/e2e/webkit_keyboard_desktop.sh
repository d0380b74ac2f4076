#!/usr/bin/env bash
# The keyboard in the real WebKitGTK window, read from the accessibility tree: a confirmation
# (the notes' Clear) takes the focus on Cancel, keeps Tab and Shift+Tab on its two buttons, cancels
# on Escape and gives the focus back to Clear, and clears only when its own button is pressed; the
# snippet editor's trigger field has the focus each time the editor opens.
# args: binary source-dir build-dir
set -euo pipefail
src=$2
build=$3
bin="$build/tests/webkit_smoke"
[ -n "${DISPLAY:-}" ] || { echo "webkit_keyboard: no display (run under scripts/with-desktop.sh)" >&2; exit 77; }
command -v xdotool >/dev/null || { echo "webkit_keyboard: xdotool is not installed" >&2; exit 77; }
/usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
  { echo "webkit_keyboard: python3-gi with Atspi is not installed" >&2; exit 77; }
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
smoke_scratch "$build"

LANG=en_US.UTF-8 "$bin" --report "$out/calls.jsonl" --signed-in 1 --exit-after-ms 120000 >"$out/stdout" 2>&1 &
pid=$!

count() { grep -c "$1" "$out/calls.jsonl" 2>/dev/null || true; }
wait_for_call() {  # pattern, what
  for _ in $(seq 1 150); do [ "$(count "$1")" -gt 0 ] && return 0; sleep 0.1; done
  echo "timed out waiting for $2"; return 1
}
focus() { /usr/bin/python3 "$src/tests/e2e/atspi_focus.py"; }
# Waits until the focused accessible is "role|name|text" (a prefix of it), up to 10 s.
expect_focus() {  # what, wanted
  local now=""
  for _ in $(seq 1 50); do
    now=$(focus)
    [[ "$now" == "$2"* ]] && { echo "ok: $1 ($now)"; return 0; }
    sleep 0.2
  done
  echo "FAIL: $1: the focus is on '$now', wanted '$2'"; import -window root "$shots/webkit-keyboard-fail.png"; return 1
}
key() { xdotool key --clearmodifiers "$1"; }

fail=0
wait_for_call '"cmd":"get_stats"' "the home view" || fail=1
win=$(xdotool search --name '^Sorvanel$' | head -1)
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
click() { xdotool mousemove --window "$win" "$1" "$2" click 1; }
# The first-dictation guide covers a new account's window: skip it (client coordinates of the
# 1100×760 window throughout).
click 549 494
sleep 0.5

# Notes: text in the editor, then Clear and its confirmation by keyboard.
click 70 163
wait_for_call '"cmd":"notes_list"' "the notes view" || fail=1
click 809 407
expect_focus "the note's editor" "entry|" || fail=1
xdotool type --delay 30 "keep me"
expect_focus "the text typed" "entry||keep me" || fail=1
click 1020 645
expect_focus "Clear opens the confirmation with the focus on Cancel" "push button|Cancel" || fail=1
key Tab && expect_focus "Tab" "push button|Clear" || fail=1
key Tab && expect_focus "Tab, round again" "push button|Cancel" || fail=1
key shift+Tab && expect_focus "Shift+Tab" "push button|Clear" || fail=1
key shift+Tab && expect_focus "Shift+Tab, round again" "push button|Cancel" || fail=1
key shift+Tab && expect_focus "Shift+Tab, still inside" "push button|Clear" || fail=1
key Escape && expect_focus "Escape gives the focus back to the opener" "push button|Clear" || fail=1
[ "$(grep '"cmd":"notes_save_slot"' "$out/calls.jsonl" | grep -c '"body":""')" -eq 0 ] ||
  { echo "FAIL: the note was cleared without a confirmation"; fail=1; }
key Return && expect_focus "Enter on Clear opens it again" "push button|Cancel" || fail=1
key Tab && key Return
for _ in $(seq 1 50); do
  [ "$(grep '"cmd":"notes_save_slot"' "$out/calls.jsonl" | grep -c '"body":""')" -gt 0 ] && break
  sleep 0.2
done
[ "$(grep '"cmd":"notes_save_slot"' "$out/calls.jsonl" | grep -c '"body":""')" -gt 0 ] &&
  echo "ok: the confirmation's own button clears" || { echo "FAIL: the note was not cleared"; fail=1; }

# Snippets: the trigger field has the focus each time the editor opens.
click 70 245
wait_for_call '"cmd":"list_snippets"' "the snippets view" || fail=1
for round in 1 2; do
  click 309 72  # the view's title: the focus leaves the editor
  click 1009 53 # New snippet
  expect_focus "the trigger field, opening $round" "entry|trigger phrase|" || fail=1
  xdotool type --delay 30 "t$round"
  expect_focus "typed into the trigger field, opening $round" "entry|trigger phrase|t$round" || fail=1
done

import -window root "$shots/webkit-keyboard.png"
[ $fail -eq 0 ] && echo "1 passed, 0 failed" || { echo "0 passed, 1 failed"; tail -20 "$out/stdout"; }
exit $fail
