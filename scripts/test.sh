#!/usr/bin/env bash
# Installs what the tests need, builds every target and runs every test:
# native, native with ASan and UBSan, and both Windows builds under Wine.
# KAVREL_WIN32_RUNNER=qemu runs the 32-bit suite under qemu-user even where
# this machine runs 32-bit code itself, as a machine without that does.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh || exit 1
. scripts/wine-env.sh

jobs=$(nproc)
failed=()

build_preset() {
  local preset=$1
  echo "=== $preset: configure and build"
  if cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j"$jobs"; then
    return 0
  fi
  failed+=("$preset (build)")
  return 1
}

test_preset() {
  local run= how=
  [[ $1 == win* ]] && run=wine_run
  [[ $1 == win32 && -n $WINE_PRELOAD ]] && how=" (32-bit code under qemu-user)"
  echo "=== $1: test$how"
  local start=$SECONDS
  $run ctest --preset "$1" -j"$jobs" || failed+=("$1 (tests)")
  echo "=== $1: tests took $((SECONDS - start)) s"
}

build_preset native && test_preset native
build_preset native-asan && test_preset native-asan

# The Node module (clients/node), against the native build, and the packages.
echo "=== node module: test"
bash scripts/test-node.sh || failed+=("node module")
echo "=== packages: build and check"
bash scripts/test-packages.sh || failed+=("packages")

# The release is reproducible: two clean builds from two folders give the
# same shipped bytes. Both use the installed dependency cache here; a full
# `scripts/reproduce.sh` also cross-builds the dependencies from empty.
echo "=== release: reproducible"
bash scripts/reproduce.sh --quick || failed+=("reproducible release")

# Every fuzz target for a bounded time from its committed corpus; any
# crash, leak, timeout, out-of-memory report or broken property fails.
fuzz_seconds=${KAVREL_FUZZ_SECONDS:-45}
if build_preset fuzz; then
  for target in $(ls fuzz/corpus); do
    echo "=== fuzz: $target for ${fuzz_seconds}s"
    log=build/fuzz/$target.log
    if FUZZ_NO_BUILD=1 bash scripts/fuzz.sh "$target" "$fuzz_seconds" >"$log" 2>&1; then
      grep -E '^#[0-9]+.*DONE' "$log" | tail -n 1
    else
      # The whole report without libFuzzer's progress lines: a sanitizer's
      # report with its stacks is longer than any fixed tail.
      grep -v -E $'^#[0-9]+\t' "$log"
      failed+=("fuzz $target")
    fi
  done
fi

# The product is the i686 build. Where this machine cannot execute 32-bit
# code, install-deps.sh has set up qemu-user for it (see wine-env.sh). The
# x86-64 Windows build runs the same suite as well: it is cheap and catches
# other faults.
trap wine_stop EXIT
if wine_start; then
  if build_preset win32; then
    if can_run_32bit build/win32/cmd/kavrel-client/kavrel-client.exe; then
      test_preset win32
    else
      echo "=== win32: built, but this machine runs no 32-bit x86 code, natively or under qemu-user"
      failed+=("win32 (cannot run)")
    fi
  fi
  build_preset win64 && test_preset win64
else
  failed+=("Wine (prefix)")
fi

# The Node module on Windows Node under Wine (its own prefix): the x86 and
# the x64 node.exe, each starting the i686 client.
echo "=== node module on Windows Node: test"
node_win_start=$SECONDS
bash scripts/test-node-win.sh || failed+=("node module (Windows Node)")
echo "=== node module on Windows Node: took $((SECONDS - node_win_start)) s"

echo "=== the test command took $((SECONDS / 60)) min $((SECONDS % 60)) s"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all targets built and tested"
