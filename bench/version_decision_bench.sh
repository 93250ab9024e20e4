#!/usr/bin/env bash
# Install decision benchmark: what reading versions adds to a launch.
#
#   bench/version_decision_bench.sh [BUILD_DIR]      (default: build/native)
#
# A 200 MiB archive with a 20,000-file header (bench/make_asar.py), release
# 2.0.0 installed. Side by side in one run on the same files:
# - a launch whose update folder holds a vouched pair of the older release
#   1.0.0, which it must not install (before versions counted, it was
#   installed), against a launch with an empty update folder: the extra
#   cost of the decision when nothing installs (the pending manifest's
#   check, both headers read, the installed archive hashed once, as the
#   integrity check then need not);
# - one version read alone (kc-version-bench): a launch that installs a
#   newer pair reads two (pending, installed) on top of the install it did
#   before; the pending one is checked against the bytes the hash vouched
#   for, and read again only when the pending file changed meanwhile.
# Kavrel is a copy of `true`. Environment: REPS (default 11), SIZE_MIB
# (default 200), FILES (default 20000), BENCH_TMP, BENCH_RESULTS (see
# bench_lib.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/native}" && pwd)
reps=${REPS:-11}
size_mib=${SIZE_MIB:-200}
files=${FILES:-20000}
# shellcheck source=bench/bench_lib.sh
source "$here/bench/bench_lib.sh"

client=$build/cmd/kavrel-client/kavrel-client
seal=$build/cmd/kavrel-seal/kavrel-seal
reader=$build/bench/kc-version-bench
require_programs "$build" "$client" "$seal" "$reader"

work=$(mktemp -d "${BENCH_TMP:-/tmp}/kavrel-version-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

cp "$client" kavrel-client
"$seal" keygen --out kavrel-client.keyset.json >/dev/null
cp "$(type -P true)" kavrel
python3 "$here/bench/make_asar.py" app.asar 2.0.0 "$files" "$size_mib"
python3 "$here/bench/make_asar.py" old.asar 1.0.0 "$files" "$size_mib"
header_kib=$(od -An -tu4 -j12 -N4 app.asar | awk '{ printf "%.0f", $1 / 1024 }')
"$seal" release --keyset kavrel-client.keyset.json --asar app.asar --bin kavrel --out keys
"$seal" pending --keyset kavrel-client.keyset.json --asar old.asar --out older
mkdir empty
cp app.asar installed.asar
cat app.asar older/app.asar >/dev/null

launch() { ./kavrel-client -method verify-kavrel -key keys -asar app.asar -bin ./kavrel -next "$1"; }
# Each must start Kavrel and leave release 2.0.0 installed.
launch older
launch empty
cmp app.asar installed.asar
for tool in older none; do : >"res-$tool.txt"; done

load_before=$(load_note)
tools=(none older)
for ((i = 0; i < reps; i++)); do
  for tool in "${tools[@]}"; do
    case $tool in
      older) measure older launch older ;;
      none) measure none launch empty ;;
    esac
  done
  tools=("${tools[@]:1}" "${tools[0]}")
done
cmp app.asar installed.asar
read -r version read_ms < <("$reader" app.asar 20)

echo "a launch with a $size_mib MiB archive, $files files, a $header_kib KiB JSON header"
echo "before: $load_before; after: $(load_note)"
echo "median of $reps runs each, interleaved; ratios to no pending pair:"
report none "launch, no pending pair" none
report none "launch, older pending pair (not installed)" older
echo "  one version read ($version): $read_ms ms; an installing launch reads two"
emit version-decision "$size_mib" "$(median 1 res-older.txt)" "$(median 1 res-none.txt)" \
  "$(median 2 res-older.txt)" "$(median 2 res-none.txt)" "$files" "$read_ms"
