#!/usr/bin/env bash
# Builds Sorvanel and starts it with the given arguments (none: the desktop application).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)" --target sorvanel
exec build/dev/sorvanel "$@"
