#!/usr/bin/env bash
# The Node module (clients/node) against the native build of kavrel-client
# and kavrel-seal, building them when needed:
#  1. its type declarations under tsc --strict, and its tests (node --test);
#  2. the publisher's documented path, command for command: npm pack the
#     module, install the tarball into an app, asar pack the app, kavrel-seal
#     release into a folder that does not exist yet, launch through
#     kavrel-client -method verify-kavrel, and read a JSON config and 3 MiB
#     of binary through the module, byte for byte;
#  3. the update path: a patched release staged by the running app with
#     the module's stageUpdate, then installed by the next launch.
# Installs the module's development dependencies from its lock file; needs
# no network beyond the npm registry.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

cmake --preset native >/dev/null
cmake --build --preset native --target kavrel-client kavrel-seal
client=$root/build/native/cmd/kavrel-client/kavrel-client
seal=$root/build/native/cmd/kavrel-seal/kavrel-seal

cd clients/node
npm ci --no-audit --no-fund
cmp LICENSE "$root/LICENSE" || { echo "clients/node/LICENSE differs from LICENSE" >&2; exit 1; }
npx tsc --strict --noEmit --module commonjs --target es2020 test/types-check.ts
KAVREL_CLIENT=$client KAVREL_SEAL=$seal npm test

echo "== the documented path"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The module as a publisher gets it: a tarball, installed as files (a
# folder installed with "npm install PATH" is a link, which asar refuses).
npm pack --silent --pack-destination "$work" >/dev/null
tarball=$(echo "$work"/kavrel-client-*.tgz)
# grep reads the whole list: with -q, tar could die of SIGPIPE (pipefail).
tar -tzf "$tarball" | grep -x 'package/LICENSE' >/dev/null
cp -r test/fixtures/packaged-app "$work/app"
(cd "$work/app" && npm install --offline --no-audit --no-fund "$tarball")
test ! -L "$work/app/node_modules/kavrel-client"

# The unpacked app as the packager leaves it (Linux names).
dist=$work/dist/linux-unpacked
mkdir -p "$dist/resources"
npx asar pack "$work/app" "$dist/resources/app.asar"
cp test/fixtures/electron-standin.js "$dist/kavrel"
cp "$client" "$dist/kavrel-client"
"$seal" keygen --out "$work/kavrel-client.keyset.json"
cp "$work/kavrel-client.keyset.json" "$dist/"
test ! -e "$dist/keys"
"$seal" release --keyset "$work/kavrel-client.keyset.json" \
  --asar "$dist/resources/app.asar" --bin "$dist/kavrel" --out "$dist/keys"
"$seal" verify --keyset "$work/kavrel-client.keyset.json" --key "$dist/keys" \
  --asar "$dist/resources/app.asar" --bin "$dist/kavrel"

# Protected files: a JSON config and 3 MiB of binary.
mkdir "$work/in" "$work/out"
node -e 'process.stdout.write(JSON.stringify({ server: "https://kavrel.example", retries: 3, "名前": "カヴレル" }, null, 2))' \
  >"$work/in/config.json"
head -c 3145728 /dev/urandom >"$work/in/data.bin"
for f in config.json data.bin; do
  "$seal" seal --keyset "$work/kavrel-client.keyset.json" --in "$work/in/$f" \
    --out "$dist/resources/$f.sealed"
done

# The user's launch, from the installation folder (publishing.md, step 6).
(cd "$dist" && KAVREL_OUT=$work/out KAVREL_ASAR_MODULE=$root/clients/node/node_modules/@electron/asar \
  ./kavrel-client -method verify-kavrel -key keys -asar resources/app.asar -bin kavrel -next update)
cat "$work/out/main.log"
cmp "$work/in/config.json" "$work/out/config.json"
cmp "$work/in/data.bin" "$work/out/data.bin"
echo "== the documented path: both protected files read exactly"

# ---------------------------------------------------------------------------
# The update path (docs/publishing.md, steps 4 and 5): the publisher makes
# release 1.1.0 as a patch with its manifest and digest; the running 1.0.0
# stages it with the module's stageUpdate (the docs' update.js, as pasted);
# the next launch installs it.
echo "== the update path, staged by the module"
awk '/^```js$/ { getline first; if (first ~ /^\/\/ update\.js in Kavrel/) { print first; copy = 1 }; next }
     /^```$/ { copy = 0 } copy' "$root/docs/publishing.md" | diff - test/fixtures/packaged-app/update.js \
  || { echo "docs/publishing.md's update.js differs from the one walked here" >&2; exit 1; }
(cd "$work/app" && npm version 1.1.0 --no-git-tag-version >/dev/null)
mkdir "$work/1.1.0" "$work/feed"
npx asar pack "$work/app" "$work/1.1.0/app.asar"
# Publisher side, as in the docs: patch, manifest, digest.
bsdiff "$dist/resources/app.asar" "$work/1.1.0/app.asar" "$work/feed/app-1.0.0-1.1.0.patch"
"$seal" pending --keyset "$work/kavrel-client.keyset.json" --asar "$work/1.1.0/app.asar" \
  --out "$work/pending-1.1.0"
cp "$work/pending-1.1.0/asar.key" "$work/feed/asar.key"
sha256=$(sha256sum "$work/1.1.0/app.asar" | cut -d' ' -f1)
printf '{ "version": "1.1.0", "patch": "app-1.0.0-1.1.0.patch", "manifest": "asar.key", "sha256": "%s" }\n' \
  "$sha256" >"$work/feed/feed.json"
# The running 1.0.0 stages what its updater downloaded into feed/.
(cd "$dist" && KAVREL_OUT=$work/out KAVREL_FEED=$work/feed \
  KAVREL_ASAR_MODULE=$root/clients/node/node_modules/@electron/asar \
  ./kavrel-client -method verify-kavrel -key keys -asar resources/app.asar -bin kavrel -next update)
grep 'staged release 1.1.0$' "$work/out/main.log"
cmp "$work/1.1.0/app.asar" "$dist/update/app.asar"
cmp "$work/feed/asar.key" "$dist/update/asar.key"
# The next launch installs it, and the app reads its protected files as before.
rm "$work/out/config.json" "$work/out/data.bin"
(cd "$dist" && KAVREL_OUT=$work/out KAVREL_ASAR_MODULE=$root/clients/node/node_modules/@electron/asar \
  ./kavrel-client -method verify-kavrel -key keys -asar resources/app.asar -bin kavrel -next update)
cmp "$work/1.1.0/app.asar" "$dist/resources/app.asar"
cmp "$work/in/data.bin" "$work/out/data.bin"
echo "== the update path: release 1.1.0 staged by the module and installed"
