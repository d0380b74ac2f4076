#!/usr/bin/env bash
# Builds Sorvanel and runs every test: unit and script tests, the desktop tests inside a
# private desktop session, the unit tests again under AddressSanitizer + UBSan, and the
# concurrency tests (HTTP, telemetry, token refresh, runtime) under ThreadSanitizer.
# Set SORV_SKIP_ASAN=1 or SORV_SKIP_TSAN=1 to leave out a sanitizer pass (quicker local runs).
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh || exit 1
jobs=$(nproc)
run_started=$(date +%s)
# Step times and failures go to files: the builds that run in the background (below) record
# theirs from a subshell.
timings=$(mktemp)
failures=$(mktemp)
background_log=$(mktemp)
trap 'rm -f "$timings" "$failures" "$background_log"' EXIT

step() {  # name, command...
  local name=$1; shift
  echo "=== $name"
  local started rc=0
  started=$(date +%s)
  "$@" || rc=$?
  printf '%6ss  %s  %s%s\n' "$(($(date +%s) - started))" "$(date -d "@$started" +%T)" "$name" \
    "$([ "$rc" -ne 0 ] && echo '  (failed)')" >>"$timings"
  if [ "$rc" -ne 0 ]; then echo "$name" >>"$failures"; fi
  return "$rc"
}

failed() {  # [step name]: has that step (or any step) failed?
  if [ $# -eq 0 ]; then [ -s "$failures" ]; else grep -qxF "$1" "$failures"; fi
}

print_timings() {
  echo "=== wall time of each step, with its start (the benchmark and ASan builds ran beside the dev tests)"
  cat "$timings"
  printf '%6ss  %s\n' "$(($(date +%s) - run_started))" "in all"
}

# A build folder made by another generator (older checkouts used Makefiles) cannot be reused.
configure() {  # preset
  local cache="build/$1/CMakeCache.txt"
  if [ -f "$cache" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$cache"; then
    rm -rf "build/$1"
  fi
  cmake --preset "$1"
}

# The builds no dev test needs: the benchmarks (no test runs them; building them keeps them
# compiling) and the ASan pass.
background_builds() {
  if ! failed "build (dev)"; then
    step "build (benchmarks)" cmake --build --preset dev -j "$jobs" --target benchmarks
  fi
  if [ -z "${SORV_SKIP_ASAN:-}" ]; then
    step "configure (asan)" configure asan
    step "build (asan)" cmake --build --preset asan -j "$jobs" --target unit_tests
  fi
}

step "configure (dev)" configure dev
step "build (dev)" cmake --build --preset dev -j "$jobs"

# The background builds run beside the dev tests at the lowest priority: the tests spend much
# of their time waiting on the X server, PulseAudio and the browser, and a build at nice 19
# takes only the CPU they leave idle. Their output is shown whole once they end.
(renice -n 19 "$BASHPID" >/dev/null && background_builds) >"$background_log" 2>&1 &
background=$!

if ! failed; then
  step "unit and script tests" ctest --preset dev -LE desktop -j "$jobs"
  step "desktop tests" scripts/with-desktop.sh ctest --preset dev -L desktop
fi

wait "$background"
echo "=== output of the builds run beside the tests"
cat "$background_log"

if [ -z "${SORV_SKIP_ASAN:-}" ] && ! failed "build (asan)"; then
  step "unit tests under ASan+UBSan" ctest --preset asan -L unit -j "$jobs"
fi

if [ -z "${SORV_SKIP_TSAN:-}" ]; then
  # Only the concurrency tests and the folders they use are built in this preset.
  step "configure (tsan)" configure tsan
  step "build (tsan)" cmake --build --preset tsan -j "$jobs"
  # Without address-space randomisation: ThreadSanitizer's fixed memory layout then holds on
  # kernels that randomise more address bits than it expects.
  step "concurrency tests under ThreadSanitizer" \
    setarch "$(uname -m)" --addr-no-randomize ctest --preset tsan -j "$jobs"
fi

print_timings
if failed; then
  echo "FAILED: $(paste -sd' ' "$failures")"
  exit 1
fi
echo "all test steps passed"
