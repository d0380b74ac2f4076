#!/usr/bin/env bash
# `cmake --install` into a temporary prefix, under a umask that would leave folders writable by
# the group: the command is linked into bin/, the desktop program and our module folder lie
# together with the modes the program asks of the folder, the launcher and the icon are in the
# XDG folders. Then the program started the way the launcher starts it: its main window shows,
# the pages' web process loads the module from the installed folder, and the start-at-login
# entry it writes at its first start points at the installed program.
# args: binary source-dir build-dir
set -u
build=$3
[ -n "${SORV_DESKTOP_SESSION:-}" ] || { echo "needs with-desktop.sh"; exit 77; }
export SORV_TEST_SKIP_MIC_PROBE=1
identifier=app.sorv.dictation
module_folder=sorvanel-web-extensions
module=sorvanel-page-memory.so
work=$(mktemp -d /tmp/sorv-install.XXXXXX)
prefix="$work/pre fix"  # a space, as a home folder may have
# Its own data and configuration: the start-at-login entry is the one this start writes.
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cleanup() {
  stop_app
  [ "$fails" -eq 0 ] && rm -rf "$work"
}
trap cleanup EXIT

(umask 002 && cmake --install "$build" --prefix "$prefix") >"$work/install.log" 2>&1
check "cmake --install succeeds" $?
program_dir="$prefix/libexec/sorvanel"
mode() { stat -c %a "$1" 2>/dev/null; }
check "bin/sorvanel leads to the installed command" \
  $([ "$(readlink -f "$prefix/bin/sorvanel")" = "$(readlink -f "$program_dir/sorvanel")" ] && [ -x "$program_dir/sorvanel" ] && echo 0 || echo 1)
check "the desktop program lies beside the command" $([ -x "$program_dir/sorvanel-desktop" ] && echo 0 || echo 1)
check "the module folder is writable by its owner alone ($(mode "$program_dir/$module_folder"))" \
  $([ "$(mode "$program_dir/$module_folder")" = 755 ] && echo 0 || echo 1)
check "the module is writable by its owner alone ($(mode "$program_dir/$module_folder/$module"))" \
  $([ "$(mode "$program_dir/$module_folder/$module")" = 644 ] && echo 0 || echo 1)
check "the module folder holds the module alone" \
  $([ "$(ls -A "$program_dir/$module_folder")" = "$module" ] && echo 0 || echo 1)
launcher="$prefix/share/applications/$identifier.desktop"
check "the icon is in the XDG icon folder" \
  $([ -s "$prefix/share/icons/hicolor/scalable/apps/$identifier.svg" ] && echo 0 || echo 1)
exec_line=$(grep '^Exec=' "$launcher" 2>/dev/null)
check "the launcher's Exec names bin/sorvanel by its full path ($exec_line)" \
  $([ "$exec_line" = "Exec=\"$prefix/bin/sorvanel\"" ] && echo 0 || echo 1)
check "the launcher names its icon" $(grep -qx "Icon=$identifier" "$launcher" 2>/dev/null && echo 0 || echo 1)
manifest="$build/install_manifest.txt"
check "the install lists the link and the launcher with its files" \
  $(grep -qxF "$prefix/bin/sorvanel" "$manifest" && grep -qxF "$launcher" "$manifest" && echo 0 || echo 1)
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$launcher"
  check "the launcher is a valid desktop entry" $?
fi

# Started as the launcher starts it: the Exec line, unquoted.
eval "set -- ${exec_line#Exec=}"
"$@" >"$work/run.log" 2>&1 &
pid=$!
shown=1
for _ in $(seq 1 300); do
  xdotool search --onlyvisible --name '^Sorvanel$' >/dev/null 2>&1 && { shown=0; break; }
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
check "the installed program shows its main window" $shown
web_process() {
  local p c
  for p in $(ps -o pid= --ppid "$pid"); do
    for c in "$p" $(ps -o pid= --ppid "$p"); do
      [ "$(cat "/proc/$c/comm" 2>/dev/null)" = WebKitWebProces ] && { echo "$c"; return 0; }
    done
  done
  return 1
}
# The web process loads the module while it starts, which may end after the window shows.
loaded=1
for _ in $(seq 1 300); do
  web=$(web_process)
  grep -qF "$program_dir/$module_folder/$module" "/proc/$web/maps" 2>/dev/null && { loaded=0; break; }
  sleep 0.1
done
check "the pages' web process ($web) loads the module from the installed folder" $loaded

# The first start registers start-at-login, naming the installed program.
autostart="$XDG_CONFIG_HOME/autostart/$identifier.desktop"
for _ in $(seq 1 100); do [ -f "$autostart" ] && break; sleep 0.1; done
auto_exec=$(grep '^Exec=' "$autostart" 2>/dev/null)
eval "set -- ${auto_exec#Exec=}"
check "the start-at-login entry points at the installed program ($auto_exec)" \
  $([ -n "${1:-}" ] && [ "$(readlink -f "$1")" = "$(readlink -f "$prefix/bin/sorvanel")" ] && echo 0 || echo 1)
stop_app

[ "$fails" -eq 0 ] || { echo "--- install"; cat "$work/install.log"; echo "--- run"; tail -20 "$work/run.log"; }
echo "$((fails == 0 ? 1 : 0)) passed, $((fails == 0 ? 0 : 1)) failed"
[ "$fails" -eq 0 ]
