#!/usr/bin/env bash
# Builds the pages (ui/, Vite) and turns ui/dist into the embedded asset table.
# usage: build-pages.sh UI_DIR OUTPUT_CPP   (run by the build; needs `npm ci` in ui/ first)
set -euo pipefail
ui=$1
out=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ ! -x "$ui/node_modules/.bin/vite" ]; then
  echo "build-pages.sh: the page toolchain is not installed: run scripts/install-deps.sh (npm ci in ui/)" >&2
  exit 1
fi
(cd "$ui" && npm run --silent build >/dev/null)
/usr/bin/python3 "$here/gen_page_assets.py" "$ui/dist" "$out"
