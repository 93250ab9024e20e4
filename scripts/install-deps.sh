#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine
# (run as root). Safe to run again: installed packages and a cached win32
# dependency build are left alone.
set -euo pipefail

WIN32_DEPS_DIR=${KAVREL_WIN32_DEPS:-/var/cache/kavrel-client/win32-deps}
export DEBIAN_FRONTEND=noninteractive

apt_packages=(
  build-essential cmake ninja-build pkg-config python3 python3-cryptography
  libssl-dev libbz2-dev libgtest-dev nlohmann-json3-dev libcli11-dev
  bsdiff dpkg-dev
  g++-mingw-w64-i686-posix wine wine32
)

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  need_update=1
fi
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done

# Debian's source packages are the origin of the win32 OpenSSL and bzip2.
src_list=/etc/apt/sources.list.d/kavrel-deb-src.sources
if [ ! -f "$src_list" ]; then
  cat >"$src_list" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  need_update=1
fi

if [ "${#missing[@]}" -gt 0 ] || [ -n "${need_update:-}" ] || [ ! -f "$WIN32_DEPS_DIR/.done" ]; then
  apt-get update -q
fi
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# MinGW's POSIX thread model is needed for std::thread and friends.
update-alternatives --set i686-w64-mingw32-g++ /usr/bin/i686-w64-mingw32-g++-posix >/dev/null
update-alternatives --set i686-w64-mingw32-gcc /usr/bin/i686-w64-mingw32-gcc-posix >/dev/null

if [ -f "$WIN32_DEPS_DIR/.done" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# A mirror may list a source version that it no longer serves; take the
# newest one that downloads.
fetch_source() {
  local pkg=$1 v
  for v in $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -r -V); do
    rm -f "${pkg}"_*
    if apt-get source -q --download-only "$pkg=$v" >/dev/null 2>&1; then
      echo "using $pkg $v source"
      return 0
    fi
  done
  echo "no $pkg source package could be downloaded" >&2
  return 1
}
fetch_source openssl
fetch_source bzip2
# Debian's own patches break the MinGW assembly; build the upstream tree.
dpkg-source --skip-patches -x openssl_*.dsc openssl-src >/dev/null
dpkg-source -x bzip2_*.dsc bzip2-src >/dev/null

prefix="$WIN32_DEPS_DIR.tmp"
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib"

echo "cross-building libcrypto for i686 MinGW (about a minute)"
(
  cd openssl-src
  ./Configure mingw no-shared no-tests no-engine no-dso no-module no-legacy \
    --cross-compile-prefix=i686-w64-mingw32- --prefix="$prefix" >/dev/null
  make -s -j"$(nproc)" build_libs >/dev/null
  cp libcrypto.a "$prefix/lib/"
  cp -r include/openssl "$prefix/include/"
)

echo "cross-building libbz2 for i686 MinGW"
(
  cd bzip2-src
  objs=()
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    i686-w64-mingw32-gcc -O2 -D_FILE_OFFSET_BITS=64 -c "$f.c" -o "$f.o"
    objs+=("$f.o")
  done
  i686-w64-mingw32-ar rcs "$prefix/lib/libbz2.a" "${objs[@]}"
  cp bzlib.h "$prefix/include/"
)

touch "$prefix/.done"
rm -rf "$WIN32_DEPS_DIR"
mkdir -p "$(dirname "$WIN32_DEPS_DIR")"
mv "$prefix" "$WIN32_DEPS_DIR"
echo "win32 dependencies ready in $WIN32_DEPS_DIR"
