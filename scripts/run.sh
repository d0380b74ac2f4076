#!/usr/bin/env bash
# Builds Sorvanel and starts it with the given arguments (none: the desktop application).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
# A build folder made by another generator (older checkouts used Makefiles) cannot be reused.
if [ -f build/dev/CMakeCache.txt ] && ! grep -q "^CMAKE_GENERATOR:INTERNAL=Ninja$" build/dev/CMakeCache.txt; then
  rm -rf build/dev
fi
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)" --target sorvanel
exec build/dev/sorvanel "$@"
