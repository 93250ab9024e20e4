#!/usr/bin/env bash
# Launch benchmark: a launch whose pending pair is installed already, beside
# a launch with no pending pair, side by side in one run on the same files.
#
#   bench/installed_launch_bench.sh [BUILD_DIR]      (default: build/native)
#
# Both are whole `verify-kavrel` runs of kavrel-client with a key set made by
# kavrel-seal, an archive of SIZE_MIB (default 512) and a Kavrel that ends at
# once (a copy of `true`). The pending pair is the installed archive's own
# (kavrel-seal pending), so the first launch finds it installed already and
# copies nothing; the second one's pending folder is empty. Both read the
# archive once for the integrity check, from the page cache.
# Environment: REPS (default 11), SIZE_MIB, BENCH_TMP (parent of the scratch
# folder, default /tmp), BENCH_RESULTS (see bench_lib.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/native}" && pwd)
reps=${REPS:-11}
size_mib=${SIZE_MIB:-512}
# shellcheck source=bench/bench_lib.sh
source "$here/bench/bench_lib.sh"

client=$build/cmd/kavrel-client/kavrel-client
seal=$build/cmd/kavrel-seal/kavrel-seal
require_programs "$build" "$client" "$seal"

work=$(mktemp -d "${BENCH_TMP:-/tmp}/kavrel-launch-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

cp "$client" kavrel-client
"$seal" keygen --out kavrel-client.keyset.json >/dev/null
cp "$(type -P true)" kavrel
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >app.asar
"$seal" release --keyset kavrel-client.keyset.json --asar app.asar --bin kavrel --out keys --allow-no-version >/dev/null
"$seal" pending --keyset kavrel-client.keyset.json --asar app.asar --out next --allow-no-version \
  >/dev/null
mkdir empty
cat app.asar next/app.asar >/dev/null

launch() { ./kavrel-client -method verify-kavrel -key keys -asar app.asar -bin ./kavrel -next "$1"; }
# Each must start Kavrel and leave the installation as it was.
launch next
launch empty
cmp app.asar next/app.asar
for tool in installed none; do : >"res-$tool.txt"; done

load_before=$(load_note)
tools=(none installed)
for ((i = 0; i < reps; i++)); do
  for tool in "${tools[@]}"; do
    case $tool in
      installed) measure installed launch next ;;
      none) measure none launch empty ;;
    esac
  done
  tools=("${tools[@]:1}" "${tools[0]}")
done

echo "a launch with a $size_mib MiB archive"
echo "before: $load_before; after: $(load_note)"
echo "median of $reps runs each, interleaved; ratios to no pending pair (target: <= 1.10x):"
report none "launch, no pending pair" none
report none "launch, pending pair installed already" installed
emit installed-launch "$size_mib" "$(median 1 res-installed.txt)" "$(median 1 res-none.txt)" \
  "$(median 2 res-installed.txt)" "$(median 2 res-none.txt)"
