#!/usr/bin/env bash
# Second start benchmark: a launch beside a running Kavrel (a link clicked,
# a file opened), which reaches that Kavrel through Electron's
# second-instance, against a plain launch.
#
#   bench/second_start_bench.sh [BUILD_DIR]      (default: build/native)
#
# A 200 MiB archive with a 20,000-file header (bench/make_asar.py), release
# 2.0.0 installed. Side by side in one run on the same files:
# - a plain launch: no other Kavrel, an empty update folder;
# - a launch while another launch's Kavrel runs, an empty update folder;
# - the same with a staged newer release (3.0.0) not yet installed, which
#   it cannot install under the running Kavrel and must not wait for.
# Kavrel is a small shell script: it ends at once, or, for the running
# one, waits on the FIFO named by KAVREL_BENCH_HOLD (no CPU meanwhile)
# until it is written. Environment:
# REPS (default 11), SIZE_MIB (default 200), FILES (default 20000),
# BENCH_TMP, BENCH_RESULTS (see bench_lib.sh).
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
require_programs "$build" "$client" "$seal"

work=$(mktemp -d "${BENCH_TMP:-/tmp}/kavrel-second-start-bench.XXXXXX")
holder=
stop_holder() {
  if [ -n "$holder" ]; then
    : >"$work/hold"
    wait "$holder" || true
    holder=
  fi
}
trap 'stop_holder; rm -rf "$work"' EXIT
cd "$work"

cp "$client" kavrel-client
"$seal" keygen --out kavrel-client.keyset.json >/dev/null
cat >kavrel <<'SCRIPT'
#!/bin/sh
[ -n "${KAVREL_BENCH_HOLD:-}" ] || exit 0
: >"$KAVREL_BENCH_HOLD.started"
read -r _ <"$KAVREL_BENCH_HOLD" || true
SCRIPT
chmod +x kavrel
python3 "$here/bench/make_asar.py" app.asar 2.0.0 "$files" "$size_mib"
python3 "$here/bench/make_asar.py" new.asar 3.0.0 "$files" "$size_mib"
"$seal" release --keyset kavrel-client.keyset.json --asar app.asar --bin kavrel --out keys
"$seal" pending --keyset kavrel-client.keyset.json --asar new.asar --out staged
mkdir empty
mkfifo hold
cp app.asar installed.asar
cat app.asar staged/app.asar >/dev/null

launch() { ./kavrel-client -method verify-kavrel -key keys -asar app.asar -bin ./kavrel -next "$1"; }
# Another launch's Kavrel, running until stop_holder.
start_holder() {
  rm -f hold.started
  KAVREL_BENCH_HOLD=$work/hold launch empty &
  holder=$!
  while [ ! -e hold.started ]; do sleep 0.01; done
}

# Each must start Kavrel and leave release 2.0.0 installed.
launch empty
start_holder
launch empty
launch staged
stop_holder
cmp app.asar installed.asar
for tool in plain beside staged; do : >"res-$tool.txt"; done

load_before=$(load_note)
for ((i = 0; i < reps; i++)); do
  # The plain launch first in one round and last in the next.
  if ((i % 2 == 0)); then measure plain launch empty; fi
  start_holder
  if ((i % 2 == 0)); then
    measure beside launch empty
    measure staged launch staged
  else
    measure staged launch staged
    measure beside launch empty
  fi
  stop_holder
  if ((i % 2 == 1)); then measure plain launch empty; fi
done
cmp app.asar installed.asar

header_kib=$(od -An -tu4 -j12 -N4 app.asar | awk '{ printf "%.0f", $1 / 1024 }')
echo "a launch with a $size_mib MiB archive, $files files, a $header_kib KiB JSON header"
echo "before: $load_before; after: $(load_note)"
echo "median of $reps runs each, interleaved; ratios to a plain launch:"
report plain "plain launch" plain
report plain "beside a running Kavrel" beside
report plain "beside it, a newer update staged" staged
emit second-start "$size_mib" "$(median 1 res-plain.txt)" "$(median 1 res-beside.txt)" \
  "$(median 1 res-staged.txt)" "$(median 2 res-plain.txt)" "$(median 2 res-beside.txt)" \
  "$(median 2 res-staged.txt)"
