#!/usr/bin/env bash
# Integrity-check benchmark: the check of a 512 MiB archive against its
# manifest, beside `openssl dgst -sha256` over the same file, side by side
# in one run. Both read the archive from the page cache (it is read once
# before the first measurement).
#
#   bench/integrity_bench.sh [BUILD_DIR]      (default: build/native)
#
# Measured, each as a whole process:
#   openssl dgst -sha256 ARCHIVE                the peer
#   kc-integrity-bench                          key set load + VerifyKavrelAsar
#   kavrel-client -method verify-kavrel         a whole launch: key set, both
#                                               checks, start of a tiny
#                                               program as Kavrel, token, wait
# Environment: REPS (default 11), SIZE_MIB (default 512), BENCH_TMP (parent
# of the scratch folder, default /tmp), BENCH_RESULTS (see bench_lib.sh). The
# scratch folder is removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/native}" && pwd)
reps=${REPS:-11}
size_mib=${SIZE_MIB:-512}
# shellcheck source=bench/bench_lib.sh
source "$here/bench/bench_lib.sh"

seal=$build/cmd/kavrel-seal/kavrel-seal
client=$build/cmd/kavrel-client/kavrel-client
driver=$build/bench/kc-integrity-bench
empty=$build/bench/kc-empty
require_programs "$build" "$seal" "$client" "$driver" "$empty"

work=$(mktemp -d "${BENCH_TMP:-/tmp}/kavrel-integrity-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# A launch setup: the client with its key set beside it, a key folder with
# both manifests, no pending update, and an empty program as Kavrel.
mkdir app keys next
"$seal" keygen --out app/kavrel-client.keyset.json
cp "$client" app/kavrel-client
cp "$empty" app/kavrel
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >app/app.asar
"$seal" manifest --keyset app/kavrel-client.keyset.json --in app/app.asar --out keys/asar.key
"$seal" manifest --keyset app/kavrel-client.keyset.json --in app/kavrel --out keys/bin.key

cat app/app.asar >/dev/null
cat app/app.asar >/dev/null

: >res-openssl.txt
: >res-driver.txt
: >res-launch.txt
load_before=$(load_note)
for ((i = 0; i < reps; i++)); do
  measure openssl openssl dgst -sha256 app/app.asar
  measure driver "$driver" app/kavrel-client.keyset.json keys/asar.key app/app.asar
  measure launch app/kavrel-client -method verify-kavrel -key keys -asar app/app.asar \
    -bin app/kavrel -next next
done

echo "integrity check over a $size_mib MiB archive (page cache warm)"
echo "before: $load_before; after: $(load_note)"
echo "median of $reps runs each, interleaved; ratios to openssl (target: check <= 1.00x):"
report openssl "openssl dgst -sha256" openssl
report openssl "kc-integrity-bench (VerifyKavrelAsar)" driver
report openssl "kavrel-client -method verify-kavrel (whole)" launch
emit integrity "$size_mib" "$(median 1 res-driver.txt)" "$(median 1 res-openssl.txt)" \
  "$(median 1 res-launch.txt)" "$(median 2 res-driver.txt)" "$(median 2 res-openssl.txt)"
