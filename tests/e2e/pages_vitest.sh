#!/usr/bin/env bash
# Page logic tests (Vitest) of ui/.
# args: binary source-dir build-dir
set -euo pipefail
src=$2
cd "$src/ui"
if [ ! -x node_modules/.bin/vitest ]; then
  echo "pages_vitest: ui/node_modules missing: run scripts/install-deps.sh" >&2
  exit 1
fi
exec node_modules/.bin/vitest run --reporter=dot
