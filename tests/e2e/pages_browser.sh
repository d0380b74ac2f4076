#!/usr/bin/env bash
# The pages (main window and bar) in headless Chromium, served by the page harness from the embedded asset table.
# args: binary source-dir build-dir
set -euo pipefail
src=$2
build=$3
if [ ! -x /usr/bin/chromium ]; then
  echo "pages_browser: /usr/bin/chromium is not installed" >&2
  exit 77
fi
if [ ! -d "$src/tests/node/node_modules/playwright-core" ]; then
  echo "pages_browser: tests/node/node_modules missing: run scripts/install-deps.sh" >&2
  exit 1
fi
export SORV_PAGE_HARNESS="$build/tests/page_harness"
cd "$src/tests/node"
exec node --test pages/pages.test.mjs pages/bar.test.mjs
