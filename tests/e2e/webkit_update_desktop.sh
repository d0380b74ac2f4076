#!/usr/bin/env bash
# Self-update end to end: a copy of the shell program in a temporary folder (an install the user
# owns) finds a newer build in a manifest served on loopback, downloads the payload signed by
# Debian's minisign, installs it over itself once the (scripted) core is idle and the user away,
# and restarts into it. The payload is a small program that records its start.
# args: binary source-dir build-dir
set -euo pipefail
build=$3
[ -n "${DISPLAY:-}" ] || { echo "webkit_update: no display (run under scripts/with-desktop.sh)" >&2; exit 77; }
command -v minisign >/dev/null || { echo "webkit_update: minisign is not installed" >&2; exit 77; }
tmp=$(mktemp -d)
app_pid=
server_pid=
cleanup() {
  for p in $app_pid $server_pid; do
    if kill -0 "$p" 2>/dev/null; then kill "$p"; wait "$p" 2>/dev/null || true; fi
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

install -m 0755 "$build/tests/webkit_smoke" "$tmp/sorvanel"
cat >"$tmp/payload" <<PAYLOAD
#!/bin/sh
echo "started \$*" > "$tmp/started"
PAYLOAD
(cd "$tmp" && minisign -G -W -p key.pub -s key.sec >/dev/null && minisign -S -s key.sec -m payload -x payload.sig -t "version:1.48.0 file:sorvanel-linux-x86_64" >/dev/null)

mkdir -p "$tmp/www/updates/linux-x86_64"
cp "$tmp/payload" "$tmp/www/payload"
python3 - "$tmp" <<'PY' &
import http.server, json, socketserver, sys, base64, os, functools
tmp = sys.argv[1]
sig = base64.b64encode(open(os.path.join(tmp, "payload.sig"), "rb").read()).decode()
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path == "/updates/linux-x86_64/1.47.0":
            body = json.dumps({"version": "1.48.0", "notes": "Signed test build", "pub_date": "2026-03-01T00:00:00Z",
                               "url": f"http://127.0.0.1:{self.server.server_address[1]}/payload", "signature": sig}).encode()
            self.send_response(200); self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
            return
        return super().do_GET()
httpd = socketserver.TCPServer(("127.0.0.1", 0), functools.partial(Handler, directory=os.path.join(tmp, "www")))
open(os.path.join(tmp, "port"), "w").write(str(httpd.server_address[1]))
httpd.serve_forever()
PY
server_pid=$!
for _ in $(seq 1 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
port=$(cat "$tmp/port")

"$tmp/sorvanel" --report "$tmp/calls.jsonl" --exit-after-ms 60000 \
  --update-endpoint "http://127.0.0.1:$port" --update-pubkey "$(base64 -w0 "$tmp/key.pub")" >"$tmp/stdout" 2>&1 &
app_pid=$!
for _ in $(seq 1 600); do [ -s "$tmp/started" ] && break; sleep 0.1; done

fail=0
[ -s "$tmp/started" ] || { echo "the updated program did not start"; tail -20 "$tmp/stdout"; fail=1; }
grep -q -- "--report $tmp/calls.jsonl" "$tmp/started" 2>/dev/null || { echo "the restart lost the arguments"; fail=1; }
cmp -s "$tmp/payload" "$tmp/sorvanel" || { echo "the executable was not replaced by the payload"; fail=1; }
[ "$(stat -c %a "$tmp/sorvanel")" = 755 ] || { echo "the new executable is not 0755"; fail=1; }
for cmd in 'plugin:updater|check' 'plugin:updater|download' 'plugin:updater|install' 'plugin:process|restart'; do
  grep -qF "\"cmd\":\"$cmd\"" "$tmp/calls.jsonl" || { echo "the page did not call $cmd"; fail=1; }
done
[ $fail -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $fail
