#!/usr/bin/env bash
# Runs a command inside a private desktop session: a fresh temporary HOME and XDG folders,
# an X server (Xvfb), a D-Bus session bus, an unlocked keyring, a window manager and a
# PulseAudio server with its own socket. Everything started here is stopped again, by
# process id, however the command ends; the command's exit code is passed through.
#
#   scripts/with-desktop.sh [--screen WIDTHxHEIGHT] CMD [ARGS...]
#
# --screen sets the X screen's size (default 1280x800). The X server runs with -noreset, so
# the screen keeps its RandR monitors when the last client disconnects.
#
# Inside the session: DISPLAY, DBUS_SESSION_BUS_ADDRESS, PULSE_SERVER and
# SORV_DESKTOP_SESSION=1 are set; SORV_PULSE_DIR holds PulseAudio's socket, config and the
# microphone fifo (the default source "mic" reads s16le 16 kHz mono from $SORV_PULSE_DIR/mic.fifo;
# the default sink "loop" is a null sink whose monitor is "loop.monitor").
set -uo pipefail

screen=1280x800
if [ "${1:-}" = "--screen" ]; then
  screen=${2:-}
  shift 2 || true
  if ! [[ "$screen" =~ ^[0-9]+x[0-9]+$ ]]; then
    echo "with-desktop.sh: --screen wants WIDTHxHEIGHT, e.g. 2304x800" >&2
    exit 2
  fi
fi
if [ "$#" -lt 1 ]; then
  echo "usage: with-desktop.sh [--screen WIDTHxHEIGHT] CMD [ARGS...]" >&2
  exit 2
fi

self=$(readlink -f "${BASH_SOURCE[0]}")

if [ "${1:-}" != "__inside" ]; then
  missing=()
  for tool in xvfb-run Xvfb xauth xprop dbus-run-session dbus-send gnome-keyring-daemon openbox pulseaudio pactl; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "with-desktop.sh: missing tools: ${missing[*]} (run scripts/install-deps.sh as root)" >&2
    exit 2
  fi
  root=$(mktemp -d /tmp/sorv-desktop.XXXXXX)
  mkdir -p "$root/home" "$root/config" "$root/data" "$root/cache" "$root/runtime" "$root/pulse"
  chmod 700 "$root/runtime" "$root/pulse"
  export SORV_SESSION_ROOT="$root"
  export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data"
  export XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime"
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS PULSE_SERVER
  xvfb-run -a -s "-screen 0 ${screen}x24 -nolisten tcp -noreset" \
    dbus-run-session -- bash "$self" __inside "$@"
  rc=$?
  rm -rf "$root"
  exit "$rc"
fi

# ---- inside the X server and the session bus ----
shift
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
}
trap stop_all EXIT
trap 'exit 130' INT TERM

root="$SORV_SESSION_ROOT"
log="$root/session.log"

# Keyring, unlocked with a throwaway password (without one on stdin it would prompt).
printf 'sorv-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >>"$log" 2>&1 &
pids+=($!)

openbox >>"$log" 2>&1 &
pids+=($!)

pulse="$root/pulse"
cat >"$pulse/pa.conf" <<PA
.fail
load-module module-native-protocol-unix auth-anonymous=1 socket=$pulse/native
load-module module-null-sink sink_name=loop rate=16000 channels=1
load-module module-pipe-source source_name=mic file=$pulse/mic.fifo format=s16le rate=16000 channels=1
set-default-source mic
set-default-sink loop
PA
pulseaudio --daemonize=no --system=false --exit-idle-time=-1 --disallow-exit -n -F "$pulse/pa.conf" \
  >>"$log" 2>&1 &
pids+=($!)
export PULSE_SERVER="unix:$pulse/native" SORV_PULSE_DIR="$pulse"

# Wait until each service answers (at most ~10 s each).
wait_for() {
  local what=$1; shift
  for _ in $(seq 1 100); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "with-desktop.sh: $what did not start; its log:" >&2
  cat "$log" >&2
  return 1
}
wait_for PulseAudio pactl info || exit 1
wait_for "the keyring" dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
  org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets || exit 1
wait_for "the window manager" bash -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || exit 1

export SORV_DESKTOP_SESSION=1
"$@"
exit $?
