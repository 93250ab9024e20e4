#!/usr/bin/env bash
# Builds what a release ships into build/dist (or DIR): the Linux
# kavrel-client .tar.gz, the Windows kavrel-client .zip (32-bit, i686) and
# kavrel-seal .zip (64-bit, x86_64), each with its bill of materials, and
# SHA256SUMS. The build is
# reproducible: the same commit gives the same bytes in any folder
# (scripts/reproduce.sh checks it). The debug information stays in the
# build folders (build/release-*/cmd/*/PROGRAM.debug).
#   release.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/dist}
# Every time in the archives and the bills of materials: the commit's.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH

for preset in release-linux release-win32 release-win64; do
  echo "=== $preset"
  # Starts empty: an archive of an earlier version never ships beside these.
  rm -rf "build/$preset/dist"
  cmake --preset "$preset" >/dev/null
  nice -n 10 cmake --build --preset "$preset" -j"${KAVREL_JOBS:-2}"
done

mkdir -p "$out"
rm -f "$out"/*.zip "$out"/*.tar.gz "$out"/SHA256SUMS
cp build/release-linux/dist/*.tar.gz build/release-win32/dist/*.zip build/release-win64/dist/*.zip "$out"/
(cd "$out" && sha256sum -- *.tar.gz *.zip >SHA256SUMS.tmp && mv SHA256SUMS.tmp SHA256SUMS)
echo "=== $out"
cat "$out/SHA256SUMS"
