#!/usr/bin/env bash
# Install benchmark: installing a 512 MiB pending archive as the launch does
# (client::InstallPending: the archive hashed, then copied beside the
# installed one while hashed again, flushed and renamed in with its
# manifest), beside what an updater does, `sha256sum` of the file followed
# by `cp` and `sync` of the copy, side by side in one run, on the same files.
#
#   bench/install_bench.sh [BUILD_DIR]      (default: build/native)
#
# Measured, each as a whole process:
#   sha256sum SRC && cp SRC DST && sync DST  the peer
#   kc-install-bench DIR                     client::InstallPending
#   dd bs=32K conv=fsync                     for reference: a plain 32 KiB
#                                            read/write loop with fsync
#   dd if=/dev/zero bs=1M conv=fsync         the storage limit: writing the
#                                            same size with no source to read
# The source is read from the page cache. Before each measurement `sync`
# flushes whatever is still dirty and the installed manifest is set back to
# one for something else (not measured), so no run pays for the previous
# one's writes and each one installs; the order of the tools turns round
# every round.
# Environment: REPS (default 7), SIZE_MIB (default 512), BENCH_TMP (parent
# of the scratch folder, default /tmp; the copies go to its file system),
# WITH_DD (default 1; 0 leaves the dd reference out), BENCH_RESULTS (see
# bench_lib.sh).
# The scratch folder (about three times SIZE_MIB) is removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/native}" && pwd)
reps=${REPS:-7}
size_mib=${SIZE_MIB:-512}
with_dd=${WITH_DD:-1}
# shellcheck source=bench/bench_lib.sh
source "$here/bench/bench_lib.sh"

driver=$build/bench/kc-install-bench
require_programs "$build" "$driver"

work=$(mktemp -d "${BENCH_TMP:-/tmp}/kavrel-install-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

mkdir next keys
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >next/app.asar
cat next/app.asar >/dev/null
"$driver" prepare "$work"

cp_sync() { sha256sum next/app.asar >/dev/null && cp next/app.asar installed.asar && sync installed.asar; }
dd_fsync() { dd if=next/app.asar of=installed.asar bs=32K conv=fsync status=none; }
zero_fsync() { dd if=/dev/zero of=zeros.bin bs=1M count="$size_mib" conv=fsync status=none; }

# The install must be right before its time means anything.
cp old.key keys/asar.key
"$driver" "$work"
cmp next/app.asar installed.asar
for tool in cp copyfile dd zero; do : >"res-$tool.txt"; done

load_before=$(load_note)
tools=(cp copyfile zero)
if [ "$with_dd" = 1 ]; then tools+=(dd); fi
for ((i = 0; i < reps; i++)); do
  for tool in "${tools[@]}"; do
    sync
    case $tool in
      cp) measure cp cp_sync ;;
      copyfile)
        cp old.key keys/asar.key
        measure copyfile "$driver" "$work"
        ;;
      dd) measure dd dd_fsync ;;
      zero) measure zero zero_fsync ;;
    esac
  done
  tools=("${tools[@]:1}" "${tools[0]}")
done
cmp next/app.asar installed.asar

echo "installing a $size_mib MiB archive, flushed to disk ($(findmnt -no FSTYPE -T .) on" \
  "$(findmnt -no SOURCE -T .))"
echo "before: $load_before; after: $(load_note)"
echo "median of $reps runs each, interleaved; ratios to sha256sum + cp + sync (target: install <= 1.10x):"
report cp "sha256sum FILE && cp && sync FILE" cp
report cp "kc-install-bench (client::InstallPending)" copyfile
if [ "$with_dd" = 1 ]; then report cp "dd bs=32K conv=fsync (reference)" dd; fi
report cp "dd if=/dev/zero bs=1M conv=fsync (limit)" zero
emit install "$size_mib" "$(median 1 res-copyfile.txt)" "$(median 1 res-cp.txt)" \
  "$(median 2 res-copyfile.txt)" "$(median 2 res-cp.txt)" "$(median 1 res-zero.txt)"
