#!/usr/bin/env bash
# Builds the pages (ui/, Vite) and turns ui/dist into the embedded asset table.
# usage: build-pages.sh UI_DIR OUTPUT_CPP   (run by the build; needs scripts/install-deps.sh first)
set -euo pipefail
ui=$1
out=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ ! -x "$ui/node_modules/.bin/vite" ]; then
  echo "build-pages.sh: the page toolchain is not installed: run scripts/install-deps.sh" >&2
  exit 1
fi
# install-deps.sh leaves a copy of the lock file it installed from.
if ! cmp -s "$ui/package-lock.json" "$ui/node_modules/.sorv-lock-stamp"; then
  echo "build-pages.sh: ui/node_modules does not match ui/package-lock.json: run scripts/install-deps.sh" >&2
  exit 1
fi
# Quiet when it works; the compiler's own messages when it does not.
if ! log=$(cd "$ui" && npm run --silent build 2>&1); then
  echo "$log" >&2
  exit 1
fi
/usr/bin/python3 "$here/gen_page_assets.py" "$ui/dist" "$out"
