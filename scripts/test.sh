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
failed=()
timings=()
run_started=$(date +%s)

step() {  # name, command...
  local name=$1; shift
  echo "=== $name"
  local started rc=0
  started=$(date +%s)
  "$@" || rc=$?
  timings+=("$(printf '%6ss  %s%s' "$(($(date +%s) - started))" "$name" "$([ "$rc" -ne 0 ] && echo '  (failed)')")")
  if [ "$rc" -ne 0 ]; then failed+=("$name"); fi
}

print_timings() {
  echo "=== wall time of each step"
  printf '%s\n' "${timings[@]}"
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

step "configure (dev)" configure dev || true
step "build (dev)" cmake --build --preset dev -j "$jobs"
if [ "${#failed[@]}" -eq 0 ]; then
  step "unit and script tests" ctest --preset dev -LE desktop -j "$jobs"
  step "desktop tests" scripts/with-desktop.sh ctest --preset dev -L desktop
  # No test runs the benchmarks; building them once keeps them compiling.
  step "build (benchmarks)" cmake --build --preset dev -j "$jobs" --target benchmarks
fi

if [ -z "${SORV_SKIP_ASAN:-}" ]; then
  step "configure (asan)" configure asan
  step "build (asan)" cmake --build --preset asan -j "$jobs" --target unit_tests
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
if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test steps passed"
