#!/usr/bin/env bash
# Patch benchmark: applies one bsdiff 4 patch between two releases of a real
# library with Debian's bspatch and with ours, side by side in one run, and
# reports the median wall time, CPU time and peak memory of each and their
# ratios to bspatch.
#
#   bench/patch_bench.sh [BUILD_DIR]      (default: build/native)
#
# Environment: REPS (default 9), BENCH_WORK (download/work folder, default
# /tmp/kavrel-patch-bench-PACKAGE, kept between runs), PACKAGE (default libssl3) and
# LIBRARY (file inside the package, default libcrypto.so.3), BASELINE_CLIENT
# (an earlier kavrel-client build, measured as a fourth tool), BENCH_RESULTS
# (see bench_lib.sh). The patch is made once with build/.../kavrel-seal diff
# (a minute or two for libxul, where Debian's bsdiff took 45) and kept in
# BENCH_WORK; both appliers apply the same patch.
# Measures build/.../cmd/kavrel-client/kavrel-client when it is built, and the
# library applier alone through build/.../bench/kc-bspatch-bench.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/native}" && pwd)
reps=${REPS:-9}
package=${PACKAGE:-libssl3}
library=${LIBRARY:-libcrypto.so.3}
work=${BENCH_WORK:-/tmp/kavrel-patch-bench-$package}

# shellcheck source=bench/bench_lib.sh
source "$here/bench/bench_lib.sh"
install_bench_tools

client=$build/cmd/kavrel-client/kavrel-client
driver=$build/bench/kc-bspatch-bench
if [ ! -x "$driver" ]; then
  echo "no $driver: cmake --build $build --target kc-bspatch-bench" >&2
  exit 1
fi

mkdir -p "$work"
cd "$work"

# Two versions of one library: the two newest versions that the archive
# still serves.
if [ ! -f old.bin ] || [ ! -f new.bin ]; then
  versions=$(apt-cache madison "$package" | awk -F'|' '$3 !~ /Sources/ {gsub(/ /, "", $2); print $2}' |
    sort -u -V -r)
  got=()
  for v in $versions; do
    rm -rf pkg && mkdir pkg
    if (cd pkg && apt-get download -q "$package=$v" >/dev/null 2>&1); then
      dir="v$((${#got[@]} + 1))"
      rm -rf "$dir" && dpkg-deb -x pkg/*.deb "$dir"
      got+=("$v:$dir")
    fi
    [ "${#got[@]}" -eq 2 ] && break
  done
  rm -rf pkg
  if [ "${#got[@]}" -lt 2 ]; then
    echo "fewer than two versions of $package could be downloaded" >&2
    exit 1
  fi
  # got[0] is the newer release.
  cp "$(find "${got[1]#*:}" -name "$library" -type f | head -n1)" old.bin
  cp "$(find "${got[0]#*:}" -name "$library" -type f | head -n1)" new.bin
  printf '%s %s -> %s\n' "$package/$library" "${got[1]%%:*}" "${got[0]%%:*}" >versions.txt
  rm -rf v1 v2
fi
if [ ! -f patch.bin ] || [ patch.bin -ot new.bin ]; then
  "$build/cmd/kavrel-seal/kavrel-seal" diff --old old.bin --new new.bin --out patch.bin
fi

# One run: "<wall ms> <peak KiB> <CPU ms>". Wall and CPU (user + system)
# time come from bash's clock at millisecond resolution, the peak resident
# set from /usr/bin/time -v. CPU time is the steadier figure on a loaded
# machine.
measure_patch() {
  local out=$1
  shift
  rm -f "$out"
  local TIMEFORMAT='%3R %3U %3S'
  { time /usr/bin/time -v -o time.txt "$@" 2>err.txt; } 2>clock.txt
  if ! cmp -s "$out" new.bin; then
    echo "$* gave a wrong result: $(cat err.txt)" >&2
    exit 1
  fi
  local wall user sys kib
  read -r wall user sys <clock.txt
  kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.txt)
  awk -v w="$wall" -v u="$user" -v s="$sys" -v k="$kib" 'BEGIN {
    printf "%.3f %d %.3f\n", w * 1000, k, (u + s) * 1000 }'
}

tools=(bspatch driver)
if [ -x "$client" ]; then
  # As it ships: the client loads its key set on every run, patch included.
  mkdir -p client
  cp "$client" client/kavrel-client
  client=$work/client/kavrel-client
  rm -f client/kavrel-client.keyset.json
  "$build/cmd/kavrel-seal/kavrel-seal" keygen --out client/kavrel-client.keyset.json
  tools+=(client)
  if [ -n "${BASELINE_CLIENT:-}" ]; then
    # An earlier build of the client, with the same key set, for a before
    # and after comparison.
    mkdir -p baseline
    cp "$BASELINE_CLIENT" baseline/kavrel-client
    cp client/kavrel-client.keyset.json baseline/
    tools+=(baseline)
  fi
fi
for tool in "${tools[@]}"; do : >"res-$tool.txt"; done
order=("${tools[@]}")

for ((i = 0; i < reps; i++)); do
  for tool in "${tools[@]}"; do
    case $tool in
      bspatch) measure_patch out-bspatch.bin bspatch old.bin out-bspatch.bin patch.bin ;;
      driver) measure_patch out-driver.bin "$driver" old.bin out-driver.bin patch.bin ;;
      client)
        measure_patch out-client.bin "$client" -method patch -old old.bin -new out-client.bin \
          -patch patch.bin
        ;;
      baseline)
        measure_patch out-baseline.bin baseline/kavrel-client -method patch -old old.bin \
          -new out-baseline.bin -patch patch.bin
        ;;
    esac >>"res-$tool.txt"
  done
  tools=("${tools[@]:1}" "${tools[0]}")  # no tool always runs first
done

# Peak memory of a run that does no patching (a usage or option error): the
# process's own start-up, so the applier's share can be told apart.
idle_kib() {
  /usr/bin/time -v -o time.txt "$@" >/dev/null 2>&1 || true
  sed -n 's/.*Maximum resident set size (kbytes): //p' time.txt
}

size() { stat -c %s "$1"; }
echo "files: $(cat versions.txt)"
echo "  old $(size old.bin) bytes, new $(size new.bin) bytes, patch $(size patch.bin) bytes"
echo "median of $reps runs each, interleaved:"
base_ms=$(median 1 res-bspatch.txt)
base_kib=$(median 2 res-bspatch.txt)
base_cpu=$(median 3 res-bspatch.txt)
base_idle=$(idle_kib bspatch)
for tool in "${order[@]}"; do
  ms=$(median 1 "res-$tool.txt")
  kib=$(median 2 "res-$tool.txt")
  cpu=$(median 3 "res-$tool.txt")
  case $tool in
    bspatch) name="Debian bspatch" idle=$base_idle ;;
    driver) name="kc-bspatch-bench" idle=$(idle_kib "$driver") ;;
    client) name="kavrel-client -method patch" idle=$(idle_kib "$client" -method patch) ;;
    baseline)
      name="baseline client" idle=$(idle_kib baseline/kavrel-client -method patch)
      ;;
  esac
  awk -v n="$name" -v ms="$ms" -v kib="$kib" -v cpu="$cpu" -v idle="$idle" -v bms="$base_ms" \
    -v bkib="$base_kib" -v bcpu="$base_cpu" -v bidle="$base_idle" 'BEGIN {
    printf "  %-28s wall %7.1f ms (%.2fx)   cpu %6.1f ms (%.2fx)   peak %6d KiB (%.2fx)" \
      "   above idle %6d KiB (%.2fx)\n", n, ms, ms / bms, cpu, cpu / bcpu, kib, kib / bkib,
      kib - idle, (kib - idle) / (bkib - bidle) }'
done
if [ -x "$client" ]; then
  emit patch "$(cat versions.txt)" "$(size old.bin)" "$(size new.bin)" "$(size patch.bin)" \
    "$(median 1 res-client.txt)" "$base_ms" "$(median 2 res-client.txt)" "$base_kib" \
    "$(median 3 res-client.txt)" "$base_cpu"
fi
