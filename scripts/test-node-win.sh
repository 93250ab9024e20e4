#!/usr/bin/env bash
# The Node module's suite (clients/node) on Windows Node under Wine, against
# the i686 kavrel-client and kavrel-seal: the module runs inside Kavrel's
# main process on Windows, and most Electron apps there are x64 while the
# client they start is i686. Two runs at once, each with a node.exe from
# npm: x86 and x64. Windows Node needs a prefix that reports Windows 10;
# this script keeps its own, so the client's suite runs in the default one
# unchanged.
#   KAVREL_NODE_WIN_ARCHS   which runs (default "x86 x64")
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

deps=${KAVREL_DEPS_ROOT:-/var/cache/kavrel-client}
node_version=22.23.2
archs=${KAVREL_NODE_WIN_ARCHS:-x86 x64}

export WINEPREFIX=${KAVREL_NODE_WINEPREFIX:-${HOME:-/root}/.wine-kavrel-node}
. scripts/wine-env.sh
# Under qemu-user, 32-bit programs with threads running at once crash or
# hang (docs/design-notes.md, "32-bit Wine under qemu-user"): there the x86
# node.exe cannot run, and the x64 one still starts the i686 client.
if [ -n "$WINE_PRELOAD" ] && [ -z "${KAVREL_NODE_WIN_ARCHS:-}" ]; then
  echo "=== node module on Windows Node: 32-bit code runs under qemu-user here; x64 node.exe only"
  archs=x64
fi

fail() { echo "test-node-win: $*" >&2; exit 1; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# node.exe from the npm packages, kept outside the repository. npm refuses
# to install them on Linux, so each is unpacked from its tarball.
for arch in $archs; do
  node_dir=$deps/node-win/$arch-$node_version
  [ -f "$node_dir/package/bin/node.exe" ] && continue
  mkdir -p "$deps/node-win" || exit 1
  tmp=$(mktemp -d "$deps/node-win/.get-XXXXXX") || exit 1
  (cd "$tmp" && npm pack --silent "node-win-$arch@$node_version" >/dev/null &&
    tar -xzf "node-win-$arch-$node_version.tgz" && rm "node-win-$arch-$node_version.tgz") ||
    { rm -rf "$tmp"; fail "could not fetch node-win-$arch@$node_version"; }
  # Another run may have put it in place meanwhile: the first rename wins.
  mv -T "$tmp" "$node_dir" 2>/dev/null || rm -rf "$tmp"
done

cmake --preset win32 >/dev/null || exit 1
cmake --build --preset win32 --target kavrel-client kavrel-seal node-program kavrel-exits sea-inject || exit 1
build=$root/build/win32
(cd clients/node && { [ -d node_modules/@electron/asar ] || npm ci --no-audit --no-fund; }) || exit 1

trap wine_stop EXIT
wine_start || fail "no Wine prefix at $WINEPREFIX"
# Node ends at once on an older Windows ("only supported on Windows 8.1").
# The server's registry, not system.reg, which it writes later.
reports_win10() {
  wine_run wine reg query 'HKLM\Software\Microsoft\Windows NT\CurrentVersion' /v CurrentMajorVersionNumber \
    </dev/null 2>/dev/null | grep -q 'REG_DWORD *0xa\b'
}
if ! reports_win10; then
  # Set with a server of its own that ends on its own, which saves the
  # registry; a killed server drops what it has not saved yet.
  wine_stop
  wine_run wine winecfg /v win10 </dev/null >/dev/null 2>&1
  wineserver -w </dev/null >/dev/null 2>&1
  wine_start || fail "no Wine server for $WINEPREFIX"
  reports_win10 || fail "the prefix $WINEPREFIX does not report Windows 10"
fi

# The https: test's certificate: Windows Node runs no Linux openssl.
mkdir -p "$build/node-win-tls" &&
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$build/node-win-tls/key.pem" -out "$build/node-win-tls/cert.pem" 2>/dev/null || fail "openssl req failed"
# The proxy test's CA and the certificate it signed for 127.0.0.1 and
# localhost (ca.pem, srv.key, srv.pem), as that test makes them on Linux.
(cd "$build/node-win-tls" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj '/CN=kavrel test CA' &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost &&
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >ext &&
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext) \
  >/dev/null 2>&1 || fail "openssl could not make the proxy test's CA"

out=$build/node-win
for m in "$out"/*-small; do mountpoint -q "$m" 2>/dev/null && umount "$m"; done
rm -rf "$out" && mkdir -p "$out"

# The stand-in Kavrel of the launch tests is the process the client starts
# and that reads, as Electron's executable is: a copy of each node.exe made
# a single executable application that runs NAME.js beside it.
for arch in $archs; do
  app=$out/$arch-node-app
  mkdir -p "$app" && cp tests/node-program/sea_main.js "$app/" &&
    printf '{"main":"sea_main.js","output":"sea.blob","disableExperimentalSEAWarning":true}' >"$app/sea.json" &&
    cp "$deps/node-win/$arch-$node_version/package/bin/node.exe" "$app/node-app.exe" || exit 1
  (cd "$app" && wine_run wine "$deps/node-win/$arch-$node_version/package/bin/node.exe" --experimental-sea-config sea.json \
    </dev/null >sea.log 2>&1 &&
    wine_run wine "$build/tests/node-program/sea-inject.exe" node-app.exe sea.blob </dev/null >>sea.log 2>&1) ||
    { cat "$app/sea.log"; fail "could not make $arch node.exe into the stand-in Kavrel"; }
done

# The no-room test's small file system (1 MiB, as the test mounts on
# Linux), one per run: Windows Node runs no mount. Without the rights to
# mount, that test skips and says why.
small_fs() {
  mkdir -p "$out/$1-small" && mount -t tmpfs -o size=1m tmpfs "$out/$1-small" 2>/dev/null &&
    mounted+=("$out/$1-small")
}
mounted=()
unmount_all() { for m in "${mounted[@]}"; do umount "$m"; done; }
trap 'unmount_all; wine_stop' EXIT

files=$(cd clients/node && node -p 'require("./package.json").scripts.test.replace(/^node --test /, "")')
pids=()
for arch in $archs; do
  node=$deps/node-win/$arch-$node_version/package/bin/node.exe
  small=
  small_fs "$arch" && small=$(winpath "$out/$arch-small")
  # Windows Node's stdio to a Unix pipe fails (EBADF): files only.
  (
    cd clients/node
    [ -z "$small" ] || export KAVREL_TEST_SMALL_FS=$small
    start=$SECONDS
    KAVREL_CLIENT=$(winpath "$build/cmd/kavrel-client/kavrel-client.exe") \
      KAVREL_SEAL=$(winpath "$build/cmd/kavrel-seal/kavrel-seal.exe") \
      KAVREL_TEST_PROGRAMS=$(winpath "$build/tests/node-program") \
      KAVREL_TEST_TLS_DIR=$(winpath "$build/node-win-tls") \
      KAVREL_TEST_NODE_APP=$(winpath "$out/$arch-node-app/node-app.exe") \
      wine_run wine "$node" --test --test-reporter=spec --test-reporter-destination=stdout \
      --test-reporter=tap --test-reporter-destination="$(winpath "$out/$arch.tap")" $files \
      </dev/null >"$out/$arch.log" 2>&1
    echo "$? $((SECONDS - start))" >"$out/$arch.status"
  ) &
  pids+=($!)
done
wait "${pids[@]}"

status=0
for arch in $archs; do
  read -r rc secs <"$out/$arch.status"
  count() { grep -E "^# $1 [0-9]+$" "$out/$arch.tap" | tail -1 | awk '{print $3}'; }
  echo "=== node module on Windows Node $node_version $arch (i686 client): $(count pass) passed," \
    "$(count skipped) skipped, $(count fail) failed in $secs s"
  grep -E '^ *ok [0-9]+ - .* # SKIP' "$out/$arch.tap" | sed -E 's/^ *ok [0-9]+ - /  skipped: /'
  if [ "$rc" != 0 ]; then
    cat "$out/$arch.log"
    echo "=== node module on Windows Node $arch: FAILED (log: $out/$arch.log)"
    status=1
  fi
done
exit $status
