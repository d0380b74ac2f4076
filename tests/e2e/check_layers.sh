#!/usr/bin/env bash
# The layering check passes on the tree, and on a copy with planted includes and declarations
# refuses exactly the ones that break the folder table of src/CMakeLists.txt, naming file, line
# and rule.
# usage: check_layers.sh BINARY SOURCE_DIR BUILD_DIR
set -euo pipefail
src_dir=$2
check="$src_dir/scripts/check-layers.py"
fail() { echo "FAIL: $*"; exit 1; }

out=$(python3 "$check" "$src_dir") || { echo "$out"; fail "the tree breaks the folder stack"; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -r "$src_dir/src" "$tmp/src"

# file | its text | the refusal expected ("" when the include is allowed)
cases=(
  'store/planted.cpp|#include "store/db.h"\n#include "app/state.h"|store/planted.cpp:2: #include "app/state.h": store may not include app'
  'net/planted.cpp|#include "auth/session.h"|net/planted.cpp:1: #include "auth/session.h": net may not include auth'
  'ground/planted.h|#include "platform/clock.h"|ground/planted.h:1: #include "platform/clock.h": ground may not include platform (ground uses: nothing of ours;'
  'store/planted_sideways.cpp|#include "net/http.h"|store/planted_sideways.cpp:1: #include "net/http.h": store may not include net (store uses: ground, platform;'
  'window/planted.cpp|#include "mcp/tools.h"|window/planted.cpp:1: #include "mcp/tools.h": window may not include mcp'
  'commands/planted.cpp|#include "app/tray.h"|commands/planted.cpp:1: #include "app/tray.h": commands may not include app'
  'app/planted.cpp|#include "platform/memory/fake_clock.h"|app/planted.cpp:1: #include "platform/memory/fake_clock.h": app may not include platform/memory'
  'mcp/planted_gui.cpp|#include <gtk/gtk.h>|mcp/planted_gui.cpp:1: #include <gtk/gtk.h>: desktop library headers belong in src/platform/linux/desktop/ only'
  'platform/linux/planted_x.cpp|#include <X11/Xlib.h>|platform/linux/planted_x.cpp:1: #include <X11/Xlib.h>: desktop library headers belong in src/platform/linux/desktop/ only'
  'mcp/planted_ok.cpp|#include "cloud/cloud.h"\n#include "store/db.h"\n#include "ground/error.h"|'
  'platform/linux/desktop/planted_ok.cpp|#include <gtk/gtk.h>\n#include "platform/linux/linux_programs.h"|'
)
expected=0
for c in "${cases[@]}"; do
  IFS='|' read -r file text refusal <<<"$c"
  printf "$text\n" >"$tmp/src/$file"
  [ -z "$refusal" ] || expected=$((expected + 1))
done

# A use declared upward (and not included either), and one that no file of the folder includes.
sed -i -e 's/^sorv_folder_library(sorv_settings settings USES ground platform/& mcp/' \
  -e 's/^sorv_folder_library(sorv_window window USES ground net/& store/' "$tmp/src/CMakeLists.txt"
declared=(
  'settings declares USES mcp: mcp is not below settings in the stack'
  'settings declares USES mcp but none of its files includes a header of mcp'
  'window declares USES store but none of its files includes a header of store'
)
expected=$((expected + ${#declared[@]}))

set +e
out=$(python3 "$check" "$tmp" 2>&1)
code=$?
set -e
[ "$code" -eq 1 ] || { echo "$out"; fail "planted includes: exit code $code, expected 1"; }
for c in "${cases[@]}"; do
  IFS='|' read -r file text refusal <<<"$c"
  if [ -n "$refusal" ]; then
    grep -qF "$tmp/src/$refusal" <<<"$out" || { echo "$out"; fail "not refused: $refusal"; }
  elif grep -qF "src/$file:" <<<"$out"; then
    echo "$out"; fail "refused although allowed: $file"
  fi
done
for d in "${declared[@]}"; do
  grep -qE "^$tmp/src/CMakeLists.txt:[0-9]+: $d" <<<"$out" || { echo "$out"; fail "not refused: $d"; }
done
refused=$(grep -c "^$tmp/src/" <<<"$out" || true)
[ "$refused" -eq "$expected" ] || { echo "$out"; fail "$refused refusals, expected $expected"; }
echo "check_layers: the tree passes; $expected planted includes and uses refused, the allowed ones kept"
