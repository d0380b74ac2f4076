#!/usr/bin/env bash
# The pages in headless Chromium, served by the page harness from the embedded asset table: every
# tests/node/pages/*.test.mjs file, in parallel workers (one Chromium each). Screenshots go to
# BUILD/screenshots/pages.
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
export SORV_SCREENSHOTS="$build/screenshots/pages"
mkdir -p "$SORV_SCREENSHOTS"
cd "$src/tests/node"
# Two browsers at a time keeps a 2-core machine responsive; more cores take more.
workers=$(( $(nproc) > 4 ? 4 : 2 ))
# The longest files first, so that no worker is left with one of them at the end.
first=(pages/languages.test.mjs pages/screens.test.mjs pages/bar.test.mjs)
rest=()
for f in pages/*.test.mjs; do
  [[ " ${first[*]} " == *" $f "* ]] || rest+=("$f")
done
exec node --test --test-concurrency="$workers" "${first[@]}" "${rest[@]}"
