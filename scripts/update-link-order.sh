#!/usr/bin/env bash
# Rewrites cmd/kavrel-client/link-order.txt: the functions that kavrel-client
# runs on its common paths, which lld places together at the front of the
# program (see cmd/kavrel-client/CMakeLists.txt).
#
#   scripts/update-link-order.sh [BUILD_DIR]      (default: build/native)
#
# Runs the native client under valgrind's callgrind through the usage text,
# an option error, a patch and a verify-file run, and lists every function
# that ran. Valgrind's CPU lacks AVX-512, so glibc's resolvers pick other
# string functions there than on most machines: every implementation that a
# resolver may pick is listed beside the one that ran, and so are the
# resolvers themselves, which a static program runs at start-up. Rerun it
# when the code on those paths changes much; a stale list only costs
# locality. Needs root for apt when valgrind or bsdiff is missing; KEEP_WORK=1
# keeps the scratch folder with the profiles.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/native}
order=$here/cmd/kavrel-client/link-order.txt

need=()
for p in valgrind bsdiff; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || need+=("$p")
done
if [ "${#need[@]}" -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  (cd "$here" && cmake --preset native >/dev/null)
fi
cmake --build "$build" --target kavrel-client kavrel-seal kc-verify-file-bench kc-empty >/dev/null
build=$(cd "$build" && pwd)

work=$(mktemp -d /tmp/kavrel-link-order.XXXXXX)
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
cd "$work"

mkdir app
cp "$build/cmd/kavrel-client/kavrel-client" app/kavrel-client
"$build/cmd/kavrel-seal/kavrel-seal" keygen --out app/kavrel-client.keyset.json
client=$work/app/kavrel-client

# Every run writes its own profile, named by the path it takes (STAGE); the
# client's exit status does not matter.
cat >traced <<EOF
#!/bin/sh
exec valgrind -q --tool=callgrind --dump-instr=yes --compress-pos=no \
  --callgrind-out-file="$work/cg.\$STAGE.%p.out" "$client" "\$@"
EOF
chmod +x traced

export STAGE=1-start
./traced -h >/dev/null 2>&1 || true
./traced -method patch >/dev/null 2>&1 || true

# A patch with all three blocks in use: old is 1 MiB of the seal tool, new
# the same with bytes changed (the diff block) and fresh bytes appended (the
# extra block).
head -c 1048576 "$build/cmd/kavrel-seal/kavrel-seal" >old.bin
python3 -c '
import random
data = bytearray(open("old.bin", "rb").read())
for i in range(0, len(data), 4096):
    data[i] ^= 0x5A
data += random.Random(7).randbytes(65536)
open("new.bin", "wb").write(data)
'
bsdiff old.bin new.bin patch.bin
STAGE=2-patch ./traced -method patch -old old.bin -new out.bin -patch patch.bin
cmp out.bin new.bin

# verify-file serves only its parent, which must hold a launch token for
# itself: the benchmark's driver does both and starts the traced client.
head -c 1024 /dev/urandom >payload.bin
"$build/cmd/kavrel-seal/kavrel-seal" seal --keyset app/kavrel-client.keyset.json --in payload.bin \
  --out payload.sealed
STAGE=3-verify-file "$build/bench/kc-verify-file-bench" app/kavrel-client.keyset.json \
  "$work/traced" payload.sealed payload.bin "$build/bench/kc-empty" token 1 >/dev/null

python3 "$here/scripts/link_order.py" "$client" "$order" cg.*.out
