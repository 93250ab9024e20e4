#!/usr/bin/env bash
# Builds the packages and checks them the way a publisher uses them: the
# .deb of kavrel-seal installs with dpkg and runs, a key set made with the
# installed tool serves a launch of the kavrel-client from the .tar.gz, and
# no package holds a key set. Also packs the win32 .zip and checks its
# content. Run as root (dpkg -i); the package is removed again afterwards
# unless it was installed before.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

work=$(mktemp -d)
remove_deb=0
cleanup() {
  rm -rf "$work"
  if [ "$remove_deb" = 1 ]; then dpkg -r kavrel-seal >/dev/null; fi
}
trap cleanup EXIT
fail() {
  echo "packages: $*" >&2
  exit 1
}

# A package's file list must hold the documents and never a key set.
check_listing() {
  local name=$1 listing=$2 doc
  for doc in README.md LICENSE $([ -e SECURITY.md ] && echo SECURITY.md); do
    grep -q "/$doc\$" <<<"$listing" || fail "$name lacks $doc"
  done
  if grep -qi 'keyset' <<<"$listing"; then fail "$name holds a key set"; fi
}

echo "--- building the packages"
cmake --preset native >/dev/null
cmake --build --preset native --target kavrel-client kavrel-seal >/dev/null
(cd build/native && cpack -G DEB >/dev/null && cpack -G TGZ >/dev/null)
deb=$(ls build/native/kavrel-seal_*.deb)
tgz=$(ls build/native/kavrel-client-*-linux-*.tar.gz)
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target kavrel-client kavrel-seal >/dev/null
(cd build/win32 && cpack -G ZIP >/dev/null)
zip=$(ls build/win32/kavrel-client-*-windows-*.zip)

check_listing "$deb" "$(dpkg-deb -c "$deb")"
check_listing "$tgz" "$(tar tzf "$tgz")"
zip_listing=$(python3 -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$zip")
check_listing "$zip" "$zip_listing"
grep -q '/bin/kavrel-client\.exe$' <<<"$zip_listing" || fail "$zip lacks kavrel-client.exe"

echo "--- dpkg -i $deb"
dpkg -s kavrel-seal >/dev/null 2>&1 || remove_deb=1
dpkg -i "$deb" >/dev/null
seal=/usr/bin/kavrel-seal
help=$("$seal" --help 2>&1) || fail "kavrel-seal --help failed"
grep -q 'verify' <<<"$help" || fail "kavrel-seal --help does not list its verbs"

echo "--- a launch with the installed kavrel-seal and the client from $tgz"
cd "$work"
tar xzf "$root/$tgz"
client=$(echo "$work"/kavrel-client-*/bin/kavrel-client)
keyset=$(dirname "$client")/kavrel-client.keyset.json
"$seal" keygen --out "$keyset"
mkdir app keys next tmp
printf 'archive, version 1' >app/app.asar
# Kavrel: reads a protected file through verify-file, as its child.
cat >app/kavrel <<KAVREL
#!/bin/sh
"$client" -method verify-file -in "$work/secret.sealed" -token "\$2" >"$work/served"
echo "verify-file exit \$?" >"$work/status"
KAVREL
chmod +x app/kavrel
"$seal" release --keyset "$keyset" --asar app/app.asar --bin app/kavrel --out keys
"$seal" verify --keyset "$keyset" --key keys --asar app/app.asar --bin app/kavrel >/dev/null
printf 'archive, version 2' >new.asar
"$seal" pending --keyset "$keyset" --asar new.asar --out next
printf 'a protected payload' >payload
"$seal" seal --keyset "$keyset" --in payload --out secret.sealed

TMPDIR=$work/tmp "$client" -method verify-kavrel -key keys -asar app/app.asar -bin app/kavrel \
  -next next || fail "the launch failed"
[ "$(cat status)" = "verify-file exit 0" ] || fail "Kavrel was refused: $(cat status)"
cmp -s served payload || fail "Kavrel got other bytes than the payload"
cmp -s app/app.asar new.asar || fail "the pending update was not installed"
"$seal" verify --keyset "$keyset" --key keys --asar app/app.asar --bin app/kavrel >/dev/null ||
  fail "the installed update does not verify"
[ -z "$(ls tmp)" ] || fail "the launch token was left behind"
echo "packages: all checks passed"
