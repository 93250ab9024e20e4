#!/usr/bin/env bash
# verify-file benchmark: whole `kavrel-client -method verify-file` runs that
# serve a 1 KiB payload, beside whole runs of an empty C program, side by
# side in one run.
#
#   bench/verify_file_bench.sh [BUILD_DIR]      (default: build/native)
#
# A verify-file run serves only its parent, and only when that parent holds
# a launch token for itself: kc-verify-file-bench writes such a token for its
# own pid and starts both programs itself (posix_spawn, standard output read
# from a pipe to the end), interleaved, and prints the medians and ratios.
# The client is copied into a scratch folder with its key set beside it, as
# it ships.
# Environment: RUNS (default 300), BENCH_TMP (parent of the scratch folder,
# default /tmp), BENCH_RESULTS (see bench_lib.sh). The scratch folder is
# removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/native}" && pwd)
runs=${RUNS:-300}
# shellcheck source=bench/bench_lib.sh
source "$here/bench/bench_lib.sh"

seal=$build/cmd/kavrel-seal/kavrel-seal
client=$build/cmd/kavrel-client/kavrel-client
driver=$build/bench/kc-verify-file-bench
empty=$build/bench/kc-empty
require_programs "$build" "$seal" "$client" "$driver" "$empty"

work=$(mktemp -d "${BENCH_TMP:-/tmp}/kavrel-verify-file-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

mkdir app
"$seal" keygen --out app/kavrel-client.keyset.json
cp "$client" app/kavrel-client
cp "$empty" empty
head -c 1024 /dev/urandom >payload.bin
"$seal" seal --keyset app/kavrel-client.keyset.json --in payload.bin --out payload.sealed

echo "verify-file, 1 KiB payload, against an empty C program (process start)"
echo "before: $(load_note)"
"$driver" app/kavrel-client.keyset.json "$work/app/kavrel-client" payload.sealed payload.bin \
  "$work/empty" token "$runs" | tee driver.txt
# The driver's lines: "  NAME wall median W ms  min M ms   cpu median C ms".
field() { awk -v n="$1" -v k="$2" 'index($0, n) { for (i = 1; i + 2 <= NF; i++)
  if ($i == k && $(i + 1) == "median") { print $(i + 2); exit } }' driver.txt; }
emit verify-file "$(field kavrel-client wall)" "$(field 'empty C' wall)" \
  "$(field kavrel-client cpu)" "$(field 'empty C' cpu)"
