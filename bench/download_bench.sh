#!/usr/bin/env bash
# Updates over the network: the module's checkForUpdate and downloadUpdate
# against a feed that kavrel-seal publish made, served on localhost by a
# static server (clients/node/test/fixtures/static-server.js).
#  1. Bytes over the wire: for real archive pairs (typescript 5.4.5 ->
#     5.5.4; next 14.1.0 -> 14.2.0 with react 18.2.0, no optional
#     packages), packed with @electron/asar, what an installation of the old
#     archive downloads (the patch) against the whole archive, and against
#     the whole archive compressed with zstd -19 (a compressed full
#     download's size).
#  2. Throughput: a full download of a 512 MiB archive (SIZE_MIB) against
#     curl from the same server, 3 rounds in turn, medians; the module's
#     time is until the file is whole and its SHA-256 checked (staging is
#     timed too, apart). Peak memory (GNU time's maximum resident set) of
#     the whole downloadUpdate at 64 MiB and at SIZE_MIB.
#
#   bench/download_bench.sh [BUILD]   (default build/native)
#
# PARTS (default "bytes throughput") picks the parts; ROUNDS (default 3).
# BASE_MODULE=DIR (a checkout's clients/node) times that module too, in turn
# with this one and curl in every round (an A/B of a change). THROUGH picks
# how the module reaches the server: "direct" (default), "proxy" (a CONNECT
# and forwarding proxy on localhost, bench/proxy.js, named by HTTP_PROXY) or
# "electron-net" (the module inside the stand-in of Electron's net,
# clients/node/test/fixtures/electron-net-standin.js). Run it under
# `taskset -c 0,1` for the 2-CPU figures.
#
# The npm packages are installed with npm (the machine's npm configuration)
# into DOWNLOAD_BENCH_WORK (default /tmp/kavrel-download-bench), where they
# stay for later runs. Never run by the test command.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
# shellcheck source=bench/bench_lib.sh
source bench/bench_lib.sh

build=${1:-build/native}
seal=$here/$build/cmd/kavrel-seal/kavrel-seal
client=$here/$build/cmd/kavrel-client/kavrel-client
require_programs "$build" "$seal" "$client"
[ -x /usr/bin/time ] || install_bench_tools
module=$here/clients/node
[ -d "$module/node_modules/@electron/asar" ] || (cd "$module" && npm ci --no-audit --no-fund >&2)
cache=${DOWNLOAD_BENCH_WORK:-/tmp/kavrel-download-bench}
size_mib=${SIZE_MIB:-512}
rounds=${ROUNDS:-3}
mkdir -p "$cache"
work=$(mktemp -d "${BENCH_TMP:-/tmp}/kavrel-download-bench.XXXXXX")
server_pid=
proxy_pid=
cleanup() {
  test -z "$server_pid" || kill "$server_pid" 2>/dev/null || true
  test -z "$proxy_pid" || kill "$proxy_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# pack NAME PACKAGE...: $cache/NAME.asar, the packages' node_modules packed.
pack() {
  local name=$1
  shift
  [ -f "$cache/$name.asar" ] && return
  local dir=$cache/sets/$name
  rm -rf "$dir" && mkdir -p "$dir"
  echo '{"private": true}' >"$dir/package.json"
  (cd "$dir" && npm install --no-save --ignore-scripts --no-audit --no-fund --loglevel=error "$@" >&2)
  # The app's own package.json at the root gives the archive its version.
  node -e 'require("fs").writeFileSync(process.argv[1], JSON.stringify({ name: "bench", version: process.argv[2] }))' \
    "$dir/node_modules/package.json" "$(echo "$name" | sed 's/.*-//')"
  node -e 'require(process.argv[1]).createPackage(process.argv[2], process.argv[3])' \
    "$module/node_modules/@electron/asar" "$dir/node_modules" "$cache/$name.asar.tmp"
  mv "$cache/$name.asar.tmp" "$cache/$name.asar"
}

# serve FOLDER: starts the static server; sets url.
serve() {
  test -z "$server_pid" || kill "$server_pid"
  node "$module/test/fixtures/static-server.js" "$1" >"$work/url" &
  server_pid=$!
  for _ in $(seq 100); do test -s "$work/url" && break; sleep 0.1; done
  url=$(head -1 "$work/url")
}

# install OLD: an installation of OLD in $work/inst (client, archive, update/).
install() {
  rm -rf "$work/inst"
  mkdir -p "$work/inst/resources" "$work/inst/update"
  cp "$client" "$work/inst/kavrel-client"
  cp "$1" "$work/inst/resources/app.asar"
}

drive() {
  node bench/download_bench_driver.js "$module" "$url" "$work/inst/resources/app.asar" \
    "$work/inst/update" "$work/inst/kavrel-client"
}

echo "$(load_note)"
"$seal" keygen --out "$work/keyset.json" >/dev/null

parts=${PARTS:-bytes throughput}
if [[ " $parts " == *" bytes "* ]]; then
echo
echo "## Bytes over the wire (patch path against the whole archive)"
echo
echo "| pair | archive | patch downloaded | share of the archive | archive, zstd -19 | patch / zstd archive |"
echo "|---|---|---|---|---|---|"
pair() { # LABEL OLD NEW
  local label=$1 old=$2 new=$3 feed=$work/feed-$RANDOM
  "$seal" publish --unsigned --keyset "$work/keyset.json" --asar "$old" --channel latest --out "$feed" >/dev/null
  "$seal" publish --unsigned --keyset "$work/keyset.json" --asar "$new" --from "$old" --channel latest --out "$feed" >&2
  serve "$feed"
  install "$old"
  local out kind got size zst
  out=$(drive)
  kind=$(node -p 'JSON.parse(process.argv[1]).kind' "$out")
  got=$(node -p 'JSON.parse(process.argv[1]).downloadedBytes' "$out")
  size=$(node -p 'JSON.parse(process.argv[1]).archiveSize' "$out")
  [ "$kind" = patch ] || { echo "$label: downloaded $kind, not the patch" >&2; exit 1; }
  cmp "$new" "$work/inst/update/app.asar"
  zst=$(zstd -19 -T0 -q -c "$new" | wc -c)
  awk -v l="$label" -v s="$size" -v g="$got" -v z="$zst" 'BEGIN {
    printf "| %s | %d | %d | %.1f%% | %d | %.1f%% |\n", l, s, g, 100 * g / s, z, 100 * g / z }'
  emit download-bytes "$label" "$size" "$got" "$zst"
  rm -rf "$feed"
}
pack ts-5.4.5 typescript@5.4.5
pack ts-5.5.4 typescript@5.5.4
pair "typescript 5.4.5→5.5.4" "$cache/ts-5.4.5.asar" "$cache/ts-5.5.4.asar"
pack next-14.1.0 --omit=optional next@14.1.0 react@18.2.0 react-dom@18.2.0
pack next-14.2.0 --omit=optional next@14.2.0 react@18.2.0 react-dom@18.2.0
pair "next 14.1.0→14.2.0" "$cache/next-14.1.0.asar" "$cache/next-14.2.0.asar"
fi
[[ " $parts " == *" throughput "* ]] || exit 0

# big MIB VERSION: an archive of MIB MiB of random data with that version.
big() {
  local dir=$work/big-src
  rm -rf "$dir" && mkdir -p "$dir"
  echo "{\"name\":\"bench\",\"version\":\"$2\"}" >"$dir/package.json"
  head -c "$(($1 * 1048576))" /dev/urandom >"$dir/data.bin"
  node -e 'require(process.argv[1]).createPackage(process.argv[2], process.argv[3])' \
    "$module/node_modules/@electron/asar" "$dir" "$work/big-$1.asar"
  rm -rf "$dir"
}

through=${THROUGH:-direct}
# What the module's runs (not curl's) are started with.
via=(env)
curl_via=()
case $through in
direct) ;;
proxy)
  node bench/proxy.js >"$work/proxy-url" &
  proxy_pid=$!
  for _ in $(seq 100); do test -s "$work/proxy-url" && break; sleep 0.1; done
  via=(env "HTTP_PROXY=$(head -1 "$work/proxy-url")" NO_PROXY=)
  curl_via=(-x "$(head -1 "$work/proxy-url")" --noproxy '')
  ;;
electron-net) via=(env BENCH_THROUGH=electron-net) ;;
*) echo "THROUGH is direct, proxy or electron-net, not $through" >&2; exit 2 ;;
esac

echo
echo "## A full download on localhost: downloadUpdate against curl ($through)"
echo
small=$work/small.asar
echo '{"name":"bench","version":"0.1.0"}' >"$work/pkg.json"
mkdir -p "$work/small-src" && cp "$work/pkg.json" "$work/small-src/package.json"
node -e 'require(process.argv[1]).createPackage(process.argv[2], process.argv[3])' \
  "$module/node_modules/@electron/asar" "$work/small-src" "$small"
: >"$work/mem.txt"
: >"$work/mem-base.txt"
for mib in 64 "$size_mib"; do
  big "$mib" 1.0.0
  feed=$work/feed-big
  rm -rf "$feed"
  "$seal" publish --unsigned --keyset "$work/keyset.json" --asar "$work/big-$mib.asar" --channel latest --out "$feed" >/dev/null
  rm "$work/big-$mib.asar"
  serve "$feed"
  archive_url="${url}releases/1.0.0/app.asar"
  : >"$work/res-curl.txt"
  : >"$work/res-module.txt"
  : >"$work/res-stage.txt"
  : >"$work/res-base.txt"
  for _ in $(seq "$rounds"); do
    sync
    TIMEFORMAT=%3R
    { time curl "${curl_via[@]}" -fsS -o "$work/curl.out" "$archive_url"; } 2>>"$work/res-curl.txt"
    rm -f "$work/curl.out"
    sync
    install "$small"
    "${via[@]}" /usr/bin/time -f '%M' -o "$work/rss.txt" node bench/download_bench_driver.js "$module" "$url" \
      "$work/inst/resources/app.asar" "$work/inst/update" "$work/inst/kavrel-client" >"$work/out.json"
    node -p 'const r = JSON.parse(require("fs").readFileSync(process.argv[1])); (r.fetchMs / 1000).toFixed(3)' \
      "$work/out.json" >>"$work/res-module.txt"
    node -p 'const r = JSON.parse(require("fs").readFileSync(process.argv[1])); ((r.totalMs - r.fetchMs) / 1000).toFixed(3)' \
      "$work/out.json" >>"$work/res-stage.txt"
    echo "$mib $(tail -1 "$work/rss.txt")" >>"$work/mem.txt"
    if [ -n "${BASE_MODULE:-}" ]; then
      sync
      install "$small"
      "${via[@]}" /usr/bin/time -f '%M' -o "$work/rss.txt" node bench/download_bench_driver.js "$BASE_MODULE" "$url" \
        "$work/inst/resources/app.asar" "$work/inst/update" "$work/inst/kavrel-client" >"$work/out.json"
      node -p 'const r = JSON.parse(require("fs").readFileSync(process.argv[1])); (r.fetchMs / 1000).toFixed(3)' \
        "$work/out.json" >>"$work/res-base.txt"
      echo "$mib $(tail -1 "$work/rss.txt")" >>"$work/mem-base.txt"
    fi
  done
  if [ "$mib" = "$size_mib" ]; then
    c=$(sort -g "$work/res-curl.txt" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
    m=$(sort -g "$work/res-module.txt" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
    s=$(sort -g "$work/res-stage.txt" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
    awk -v mib="$mib" -v c="$c" -v m="$m" -v s="$s" -v r="$rounds" -v t="$through" 'BEGIN {
      printf "| what (%d MiB, medians of %d) | time | throughput |\n|---|---|---|\n", mib, r
      printf "| curl -o FILE%s | %.2f s | %.0f MiB/s |\n", (t == "proxy" ? " -x PROXY" : ""), c, mib / c
      printf "| downloadUpdate, until whole and checked | %.2f s | %.0f MiB/s (%.2fx curl; goal >= 0.9x) |\n", m, mib / m, c / m
      printf "| downloadUpdate, then staging (copy, flush, SHA-256, version) | %.2f s | |\n", s }'
    if [ -n "${BASE_MODULE:-}" ]; then
      b=$(sort -g "$work/res-base.txt" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
      awk -v mib="$mib" -v c="$c" -v b="$b" 'BEGIN {
        printf "| BASE_MODULE downloadUpdate, until whole and checked | %.2f s | %.0f MiB/s (%.2fx curl) |\n", b, mib / b, c / b }'
    fi
    emit download-throughput "$mib" "$c" "$m"
  fi
  rm -rf "$feed"
done
echo
/usr/bin/time -f '%M' -o "$work/rss.txt" node -e 0
idle=$(tail -1 "$work/rss.txt")
echo "Peak memory of the whole downloadUpdate (maximum resident set, medians; an idle node -e 0: $(awk -v i="$idle" 'BEGIN { printf "%.1f", i / 1024 }') MiB):"
for f in mem mem-base; do
  [ -s "$work/$f.txt" ] || continue
  [ "$f" = mem-base ] && echo " BASE_MODULE:"
  for mib in 64 "$size_mib"; do
    awk -v m="$mib" '$1 == m { print $2 }' "$work/$f.txt" | sort -g |
      awk -v m="$mib" -v i="$idle" '{a[NR]=$1} END { printf "  %4d MiB archive: %.1f MiB (%.1f MiB above idle node)\n", m, a[int((NR+1)/2)] / 1024, (a[int((NR+1)/2)] - i) / 1024 }'
  done
done
