#!/usr/bin/env bash
# The `sorvanel` command links no desktop library (they are the desktop program's alone), and a
# command whose desktop program is missing says so and exits 1 instead of starting half a
# desktop. usage: desktop_handover.sh BINARY SOURCE_DIR BUILD_DIR
set -euo pipefail
binary=$1
fail() { echo "FAIL: $*"; exit 1; }

needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "no NEEDED entries read from $binary"
desktop=$(grep -E '^lib(gtk-3|gdk-3|webkit2gtk|javascriptcoregtk|ayatana-appindicator|X11|Xss|Xi|Xtst|Xfixes|XRes|pulse|atspi|xkbcommon|secret-1|glib-2|gio-2|gobject-2)' <<<"$needed" || true)
[ -z "$desktop" ] || fail "the command links desktop libraries: $desktop"
desktop_program="$(dirname "$binary")/sorvanel-desktop"
[ -x "$desktop_program" ] || fail "no desktop program beside the command"
# Read whole first: grep -q stops early, and under pipefail readelf's broken pipe would fail it.
desktop_needed=$(readelf -d "$desktop_program")
grep -q 'libgtk-3' <<<"$desktop_needed" || fail "the desktop program does not link GTK"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$binary" "$tmp/sorvanel"
set +e
err=$(env -i HOME="$tmp" PATH=/usr/bin:/bin "$tmp/sorvanel" 2>&1 >/dev/null)
code=$?
set -e
[ "$code" -eq 1 ] || fail "exit code $code without a desktop program, expected 1 ($err)"
grep -qF "sorvanel: cannot start the desktop program $tmp/sorvanel-desktop: No such file or directory" <<<"$err" \
  || fail "unexpected message: $err"
echo "desktop_handover: the command links no desktop library; a missing desktop program is reported"
