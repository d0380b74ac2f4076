#!/usr/bin/env bash
# Installs the Debian and npm packages Sorvanel needs. Safe to run again: it looks first, without
# privileges, and installs only what is missing.
#
#   install-deps.sh              what the program and every test need (scripts/test.sh, CI)
#   install-deps.sh --program    what building and running the program needs (scripts/run.sh)
#   install-deps.sh --list program|tests
#                                prints one list, a package a line ("tests": the packages only
#                                the tests need)
#
# Debian packages are installed as root: run by another user, it asks sudo to run apt-get, and
# only when a package is missing, after naming the packages.
set -euo pipefail

# What the build of the program and the program itself need.
PROGRAM_PACKAGES=(
  cmake g++ ninja-build pkg-config python3 brotli ca-certificates
  nlohmann-json3-dev libsqlite3-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev
  libflac-dev libcpp-httplib-dev libasio-dev libssl-dev libicu-dev libzip-dev libpng-dev
  libbrotli-dev libhpdf-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxrandr-dev libxtst-dev libxi-dev libxres-dev libxss-dev libxfixes-dev libxkbcommon-dev libxext-dev
  libatspi2.0-dev libpulse-dev libsecret-1-dev
)

# What only the tests, the benchmarks and the quicker development builds need. Some of these
# change a desktop they are installed on (the clipboard managers start at every login): they are
# never installed for the program alone.
TEST_PACKAGES=(
  # test and benchmark libraries; a quicker linker, the compiler cache, the format check
  libgtest-dev libgmock-dev libbenchmark-dev lld ccache clang-format make
  # the private desktop session and what the desktop tests drive and look at
  xvfb xauth x11-utils x11-xserver-utils xdotool xclip openbox xterm imagemagick dbus at-spi2-core
  libglib2.0-bin desktop-file-utils
  pulseaudio pulseaudio-utils espeak-ng sox flac libsecret-tools gnome-keyring
  chromium chromium-headless-shell fonts-noto-color-emoji qpdf poppler-utils python3-docx python3-jsonschema sqlite3 faketime
  unzip zip
  # the accessibility tree from Python (the keyboard desktop test reads the focus from it)
  python3-gi gir1.2-atspi-2.0
  openssl fonts-ipafont-gothic minisign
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

me=install-deps.sh
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

mode=all
case "${1:-}" in
  "") ;;
  --program) mode=program ;;
  --list)
    case "${2:-}" in
      program) printf '%s\n' "${PROGRAM_PACKAGES[@]}" ;;
      tests) printf '%s\n' "${TEST_PACKAGES[@]}" ;;
      *) echo "usage: $me --list program|tests" >&2; exit 2 ;;
    esac
    exit 0
    ;;
  *) echo "usage: $me [--program | --list program|tests]" >&2; exit 2 ;;
esac

wanted_packages=("${PROGRAM_PACKAGES[@]}")
[ "$mode" = program ] || wanted_packages+=("${TEST_PACKAGES[@]}")
# Node.js builds the pages: never put Debian's nodejs/npm over one that is already there.
command -v node >/dev/null 2>&1 || wanted_packages+=(nodejs npm)

# The packages of the list that are not installed, one dpkg-query for them all. Only "ii "
# means installed (a removed package keeps a status line); a package dpkg has never heard of
# gets no line.
missing_packages() {
  declare -A installed=()
  local status name p
  while read -r status name; do
    [ "$status" = ii ] && installed[$name]=1
  done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "$@" 2>/dev/null || true)
  for p in "$@"; do
    [ -n "${installed[$p]:-}" ] || echo "$p"
  done
}

# apt-get as root: directly when this is root, else through sudo.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    sudo "$@"
  fi
}

lists_are_fresh() {
  # Fresh = some package list exists and is younger than a day.
  local newest
  newest=$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -1440 2>/dev/null | head -n 1)
  [ -n "$newest" ]
}

apt_install() {
  if ! lists_are_fresh; then
    as_root apt-get update -q
  fi
  if ! as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@"; then
    echo "$me: install failed; refreshing package lists and trying once more" >&2
    as_root apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@"
  fi
}

mapfile -t missing < <(missing_packages "${wanted_packages[@]}")
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "$me: installing ${missing[*]}"
  elif command -v sudo >/dev/null 2>&1; then
    echo "$me: these Debian packages are missing: ${missing[*]}"
    echo "$me: installing them with sudo (it may ask for your password)"
  else
    echo "$me: these Debian packages are missing: ${missing[*]}" >&2
    echo "$me: install them as root (apt-get install ${missing[*]}), or install sudo, then run this again" >&2
    exit 1
  fi
  apt_install "${missing[@]}"
fi

# Page toolchain and test clients from npm, pinned by package-lock.json; installed as the user
# who runs this, into the clone.
npm_folders=("$top/ui")
[ "$mode" = program ] || npm_folders+=("$top/tests/node")
for dir in "${npm_folders[@]}"; do
  if [ -f "$dir/package-lock.json" ]; then
    stamp="$dir/node_modules/.sorv-lock-stamp"
    if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
      (cd "$dir" && npm ci --no-audit --no-fund)
      cp "$dir/package-lock.json" "$stamp"
    fi
  fi
done
