#!/usr/bin/env bash
# The dependency step of scripts/run.sh (install-deps.sh --program), run as an ordinary user
# (setpriv) and as root against stand-ins for dpkg-query, apt-get and sudo: with every package
# there it installs nothing and asks for no privilege; it names a missing package and asks sudo
# to install just that one; without sudo it stops and names it; as root it runs apt-get itself;
# it never installs a package that only the tests need, while the full step (CI's) installs both
# lists.
# usage: install_deps.sh BINARY SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$2
[ "$(id -u)" -eq 0 ] || { echo "install_deps: needs root, to run the step as another user"; exit 77; }
command -v setpriv >/dev/null || { echo "install_deps: setpriv is not installed"; exit 77; }

work=$(mktemp -d /tmp/sorv-deps.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
passed=0
failed=0
check() {  # what, command...
  if "${@:2}"; then passed=$((passed + 1)); else echo "FAIL: $1"; failed=$((failed + 1)); fi
}

# A copy of the script in a tree the unprivileged user may read (the clone may lie in a folder
# only root enters), with a page toolchain already installed.
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/ui/node_modules"
cp "$src/scripts/install-deps.sh" "$tree/scripts/"
echo '{"lockfileVersion": 3}' >"$tree/ui/package-lock.json"
cp "$tree/ui/package-lock.json" "$tree/ui/node_modules/.sorv-lock-stamp"
chmod -R a+rX "$tree"

# The PATH the step runs with: the tools it uses, dpkg-query answering from $work/installed,
# apt-get and sudo writing what they were asked to $work/calls (as "uid: command").
bin=$work/bin
mkdir -p "$bin"
for tool in dirname id find head cmp cp env cat grep node; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
cat >"$bin/dpkg-query" <<'EOF'
#!/bin/bash
shift 2  # -W -f=FORMAT
for p in "$@"; do grep -qxF "$p" "$SORV_INSTALLED" && echo "ii  $p"; done
exit 0
EOF
cat >"$bin/apt-get" <<'EOF'
#!/bin/bash
echo "$(id -u): apt-get $*" >>"$SORV_CALLS"
EOF
cat >"$bin/sudo" <<'EOF'
#!/bin/bash
echo "$(id -u): sudo $*" >>"$SORV_CALLS"
exec "$@"
EOF
chmod 755 "$bin"/*
nosudo=$work/nosudo
mkdir -p "$nosudo"
for tool in "$bin"/*; do [ "$(basename "$tool")" = sudo ] || ln -s "$tool" "$nosudo/"; done

program=$(bash "$src/scripts/install-deps.sh" --list program)
tests_only=$(bash "$src/scripts/install-deps.sh" --list tests)
calls=$work/calls
installed=$work/installed

# Runs the step: who (user|root), PATH folder, the packages dpkg reports installed, arguments.
# Its output goes to $work/out, its exit code to $rc.
step() {
  local who=$1 path=$2 have=$3
  shift 3
  printf '%s\n' "$have" >"$installed"
  : >"$calls"
  chmod 666 "$installed" "$calls"
  local run=(env -i PATH="$path" HOME="$work" SORV_INSTALLED="$installed" SORV_CALLS="$calls"
    /bin/bash "$tree/scripts/install-deps.sh" "$@")
  if [ "$who" = user ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups "${run[@]}" >"$work/out" 2>&1
  else
    "${run[@]}" >"$work/out" 2>&1
  fi
  rc=$?
}
said() { grep -qF -- "$1" "$work/out"; }
no_calls() { [ ! -s "$calls" ]; }
# The packages the last run asked apt-get to install, one a line.
asked_to_install() { sed -n 's/.*apt-get install -y -q --no-install-recommends //p' "$calls" | tr ' ' '\n' | sort -u; }

# Every package there: an ordinary user gets through without sudo or apt-get.
step user "$bin" "$program" --program
check "as a user with every package: exit 0 (rc $rc: $(cat "$work/out"))" [ "$rc" -eq 0 ]
check "as a user with every package: no sudo, no apt-get ($(cat "$calls"))" no_calls

# One missing: named, then installed through sudo, and nothing else with it.
step user "$bin" "$(grep -vx libwebkit2gtk-4.1-dev <<<"$program")" --program
check "a missing package is named" said "missing: libwebkit2gtk-4.1-dev"
check "sudo installs the missing package" grep -q "^65534: sudo env DEBIAN_FRONTEND=noninteractive apt-get install .*libwebkit2gtk-4.1-dev" "$calls"
check "only the missing package is installed ($(asked_to_install | paste -sd' '))" \
  [ "$(asked_to_install)" = libwebkit2gtk-4.1-dev ]
check "with sudo: exit 0" [ "$rc" -eq 0 ]

# Without sudo: stops, names the package, installs nothing.
step user "$nosudo" "$(grep -vx brotli <<<"$program")" --program
check "without sudo: exit 1" [ "$rc" -eq 1 ]
check "without sudo: the missing package is named" said "missing: brotli"
check "without sudo: nothing is run ($(cat "$calls"))" no_calls

# As root: apt-get itself, no sudo.
step root "$bin" "$(grep -vx cmake <<<"$program")" --program
check "as root: apt-get installs the missing package" grep -q "^0: apt-get install .* cmake$" "$calls"
check "as root: no sudo" bash -c "! grep -q sudo '$calls'"

# Nothing installed: the program's step installs exactly its own list, none of the tests'.
step root "$bin" "" --program
check "the program's step installs the program's packages" \
  [ "$(asked_to_install)" = "$(sort -u <<<"$program")" ]
check "the program's step installs no test-only package" \
  [ -z "$(comm -12 <(asked_to_install) <(sort -u <<<"$tests_only"))" ]
for desktop_changer in parcellite diodon copyq gpaste-2 xfce4-clipman xcompmgr chromium xvfb espeak-ng; do
  check "$desktop_changer is a test-only package" grep -qx "$desktop_changer" <<<"$tests_only"
done
check "the two lists share no package" [ -z "$(comm -12 <(sort -u <<<"$program") <(sort -u <<<"$tests_only"))" ]

# CI's full step installs both lists.
step root "$bin" ""
check "the full step installs the program's and the tests' packages" \
  [ "$(asked_to_install)" = "$(sort -u <<<"$program"$'\n'"$tests_only")" ]

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
