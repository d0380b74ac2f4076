#!/usr/bin/env bash
# Builds Sorvanel and starts it with the given arguments (none: the desktop application), as the
# user who runs this script. The Debian packages the build needs are checked first; any that
# are missing are installed through sudo (after naming them), or directly when run as root.
# Nothing that only the tests need is installed.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  echo "run.sh: started through sudo, so Sorvanel runs as root, not as $SUDO_USER; run it as" \
    "yourself (it asks sudo only to install missing packages)" >&2
fi
bash scripts/install-deps.sh --program
cmake --preset app >/dev/null
cmake --build --preset app --target sorvanel
exec build/app/sorvanel "$@"
