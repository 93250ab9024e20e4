#!/usr/bin/env bash
# kavrel-seal diff against the other bsdiff 4 makers, side by side in one
# run: Debian's bsdiff 4.3 and HDiffPatch's `hdiffz -BSD`, on real app.asar
# pairs, on two releases of two Debian binaries, and on the inputs that make
# the classic match search slow (bench/pathological.py). For each pair and
# tool: wall and CPU time, peak memory (GNU time's maximum resident set) and
# patch size; every patch goes through Debian's bspatch and must give the
# new file. Prints a Markdown table with the ratios and the goals each row
# meets, and writes an SVG chart of CPU seconds per MB.
#
#   bench/diff_bench.sh     (from the repository, kavrel-seal built natively)
#
# Inputs, fetched once into DIFF_BENCH_WORK (default /tmp/kavrel-diff-bench)
# with the machine's own npm and apt configuration:
#   small   typescript 5.4.5 -> 5.5.4, packed by @electron/asar (32 -> 22 MB)
#   medium  next 14.1.0 -> 14.2.0 with react, no optional       (about 95 MB)
#   large   the medium set with next's native compilers, typescript,
#           monaco-editor and three, each one release on        (about 360 MB)
#   binaries  mariadbd 10.11.18 -> 10.11.19 (mariadb-server-core, 26 MB) and
#           libcrypto.so.3 3.0.20 -> 3.0.22 (libssl3, 4.7 MB), by apt-get
#           download; a version the archive no longer serves is reported and
#           its pair left out
#   pathological  bench/pathological.py's pairs
# hdiffz is built from ../shared/anchors/HDiffPatch-*.tar.gz beside the
# repository when that is there (it is not shipped and not part of the
# build); when it is not, the table says that its columns are missing. Its
# "best" is the smallest patch of its default (`-d`: `-m-6 -block-1k`, no
# check of its own patch), `-block-0 -m-12` and `-block-0 -m-4`; CPU and
# memory are compared with its default (4 threads).
#
# Environment: PAIRS (default "small medium large binaries pathological"),
# PEERS (default "bsdiff hdiffz"), ROUNDS (default 1: each tool runs once a
# round, in turn; figures are medians), CHART (default bench/diff.svg),
# SKIP_BSDIFF_LARGE=1 leaves bsdiff out of the large pair (tens of minutes
# and gigabytes), BSDIFF_LIMIT (default 900): seconds after which a bsdiff
# run is stopped and shown as a lower bound.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
# shellcheck source=bench/bench_lib.sh
source bench/bench_lib.sh

seal=$here/build/native/cmd/kavrel-seal/kavrel-seal
require_programs build/native "$seal"
command -v bsdiff >/dev/null && [ -x /usr/bin/time ] || install_bench_tools
work=${DIFF_BENCH_WORK:-/tmp/kavrel-diff-bench}
pairs=${PAIRS:-small medium large binaries pathological}
peers=${PEERS:-bsdiff hdiffz}
rounds=${ROUNDS:-1}
chart=${CHART:-$here/bench/diff.svg}
mkdir -p "$work"

# hdiffz, built once from the anchor's source outside the repository.
hdiffz=
hdiffz_note=
if [[ " $peers " == *" hdiffz "* ]]; then
  anchor=
  for f in "$here"/../shared/anchors/HDiffPatch-*.tar.gz; do [ -f "$f" ] && anchor=$f && break; done
  if [ -z "$anchor" ]; then
    hdiffz_note="hdiffz columns missing: no ../shared/anchors/HDiffPatch-*.tar.gz beside the repository"
  else
    stamp=$work/hdiffz/$(basename "$anchor" .tar.gz)
    if [ ! -x "$stamp/HDiffPatch/hdiffz" ]; then
      echo "--- building hdiffz from $anchor" >&2
      rm -rf "$stamp" && mkdir -p "$stamp"
      tar xzf "$anchor" -C "$stamp"
      if ! make -s -C "$stamp/HDiffPatch" -j2 LDEF=0 LZMA=0 ZSTD=0 MD5=0 XXH=0 VCD=0 hdiffz \
        >"$stamp/build.log" 2>&1; then
        hdiffz_note="hdiffz columns missing: its build failed ($stamp/build.log)"
      fi
    fi
    [ -x "$stamp/HDiffPatch/hdiffz" ] && hdiffz=$stamp/HDiffPatch/hdiffz
  fi
  [ -n "$hdiffz_note" ] && echo "$hdiffz_note" >&2
fi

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
# deb_file NAME PACKAGE=VERSION PATH: $work/NAME, the file at PATH in that
# package, fetched once; fails when apt cannot serve that version.
deb_file() {
  local name=$1 wanted=$2 path=$3 dir
  [ -f "$work/$name" ] && return 0
  dir=$(mktemp -d "$work/deb.XXXXXX")
  if ! (cd "$dir" && apt-get download -q "$wanted" >/dev/null 2>&1); then
    rm -rf "$dir"
    echo "apt-get download $wanted failed: the archive may no longer serve it" >&2
    return 1
  fi
  dpkg-deb -x "$dir"/*.deb "$dir/x"
  cp "$dir/x/$path" "$work/$name.tmp" && mv "$work/$name.tmp" "$work/$name"
  rm -rf "$dir"
}

# run TOOL OLD NEW PATCH [ARGS...]: "<wall s> <cpu s> <max RSS KiB>", or
# "LIMIT+ - -" for a bsdiff run stopped at BSDIFF_LIMIT.
run() {
  local tool=$1 old=$2 new=$3 patch=$4 status=0
  shift 4
  local cmd
  case $tool in
  seal) cmd=("$seal" diff --old "$old" --new "$new" --out "$patch") ;;
  bsdiff) cmd=(timeout "${BSDIFF_LIMIT:-900}" bsdiff "$old" "$new" "$patch") ;;
  hdiffz) cmd=("$hdiffz" -BSD -d -f "$@" "$old" "$new" "$patch") ;;
  esac
  /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "${cmd[@]}" >/dev/null 2>"$work/err.txt" ||
    status=$?
  if [ "$tool" = bsdiff ] && [ "$status" = 124 ]; then
    echo "${BSDIFF_LIMIT:-900}+ - -"
    return
  fi
  [ "$status" = 0 ] || { echo "$tool failed on $new: $(cat "$work/err.txt")" >&2; exit 1; }
  bspatch "$old" "$work/check" "$patch"
  cmp -s "$work/check" "$new" || { echo "$tool: the patch does not give $new" >&2; exit 1; }
  rm -f "$work/check"
  tail -1 "$work/time.txt" | awk '{ printf "%.2f %.2f %d\n", $1, $2 + $3, $4 }'
}

# A row a tool: "KIND|LABEL|MB|TOOL|wall cpu rss|size", one per round.
rows=$work/rows.txt
: >"$rows"
# bench_pair KIND LABEL OLD NEW [noref]
bench_pair() {
  local kind=$1 label=$2 old=$3 new=$4 skip=${5:-}
  local mb r t
  mb=$(awk -v a="$(stat -L -c %s "$old")" -v b="$(stat -L -c %s "$new")" \
    'BEGIN { printf "%.1f", (a + b) / 2 / 1048576 }')
  local tools=(seal)
  [[ " $peers " == *" bsdiff "* ]] && [ -z "$skip" ] && tools+=(bsdiff)
  if [ -n "$hdiffz" ]; then tools+=(hdiffz hdiffz:-block-0:-m-12 hdiffz:-block-0:-m-4); fi
  for ((r = 1; r <= rounds; r++)); do
    for t in "${tools[@]}"; do
      # hdiffz's other settings count for its best size only: one run.
      if [[ "$t" == hdiffz:* ]] && [ "$r" -gt 1 ]; then continue; fi
      local args=()
      IFS=: read -r -a args <<<"$t"
      echo "--- $label ($mb MB), round $r: ${args[*]}" >&2
      local res size=-
      res=$(run "${args[0]}" "$old" "$new" "$work/p.patch" "${args[@]:1}")
      [ -f "$work/p.patch" ] && [ "${res#* }" != "- -" ] && size=$(stat -c %s "$work/p.patch")
      echo "    $res $size" >&2
      echo "$kind|$label|$mb|$t|$res|$size" >>"$rows"
      rm -f "$work/p.patch"
    done
  done
}

for p in $pairs; do
  case $p in
  small)
    pack ts-old typescript@5.4.5
    pack ts-new-5.5.4 typescript@5.5.4
    bench_pair archive "typescript 5.4.5→5.5.4" "$work/ts-old.asar" "$work/ts-new-5.5.4.asar" ;;
  medium)
    pack next-old --omit=optional next@14.1.0 react@18.2.0 react-dom@18.2.0
    pack next-new --omit=optional next@14.2.0 react@18.2.0 react-dom@18.2.0
    bench_pair archive "next 14.1.0→14.2.0" "$work/next-old.asar" "$work/next-new.asar" ;;
  large)
    pack big-old next@14.1.0 react@18.2.0 react-dom@18.2.0 typescript@5.4.5 \
      monaco-editor@0.47.0 three@0.162.0
    pack big-new next@14.2.0 react@18.2.0 react-dom@18.2.0 typescript@5.5.2 \
      monaco-editor@0.48.0 three@0.163.0
    bench_pair archive "next+typescript+monaco+three" "$work/big-old.asar" "$work/big-new.asar" \
      "${SKIP_BSDIFF_LARGE:+noref}" ;;
  binaries)
    if deb_file mariadbd-10.11.18 mariadb-server-core=1:10.11.18-0+deb12u1 usr/sbin/mariadbd &&
      deb_file mariadbd-10.11.19 mariadb-server-core=1:10.11.19-0+deb12u1 usr/sbin/mariadbd; then
      bench_pair binary "mariadbd 10.11.18→.19" "$work/mariadbd-10.11.18" "$work/mariadbd-10.11.19"
    fi
    if deb_file libcrypto-3.0.20 libssl3=3.0.20-1~deb12u2 usr/lib/x86_64-linux-gnu/libcrypto.so.3 &&
      deb_file libcrypto-3.0.22 libssl3=3.0.22-1~deb12u2 usr/lib/x86_64-linux-gnu/libcrypto.so.3; then
      bench_pair binary "libcrypto 3.0.20→3.0.22" "$work/libcrypto-3.0.20" "$work/libcrypto-3.0.22"
    fi ;;
  pathological)
    python3 bench/pathological.py "$work/pathological"
    for f in "$work"/pathological/*.old; do
      bench_pair pathological "$(basename "$f" .old)" "$f" "${f%.old}.new"
    done ;;
  *) echo "unknown pair set $p" >&2; exit 2 ;;
  esac
done

echo "$(load_note)"
echo
[ -n "$hdiffz_note" ] && echo "**$hdiffz_note.**" && echo
python3 - "$rows" "$chart" "$rounds" <<'PY'
import statistics, sys
rows, chart, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
data, order = {}, []
for line in open(rows):
    kind, label, mb, tool, res, size = line.rstrip("\n").split("|")
    if label not in data:
        data[label] = {"kind": kind, "mb": float(mb), "runs": {}}
        order.append(label)
    wall, cpu, rss = res.split()
    data[label]["runs"].setdefault(tool, []).append((wall, cpu, rss, size))

def med(runs, i):
    vals = [r[i] for r in runs]
    if any(v in ("-",) or v.endswith("+") for v in vals):
        return None
    return statistics.median(float(v) for v in vals)

def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b

def fmt(x, f="%.2f×"):
    return "-" if x is None else f % x

def meets(x, goal):
    return "-" if x is None else ("yes" if x <= goal else "**no**")

# CPU s per MB of ours, for the spread goal.
per_mb = {l: med(d["runs"]["seal"], 1) / d["mb"] for l, d in data.items()}
median_per_mb = statistics.median(per_mb.values())
print(f"Medians of {rounds} interleaved round(s). Sizes in bytes; CPU in s (user + system); peak in MiB.")
print()
print("| pair | MB | ours: wall s / CPU s / peak / patch | hdiffz default: CPU / peak / patch | hdiffz best patch | size vs best | CPU vs default | memory vs default | bsdiff: wall s / peak / patch | time vs bsdiff | size vs bsdiff | goals met |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|")
for label in order:
    d = data[label]
    r = d["runs"]
    ow, oc, orss = med(r["seal"], 0), med(r["seal"], 1), med(r["seal"], 2)
    osize = float(r["seal"][0][3])
    goals = []
    hd = r.get("hdiffz")
    if hd:
        hc, hrss, hsize = med(hd, 1), med(hd, 2), float(hd[0][3])
        best = min(float(v[0][3]) for k, v in r.items() if k.startswith("hdiffz"))
        bs, cs, ms = ratio(osize, best), ratio(oc, hc), ratio(orss, hrss)
        hcol = f"{hc:.2f} / {hrss / 1024:.0f} / {hsize:.0f}"
        if d["kind"] == "archive":
            goals += [f"size ≤ 0.95× {meets(bs, 0.95)}", f"CPU {meets(cs, 1.0)}", f"memory {meets(ms, 1.0)}"]
        elif d["kind"] == "binary":
            goals += [f"size ≤ 1.0× {meets(bs, 1.0)}", f"CPU {meets(cs, 1.0)}"]
    else:
        best = bs = cs = ms = None
        hcol = "missing"
    bsd = r.get("bsdiff")
    if bsd:
        bw, brss = med(bsd, 0), med(bsd, 2)
        bsize = None if bsd[0][3] == "-" else float(bsd[0][3])
        if bw is None:
            # Stopped: its limit is a lower bound of its time.
            limit = float(bsd[0][0].rstrip("+"))
            bcol = f"stopped at {limit:.0f} s / - / -"
            tb = ratio(ow, limit)
            tcol = fmt(tb, "< %.3f×")
        else:
            bcol = f"{bw:.2f} / {brss / 1024:.0f} / {bsize:.0f}"
            tb = ratio(ow, bw)
            tcol = fmt(tb, "%.3f×")
        sb = ratio(osize, bsize)
        # The targets against bsdiff are for app.asar pairs.
        if d["kind"] == "archive":
            goals += [f"time ≤ 0.2× {meets(tb, 0.2) if bw is not None or tb < 0.2 else '-'}",
                      f"size ≤ 1.01× {meets(sb, 1.01)}"]
    else:
        bcol, tcol, sb = "-", "-", None
    goals.append(f"spread {meets(per_mb[label] / median_per_mb, 10)}")
    print(f"| {label} | {d['mb']:.1f} | {ow:.2f} / {oc:.2f} / {orss / 1024:.0f} / {osize:.0f} | {hcol} | "
          f"{'-' if best is None else f'{best:.0f}'} | {fmt(bs, '%.3f×')} | {fmt(cs)} | {fmt(ms)} | {bcol} | "
          f"{tcol} | {fmt(sb, '%.3f×')} | {', '.join(goals)} |")

# The chart: CPU seconds per MB, ours beside each peer's (default settings).
tools = [("seal", "kavrel-seal diff", "#2a7"), ("hdiffz", "hdiffz -BSD", "#c83"), ("bsdiff", "Debian bsdiff 4.3", "#999")]
present = [t for t in tools if any(t[0] in data[l]["runs"] for l in order)]
bars = []
for label in order:
    d = data[label]
    vals = []
    for key, _, _ in present:
        runs = d["runs"].get(key)
        v = None if not runs else med(runs, 1)
        if runs and v is None:  # a stopped bsdiff run counts with its wall time, a lower bound
            v = float(runs[0][0].rstrip("+"))
        vals.append(None if v is None else v / d["mb"])
    bars.append((label, vals))
top = max(v for _, vals in bars for v in vals if v is not None) * 1.1
rowh = 14 * len(present) + 8
W, H, left = 760, 50 + rowh * len(bars), 250
out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" font-family="sans-serif" font-size="12">',
       f'<text x="{left}" y="18" font-weight="bold">CPU seconds per MB (shorter is better)</text>']
for i, (_, name, color) in enumerate(present):
    x = left + 160 * i
    out.append(f'<rect x="{x}" y="26" width="12" height="10" fill="{color}"/><text x="{x + 16}" y="35">{name}</text>')
scale = (W - left - 70) / top
for i, (label, vals) in enumerate(bars):
    y = 46 + rowh * i
    out.append(f'<text x="{left - 8}" y="{y + 12}" text-anchor="end">{label}</text>')
    for j, v in enumerate(vals):
        if v is None:
            continue
        yy = y + 14 * j
        out.append(f'<rect x="{left}" y="{yy}" width="{v * scale:.1f}" height="13" fill="{present[j][2]}"/>')
        out.append(f'<text x="{left + v * scale + 4:.1f}" y="{yy + 11}">{v:.3f}</text>')
out.append("</svg>")
open(chart, "w").write("\n".join(out) + "\n")
PY
echo
echo "chart: $chart"
