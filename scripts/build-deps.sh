#!/usr/bin/env bash
# Cross-builds the static OpenSSL, bzip2 and libdivsufsort of the Windows builds from
# Debian's source packages into $KAVREL_DEPS_ROOT/NAME-deps (default
# /var/cache/kavrel-client). Called by install-deps.sh, which sets up the
# deb-src entries and the compilers; scripts/reproduce.sh calls it with an
# empty folder of its own.
#   build-deps.sh NAME...            NAME: win32, win64; a cached one is kept
#   build-deps.sh --cached NAME...   exit 0 when every NAME is cached
# The result depends only on the source packages and this recipe, not on
# the folder or the time of the build: in-tree builds with relative paths,
# SOURCE_DATE_EPOCH from the package's changelog for the date OpenSSL
# records, and archives without times or owners.
set -euo pipefail

DEPS_ROOT=${KAVREL_DEPS_ROOT:-/var/cache/kavrel-client}
# Changed with the recipe, so that a cache made by an older one is rebuilt.
recipe="kavrel-deps 3"

cached() { [ "$(cat "$DEPS_ROOT/$1-deps/.done" 2>/dev/null)" = "$recipe" ]; }
if [ "${1:-}" = --cached ]; then
  shift
  for name; do cached "$name" || exit 1; done
  exit 0
fi

todo=()
for name; do cached "$name" || todo+=("$name"); done
[ "${#todo[@]}" -gt 0 ] || exit 0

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
fetch_source libdivsufsort

# build_deps NAME TRIPLE OPENSSL_TARGET: static libcrypto, libbz2 and
# libdivsufsort (32- and 64-bit indexes).
build_deps() {
  local name=$1 triple=$2 target=$3
  local dest="$DEPS_ROOT/$name-deps" prefix="$DEPS_ROOT/$name-deps.tmp"
  rm -rf "$prefix" openssl-src bzip2-src divsufsort-src divsufsort-build
  mkdir -p "$prefix/include" "$prefix/lib"
  # Debian's own patches break the MinGW assembly; build the upstream tree.
  dpkg-source --skip-patches -x openssl_*.dsc openssl-src >/dev/null
  dpkg-source -x bzip2_*.dsc bzip2-src >/dev/null
  dpkg-source -x libdivsufsort_*.dsc divsufsort-src >/dev/null
  local ssl_version bz2_version dss_version
  ssl_version=$(dpkg-parsechangelog -l openssl-src/debian/changelog -SVersion)
  bz2_version=$(dpkg-parsechangelog -l bzip2-src/debian/changelog -SVersion)
  dss_version=$(dpkg-parsechangelog -l divsufsort-src/debian/changelog -SVersion)

  echo "cross-building libcrypto for $triple (a few minutes)"
  (
    cd openssl-src
    # The "built on" date in libcrypto (crypto/buildinf.h).
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l debian/changelog -STimestamp)
    export SOURCE_DATE_EPOCH
    ./Configure "$target" no-shared no-tests no-engine no-dso no-module no-legacy \
      --cross-compile-prefix="$triple-" >/dev/null
    make -s -j"$(nproc)" build_libs ARFLAGS=rD >/dev/null 2>&1
    cp libcrypto.a "$prefix/lib/"
    cp -r include/openssl "$prefix/include/"
  )
  echo "cross-building libbz2 for $triple"
  (
    cd bzip2-src
    for f in blocksort huffman crctable randtable compress decompress bzlib; do
      "$triple-gcc" -O2 -c "$f.c" -o "$f.o"
    done
    "$triple-ar" rcsD "$prefix/lib/libbz2.a" blocksort.o huffman.o crctable.o randtable.o \
      compress.o decompress.o bzlib.o
    cp bzlib.h "$prefix/include/"
  )
  build_divsufsort "$triple" "$prefix"
  # What each library was built from, for the bills of materials.
  printf '%s\t%s\t%s\t%s\n' \
    libcrypto.a openssl "$ssl_version" "the upstream tree, without Debian's patches" \
    libbz2.a bzip2 "$bz2_version" "with Debian's patches" \
    libdivsufsort.a libdivsufsort "$dss_version" "with Debian's patches" \
    libdivsufsort64.a libdivsufsort "$dss_version" "with Debian's patches" >"$prefix/SOURCES"
  echo "$recipe" >"$prefix/.done"
  rm -rf "$dest"
  mv "$prefix" "$dest"
  echo "$name dependencies ready in $dest"
}

# build_divsufsort TRIPLE PREFIX: static libdivsufsort and libdivsufsort64
# from divsufsort-src, through its own CMake build; archives without times.
build_divsufsort() {
  local triple=$1 prefix=$2
  echo "cross-building libdivsufsort for $triple"
  cmake -S divsufsort-src -B divsufsort-build -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_C_COMPILER="$triple-gcc" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DIVSUFSORT64=ON \
    -DCMAKE_C_ARCHIVE_CREATE="<CMAKE_AR> qcD <TARGET> <OBJECTS>" \
    -DCMAKE_C_ARCHIVE_FINISH="<CMAKE_RANLIB> -D <TARGET>" -Wno-dev -Wno-deprecated >/dev/null
  cmake --build divsufsort-build >/dev/null
  cp divsufsort-build/lib/libdivsufsort.a divsufsort-build/lib/libdivsufsort64.a "$prefix/lib/"
  cp divsufsort-build/include/divsufsort.h divsufsort-build/include/divsufsort64.h \
    "$prefix/include/"
}

mkdir -p "$DEPS_ROOT"
for name in "${todo[@]}"; do
  case $name in
  win32) build_deps win32 i686-w64-mingw32 mingw ;;
  win64) build_deps win64 x86_64-w64-mingw32 mingw64 ;;
  *) echo "unknown dependency set $name" >&2; exit 2 ;;
  esac
done
