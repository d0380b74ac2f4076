#!/usr/bin/env bash
# The browser the program opens for sign-in starts with the user's environment, not with the
# options the program sets for its own pages' processes (a browser built on WebKit would read
# them): a stand-in browser, registered as the default for https addresses, records what it
# was started with on the first start, which opens the sign-in page in the browser.
set -u
bin=$1
[ -n "${SORV_DESKTOP_SESSION:-}" ] || { echo "needs with-desktop.sh"; exit 77; }
export SORV_TEST_SKIP_MIC_PROBE=1
out=$(mktemp -d /tmp/sorv-browser-env.XXXXXX)
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
trap 'stop_app; rm -rf "$out"' EXIT

mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
cat >"$out/browser.sh" <<SH
#!/bin/sh
env >"$out/env.tmp"
printf '%s\n' "\$1" >"$out/url"
mv "$out/env.tmp" "$out/env"
SH
chmod +x "$out/browser.sh"
cat >"$XDG_DATA_HOME/applications/stand-in-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Stand-in browser
Exec=$out/browser.sh %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
DESKTOP
cat >"$XDG_CONFIG_HOME/mimeapps.list" <<LIST
[Default Applications]
x-scheme-handler/http=stand-in-browser.desktop
x-scheme-handler/https=stand-in-browser.desktop
LIST

rm -rf "$XDG_DATA_HOME/app.sorv.dictation"
"$bin" >"$out/app.log" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  [ -f "$out/env" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
check "the first start opened the browser" "$([ -f "$out/env" ] && echo 0 || echo 1)"
if [ -f "$out/env" ]; then
  check "the browser got the sign-in address" "$(grep -q '^https://' "$out/url" && echo 0 || echo 1)"
  check "the browser got the user's environment" "$(grep -qx "HOME=$HOME" "$out/env" && echo 0 || echo 1)"
  for variable in JSC_useJIT JSC_useDFGJIT; do
    check "the browser starts without $variable" "$(grep -q "^$variable=" "$out/env" && echo 1 || echo 0)"
  done
  # The pages' web process has them.
  web=$(pgrep -P "$pid" WebKitWebProces | head -1)
  for variable in JSC_useJIT=0 JSC_useDFGJIT=0; do
    check "the pages' web process has $variable" \
      "$(tr '\0' '\n' </proc/"${web:-0}"/environ 2>/dev/null | grep -qx "$variable" && echo 0 || echo 1)"
  done
fi
stop_app
[ "$fails" -eq 0 ] || { echo "--- app log"; tail -30 "$out/app.log"; }
exit "$fails"
