#!/usr/bin/env bash
# Trust benchmark: what the release-key check adds to an installing launch.
# Two whole `verify-kavrel` runs that install a pending archive of SIZE_MIB
# (default 64) over release 1.0.0, side by side in one run:
#   plain    no trust file: the manifest alone decides (as before release keys)
#   signed   a trust file of two roots installed; the pending folder holds a
#            trust file of three roots (so the launch advances, and installs
#            it with the pair: a rotation) and a statement signed by the
#            newest key
#   steady   the same documents with the three roots installed already (the
#            usual signed update: nothing to advance, no trust file written)
# Before each run (not measured) the installed pair and trust file are set
# back and `sync` flushes what is dirty. Then `kc-trust-bench decide` times
# the decision alone in one process (reading and checking the three
# documents), which is what the signed launch adds.
# With BASE_CLIENT set to a kavrel-client built from an earlier commit, it
# also times launches without a pending pair, that client beside this one
# (the trust decision must add nothing there).
# Environment: REPS (default 15), SIZE_MIB, BENCH_TMP (default /tmp),
# BASE_CLIENT, BENCH_RESULTS (see bench_lib.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/native}" && pwd)
reps=${REPS:-15}
size_mib=${SIZE_MIB:-64}
# shellcheck source=bench/bench_lib.sh
source "$here/bench/bench_lib.sh"

client=$build/cmd/kavrel-client/kavrel-client
seal=$build/cmd/kavrel-seal/kavrel-seal
driver=$build/bench/kc-trust-bench
require_programs "$build" "$client" "$seal" "$driver"

work=$(mktemp -d "${BENCH_TMP:-/tmp}/kavrel-trust-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

"$seal" keygen --out keyset.json >/dev/null
python3 "$here/bench/make_asar.py" v1.asar 1.0.0 100 "$size_mib"
python3 "$here/bench/make_asar.py" v2.asar 2.0.0 100 "$size_mib"
for side in plain signed steady; do
  mkdir "$side"
  cp "$client" "$side/kavrel-client"
  cp keyset.json "$side/kavrel-client.keyset.json"
  cp "$(type -P true)" "$side/kavrel"
  cp v1.asar "$side/app.asar"
  "$seal" release --keyset keyset.json --asar v1.asar --bin "$side/kavrel" --out "$side/keys" >/dev/null
  cp "$side/keys/asar.key" "$side/v1.key"
  "$seal" pending --keyset keyset.json --asar v2.asar --out "$side/next" >/dev/null
done
"$driver" sign "$work/signed" 2.0.0
rm -rf steady/next && cp -r signed/next steady/next
cp signed/next/release-keys.json steady/trust-installed.json

reset() {
  cp v1.asar "$1/app.asar"
  cp "$1/v1.key" "$1/keys/asar.key"
  if [ "$1" != plain ]; then cp "$1/trust-installed.json" "$1/keys/release-keys.json"; fi
  sync
}
launch() {
  (cd "$1" && ./kavrel-client -method verify-kavrel -key keys -asar app.asar -bin ./kavrel -next next)
  cmp -s "$1/app.asar" v2.asar
}

# Each side must install before its time means anything; the signed one
# also takes the pending trust file.
for side in plain signed steady; do reset "$side"; launch "$side"; done
cmp signed/keys/release-keys.json signed/next/release-keys.json
[ ! -e plain/keys/release-keys.json ]
for side in plain signed steady; do : >"res-$side.txt"; done

load_before=$(load_note)
for ((i = 0; i < reps; i++)); do
  case $((i % 3)) in
    0) order=(plain signed steady) ;;
    1) order=(signed steady plain) ;;
    *) order=(steady plain signed) ;;
  esac
  for side in "${order[@]}"; do
    reset "$side"
    measure "$side" launch "$side"
  done
done
reset signed
decide_us=$("$driver" decide "$work/signed" 200)

echo "trust benchmark: installing launch, ${size_mib} MiB archive, $reps rounds"
echo "  $load_before (before), $(load_note) (after)"
report plain "no trust file (plain)" plain
report plain "trust file, statement (steady)" steady
report plain "trust file, advance, statement (signed)" signed
awk -v a="$(median 1 res-steady.txt)" -v r="$(median 1 res-signed.txt)" -v b="$(median 1 res-plain.txt)" -v d="$decide_us" 'BEGIN {
  printf "  added by the medians: steady %.0f ms, rotation %.0f ms; the decision alone %.2f ms in one process\n", a - b, r - b, d / 1000 }'
emit trust-launch "$size_mib" "$(median 1 res-steady.txt)" "$(median 1 res-signed.txt)" \
  "$(median 1 res-plain.txt)" "$decide_us"

if [ -n "${BASE_CLIENT:-}" ]; then
  # Release 1 installed, an empty update folder: the launch any day.
  mkdir base empty
  cp "$BASE_CLIENT" base/kavrel-client
  cp keyset.json base/kavrel-client.keyset.json
  reset plain
  cp plain/kavrel base/kavrel
  cp -r plain/keys base/keys
  cp plain/app.asar base/app.asar
  cp plain/keys/asar.key base/keys/asar.key
  plain_launch() {
    (cd "$1" && ./kavrel-client -method verify-kavrel -key keys -asar app.asar -bin ./kavrel -next ../empty)
  }
  plain_launch base
  plain_launch plain
  : >res-base.txt
  : >res-now.txt
  for ((i = 0; i < reps; i++)); do
    if ((i % 2)); then order=(base plain); else order=(plain base); fi
    for side in "${order[@]}"; do
      if [ "$side" = base ]; then measure base plain_launch base; else measure now plain_launch plain; fi
    done
  done
  echo "launch without a pending pair, ${size_mib} MiB archive, $reps rounds"
  report base "BASE_CLIENT" base
  report base "this client" now
  emit trust-launch-base "$size_mib" "$(median 1 res-now.txt)" "$(median 1 res-base.txt)" \
    "$(median 2 res-now.txt)" "$(median 2 res-base.txt)"
fi
