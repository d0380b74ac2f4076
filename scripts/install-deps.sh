#!/usr/bin/env bash
# Installs every Debian and npm package that Sorvanel's build, the application
# and its tests need. Safe to run again: it only installs what is missing.
set -euo pipefail

DEBIAN_PACKAGES=(
  # build
  cmake g++ make ninja-build lld pkg-config clang-format ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libsqlite3-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev
  libflac-dev libcpp-httplib-dev libasio-dev libssl-dev libicu-dev libzip-dev libpng-dev
  libbrotli-dev libhpdf-dev
  # desktop
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxrandr-dev libxtst-dev libxi-dev libxres-dev libxss-dev libxfixes-dev libxkbcommon-dev libxext-dev
  libatspi2.0-dev libpulse-dev libsecret-1-dev
  # test-time tools
  xvfb xauth x11-utils x11-xserver-utils xdotool xclip openbox xterm imagemagick dbus at-spi2-core
  pulseaudio pulseaudio-utils espeak-ng sox flac libsecret-tools gnome-keyring
  chromium chromium-headless-shell fonts-noto-color-emoji qpdf poppler-utils python3-docx python3-jsonschema sqlite3 brotli faketime
  unzip zip
  # the accessibility tree from Python (the keyboard desktop test reads the focus from it)
  python3-gi gir1.2-atspi-2.0
  openssl ca-certificates fonts-ipafont-gothic minisign
  # systemd-id128, the reference for the app-specific machine id
  systemd
  # a clipboard manager that polls the clipboard (text delivery tests)
  parcellite
  # a clipboard manager that takes the clipboard over when its owner exits
  xfce4-clipman
  # a compositing manager (the see-through bar with and without one)
  xcompmgr
  # the other clipboard managers Debian ships, which the clipboard-history test runs
  copyq gpaste-2 diodon
)

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: run as root (it installs Debian packages)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

missing_packages() {
  local p
  for p in "$@"; do
    if [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null)" != "ii " ]; then
      echo "$p"
    fi
  done
}

lists_are_fresh() {
  # Fresh = some package list exists and is younger than a day.
  local newest
  newest=$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -1440 2>/dev/null | head -n 1)
  [ -n "$newest" ]
}

apt_install() {
  if ! lists_are_fresh; then
    apt-get update -q
  fi
  if ! apt-get install -y -q --no-install-recommends "$@"; then
    echo "install-deps.sh: install failed; refreshing package lists and trying once more" >&2
    apt-get update -q
    apt-get install -y -q --no-install-recommends "$@"
  fi
}

mapfile -t wanted < <(missing_packages "${DEBIAN_PACKAGES[@]}")

# Node.js: never put Debian's nodejs/npm over one that is already there.
if ! command -v node >/dev/null 2>&1; then
  mapfile -t -O "${#wanted[@]}" wanted < <(missing_packages nodejs npm)
fi

if [ "${#wanted[@]}" -gt 0 ]; then
  echo "install-deps.sh: installing ${wanted[*]}"
  apt_install "${wanted[@]}"
fi

# Page toolchain and test clients from npm, pinned by package-lock.json.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for dir in "$top/ui" "$top/tests/node"; do
  if [ -f "$dir/package-lock.json" ]; then
    stamp="$dir/node_modules/.sorv-lock-stamp"
    if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
      (cd "$dir" && npm ci --no-audit --no-fund)
      cp "$dir/package-lock.json" "$stamp"
    fi
  fi
done
