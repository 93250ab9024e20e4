#!/usr/bin/env bash
# A short tour of kavrel-client on Linux: builds it, lays out a small Kavrel
# installation with a pending update and a protected file, launches the
# stand-in Kavrel through kavrel-client and shows what happened.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

log=$(mktemp)
demo=$(mktemp -d)
trap 'rm -rf "$demo" "$log"' EXIT
quiet() {
  "$@" >>"$log" 2>&1 || { cat "$log"; echo "demo: failed: $*" >&2; exit 1; }
}

echo "Installing what the build needs and building (native)..."
quiet bash scripts/install-deps.sh --native-only
quiet cmake --preset native
quiet cmake --build --preset native --target kavrel-client kavrel-seal kavrel-standin
build=$root/build/native
seal=$build/cmd/kavrel-seal/kavrel-seal

cd "$demo"
# The client finds its key set beside itself.
cp "$build/cmd/kavrel-client/kavrel-client" .
quiet "$seal" keygen --out kavrel-client.keyset.json
keyset=$demo/kavrel-client.keyset.json

# The installed Kavrel (the stand-in plays it), its archive and manifests.
mkdir app keys next
cp "$build/tests/kavrel-standin" app/kavrel
echo "version 1" >app/app.asar
quiet "$seal" manifest --keyset "$keyset" --in app/app.asar --out keys/asar.key
quiet "$seal" manifest --keyset "$keyset" --in app/kavrel --out keys/bin.key

# A pending update that its own manifest vouches for.
echo "version 2" >next/app.asar
quiet "$seal" manifest --keyset "$keyset" --in next/app.asar --out next/asar.key

# A protected file that only the running Kavrel may read.
printf 'Hello from a protected file' >payload.txt
quiet "$seal" seal --keyset "$keyset" --in payload.txt --out secret.sealed
rm payload.txt

# What the stand-in does once started: ask for the protected file, record.
cat >plan.txt <<PLAN
client $demo/kavrel-client
file $demo/secret.sealed
record $demo/record.json
PLAN
export KAVREL_STANDIN_PLAN=$demo/plan.txt

echo "Demo folder: $demo"
echo "\$ kavrel-client -method verify-kavrel -key keys -asar app/app.asar -bin app/kavrel -next next"
status=0
./kavrel-client -method verify-kavrel -key keys -asar app/app.asar -bin app/kavrel -next next ||
  status=$?
echo "  exit status $status"

python3 - "$demo/record.json" "$(cat app/app.asar)" <<'PY'
import json, os, sys
rec = json.load(open(sys.argv[1]))
token = rec["argv"][2]
run = rec["runs"][0]
print(f'  install:  app/app.asar now says "{sys.argv[2]}" (the vouched pending update)')
print("  check:    archive and executable match keys/asar.key and keys/bin.key")
print(f"  start:    Kavrel ran as: {' '.join(rec['argv'])}")
print(f'  payload:  Kavrel asked verify-file and got "{bytes.fromhex(run["stdoutHex"]).decode()}"')
gone = "removed" if rec["tokenPresentAtEnd"] and not os.path.exists(token) else "NOT removed"
print(f"  clean-up: Kavrel has ended; its token file {gone}")
PY

# One changed byte in the executable, and nothing starts.
printf '\0' >>app/kavrel
rm record.json
echo "After one byte of app/kavrel is changed:"
./kavrel-client -method verify-kavrel -key keys -asar app/app.asar -bin app/kavrel -next next \
  2>&1 | head -n 1 | sed 's/^/  /' || true
if [ -e record.json ]; then echo "  (but Kavrel started!)"; fi
echo "Done; the demo folder is removed."
