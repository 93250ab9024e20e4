#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine
# (run as root). Safe to run again: installed packages and cached Windows
# dependency builds are left alone.
#   --native-only   only what the Linux build needs (used by the demo)
set -euo pipefail

DEPS_ROOT=${KAVREL_DEPS_ROOT:-/var/cache/kavrel-client}
scripts_dir=$(cd "$(dirname "$0")" && pwd)
export DEBIAN_FRONTEND=noninteractive

native_only=
[ "${1:-}" = "--native-only" ] && native_only=1

apt_packages=(
  build-essential cmake ninja-build pkg-config python3 python3-cryptography
  libssl-dev libbz2-dev libgtest-dev nlohmann-json3-dev libcli11-dev libdivsufsort-dev
  bsdiff time
  # the Node module's NSIS include (scripts/test-node.sh)
  nsis
)
if [ -z "$native_only" ]; then
  # The product is the i686 build; its suite runs under Wine's 32-bit side
  # (natively, or under qemu-user below), the x86-64 build's under wine64.
  apt_packages+=(dpkg-dev g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
                 # libFuzzer targets (the fuzz preset)
                 clang libclang-rt-14-dev
                 wine wine32 wine64
                 # Without its preloader wine64 maps its fixed regions after
                 # the loader has run, and a process now and then fails to
                 # start: "failed to map the shared user data: c0000018".
                 wine64-preloader
                 # 32-bit Wine under qemu-user, where 32-bit code cannot run
                 # natively, and the mmap shim it needs (see scripts/qemu-i386/)
                 qemu-user-static gcc-i686-linux-gnu libc6-dev-i386-cross
                 # the release's package check: code signing, the bills of materials
                 osslsigncode python3-jsonschema)
fi

need_update=
if [ -z "$native_only" ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  need_update=1
fi
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done

# Debian's source packages are the origin of the Windows OpenSSL, bzip2 and
# libdivsufsort.
# Their entries are derived from the machine's own apt configuration, so the
# build uses whatever mirror the machine is set up with.
src_list=/etc/apt/sources.list.d/kavrel-deb-src.sources
if [ -z "$native_only" ]; then
  new_src=$(bash "$scripts_dir/deb-src-entries.sh")
  if [ -z "$new_src" ]; then
    echo "no Debian entry in the apt configuration to derive deb-src entries from" >&2
    exit 1
  fi
  if [ "$(cat "$src_list" 2>/dev/null)" != "$new_src" ]; then
    printf '%s\n' "$new_src" >"$src_list"
    need_update=1
  fi
fi

if [ "${#missing[@]}" -gt 0 ] || [ -n "$need_update" ] ||
   { [ -z "$native_only" ] && ! bash "$scripts_dir/build-deps.sh" --cached win32 win64; }; then
  apt-get update -q
fi
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
[ -n "$native_only" ] && exit 0

# MinGW's POSIX thread model is needed for std::thread and friends.
for triple in i686-w64-mingw32 x86_64-w64-mingw32; do
  update-alternatives --set "$triple-g++" "/usr/bin/$triple-g++-posix" >/dev/null
  update-alternatives --set "$triple-gcc" "/usr/bin/$triple-gcc-posix" >/dev/null
done

# Where this machine cannot execute 32-bit x86 code, Wine's i386 side runs
# under qemu-user, with the mmap wrapper from scripts/qemu-i386/ preloaded.
# Each build goes where the loader's $LIB points for its kind of process
# (Debian's multiarch folders); scripts/wine-env.sh names them through $LIB.
shim_dir="$DEPS_ROOT/qemu-i386"
mkdir -p "$shim_dir/lib/i386-linux-gnu" "$shim_dir/lib/x86_64-linux-gnu"
i686-linux-gnu-gcc -O2 -shared -fPIC -o "$shim_dir/lib/i386-linux-gnu/mmap_noreplace.so" \
  "$scripts_dir/qemu-i386/mmap_noreplace.c"
gcc -O2 -shared -fPIC -o "$shim_dir/lib/x86_64-linux-gnu/mmap_noreplace.so" \
  "$scripts_dir/qemu-i386/mmap_noreplace.c"

# Debian registers no qemu-i386 handler on amd64, where i386 normally runs
# natively; a registered handler takes precedence over native execution, so
# by default it is registered only where Wine's 32-bit loader cannot run.
# KAVREL_WIN32_RUNNER=qemu registers it anyway, so that a machine with native
# 32-bit execution runs the win32 suite the way one without it does;
# KAVREL_WIN32_RUNNER=native removes it again where native execution works.
# The handler is machine-wide and stays until then. The F flag opens the
# interpreter now, so it also works inside other mount namespaces and chroots.
binfmt=/proc/sys/fs/binfmt_misc
[ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt" || true
runner=${KAVREL_WIN32_RUNNER:-auto}
case $runner in auto | qemu | native) ;; *)
  echo "KAVREL_WIN32_RUNNER must be auto, qemu or native, not '$runner'" >&2
  exit 1 ;;
esac
runs_32bit_natively() {
  [ ! -e "$binfmt/qemu-i386" ] && timeout 60 /usr/lib/wine/wine --version >/dev/null 2>&1
}
native_failed=
if [ "$runner" = native ] && [ -e "$binfmt/qemu-i386" ]; then
  echo -1 >"$binfmt/qemu-i386"
  runs_32bit_natively || native_failed=1
fi
if [ ! -e "$binfmt/qemu-i386" ] && { [ "$runner" = qemu ] || ! runs_32bit_natively; }; then
  if [ "$runner" = qemu ]; then
    echo "KAVREL_WIN32_RUNNER=qemu: registering qemu-i386 for 32-bit x86 code"
  else
    echo "this machine cannot execute 32-bit x86 code; registering qemu-i386 for it"
  fi
  echo ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
    >"$binfmt/register" || echo "could not register qemu-i386: the win32 tests cannot run here" >&2
fi
if [ -n "$native_failed" ]; then
  echo "KAVREL_WIN32_RUNNER=native: this machine cannot execute 32-bit x86 code itself" >&2
  exit 1
fi

# Static OpenSSL, bzip2 and libdivsufsort for both Windows builds, unless cached.
bash "$scripts_dir/build-deps.sh" win32 win64
