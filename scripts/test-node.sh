#!/usr/bin/env bash
# The Node module (clients/node) against the native build of kavrel-client
# and kavrel-seal, building them when needed:
#  1. its type declarations under tsc --strict, and its tests (node --test);
#  2. the publisher's documented path, command for command: kavrel-seal's
#     .deb made with cpack, the module's tarball kept in the app's vendor/,
#     the development loop (npm run, twice: the archive holds only what
#     ships), the archive packed from what ships, kavrel-seal release into a
#     folder that does not exist yet, a launch through kavrel-client -method
#     verify-kavrel reading a JSON config, 3 MiB of binary and a file inside
#     app.asar byte for byte, a restart through relaunch(), a direct start,
#     and the docs' snippets (fuses, electron-builder configuration, the
#     NSIS include built with makensis);
#  3. the update path: a patched release staged by the running app with
#     the module's stageUpdate, then installed by the next launch.
# Installs the module's development dependencies from its lock file, and
# @electron/fuses; needs no network beyond the npm registry.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

cmake --preset native >/dev/null
cmake --build --preset native --target kavrel-client kavrel-seal
client=$root/build/native/cmd/kavrel-client/kavrel-client
seal=$root/build/native/cmd/kavrel-seal/kavrel-seal

cd clients/node
npm ci --no-audit --no-fund
for f in LICENSE build-tools/LICENSE; do cmp "$f" "$root/LICENSE" || { echo "clients/node/$f differs from LICENSE" >&2; exit 1; }; done
npx tsc --strict --noEmit --module commonjs --target es2020 test/types-check.ts
KAVREL_CLIENT=$client KAVREL_SEAL=$seal npm test

echo "== the documented path"
work=$(mktemp -d)
server_pid=
trap '{ test -z "$server_pid" || kill "$server_pid" 2>/dev/null || true; }; rm -rf "$work"' EXIT
fail() { echo "test-node: $*" >&2; exit 1; }
snippet() { # FILE HEADING LANG: the first LANG block after HEADING
  awk -v h="$2" -v lang="$3" '
    index($0, h) == 1 { found = 1 }
    found && !inside && $0 == "```" lang { inside = 1; next }
    inside && $0 == "```" { exit }
    inside { print }' "$1"
}
echo "== the docs' links: each relative one names a file that exists, and a heading in it"
node "$root/scripts/doc-links.js" "$root/clients/node/README.md" "$root"/clients/node/docs/*.md \
  "$root/README.md" "$root/docs/publishing.md" "$root/docs/design-notes.md"
asar_module=$root/clients/node/node_modules/@electron/asar
asar_fs=$root/clients/node/test/fixtures/asar-fs.js

echo "== publishing.md step 1: kavrel-seal from its .deb"
# The .deb as publishing.md makes it; unpacked rather than installed, so the
# machine stays as it was.
(cd "$root/build/native" && cpack -G DEB >/dev/null)
dpkg-deb -x "$root/build/native/kavrel-seal_1.0.0_amd64.deb" "$work/deb"
seal=$work/deb/usr/bin/kavrel-seal
"$seal" keygen --out "$work/kavrel-client.keyset.json"
echo "== publishing.md step 1: the release key, and rotating it, as pasted"
(cd "$work" && PATH=$(dirname "$seal"):$PATH bash -euo pipefail -c "$(snippet "$root/docs/publishing.md" "### The release key" sh)")
test "$(stat -c %a "$work/release.key")" = 600 || fail "the release key is not owner-only"
grep -q -x -e '-----BEGIN PRIVATE KEY-----' "$work/release.key" || fail "release.key is no PKCS#8 PEM key"
mkdir "$work/rotate"
cp "$work/release.key" "$work/release-keys.json" "$work/rotate/"
(cd "$work/rotate" && PATH=$(dirname "$seal"):$PATH bash -euo pipefail -c "$(snippet "$root/docs/publishing.md" "### Rotating the release key" sh)")
node -e 'const t = JSON.parse(require("fs").readFileSync(process.argv[1]));
  const v = t.roots.map((r) => JSON.parse(Buffer.from(r.payload, "base64")).version);
  if (JSON.stringify(v) !== "[1,2]") throw new Error(`roots ${v}`);' "$work/rotate/release-keys.json"

echo "== publishing.md: a whole release's pending folder, as pasted"
mkdir -p "$work/whole/dist/win-unpacked/resources"
cp "$work/kavrel-client.keyset.json" "$work/release.key" "$work/release-keys.json" "$work/whole/"
printf 'the new Electron\n' >"$work/whole/dist/win-unpacked/Kavrel.exe"
mkdir "$work/whole/src"
printf '{"name":"kavrel","version":"2.0.0"}' >"$work/whole/src/package.json"
node -e 'require(process.argv[1]).createPackage(process.argv[2], process.argv[3])' \
  "$asar_module" "$work/whole/src" "$work/whole/dist/win-unpacked/resources/app.asar"
(cd "$work/whole" && PATH=$(dirname "$seal"):$PATH bash -euo pipefail -c "$(snippet "$root/docs/publishing.md" "### Whole releases" sh)")
cmp "$work/whole/update/files/Kavrel.exe" "$work/whole/dist/win-unpacked/Kavrel.exe" || fail "the whole release lacks the executable"
test -f "$work/whole/update/files/keys/bin.key" || fail "the whole release lacks its manifests"
test -f "$work/whole/update/release.json" || fail "the whole release has no statement"

echo "== the app: the module's tarball kept in vendor/, @electron/asar"
app=$work/app
cp -r test/fixtures/packaged-app "$app"
mkdir "$app/vendor"
# The module as a publisher gets it: a tarball in the app's repository,
# installed as files (a folder installed with "npm install PATH" is a link,
# which asar refuses).
# The README's commands, with this repository for PATH/TO/kavrel-client.
install_snippet=$(awk '/^## Installing/ { f = 1 } f && /^```sh$/ { i = 1; next } i && /^```$/ { exit } i' "$root/clients/node/README.md")
grep -q 'npm install -D ./vendor/kavrel-client-build-tools-1.0.0.tgz' <<<"$install_snippet" || fail "no Installing snippet"
(cd "$app" && rmdir vendor && bash -euo pipefail -c "$(sed -e "s#PATH/TO/kavrel-client#$root#g" -e 's/^npm install /npm install --offline --no-audit --no-fund /' -e '/^git add/d' <<<"$install_snippet")" >/dev/null)
# grep reads the whole list: with -q, tar could die of SIGPIPE (pipefail).
tar -tzf "$app"/vendor/kavrel-client-1.0.0.tgz | grep -x 'package/LICENSE' >/dev/null
tar -tzf "$app"/vendor/kavrel-client-build-tools-1.0.0.tgz | grep -x 'package/LICENSE' >/dev/null
# The runtime holds no build tool; the build tools are all there.
tar -tzf "$app"/vendor/kavrel-client-1.0.0.tgz | grep -E 'build-tools|dev\.js|\.nsh$' && fail "the runtime package holds build tools"
test "$(tar -tzf "$app"/vendor/kavrel-client-build-tools-1.0.0.tgz | LC_ALL=C sort | tr '\n' ' ')" = \
  "package/LICENSE package/after-pack.js package/artifact-build-started.js package/dev.js package/index.d.ts package/index.js package/installer.nsh package/package.json package/private-key-guard.js package/shared-hooks.js " ||
  fail "the build tools' package holds $(tar -tzf "$app"/vendor/kavrel-client-build-tools-1.0.0.tgz)"
test ! -L "$app/node_modules/kavrel-client" && test ! -L "$app/node_modules/kavrel-client-build-tools"
# What a teammate or CI installs from: paths inside the app.
node -e 'const p = require(process.argv[1]); const d = p.dependencies["kavrel-client"], t = p.devDependencies["kavrel-client-build-tools"];
  if (d !== "file:vendor/kavrel-client-1.0.0.tgz" || t !== "file:vendor/kavrel-client-build-tools-1.0.0.tgz") throw new Error(`package.json has ${d}, ${t}`);' "$app/package.json"
(cd "$app" && npm install --prefer-offline --no-audit --no-fund -D "@electron/asar@$(node -p "require('$asar_module/package.json').version")")

# Protected files: a JSON config and 3 MiB of binary beside the archive, a
# text inside it.
node -e 'process.stdout.write(JSON.stringify({ server: "https://kavrel.example", retries: 3, "名前": "カヴレル" }, null, 2))' \
  >"$app/config.json"
head -c 3145728 /dev/urandom >"$app/data.bin"
printf 'travels with the archive\n' >"$app/secret.txt"

echo "== the development loop (npm run dev), twice"
# Electron's files as node_modules/electron/dist holds them: the stand-in
# executable and 8 MiB of other files, which must never reach the archive.
mkdir -p "$work/electron-dist"
cp test/fixtures/electron-standin.js "$work/electron-dist/electron"
head -c 8388608 /dev/zero >"$work/electron-dist/libffmpeg.so"
cp "$client" "$app/vendor/kavrel-client"
cp "$seal" "$app/vendor/kavrel-seal"
# docs/development.md's Linux form, as pasted (kavrel-seal from the .deb on PATH),
# then this walk's other protected files and Electron's files.
dev_snippet=$(awk '/^On Linux, with `kavrel-client` from the Linux archive/ { f = 1 } f && /^npm pkg set/ { print; exit }' "$root/clients/node/docs/development.md")
test -n "$dev_snippet" || fail "no Linux dev-loop snippet in clients/node/docs/development.md"
export PATH=$work/deb/usr/bin:$PATH
(cd "$app" && eval "$dev_snippet")
(cd "$app" && npm pkg set scripts.dev="$(npm pkg get scripts.dev | node -p 'JSON.parse(require("fs").readFileSync(0, "utf8"))') --protect data.bin --protect-in-archive secret.txt --electron $work/electron-dist --log $work/dev-out/main.log")
mkdir "$work/dev-out"
# A script that forgets a module the app loads is refused before packing.
(cd "$app" && npx kavrel-dev --client vendor/kavrel-client --seal kavrel-seal --ship main.js --electron "$work/electron-dist" 2>"$work/dev.err") &&
  fail "kavrel-dev shipped an app without update.js"
grep -q "^kavrel-dev: main.js requires ./update, which does not ship: add each local module the app loads with --ship" "$work/dev.err" ||
  { cat "$work/dev.err"; fail "kavrel-dev did not name the missing module"; }
test ! -e "$app/out/dev/resources/app.asar" || fail "kavrel-dev packed an app without update.js"
for round in 1 2; do
  if [ "$round" = 2 ]; then
    # A test update staged in an earlier round, with a higher version: the
    # next run must launch the build it made, not install this pair.
    mkdir -p "$work/stale/app"
    cp "$app/package.json" "$app/main.js" "$app/update.js" "$work/stale/app/"
    node -e 'const f = process.argv[1]; const p = JSON.parse(require("fs").readFileSync(f)); p.version = "1.2.0"; require("fs").writeFileSync(f, JSON.stringify(p));' "$work/stale/app/package.json"
    (cd "$app" && npx asar pack "$work/stale/app" "$work/stale/app.asar")
    "$seal" pending --keyset "$app/out/dev/kavrel-client.keyset.json" --asar "$work/stale/app.asar" --out "$app/out/dev/update" >/dev/null
  fi
  (cd "$app" && KAVREL_OUT=$work/dev-out KAVREL_ASAR_MODULE=$asar_module KAVREL_ASAR_FS=$asar_fs npm run --silent dev 2>"$work/dev.err")
  cat "$work/dev.err"
  if [ "$round" = 2 ]; then
    grep -q "^kavrel-dev: removed the pending update in out/dev/update, which a launch would have installed over this build" "$work/dev.err" ||
      fail "kavrel-dev did not say it removed the stale pair"
    test -z "$(ls "$app/out/dev/update")" || fail "the stale pair is still in out/dev/update"
    test "$(node -p 'JSON.parse(require(process.argv[1]).extractFile(process.argv[2], "package.json")).version' "$asar_module" "$app/out/dev/resources/app.asar")" = 1.0.0 ||
      fail "the dev loop ran the stale 1.2.0 pair"
  fi
  grep -q "^kavrel-dev: the app wrote to $work/dev-out/main.log:" "$work/dev.err" && grep -q '^  .* read: config' "$work/dev.err" ||
    fail "kavrel-dev did not show the app's log"
  for f in config.json data.bin secret.txt; do cmp "$app/$f" "$work/dev-out/$f"; done
  rm "$work/dev-out"/*.json "$work/dev-out"/*.bin "$work/dev-out"/*.txt
  size=$(stat -c %s "$app/out/dev/resources/app.asar")
  echo "round $round: app.asar $size bytes"
  eval "size_$round=$size"
done
test "$(grep -c ' read: ' "$work/dev-out/main.log")" = 2 || { cat "$work/dev-out/main.log"; fail "the dev loop's launches did not both read"; }
test "$size_1" = "$size_2" || fail "the archive grew from $size_1 to $size_2 bytes between two rounds"
test "$size_2" -lt 1048576 || fail "the archive holds $size_2 bytes"
# Exactly what ships: no key set, no plaintext, no out/, no vendor/, no
# development dependency.
node -e '
  const asar = require(process.argv[1]);
  const files = asar.listPackage(process.argv[2], { isPack: false }).map((f) => f.replace(/\\/g, "/"));
  const outside = files.filter((f) => !/^\/(package\.json|main\.js|update\.js|secret\.txt\.sealed|node_modules(\/kavrel-client(\/.*)?)?)$/.test(f));
  if (outside.length > 0) throw new Error(`the archive holds ${outside.join(", ")}`);
  for (const f of ["/package.json", "/main.js", "/update.js", "/secret.txt.sealed", "/node_modules/kavrel-client/index.js"]) {
    if (!files.includes(f)) throw new Error(`the archive lacks ${f}`);
  }' "$asar_module" "$app/out/dev/resources/app.asar"
grep -r -l 'travels with the archive' "$app/out/dev" && fail "a plaintext reached the development installation"
grep -l '"lifeGateKey"' "$app/out/dev/resources/app.asar" && fail "a key set reached the archive"
grep -l 'kavrel.example' "$app/out/dev/resources/app.asar" && fail "the plaintext config reached the archive"

echo "== the release: the archive from what ships, release, seal"
# The unpacked app as the packager leaves it (Linux names), its archive
# packed from the files electron-builder's "files" would take.
dist=$work/dist/linux-unpacked
mkdir -p "$dist/resources" "$work/ships/node_modules"
cp "$app/package.json" "$app/main.js" "$app/update.js" "$work/ships/"
cp -r "$app/node_modules/kavrel-client" "$work/ships/node_modules/"
"$seal" seal --keyset "$work/kavrel-client.keyset.json" --in "$app/secret.txt" --out "$work/ships/secret.txt.sealed"
(cd "$app" && npx asar pack "$work/ships" "$dist/resources/app.asar")
cp test/fixtures/electron-standin.js "$dist/kavrel"
cp "$client" "$dist/kavrel-client"
cp "$work/kavrel-client.keyset.json" "$dist/"
mkdir "$dist/update" # the installer's CreateDirectory
test ! -e "$dist/keys"
"$seal" release --keyset "$work/kavrel-client.keyset.json" \
  --asar "$dist/resources/app.asar" --bin "$dist/kavrel" --out "$dist/keys" --keys "$work/release-keys.json"
cmp "$work/release-keys.json" "$dist/keys/release-keys.json"
"$seal" verify --keyset "$work/kavrel-client.keyset.json" --key "$dist/keys" \
  --asar "$dist/resources/app.asar" --bin "$dist/kavrel"
for f in config.json data.bin; do
  "$seal" seal --keyset "$work/kavrel-client.keyset.json" --in "$app/$f" \
    --out "$dist/resources/$f.sealed"
done

echo "== publishing.md step 2, as pasted: the manifests and the trust file"
step2=$work/step2
mkdir -p "$step2/dist/win-ia32-unpacked/resources"
cp "$dist/resources/app.asar" "$step2/dist/win-ia32-unpacked/resources/"
cp "$dist/kavrel" "$step2/dist/win-ia32-unpacked/Kavrel.exe"
cp "$work/kavrel-client.keyset.json" "$work/release-keys.json" "$step2/"
(cd "$step2" && PATH=$(dirname "$seal"):$PATH bash -euo pipefail -c "$(snippet "$root/docs/publishing.md" "## 2." sh)")
cmp "$work/release-keys.json" "$step2/dist/win-ia32-unpacked/keys/release-keys.json"

echo "== the user's launch, and a restart through relaunch()"
# From the installation folder (publishing.md, step 6). The app restarts
# once through relaunch(): the new launch starts after this one has ended.
mkdir "$work/out"
# It is given a file and a link, which the restart keeps.
(cd "$dist" && KAVREL_OUT=$work/out KAVREL_RELAUNCH=1 KAVREL_ASAR_MODULE=$asar_module KAVREL_ASAR_FS=$asar_fs \
  ./kavrel-client -method verify-kavrel -key keys -asar resources/app.asar -bin kavrel -next update \
  -- "$work/a doc.kav" 'kavrel://open?doc=1' '')
for _ in $(seq 300); do
  test "$(grep -c ' read: ' "$work/out/main.log")" -ge 2 && break
  sleep 0.1
done
cat "$work/out/main.log"
test "$(grep -c ' read: ' "$work/out/main.log")" = 2 || fail "the relaunched Kavrel did not read"
tokens=$(grep ' read: ' "$work/out/main.log" | sed 's/.* token //')
test "$(echo "$tokens" | sort -u | wc -l)" = 2 || fail "both launches had one token"
# The second launch has ended when its client has removed its token.
second=$(echo "$tokens" | tail -1)
for _ in $(seq 300); do test -e "$second" || break; sleep 0.1; done
test ! -e "$second" || fail "the relaunched launch did not end"
for f in config.json data.bin secret.txt; do cmp "$app/$f" "$work/out/$f"; done
want_args=$(node -e 'console.log(`args ${JSON.stringify(process.argv.slice(1))}`)' "$work/a doc.kav" 'kavrel://open?doc=1' '')
test "$(grep -c -F -x -e "$want_args" <(sed 's/^[^ ]* //' "$work/out/main.log"))" = 2 ||
  fail "the launch and the restart did not both get the file and the link"
echo "== the launch and the restart read every protected file exactly, with the same arguments"

echo "== a direct start, as a shortcut to Kavrel itself would make"
: >"$work/out/main.log"
(cd "$dist" && KAVREL_OUT=$work/out KAVREL_ASAR_MODULE=$asar_module KAVREL_ASAR_FS=$asar_fs ./kavrel) || true
grep -q 'refused: KAVREL_NO_TOKEN : Kavrel was started directly, not through kavrel-client' "$work/out/main.log" ||
  { cat "$work/out/main.log"; fail "a direct start did not say so"; }

echo "== clients/node/README.md's main process, as pasted: a start through the client, a direct one"
# Its archive beside the first one's: the README's snippet as main.js.
dist2=$work/dist2/linux-unpacked
mkdir -p "$work/dist2"
cp -r "$dist" "$dist2"
rm -r "$dist2/keys"
snippet "$root/clients/node/README.md" "## Reading a protected file" js >"$work/ships/main.js"
grep -q 'relaunch()' "$work/ships/main.js"
(cd "$app" && npx asar pack "$work/ships" "$dist2/resources/app.asar")
"$seal" release --keyset "$work/kavrel-client.keyset.json" \
  --asar "$dist2/resources/app.asar" --bin "$dist2/kavrel" --out "$dist2/keys"
mkdir "$work/out2"
export KAVREL_OUT=$work/out2 KAVREL_STANDIN_LOG=$work/out2/starts KAVREL_ASAR_MODULE=$asar_module KAVREL_ASAR_FS=$asar_fs
(cd "$dist2" && ./kavrel-client -method verify-kavrel -key keys -asar resources/app.asar -bin kavrel -next update)
test ! -e "$work/out2/logs/main.log" || { cat "$work/out2/logs/main.log"; fail "the README's main process logged a failure"; }
# Started directly: it logs KAVREL_NO_TOKEN and starts again through the
# client, which gives it a token.
(cd "$dist2" && ./kavrel)
for _ in $(seq 300); do test "$(grep -c '^exit' "$work/out2/starts")" -ge 3 && break; sleep 0.1; done
unset KAVREL_OUT KAVREL_STANDIN_LOG
cat "$work/out2/starts" "$work/out2/logs/main.log"
grep -c '^start \["--token",' "$work/out2/starts" | grep -qx 2 || fail "the direct start was not started again through the client"
grep -c '^start \[\]' "$work/out2/starts" | grep -qx 1 || fail "no direct start"
test "$(grep -c '^exit 0$' "$work/out2/starts")" = 3 || fail "a start did not end well"
test "$(wc -l <"$work/out2/logs/main.log")" = 1 || fail "the README's main process logged more than the direct start"
grep -q 'kavrel-client: KAVREL_NO_TOKEN : Kavrel was started directly' "$work/out2/logs/main.log" || fail "the direct start was not logged"
# A restart that the launch refuses (here bin.key gone): its report waits in
# update/, and the next start logs it once.
mv "$dist2/keys/bin.key" "$work/bin.key"
: >"$work/out2/logs/main.log"
(cd "$dist2" && KAVREL_OUT=$work/out2 KAVREL_ASAR_MODULE=$asar_module KAVREL_ASAR_FS=$asar_fs ./kavrel)
for _ in $(seq 300); do test -e "$dist2/update/launch-failure.txt" && break; sleep 0.1; done
test -e "$dist2/update/launch-failure.txt" || fail "the refused restart left no report"
mv "$work/bin.key" "$dist2/keys/bin.key"
(cd "$dist2" && KAVREL_OUT=$work/out2 KAVREL_ASAR_MODULE=$asar_module KAVREL_ASAR_FS=$asar_fs \
  ./kavrel-client -method verify-kavrel -key keys -asar resources/app.asar -bin kavrel -next update)
cat "$work/out2/logs/main.log"
grep -q -F "the last restart was refused: open $dist2/keys/bin.key: No such file or directory" "$work/out2/logs/main.log" ||
  fail "the next start did not log the refused restart"
test "$(grep -c 'the last restart was refused' "$work/out2/logs/main.log")" = 1 || fail "the refused restart was logged more than once"
test ! -e "$dist2/update/launch-failure.txt" || fail "the report was not taken"

echo "== clients/node/docs/files-and-links.md: opened through the client, twice, the second while the first runs"
# Its "Files, links and a second start" snippet as main.js, in a third
# installation. The first launch opens a file and a link; a second launch
# while it runs hands its file and link to it through second-instance.
dist3=$work/dist3/linux-unpacked
mkdir -p "$work/dist3"
cp -r "$dist" "$dist3"
rm -r "$dist3/keys"
snippet "$root/clients/node/docs/files-and-links.md" "# Files, links and a second start" js >"$work/ships/main.js"
grep -q 'requestSingleInstanceLock' "$work/ships/main.js"
(cd "$app" && npx asar pack "$work/ships" "$dist3/resources/app.asar")
"$seal" release --keyset "$work/kavrel-client.keyset.json" \
  --asar "$dist3/resources/app.asar" --bin "$dist3/kavrel" --out "$dist3/keys"
mkdir -p "$work/out3" "$work/docs"
printf 'one\n' >"$work/docs/first doc.kav"
printf 'two\n' >"$work/docs/second.kav"
export KAVREL_OUT=$work/out3 KAVREL_STANDIN_LOG=$work/out3/starts
launch3() { (cd "$dist3" && ./kavrel-client -method verify-kavrel -key keys -asar resources/app.asar -bin kavrel -next update -- "$@"); }
launch3 "$work/docs/first doc.kav" 'kavrel://open?doc=1' &
first_launch=$!
log3=$work/out3/logs/main.log
for _ in $(seq 300); do test "$(grep -c '' "$log3" 2>/dev/null)" -ge 2 && break; sleep 0.1; done
# The hostile link of CVE-2018-1000006 as one argument, and the same link
# split as a Windows handler's "%1" would split it: both only Kavrel's.
launch3 "$work/docs/second.kav" 'kavrel://open?doc=2" --gpu-launcher="cmd' 'kavrel://open?doc=3' '--gpu-launcher=cmd' ||
  fail "the second launch failed"
for _ in $(seq 300); do test "$(grep -c '' "$log3")" -ge 6 && break; sleep 0.1; done
kill -TERM "$(sed -n 's/^pid //p' "$work/out3/starts" | head -1)"
wait "$first_launch" || fail "the first launch failed"
unset KAVREL_OUT KAVREL_STANDIN_LOG
cat "$work/out3/starts" "$log3"
printf '%s\n' "open file $work/docs/first doc.kav" 'open document 1' "open file $work/docs/second.kav" \
  'refused link "kavrel://open?doc=2\" --gpu-launcher=\"cmd"' 'open document 3' 'refused argument "--gpu-launcher=cmd"' |
  diff - "$log3" || fail "the app did not open what both starts handed on"
grep -c '^start \["--token",' "$work/out3/starts" | grep -qx 2 || fail "both starts were not launches"
test "$(grep -c '^exit 0$' "$work/out3/starts")" = 2 || fail "a start did not end well"
# The protocol handler the snippet registered (Windows' command form), run
# with a hostile link for %1 and split as CommandLineToArgvW splits it: the
# client, its options, and the link's pieces after the --.
handler=$(cat "$work/out3/protocol-kavrel")
node -e '
  const [, handler, link, client] = process.argv;
  const split = require(process.argv[4]);
  const argv = split(handler.replace("%1", link));
  if (!argv[0].endsWith("kavrel-client.exe")) throw new Error(`the handler starts ${argv[0]}`);
  const dd = argv.indexOf("--");
  if (dd < 0 || argv.slice(dd + 1).join(" ") !== "kavrel://open?doc=4 --gpu-launcher=cmd") throw new Error(`handler: ${JSON.stringify(argv)}`);
  require("node:fs").writeFileSync(process.argv[5], JSON.stringify([client, ...argv.slice(1)]));' \
  "$handler" 'kavrel://open?doc=4" --gpu-launcher="cmd' "$dist3/kavrel-client" \
  "$root/clients/node/test/fixtures/split-windows.js" "$work/handler.json"
: >"$log3"
export KAVREL_OUT=$work/out3 KAVREL_STANDIN_LOG=$work/out3/starts-handler
node -e 'const [c, ...a] = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const r = require("child_process").spawnSync(c, a, { stdio: "inherit" }); process.exit(r.status);' "$work/handler.json" &
handler_launch=$!
for _ in $(seq 300); do test "$(grep -c '' "$log3")" -ge 2 && break; sleep 0.1; done
kill -TERM "$(sed -n 's/^pid //p' "$work/out3/starts-handler" | head -1)"
wait "$handler_launch" || fail "the handler's launch failed"
unset KAVREL_OUT KAVREL_STANDIN_LOG
printf '%s\n' 'open document 4' 'refused argument "--gpu-launcher=cmd"' | diff - "$log3" ||
  fail "the registered handler did not hand the link on after --"
echo "== files and links reached the app, the second start through second-instance"

echo "== the README's English for the client's usage listing"
# Each option the listing names, with its text, is a row of the README's
# table (the listing itself stays as the client prints it).
{ "$client" -h 2>&1 || true; } | awk '/^  -/ { opt = $1 " " $2; next } /^ *\t/ { sub(/^ *\t/, ""); print opt "\t" $0 }' >"$work/usage"
test "$(wc -l <"$work/usage")" -ge 10 || fail "the usage listing: $(cat "$work/usage")"
while IFS=$'\t' read -r opt text; do
  grep -q -F -- "| \`$opt\` | \`$text\` |" "$root/README.md" || fail "README.md does not translate $opt ($text)"
done <"$work/usage"

echo "== the docs' snippets, as pasted"
# publishing.md, step 8: the fuses, on a stand-in executable holding
# Electron's fuse wire (sentinel, version 1, eight fuses).
mkdir -p "$work/fuses/dist/win-ia32-unpacked"
snippet "$root/docs/publishing.md" "## 8." js >"$work/fuses/fuses.mjs"
test -s "$work/fuses/fuses.mjs"
node -e 'require("fs").writeFileSync(process.argv[1], Buffer.concat([Buffer.alloc(64, 0x90),
  Buffer.from("dL7pKGdnNz796PbbjQWNKmHXBZaB9tsX"), Buffer.from([1, 8]), Buffer.from("10111100"), Buffer.alloc(64, 0x90)]))' \
  "$work/fuses/dist/win-ia32-unpacked/Kavrel.exe"
(cd "$work/fuses" && npm init -y >/dev/null && npm install --prefer-offline --no-audit --no-fund -D @electron/fuses@1 >/dev/null && node fuses.mjs)
node -e 'const b = require("fs").readFileSync(process.argv[1]); const at = b.indexOf("dL7pKGdnNz796PbbjQWNKmHXBZaB9tsX") + 34;
  const got = b.subarray(at, at + 8).toString(); if (got !== "00000100") throw new Error(`fuses ${got}`);' \
  "$work/fuses/dist/win-ia32-unpacked/Kavrel.exe"
# clients/node/docs/build-tools.md: the electron-builder configuration file loads in
# the app, names both hooks, flips the fuses through electronFuses and
# ships update.js; the build with it is walked below.
snippet "$root/clients/node/docs/build-tools.md" "The configuration, in \`electron-builder.config.js\`" js >"$app/electron-builder.config.js"
(cd "$app" && node -e 'const c = require("./electron-builder.config.js");
  if (typeof c.afterPack !== "function" || typeof c.artifactBuildStarted !== "function") throw new Error("hooks missing");
  if (c.nsis.include !== "node_modules/kavrel-client-build-tools/installer.nsh") throw new Error("no installer.nsh");
  for (const k of ["createDesktopShortcut", "createStartMenuShortcut", "runAfterFinish"]) if (c.nsis[k] !== false) throw new Error(k);
  if (!c.files.includes("update.js")) throw new Error("update.js does not ship");
  if (c.electronFuses.runAsNode !== false || c.electronFuses.enableEmbeddedAsarIntegrityValidation !== false) throw new Error("fuses");')
# The package.json form says the same.
snippet "$root/clients/node/docs/build-tools.md" "(\`KAVREL_KEYSET\`, \`KAVREL_CLIENT_EXE\`, \`KAVREL_SEAL\`)" json >"$work/build-key.json"
node -e 'const { build } = JSON.parse(`{${require("fs").readFileSync(process.argv[1], "utf8")}}`);
  const c = require(process.argv[2]);
  for (const k of ["files", "extraResources", "electronFuses", "nsis"]) {
    if (JSON.stringify(build[k]) !== JSON.stringify(c[k])) throw new Error(`the two configurations differ in ${k}`);
  }' "$work/build-key.json" "$app/electron-builder.config.js"
test -f "$app/node_modules/kavrel-client-build-tools/installer.nsh"
# The NSIS include builds into an installer, with stand-ins for the names
# electron-builder's script defines.
makensis -V2 -DINCLUDE="$app/node_modules/kavrel-client-build-tools/installer.nsh" \
  -DOUT="$work/installer-check.exe" test/fixtures/installer-check.nsi
# An app of another name: electron-builder defines APP_EXECUTABLE_FILENAME
# from its product name, and neither file defines it again.
makensis -V2 -DINCLUDE="$app/node_modules/kavrel-client-build-tools/installer.nsh" -DAPP_EXECUTABLE_FILENAME=Notely.exe \
  -DOUT="$work/installer-notely.exe" test/fixtures/installer-check.nsi
# The app's own include with file types and a URL scheme (docs/build-tools.md's, as
# pasted), built, installed silently under Wine and uninstalled: each
# registry value starts kavrel-client with -- "%1", never Kavrel itself.
mkdir -p "$app/build"
snippet "$root/clients/node/docs/build-tools.md" "**File types and links in the installer.**" nsis >"$app/build/installer.nsh"
grep -q kavrelFileType "$app/build/installer.nsh"
makensis -V2 -DINCLUDE="$app/build/installer.nsh" -DPROJECT_DIR="$app" \
  -DOUT="$work/installer-assoc.exe" test/fixtures/installer-check.nsi
# shellcheck source=wine-env.sh
source "$root/scripts/wine-env.sh"
# No menus, desktop files or MIME types on this machine for the shortcuts
# and associations of a test install.
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d"
inst=$work/inst
mkdir "$inst"
inst_win="Z:${inst//\//\\}"
regval() { # KEY [VALUE]: the data of a value (default: the key's own), "" when missing
  local v=(/ve)
  [ $# -gt 1 ] && v=(/v "$2")
  { wine_run wine reg query "$1" "${v[@]}" </dev/null 2>/dev/null || true; } | tr -d '\r' |
    sed -n 's/^    [^ ].*    REG_SZ    //p; s/^    [^ ].*    REG_SZ$//p'
}
wine_run wine "$work/installer-assoc.exe" /S "/D=$inst_win" </dev/null >/dev/null 2>&1
installed_values=$(
  regval 'HKCU\Software\Classes\kavrel'
  regval 'HKCU\Software\Classes\kavrel' 'URL Protocol' | sed 's/^$/(empty)/'
  regval 'HKCU\Software\Classes\kavrel\DefaultIcon'
  regval 'HKCU\Software\Classes\kavrel\shell\open\command'
  regval 'HKCU\Software\Classes\.kav'
  regval 'HKCU\Software\Classes\Kavrel.Document'
  regval 'HKCU\Software\Classes\Kavrel.Document\DefaultIcon'
  regval 'HKCU\Software\Classes\Kavrel.Document\shell\open\command'
)
wine_run wine "$inst_win\\Uninstall Kavrel.exe" /S "_?=$inst_win" </dev/null >/dev/null 2>&1
left=$(regval 'HKCU\Software\Classes\kavrel'; regval 'HKCU\Software\Classes\.kav'; regval 'HKCU\Software\Classes\Kavrel.Document')
command="\"$inst_win\\kavrel-client.exe\" -method verify-kavrel -key \"$inst_win\\keys\" -asar \"$inst_win\\resources\\app.asar\" -bin \"$inst_win\\Kavrel.exe\" -next \"$inst_win\\update\" -- \"%1\""
printf '%s\n' 'URL:Kavrel link' '(empty)' "$inst_win\\Kavrel.exe,0" "$command" \
  Kavrel.Document 'Kavrel document' "$inst_win\\Kavrel.exe,0" "$command" |
  diff - <(printf '%s\n' "$installed_values") || fail "the installer's registry entries"
test -z "$left" || fail "the uninstaller left: $left"
# The desktop shortcut and its opt-out (KAVREL_NO_DESKTOP_SHORTCUT defined
# before the include): the Start menu shortcut always, the desktop one only
# without it; the uninstaller removes both. A shortcut name of this run's
# own, since other installs may share the Wine prefix.
wuser=$(id -un)
lnk=KavrelWalk$$
desktop_dir=$(wine_run winepath -u "C:\\users\\$wuser\\Desktop" </dev/null 2>/dev/null)
menu_dir=$(wine_run winepath -u "C:\\users\\$wuser\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs" </dev/null 2>/dev/null)
for variant in default no-desktop; do
  defs=(-DSHORTCUT_NAME="$lnk")
  [ "$variant" = no-desktop ] && defs+=(-DKAVREL_NO_DESKTOP_SHORTCUT)
  makensis -V2 "${defs[@]}" -DINCLUDE="$app/node_modules/kavrel-client-build-tools/installer.nsh" \
    -DOUT="$work/installer-$variant.exe" test/fixtures/installer-check.nsi
  mkdir "$work/inst-$variant"
  w="Z:${work//\//\\}\\inst-$variant"
  wine_run wine "$work/installer-$variant.exe" /S "/D=$w" </dev/null >/dev/null 2>&1
  test -e "$menu_dir/$lnk.lnk" || fail "$variant: no Start menu shortcut"
  if [ "$variant" = default ]; then
    test -e "$desktop_dir/$lnk.lnk" || fail "default: no desktop shortcut"
  else
    test ! -e "$desktop_dir/$lnk.lnk" || fail "no-desktop: a desktop shortcut all the same"
  fi
  wine_run wine "$w\\Uninstall Kavrel.exe" /S "_?=$w" </dev/null >/dev/null 2>&1
  test ! -e "$menu_dir/$lnk.lnk" && test ! -e "$desktop_dir/$lnk.lnk" || fail "$variant: the uninstaller left a shortcut"
done
# The handler's command as Windows splits it, a hostile link for %1: the
# client, its options, then -- and the link's pieces.
node -e '
  const argv = require(process.argv[1])(process.argv[2].replace("%1", "kavrel://x\" --gpu-launcher=\"cmd"));
  const want = ["-method", "verify-kavrel", "-key", "K\\keys", "-asar", "K\\resources\\app.asar", "-bin", "K\\Kavrel.exe", "-next", "K\\update", "--", "kavrel://x", "--gpu-launcher=cmd"];
  const got = argv.slice(1).map((a) => a.split(process.argv[3]).join("K"));
  if (JSON.stringify(got) !== JSON.stringify(want)) throw new Error(JSON.stringify(argv));' \
  "$root/clients/node/test/fixtures/split-windows.js" "$command" "$inst_win"

echo "== a build with electron-builder and docs/build-tools.md's configuration, as pasted"
# electron-builder itself, Linux "dir" target, with Electron's files from a
# folder (electronDist): the stand-in executable, carrying Electron's fuse
# wire (sentinel, version 1, eight fuses) in a comment for electronFuses to
# flip. Other targets download tools (7-Zip, NSIS) at build time, which
# this machine cannot. A --dir build makes no distributable, so the hooks'
# release is run by hand, as docs/build-tools.md says for --dir.
(cd "$app" && npm install --prefer-offline --no-audit --no-fund -D electron-builder@26 >/dev/null)
mkdir "$work/eb-electron"
{ cat test/fixtures/electron-standin.js; printf '// fuse wire: dL7pKGdnNz796PbbjQWNKmHXBZaB9tsX\001\01010111100\n'; } >"$work/eb-electron/electron"
chmod 755 "$work/eb-electron/electron"
export KAVREL_KEYSET=$work/kavrel-client.keyset.json
# The sealing commands of docs/build-tools.md, as pasted, and the app's binary too.
(cd "$app" && PATH=$work/deb/usr/bin:$PATH bash -euo pipefail -c "$(snippet "$root/clients/node/docs/build-tools.md" "Seal them with the release key set" sh)")
"$seal" seal --keyset "$KAVREL_KEYSET" --in "$app/data.bin" --out "$app/sealed/beside/data.bin.sealed"
(cd "$app" && PATH=$work/deb/usr/bin:$PATH npx electron-builder --linux dir --config electron-builder.config.js \
  -c.electronDist="$work/eb-electron" -c.electronVersion=30.0.0 >"$work/eb.log" 2>&1) ||
  { cat "$work/eb.log"; fail "electron-builder failed"; }
unset KAVREL_KEYSET
eb=$app/dist/linux-unpacked
exe=$(cd "$eb" && ls | grep -v -x -e resources -e kavrel-client -e kavrel-client.keyset.json)
test "$(echo "$exe" | wc -l)" = 1 || fail "the unpacked app holds $exe"
test "$(stat -c %a "$eb/kavrel-client.keyset.json")" = 600 || fail "the key set is not owner-only"
cmp "$app/vendor/kavrel-client" "$eb/kavrel-client"
node -e 'const b = require("fs").readFileSync(process.argv[1]); const at = b.indexOf("dL7pKGdnNz796PbbjQWNKmHXBZaB9tsX") + 34;
  const got = b.subarray(at, at + 8).toString(); if (got !== "00000100") throw new Error(`fuses ${got}`);' "$eb/$exe"
# Each sealed file where the reading snippets look: beside the archive
# (extraResources) and at its root (files), next to what the dev loop made.
test "$(cd "$eb/resources" && ls | tr '\n' ' ')" = "app.asar config.json.sealed data.bin.sealed " ||
  fail "resources/ holds $(ls "$eb/resources")"
test "$(cd "$app/out/dev/resources" && ls | tr '\n' ' ')" = "app.asar config.json.sealed data.bin.sealed " ||
  fail "the dev loop's resources/ differ from the build's"
node -e '
  const asar = require(process.argv[1]);
  const all = (a) => asar.listPackage(a, { isPack: false }).map((f) => f.replace(/\\/g, "/")).sort();
  const top = (a) => all(a).filter((f) => !f.startsWith("/node_modules/")).join(" ");
  const built = top(process.argv[2]);
  if (built !== "/main.js /node_modules /package.json /secret.txt.sealed /update.js") throw new Error(`the archive holds ${built}`);
  // The same files, the dependency'"'"'s included: no build tool, README or
  // declaration in either.
  const b = all(process.argv[2]), d = all(process.argv[3]);
  const onlyBuilt = b.filter((f) => !d.includes(f)), onlyDev = d.filter((f) => !b.includes(f));
  if (onlyBuilt.length + onlyDev.length > 0) throw new Error(`only the build packs ${onlyBuilt.join(", ")}; only the dev loop ${onlyDev.join(", ")}`);
  if (b.some((f) => /build-tools|README|\.d\.ts$/.test(f))) throw new Error(`the archive holds ${b.join(", ")}`);' \
  "$asar_module" "$eb/resources/app.asar" "$app/out/dev/resources/app.asar"
grep -l 'kavrel.example' "$eb/resources/app.asar" && fail "the plaintext config reached the archive"
# The --dir build made no distributable, so nothing released it: the hooks
# said so, with the commands that do it, run here as printed.
notice=$(grep -A2 -F "kavrel-client build step: $eb was not released" "$work/eb.log") ||
  { cat "$work/eb.log"; fail "the --dir build did not say that it released nothing"; }
test ! -e "$eb/keys" || fail "a --dir build released"
(cd "$app" && PATH=$work/deb/usr/bin:$PATH KAVREL_KEYSET=$work/kavrel-client.keyset.json bash -euo pipefail -c "$(echo "$notice" | sed -n '2,3s/^  //p')")
mkdir "$eb/update" "$work/out-eb"
(cd "$eb" && KAVREL_OUT=$work/out-eb KAVREL_ASAR_MODULE=$asar_module KAVREL_ASAR_FS=$asar_fs \
  ./kavrel-client -method verify-kavrel -key keys -asar resources/app.asar -bin "$exe" -next update)
for f in config.json data.bin secret.txt; do cmp "$app/$f" "$work/out-eb/$f"; done
# fuses.mjs after the build changes the executable that bin.key vouches for:
# why the docs flip fuses through electronFuses instead.
node -e 'const fs = require("fs"); const b = fs.readFileSync(process.argv[1]); b[b.indexOf("dL7pKGdnNz796PbbjQWNKmHXBZaB9tsX") + 34] = 0x31; fs.writeFileSync(process.argv[1], b);' "$eb/$exe"
if "$seal" verify --keyset "$work/kavrel-client.keyset.json" --key "$eb/keys" --asar "$eb/resources/app.asar" --bin "$eb/$exe" 2>"$work/verify.err"; then
  fail "a fuse flipped after the release went unnoticed"
fi
grep -q 'verify bin fail' "$work/verify.err" || { cat "$work/verify.err"; fail "verify did not name the executable"; }
rm -rf "$app/dist"
echo "== electron-builder's build reads every protected file where the snippets and the dev loop put them"
echo "== the documented path: every step passed"

# ---------------------------------------------------------------------------
# The update path (docs/publishing.md, steps 4 and 5): the publisher
# publishes 1.0.0 and then 1.1.0 with a patch from 1.0.0 into a feed folder
# (kavrel-seal publish), served over HTTP as a static host would; the
# running 1.0.0 checks the feed, downloads the patch with progress and
# stages it (the docs' update.js, as pasted), and restarts through
# kavrel-client; the restart installs 1.1.0 and runs it.
echo "== the update path: publish, serve, check, download, restart"
snippet "$root/docs/publishing.md" "## 5." js | diff - test/fixtures/packaged-app/update.js ||
  fail "docs/publishing.md's update.js differs from the one walked here"
(cd "$app" && npm version 1.1.0 --no-git-tag-version >/dev/null)
# What ships again (the README's section above packed its own main.js).
cp "$app/package.json" "$app/main.js" "$app/update.js" "$work/ships/"
# Step 4's commands as pasted, in a folder laid out as they expect.
pub=$work/publish
mkdir -p "$pub/1.0.0/resources" "$pub/1.1.0/resources"
cp "$dist/resources/app.asar" "$pub/1.0.0/resources/"
(cd "$app" && npx asar pack "$work/ships" "$pub/1.1.0/resources/app.asar")
cp "$work/kavrel-client.keyset.json" "$work/release.key" "$work/release-keys.json" "$pub/"
snippet "$root/docs/publishing.md" "## 4." sh >"$work/publish.sh"
grep -q 'kavrel-seal publish' "$work/publish.sh"
(cd "$pub" && PATH=$(dirname "$seal"):$PATH bash -euo pipefail "$work/publish.sh") | tee "$work/publish.out"
grep -q '^  patch releases/1.1.0/from-[0-9a-f]*\.patch from .* (version 1\.0\.0): [0-9]* bytes, [0-9.]*% of the archive$' "$work/publish.out" ||
  fail "publish did not say what it made"
node test/fixtures/static-server.js "$pub/feed" >"$work/server.url" &
server_pid=$!
for _ in $(seq 100); do test -s "$work/server.url" && break; sleep 0.1; done
feed_url=$(head -1 "$work/server.url")
curl -fsS "${feed_url}latest.json" >/dev/null
# The feed is signed: checked here with Node's own Ed25519, from the
# publisher's trust file (DSSE's pre-authentication encoding).
feed_payload() { # FEED TRUSTFILE: the payload of a feed that verifies, on stdout
  node -e '
    const fs = require("fs"), crypto = require("crypto");
    const feed = JSON.parse(fs.readFileSync(process.argv[1]));
    const trust = JSON.parse(fs.readFileSync(process.argv[2]));
    if (feed.kavrelFeed !== 2) throw new Error(`feed format ${feed.kavrelFeed}`);
    const root = JSON.parse(Buffer.from(trust.roots.at(-1).payload, "base64"));
    const payload = Buffer.from(feed.payload, "base64");
    const pae = Buffer.concat([Buffer.from(`DSSEv1 ${Buffer.byteLength(feed.payloadType)} ${feed.payloadType} ${payload.length} `), payload]);
    const key = (k) => crypto.createPublicKey({ key: Buffer.from(k.publicKey, "base64"), format: "der", type: "spki" });
    const ok = feed.payloadType === "application/vnd.kavrel.feed+json" && feed.signatures.some((s) =>
      root.keys.some((k) => k.keyid === s.keyid && crypto.verify(null, pae, key(k), Buffer.from(s.sig, "base64"))));
    if (!ok) throw new Error("the feed does not verify");
    process.stdout.write(payload);' "$1" "$2"
}
feed_payload "$pub/feed/latest.json" "$pub/release-keys.json" >"$work/latest.payload"
node -e 'const p = JSON.parse(require("fs").readFileSync(process.argv[1]));
  if (p.sequence !== 2 || p.releases.length !== 1 || p.releases[0].version !== "1.1.0" || !p.releases[0].statement) throw new Error(JSON.stringify(p));' "$work/latest.payload"
cmp "$pub/release-keys.json" "$pub/feed/release-keys.json"

echo "== publishing.md step 4's refresh job: its run steps as pasted, on a clone of the feed branch"
git init -q --bare "$work/feed-remote.git"
mkdir "$work/refresh"
git -C "$work/refresh" init -q seed
cp -r "$pub/feed/." "$work/refresh/seed/"
git -C "$work/refresh/seed" add -A
git -C "$work/refresh/seed" -c user.name=walk -c user.email=walk@example.com commit -q -m "the published feed"
git -C "$work/refresh/seed" push -q "$work/feed-remote.git" HEAD:feed
# What actions/checkout does with ref: feed and path: feed.
git clone -q -b feed "$work/feed-remote.git" "$work/refresh/feed"
snippet "$root/docs/publishing.md" "### Keeping the feed fresh" yaml >"$work/refresh.yml"
python3 - "$work/refresh.yml" "$work/refresh" <<'PY'
import sys, yaml
wf = yaml.safe_load(open(sys.argv[1]))
assert "schedule" in wf[True] and wf[True]["schedule"][0]["cron"], wf
steps = [s for job in wf["jobs"].values() for s in job["steps"] if "run" in s]
assert len(steps) >= 2, steps
for i, s in enumerate(steps):
    open(f"{sys.argv[2]}/step-{i}.sh", "w").write(s["run"])
PY
for step in "$work"/refresh/step-*.sh; do
  (cd "$work/refresh" && KAVREL_RELEASE_KEY=$(cat "$work/release.key") PATH=$(dirname "$seal"):$PATH \
    bash --noprofile --norc -eo pipefail "$step")
done
git -C "$work/feed-remote.git" show feed:latest.json >"$work/refreshed.json"
feed_payload "$work/refreshed.json" "$pub/release-keys.json" |
  node -e 'const p = JSON.parse(require("fs").readFileSync(0)); if (p.sequence !== 3) throw new Error(`sequence ${p.sequence}`);'
test -z "$(find "$work/refresh" -name '*.partial-*')" || fail "the refresh left staged files"

patch_size=$(node -p 'JSON.parse(require("fs").readFileSync(process.argv[1])).releases[0].patches[0].size' "$work/latest.payload")
: >"$work/out/main.log"
(cd "$dist" && KAVREL_OUT=$work/out KAVREL_FEED_URL=$feed_url KAVREL_ASAR_MODULE=$asar_module KAVREL_ASAR_FS=$asar_fs \
  ./kavrel-client -method verify-kavrel -key keys -asar resources/app.asar -bin kavrel -next update)
# The restart: it runs 1.1.0, which finds itself up to date.
for _ in $(seq 600); do grep -q ' up to date$' "$work/out/main.log" && break; sleep 0.1; done
cat "$work/out/main.log"
kill "$server_pid"
server_pid=
grep -q ' up to date$' "$work/out/main.log" || fail "the restarted Kavrel did not check the feed"
grep -q " progress patch $patch_size/$patch_size [0-9]* B/s\$" "$work/out/main.log" || fail "no progress reported"
grep -q " staged release 1.1.0 (patch, $patch_size bytes downloaded)\$" "$work/out/main.log" ||
  fail "the running app did not stage the patch"
versions=$(grep ' running version ' "$work/out/main.log" | sed 's/.* running version //' | tr '\n' ' ')
test "$versions" = "1.0.0 1.1.0 " || fail "the starts ran versions $versions, not 1.0.0 then 1.1.0"
cmp "$pub/1.1.0/resources/app.asar" "$dist/resources/app.asar"
for f in config.json data.bin secret.txt; do cmp "$app/$f" "$work/out/$f"; done
echo "== the update path: release 1.1.0 published, downloaded, staged and installed by the restart"
