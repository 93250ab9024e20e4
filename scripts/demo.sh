#!/usr/bin/env bash
# The publisher's path (docs/publishing.md) end to end on Linux: a key set,
# a release of a Node-played Kavrel whose app.asar is packed by
# @electron/asar, a protected file, an update shipped as a bsdiff patch plus
# its manifest, and a launch through kavrel-client that installs the update
# and lets Kavrel read the protected file with the Node module.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

log=$(mktemp)
demo=$(mktemp -d)
trap 'rm -rf "$demo" "$log"' EXIT
quiet() {
  "$@" >>"$log" 2>&1 || { cat "$log"; echo "demo: failed: $*" >&2; exit 1; }
}
say() { printf '%s\n' "$*"; }
show() {
  say "\$ ${*//$demo\//}"
  "$@"
}

say "Installing what the build needs and building (native)..."
quiet bash scripts/install-deps.sh --native-only
quiet cmake --preset native
quiet cmake --build --preset native --target kavrel-client kavrel-seal
(cd clients/node && quiet npm ci --no-audit --no-fund)
build=$root/build/native
kavrel-seal() { "$build/cmd/kavrel-seal/kavrel-seal" "$@"; }
asar() { "$root/clients/node/node_modules/.bin/asar" "$@"; }
export KAVREL_ASAR_MODULE=$root/clients/node/node_modules/@electron/asar
export KAVREL_NODE_MODULE=$root/clients/node/index.js
cd "$demo"
say "Demo folder: $demo"

say
say "1. The publisher's key set (kept secret; the installer puts it beside kavrel-client)"
mkdir publisher publisher/pending
show kavrel-seal keygen --out publisher/kavrel-client.keyset.json
keyset=$demo/publisher/kavrel-client.keyset.json
say "   and the release key, whose private half never ships, with its trust file"
show kavrel-seal release-key --out publisher/release.key --keys publisher/release-keys.json

say
say "2. Release 1.0.0: pack app.asar with @electron/asar, then its manifests"
cp -r "$root/clients/node/example/app" src
show asar pack src publisher/v1.asar
mkdir -p install/resources install/keys install/update
cp publisher/v1.asar install/resources/app.asar
# The Kavrel executable: a Node launcher that runs main.js from app.asar.
cp "$root/clients/node/example/kavrel.js" install/kavrel
chmod +x install/kavrel
show kavrel-seal release --keyset "$keyset" --asar install/resources/app.asar --bin install/kavrel \
  --out install/keys --keys publisher/release-keys.json
show kavrel-seal verify --keyset "$keyset" --key install/keys --asar install/resources/app.asar \
  --bin install/kavrel

say
say "3. A protected file only the running Kavrel may read"
printf 'Hello from a protected file' >publisher/greeting.txt
show kavrel-seal seal --keyset "$keyset" --in publisher/greeting.txt --out install/resources/greeting.sealed

say
say "4. Release 1.1.0 as a bsdiff patch, applied with -method patch"
sed -i 's/"1.0.0"/"1.1.0"/' src/package.json
quiet asar pack src publisher/v2.asar
show kavrel-seal diff --old publisher/v1.asar --new publisher/v2.asar --out publisher/app.patch
# The installed client (and its key set) as the installer lays them out.
cp "$build/cmd/kavrel-client/kavrel-client" "$keyset" install/
show install/kavrel-client -method patch -old install/resources/app.asar \
  -new install/update/app.asar.partial -patch publisher/app.patch
cmp publisher/v2.asar install/update/app.asar.partial

say
say "5. The pending update, signed: the archive first, the trust file and statement, its manifest last"
show kavrel-seal pending --keyset "$keyset" --asar publisher/v2.asar --out publisher/pending \
  --release-key publisher/release.key --keys publisher/release-keys.json
mv install/update/app.asar.partial install/update/app.asar
cp publisher/pending/release-keys.json publisher/pending/release.json install/update/
cp publisher/pending/asar.key install/update/asar.key

say
say "6. The shortcut's launch: install the update, check, start Kavrel"
export KAVREL_CLIENT_PATH=$demo/install/kavrel-client
export KAVREL_PROTECTED=$demo/install/resources/greeting.sealed
export KAVREL_REPORT=$demo/kavrel-report.txt
cd install
show ./kavrel-client -method verify-kavrel -key keys -asar resources/app.asar -bin kavrel \
  -next update
say "  exit status $?; resources/app.asar is now release 1.1.0: $(cmp -s resources/app.asar ../publisher/v2.asar && echo yes || echo NO)"
sed 's/^/  /' "$KAVREL_REPORT"

say
say "7. One changed byte in the executable, and nothing starts"
printf '\n' >>kavrel
./kavrel-client -method verify-kavrel -key keys -asar resources/app.asar -bin kavrel -next update \
  2>&1 | head -n 1 | sed 's/^/  /' || true
say "Done; the demo folder is removed."
