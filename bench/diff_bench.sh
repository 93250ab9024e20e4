#!/usr/bin/env bash
# kavrel-seal diff against Debian's bsdiff 4.3, side by side in one run, on
# real app.asar pairs and on the inputs that make the classic match search
# slow (bench/pathological.py). For each pair: wall and CPU time, peak
# memory (GNU time's maximum resident set), patch size, and a round trip of
# both patches through Debian's bspatch. Prints a Markdown table and writes
# an SVG chart of seconds per MB.
#
#   bench/diff_bench.sh     (from the repository, kavrel-seal built natively)
#
# The archives are packed by @electron/asar from two published versions of
# npm packages or package sets, installed with npm into DIFF_BENCH_WORK
# (default /tmp/kavrel-diff-bench), where they stay for later runs:
#   small   typescript 5.4.5 -> 5.5.2                      (about 20-30 MB)
#   medium  next 14.1.0 -> 14.2.0 with react, no optional (about 95 MB)
#   large   the medium set with next's native compilers, typescript,
#           monaco-editor and three, each one release on   (about 360 MB)
# Environment: PAIRS (default "small medium large pathological"), CHART
# (default bench/diff.svg), SKIP_BSDIFF_LARGE=1 leaves bsdiff out of the
# large pair (it takes tens of minutes and gigabytes), BSDIFF_LIMIT (default
# 900): seconds after which a bsdiff run is stopped and shown as "LIMIT+".
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
# shellcheck source=bench/bench_lib.sh
source bench/bench_lib.sh

seal=$here/build/native/cmd/kavrel-seal/kavrel-seal
require_programs build/native "$seal"
command -v bsdiff >/dev/null && [ -x /usr/bin/time ] || install_bench_tools
work=${DIFF_BENCH_WORK:-/tmp/kavrel-diff-bench}
pairs=${PAIRS:-small medium large pathological}
chart=${CHART:-$here/bench/diff.svg}
mkdir -p "$work"

# set_of NAME PACKAGE...: node_modules of the packages, installed once.
set_of() {
  local dir=$work/sets/$1
  shift
  if [ ! -f "$dir/.done" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    echo '{"private": true}' >"$dir/package.json"
    (cd "$dir" && npm install --no-save --ignore-scripts --no-audit --no-fund --loglevel=error \
      "$@" >&2)
    touch "$dir/.done"
  fi
}
asar() {
  if [ ! -x "$work/tools/node_modules/.bin/asar" ]; then
    set_of tools-install @electron/asar@3.2.10
    rm -rf "$work/tools" && cp -a "$work/sets/tools-install" "$work/tools"
  fi
  "$work/tools/node_modules/.bin/asar" "$@"
}
# pack NAME PACKAGE...: $work/NAME.asar
pack() {
  local name=$1
  shift
  if [ ! -f "$work/$name.asar" ]; then
    set_of "$name" "$@"
    asar pack "$work/sets/$name/node_modules" "$work/$name.asar.tmp"
    mv "$work/$name.asar.tmp" "$work/$name.asar"
  fi
}

# run TOOL OLD NEW PATCH: "<wall s> <cpu s> <max RSS KiB>"
run() {
  local tool=$1 old=$2 new=$3 patch=$4
  local cmd=(timeout "${BSDIFF_LIMIT:-900}" bsdiff "$old" "$new" "$patch") status=0
  [ "$tool" = seal ] && cmd=("$seal" diff --old "$old" --new "$new" --out "$patch")
  /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "${cmd[@]}" >/dev/null || status=$?
  if [ "$status" = 124 ]; then
    echo "${BSDIFF_LIMIT:-900}+ - -"
    return
  fi
  [ "$status" = 0 ] || { echo "$tool failed on $new" >&2; exit 1; }
  tail -1 "$work/time.txt" >"$work/time1.txt" && mv "$work/time1.txt" "$work/time.txt"
  bspatch "$old" "$work/check" "$patch"
  cmp -s "$work/check" "$new" || { echo "$tool: the patch does not give $new" >&2; exit 1; }
  rm -f "$work/check"
  awk '{ printf "%.2f %.2f %d\n", $1, $2 + $3, $4 }' "$work/time.txt"
}

rows=$work/rows.txt
: >"$rows"
# bench_pair LABEL OLD NEW [noref]
bench_pair() {
  local label=$1 old=$2 new=$3 skip=${4:-}
  local mb ours theirs
  mb=$(awk -v a="$(stat -L -c %s "$old")" -v b="$(stat -L -c %s "$new")" 'BEGIN { printf "%.1f", (a + b) / 2 / 1048576 }')
  echo "--- $label ($mb MB): kavrel-seal diff" >&2
  ours=$(run seal "$old" "$new" "$work/ours.patch")
  echo "    $ours" >&2
  if [ -n "$skip" ]; then
    theirs="- - -"
    echo "    bsdiff left out" >&2
  else
    echo "--- $label: bsdiff" >&2
    theirs=$(run bsdiff "$old" "$new" "$work/theirs.patch")
    echo "    $theirs" >&2
  fi
  local theirSize=-
  [ -z "$skip" ] && [ "${theirs#* }" != "- -" ] && theirSize=$(stat -L -c %s "$work/theirs.patch")
  echo "$label $mb $ours $(stat -L -c %s "$work/ours.patch") $theirs $theirSize" >>"$rows"
  rm -f "$work/ours.patch" "$work/theirs.patch"
}

for p in $pairs; do
  case $p in
  small)
    pack ts-old typescript@5.4.5
    pack ts-new typescript@5.5.2
    bench_pair "typescript 5.4.5→5.5.2" "$work/ts-old.asar" "$work/ts-new.asar" ;;
  medium)
    pack next-old --omit=optional next@14.1.0 react@18.2.0 react-dom@18.2.0
    pack next-new --omit=optional next@14.2.0 react@18.2.0 react-dom@18.2.0
    bench_pair "next 14.1.0→14.2.0" "$work/next-old.asar" "$work/next-new.asar" ;;
  large)
    pack big-old next@14.1.0 react@18.2.0 react-dom@18.2.0 typescript@5.4.5 \
      monaco-editor@0.47.0 three@0.162.0
    pack big-new next@14.2.0 react@18.2.0 react-dom@18.2.0 typescript@5.5.2 \
      monaco-editor@0.48.0 three@0.163.0
    bench_pair "next+typescript+monaco+three" "$work/big-old.asar" "$work/big-new.asar" \
      "${SKIP_BSDIFF_LARGE:+noref}" ;;
  pathological)
    python3 bench/pathological.py "$work/pathological"
    for f in "$work"/pathological/*.old; do
      bench_pair "$(basename "$f" .old)" "$f" "${f%.old}.new"
    done ;;
  *) echo "unknown pair set $p" >&2; exit 2 ;;
  esac
done

echo "$(load_note)"
echo
# Targets are judged on wall time, as in bench/run.sh; ours uses both cores,
# so its CPU time is shown beside it.
echo "| pair | MB | kavrel-seal diff s (CPU s) | bsdiff s (CPU s) | time | CPU time | peak MB ours / bsdiff | memory | patch bytes ours / bsdiff | size | CPU s/MB ours |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
awk '{
  n = NF; label = $1; for (i = 2; i <= n - 9; i++) label = label " " $i
  mb = $(n-8); w = $(n-7); c = $(n-6); r = $(n-5); ps = $(n-4); bw = $(n-3); bc = $(n-2); br = $(n-1); bs = $n
  if (bw == "-") {
    printf "| %s | %s | %s (%s) | - | - | - | %.0f / - | - | %s / - | - | %.3f |\n", label, mb, w, c, r / 1024, ps, c / mb
  } else if (bs == "-") {
    printf "| %s | %s | %s (%s) | stopped at %s s | < %.3f× | - | %.0f / - | - | %s / - | - | %.3f |\n", \
      label, mb, w, c, bw + 0, w / bw, r / 1024, ps, c / mb
  } else {
    printf "| %s | %s | %s (%s) | %s (%s) | %.3f× | %.2f× | %.0f / %.0f | %.2f× | %s / %s | %.3f× | %.3f |\n", \
      label, mb, w, c, bw, bc, w / bw, c / bc, r / 1024, br / 1024, r / br, ps, bs, ps / bs, c / mb
  }
}' "$rows"

# The chart: CPU seconds per MB for each pair, ours beside bsdiff's.
python3 - "$rows" "$chart" <<'PY'
import sys
rows = []
for line in open(sys.argv[1]):
    f = line.split()
    label = " ".join(f[:-9])
    mb, ours, wall, cpu = float(f[-9]), float(f[-7]), f[-4], f[-3]
    # A stopped bsdiff run counts with its wall time, a lower bound.
    theirs = None if wall == "-" else float(cpu if cpu != "-" else wall.rstrip("+"))
    rows.append((label, ours / mb, None if theirs is None else theirs / mb))
top = max(max(o, t or 0) for _, o, t in rows) * 1.1
W, H, left, bottom = 760, 60 + 36 * len(rows), 250, 40
out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" font-family="sans-serif" font-size="12">',
       f'<text x="{left}" y="18" font-weight="bold">CPU seconds per MB (shorter is better)</text>',
       f'<rect x="{left}" y="26" width="12" height="10" fill="#2a7"/><text x="{left + 16}" y="35">kavrel-seal diff</text>',
       f'<rect x="{left + 130}" y="26" width="12" height="10" fill="#999"/><text x="{left + 146}" y="35">Debian bsdiff 4.3</text>']
scale = (W - left - 70) / top
for i, (label, o, t) in enumerate(rows):
    y = 50 + 36 * i
    out.append(f'<text x="{left - 8}" y="{y + 16}" text-anchor="end">{label}</text>')
    out.append(f'<rect x="{left}" y="{y}" width="{o * scale:.1f}" height="13" fill="#2a7"/>')
    out.append(f'<text x="{left + o * scale + 4:.1f}" y="{y + 11}">{o:.3f}</text>')
    if t is not None:
        out.append(f'<rect x="{left}" y="{y + 14}" width="{t * scale:.1f}" height="13" fill="#999"/>')
        out.append(f'<text x="{left + t * scale + 4:.1f}" y="{y + 25}">{t:.3f}</text>')
out.append("</svg>")
open(sys.argv[2], "w").write("\n".join(out) + "\n")
PY
echo
echo "chart: $chart"
