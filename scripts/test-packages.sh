#!/usr/bin/env bash
# Builds the release (scripts/release.sh) and checks its packages the way
# publishers and users use them:
# - SHA256SUMS matches the archives; no package holds a key set; the shipped
#   programs carry no debug information; each archive's bill of materials
#   validates against the CycloneDX schema and names what is linked in.
# - The .deb of kavrel-seal installs with dpkg and runs, and a key set made
#   with the installed tool serves a launch of the client from the .tar.gz.
# - The Windows kavrel-client.exe is a 32-bit program, kavrel-seal.exe a
#   64-bit one.
# - Under Wine: kavrel-seal.exe from its .zip makes a key set and manifests
#   that the Linux tool verifies, and verifies the Linux tool's manifests;
#   its patch applies with the Linux client;
#   kavrel-client.exe from its .zip, code-signed with a throwaway
#   certificate, verifies with osslsigncode and launches the stand-in Kavrel
#   with null standard handles, which reads a protected file through it.
# Run as root (dpkg -i); the package is removed again afterwards unless it
# was installed before.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/wine-env.sh

work=$(mktemp -d)
remove_deb=0
wine_up=0
cleanup() {
  [ "$wine_up" = 1 ] && wine_stop
  rm -rf "$work"
  if [ "$remove_deb" = 1 ]; then dpkg -r kavrel-seal >/dev/null; fi
}
trap cleanup EXIT
fail() {
  echo "packages: $*" >&2
  exit 1
}
python=/usr/bin/python3 # Debian's, with python3-jsonschema

# A package's file list must hold the documents and never a key set.
check_listing() {
  local name=$1 listing=$2 doc
  for doc in README.md LICENSE $([ -e SECURITY.md ] && echo SECURITY.md); do
    grep -q "/$doc\$" <<<"$listing" || fail "$name lacks $doc"
  done
  if grep -qi 'keyset' <<<"$listing"; then fail "$name holds a key set"; fi
}

echo "--- building the release"
bash scripts/release.sh >"$work/release.log" 2>&1 || { tail -n 40 "$work/release.log"; fail "the release build failed"; }
dist=$root/build/dist
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the archives"
cmake --build --preset release-linux --target shipped-kavrel-seal >/dev/null
(cd build/release-linux && cpack -G DEB >/dev/null)
deb=$(ls "$root"/build/release-linux/kavrel-seal_*.deb)
tgz=$(ls "$dist"/kavrel-client-*-linux-*.tar.gz)
zip=$(ls "$dist"/kavrel-client-*-windows-i686.zip)
seal_zip=$(ls "$dist"/kavrel-seal-*-windows-x86_64.zip)

zip_list() { "$python" -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$1"; }
check_listing "$deb" "$(dpkg-deb -c "$deb")"
check_listing "$tgz" "$(tar tzf "$tgz")"
check_listing "$zip" "$(zip_list "$zip")"
check_listing "$seal_zip" "$(zip_list "$seal_zip")"

echo "--- unpacking the archives"
mkdir "$work/unpacked"
tar xzf "$tgz" -C "$work/unpacked"
"$python" -c 'import sys, zipfile; [zipfile.ZipFile(z).extractall(sys.argv[1]) for z in sys.argv[2:]]' \
  "$work/unpacked" "$zip" "$seal_zip"
linux_client=$(echo "$work"/unpacked/kavrel-client-*-linux-*/bin/kavrel-client)
client_exe=$(echo "$work"/unpacked/kavrel-client-*-windows-*/bin/kavrel-client.exe)
seal_exe=$(echo "$work"/unpacked/kavrel-seal-*-windows-*/bin/kavrel-seal.exe)
for f in "$linux_client" "$client_exe" "$seal_exe"; do
  [ -f "$f" ] || fail "an archive lacks $(basename "$f")"
done
if readelf -S --wide "$linux_client" | grep -q ' \.debug_'; then fail "the Linux client carries debug information"; fi
# The client runs on every Windows; kavrel-seal needs more than a 32-bit
# process's 2 GiB for the pairs of a large app.
i686-w64-mingw32-objdump -f "$client_exe" | grep -q 'file format pei-i386$' ||
  fail "kavrel-client.exe is not a 32-bit program"
x86_64-w64-mingw32-objdump -f "$seal_exe" | grep -q 'file format pei-x86-64$' ||
  fail "kavrel-seal.exe is not a 64-bit program"
for f in "$client_exe" "$seal_exe"; do
  if x86_64-w64-mingw32-objdump -h "$f" | grep -q ' \.debug_'; then fail "$(basename "$f") carries debug information"; fi
done

echo "--- the bills of materials against the CycloneDX schema"
(cd "$work" && npm pack --silent @cyclonedx/cyclonedx-library@10.3.0 >/dev/null &&
  tar xzf cyclonedx-cyclonedx-library-*.tgz package/res/schema) || fail "no CycloneDX schemas"
schemas=$work/package/res/schema
sbom_of() { echo "$(dirname "$(dirname "$1")")"/share/doc/kavrel-"$2"/sbom.cdx.json; }
common=(OpenSSL bzip2 nlohmann-json libstdc++)
"$python" scripts/check-sbom.py "$schemas" "$(sbom_of "$linux_client" client)" "$linux_client" \
  "${common[@]}" glibc || fail "the .tar.gz's bill of materials"
"$python" scripts/check-sbom.py "$schemas" "$(sbom_of "$client_exe" client)" "$client_exe" \
  "${common[@]}" mingw-w64-crt winpthreads || fail "the client .zip's bill of materials"
"$python" scripts/check-sbom.py "$schemas" "$(sbom_of "$seal_exe" seal)" "$seal_exe" \
  "${common[@]}" CLI11 libdivsufsort mingw-w64-crt winpthreads ||
  fail "the kavrel-seal .zip's bill of materials"
# The check has teeth: a licence that is no SPDX identifier is refused.
sed 's/"Apache-2.0"/"Apache-2"/' "$(sbom_of "$client_exe" client)" >"$work/damaged.cdx.json"
if "$python" scripts/check-sbom.py "$schemas" "$work/damaged.cdx.json" "$client_exe" 2>/dev/null; then
  fail "a bill of materials with an unknown licence passed the schema"
fi

echo "--- dpkg -i $(basename "$deb")"
dpkg -s kavrel-seal >/dev/null 2>&1 || remove_deb=1
dpkg -i "$deb" >/dev/null
seal=/usr/bin/kavrel-seal
help=$("$seal" --help 2>&1) || fail "kavrel-seal --help failed"
grep -q 'verify' <<<"$help" || fail "kavrel-seal --help does not list its verbs"

echo "--- a launch with the installed kavrel-seal and the client from $(basename "$tgz")"
cd "$work"
client=$linux_client
keyset=$(dirname "$client")/kavrel-client.keyset.json
"$seal" keygen --out "$keyset"
mkdir app keys next tmp
printf 'archive, version 1' >app/app.asar # no asar archive: released with --allow-no-version
# Kavrel: reads a protected file through verify-file, as its child.
cat >app/kavrel <<KAVREL
#!/bin/sh
"$client" -method verify-file -in "$work/secret.sealed" -token "\$2" >"$work/served"
echo "verify-file exit \$?" >"$work/status"
KAVREL
chmod +x app/kavrel
"$seal" release --keyset "$keyset" --asar app/app.asar --bin app/kavrel --out keys --allow-no-version
"$seal" verify --keyset "$keyset" --key keys --asar app/app.asar --bin app/kavrel >/dev/null
printf 'archive, version 2' >new.asar
"$seal" pending --keyset "$keyset" --asar new.asar --out next --allow-no-version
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

echo "--- the Windows programs under Wine"
cd "$root"
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target kavrel-standin >/dev/null
standin=$root/build/win32/tests/kavrel-standin.exe
wine_start || fail "no Wine prefix"
wine_up=1
win=$work/win
mkdir -p "$win/app" "$win/wkeys" "$win/lkeys" "$win/next" "$win/signed"
cd "$win"
wseal() { wine_run wine "$seal_exe" "$@" </dev/null; }
winpath() { local p=${1//\//\\}; echo "Z:$p"; } # Wine's Z: is /
printf 'archive, version 1' >app/app.asar # no asar archive: released with --allow-no-version
cp "$standin" app/Kavrel.exe

echo "--- kavrel-seal.exe and the Linux kavrel-seal: keygen, release and verify"
wseal keygen --out w.keyset.json || fail "kavrel-seal.exe keygen failed"
wseal release --keyset w.keyset.json --asar app/app.asar --bin app/Kavrel.exe --out wkeys --allow-no-version ||
  fail "kavrel-seal.exe release failed"
"$seal" verify --keyset w.keyset.json --key wkeys --asar app/app.asar --bin app/Kavrel.exe >/dev/null ||
  fail "the Linux tool refuses the manifests of kavrel-seal.exe"
"$seal" release --keyset w.keyset.json --asar app/app.asar --bin app/Kavrel.exe --out lkeys --allow-no-version
wseal verify --keyset w.keyset.json --key lkeys --asar app/app.asar --bin app/Kavrel.exe >/dev/null ||
  fail "kavrel-seal.exe refuses the manifests of the Linux tool"
# The other verbs are the same code as the Linux tool's, tested there.

echo "--- kavrel-seal.exe diff, applied by the Linux client"
head -c 300000 /dev/urandom >old.bin
{ head -c 200000 old.bin; printf 'a change'; tail -c 100000 old.bin; } >new.bin
wseal diff --old old.bin --new new.bin --out update.patch || fail "kavrel-seal.exe diff failed"
"$linux_client" -method patch -old old.bin -patch update.patch -new applied.bin ||
  fail "the Linux client refuses the patch of kavrel-seal.exe"
cmp -s applied.bin new.bin || fail "the patch of kavrel-seal.exe does not give the new file"
printf 'a protected payload for Windows' >payload
"$seal" seal --keyset w.keyset.json --in payload --out secret.sealed

echo "--- a code-signed kavrel-client.exe"
openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=Throwaway Kavrel publisher" \
  -addext extendedKeyUsage=codeSigning -keyout sign.key -out sign.crt 2>/dev/null
osslsigncode sign -certs sign.crt -key sign.key -h sha256 -n "Kavrel" \
  -in "$client_exe" -out signed/kavrel-client.exe >/dev/null || fail "osslsigncode sign failed"
osslsigncode verify -CAfile sign.crt -in signed/kavrel-client.exe >verify.log 2>&1 ||
  { cat verify.log; fail "the signed kavrel-client.exe does not verify"; }
if osslsigncode verify -CAfile sign.crt -in "$client_exe" >/dev/null 2>&1; then
  fail "osslsigncode verified an unsigned program"
fi
# What docs/publishing.md tells a user: a copy of the release signed with
# any other certificate has the same Authenticode digest.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Someone else" \
  -keyout other.key -out other.crt 2>/dev/null
osslsigncode sign -certs other.crt -key other.key -h sha256 -in "$client_exe" -out other.exe >/dev/null
digest() { osslsigncode verify -in "$1" 2>/dev/null | grep -m1 'Current message digest'; }
[ -n "$(digest other.exe)" ] && [ "$(digest other.exe)" = "$(digest signed/kavrel-client.exe)" ] ||
  fail "the Authenticode digests of two signed copies of the release differ"
cp w.keyset.json signed/kavrel-client.keyset.json
cat >plan.txt <<PLAN
client $(winpath "$win/signed/kavrel-client.exe")
file $(winpath "$win/secret.sealed")
expect $(winpath "$win/payload")
record $(winpath "$win/record.json")
PLAN
KAVREL_STANDIN_PLAN=$(winpath "$win/plan.txt") wine_run wine signed/kavrel-client.exe \
  -method verify-kavrel -key wkeys -asar app/app.asar -bin app/Kavrel.exe -next next </dev/null ||
  fail "the launch with the signed kavrel-client.exe failed"
"$python" - record.json <<'PY' || fail "the signed kavrel-client.exe did not serve the launched Kavrel"
import json, sys
rec = json.load(open(sys.argv[1]))
null = {"stdin": "null", "stdout": "null", "stderr": "null"}
ok = (rec["stdio"] == null and rec["tokenSeen"] and len(rec["runs"]) == 1
      and rec["runs"][0]["status"] == 0 and rec["runs"][0]["matches"])
if not ok:
    print(json.dumps(rec, indent=1), file=sys.stderr)
sys.exit(0 if ok else 1)
PY
echo "packages: all checks passed"
