#!/usr/bin/env bash
# Installs what the tests need, builds every target and runs every test:
# native, native with ASan and UBSan, and win32 under Wine.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh || exit 1
. scripts/wine-env.sh

jobs=$(nproc)
failed=()

run_preset() {
  local preset=$1
  echo "=== $preset: configure and build"
  if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset" -j"$jobs"; then
    failed+=("$preset (build)")
    return
  fi
  echo "=== $preset: test"
  ctest --preset "$preset" -j"$jobs" || failed+=("$preset (tests)")
}

run_preset native
run_preset native-asan

wine_start
trap wine_stop EXIT
run_preset win32

if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all targets passed: native, native-asan, win32"
