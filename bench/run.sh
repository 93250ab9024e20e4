#!/usr/bin/env bash
# Every benchmark, one at a time, then one table: what, ours, the peer, the
# ratio, the target, met or missed. The scaling rows follow, and gnuplot
# draws them as an SVG chart.
#
#   bench/run.sh            (as root on Debian 12, from the repository)
#
# Installs what the native build and the benchmarks need, configures and
# builds build/native when needed, then runs the scripts beside this one.
# Their detailed output goes to stderr as they run; the tables go to stdout.
# Environment:
#   SIZES         archive sizes in MiB for the scaling run (default
#                 "1 64 512 2048"); the 512 MiB runs are the target rows
#   LARGE_PACKAGE, LARGE_LIBRARY
#                 the large pair for patch (default firefox-esr, libxul.so);
#                 LARGE_PACKAGE=none leaves it out. Its first run downloads
#                 two versions and makes the patch with kavrel-seal diff;
#                 both are kept in /tmp/kavrel-patch-bench-PACKAGE
#   CHART         where the chart goes (default bench/scaling.svg)
#   BENCH_TMP     parent of the scratch folders (default /tmp); the install
#                 runs write twice the largest size there
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
# shellcheck source=bench/bench_lib.sh
source bench/bench_lib.sh

sizes=${SIZES:-1 64 512 2048}
large_package=${LARGE_PACKAGE:-firefox-esr}
large_library=${LARGE_LIBRARY:-libxul.so}
chart=${CHART:-$here/bench/scaling.svg}

bash scripts/install-deps.sh --native-only
install_bench_tools
[ -f build/native/CMakeCache.txt ] || cmake --preset native >/dev/null
cmake --build --preset native -j"$(nproc)" --target kavrel-client kavrel-seal \
  kc-integrity-bench kc-verify-file-bench kc-empty kc-install-bench kc-bspatch-bench \
  kc-version-bench >/dev/null
build=$here/build/native

scratch=$(mktemp -d "${BENCH_TMP:-/tmp}/kavrel-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export BENCH_RESULTS=$scratch/results.tsv
: >"$BENCH_RESULTS"

step() {
  echo "=== $1" >&2
  shift
  "$@" >&2
}

load_start=$(load_note)
# Integrity check: fewer repetitions where one run takes seconds.
reps_for() { case $1 in 1) echo 21 ;; 2048) echo 5 ;; *) echo 11 ;; esac; }
for s in $sizes; do
  step "integrity check, $s MiB" env SIZE_MIB="$s" REPS="$(reps_for "$s")" \
    bash bench/integrity_bench.sh "$build"
done
step "verify-file" bash bench/verify_file_bench.sh "$build"
step "patch, libssl3" env PACKAGE=libssl3 LIBRARY=libcrypto.so.3 REPS=31 \
  bash bench/patch_bench.sh "$build"
if [ "$large_package" != none ]; then
  step "patch, $large_package" env PACKAGE="$large_package" LIBRARY="$large_library" REPS=3 \
    bash bench/patch_bench.sh "$build"
fi
# The install flushes to the device, whose speed is the limit: few
# repetitions for the large sizes, and the dd reference only at 512 MiB.
for s in $sizes; do
  case $s in 1) r=11 ;; 512) r=7 ;; 2048) r=3 ;; *) r=5 ;; esac
  step "install, $s MiB" env SIZE_MIB="$s" REPS="$r" WITH_DD="$([ "$s" = 512 ] && echo 1 || echo 0)" \
    bash bench/install_bench.sh "$build"
done

step "launch, pending pair installed already" bash bench/installed_launch_bench.sh "$build"
step "launch, older pending pair: the install decision" bash bench/version_decision_bench.sh "$build"
step "launch beside a running Kavrel" bash bench/second_start_bench.sh "$build"

# The SHA-256 limit: hashing in memory. (The storage limit comes from the
# install runs.)
sha_mibs=$(openssl speed -evp sha256 -bytes 1048576 -seconds 3 2>/dev/null |
  awk '$1 == "sha256" { sub(/k$/, "", $2); printf "%.0f", $2 * 1000 / 1048576 }')
load_end=$(load_note)

# The tables, in Markdown.
awk -F'\t' -v sha="$sha_mibs" -v dat="$scratch/scaling.dat" '
function verdict(r, limit) { return r <= limit ? "met" : "**missed**" }
function row(what, ours, peer, r, cpu, limit) {
  printf "| %s | %s | %s | %.2fx | %s | <= %.2fx | %s |\n", what, ours, peer, r,
    cpu == "" ? "" : sprintf("%.2fx", cpu), limit, verdict(r, limit)
}
function ms(v) { return sprintf("%.0f ms", v) }
function mib_s(size, msv) { return size * 1000 / msv }
$1 == "integrity" { integ[$2] = $0; isize[++ni] = $2 }
$1 == "install" { inst[$2] = $0; nsize[++nn] = $2 }
$1 == "verify-file" { vf = $0 }
$1 == "installed-launch" { il = $0 }
$1 == "version-decision" { vd = $0 }
$1 == "second-start" { ss = $0 }
$1 == "patch" { patch[++npatch] = $0 }
END {
  print "| what | ours | peer | ratio | cpu ratio | target | result |"
  print "|---|---|---|---|---|---|---|"
  if (512 in integ) {
    split(integ[512], f, "\t")
    row("integrity check, 512 MiB archive", ms(f[3]), "openssl dgst -sha256: " ms(f[4]), f[3] / f[4],
        f[6] / f[7], 1.0)
  }
  if (vf != "") {
    split(vf, f, "\t")
    row("verify-file, whole run, 1 KiB payload", sprintf("%.2f ms", f[2]),
        sprintf("empty C program: %.2f ms", f[3]), f[2] / f[3], f[4] / f[5], 3.0)
  }
  if (npatch >= 1) {
    split(patch[1], f, "\t")
    row("patch time, " f[2], ms(f[6]), "bspatch: " ms(f[7]), f[6] / f[7], f[10] / f[11], 1.0)
    row("patch peak memory, same files", f[8] " KiB", "bspatch: " f[9] " KiB", f[8] / f[9], "", 1.05)
  }
  if (512 in inst) {
    split(inst[512], f, "\t")
    row("install, 512 MiB archive", ms(f[3]), "cp + sync: " ms(f[4]), f[3] / f[4], f[5] / f[6], 1.1)
  }
  if (il != "") {
    split(il, f, "\t")
    row("launch, " f[2] " MiB pending pair installed already", ms(f[3]),
        "no pending pair: " ms(f[4]), f[3] / f[4], f[5] / f[6], 1.1)
  }
  if (vd != "") {
    split(vd, f, "\t")
    row("launch, " f[2] " MiB archive of " f[7] " files, older pending pair not installed", ms(f[3]),
        "no pending pair: " ms(f[4]), f[3] / f[4], f[5] / f[6], 1.1)
    row("two version reads (what an installing launch adds), same archive",
        sprintf("%.1f ms", 2 * f[8]), "no pending pair: " ms(f[4]), 2 * f[8] / f[4], "", 0.1)
  }
  if (ss != "") {
    split(ss, f, "\t")
    row("launch beside a running Kavrel, " f[2] " MiB archive", ms(f[4]),
        "plain launch: " ms(f[3]), f[4] / f[3], f[7] / f[6], 1.2)
    row("the same, a newer update staged (not installed)", ms(f[5]),
        "plain launch: " ms(f[3]), f[5] / f[3], f[8] / f[6], 1.2)
  }
  print ""
  print "| scaling | size | ours | peer | ratio | cpu ratio | ours MiB/s | machine limit MiB/s |"
  print "|---|---|---|---|---|---|---|---|"
  # The check is bound by the CPU, so its throughput is also given per CPU
  # second, which load does not change; the install is bound by the device.
  for (i = 1; i <= ni; i++) {
    split(integ[isize[i]], f, "\t")
    printf "| integrity check | %d MiB | %s | %s | %.2fx | %.2fx | %.0f (per CPU s: %.0f) |" \
      " SHA-256 %d (per CPU s: %.0f%%) |\n", f[2], ms(f[3]), ms(f[4]), f[3] / f[4], f[6] / f[7],
      mib_s(f[2], f[3]), mib_s(f[2], f[6]), sha, 100 * mib_s(f[2], f[6]) / sha
    ti[f[2]] = mib_s(f[2], f[6]); tp[f[2]] = mib_s(f[2], f[7])
  }
  for (i = 1; i <= nn; i++) {
    split(inst[nsize[i]], f, "\t")
    disk = mib_s(f[2], f[7])
    printf "| install | %d MiB | %s | %s | %.2fx | %.2fx | %.0f | storage write %.0f (%.0f%%) |\n",
      f[2], ms(f[3]), ms(f[4]), f[3] / f[4], f[5] / f[6], mib_s(f[2], f[3]), disk,
      100 * mib_s(f[2], f[3]) / disk
    ii[f[2]] = mib_s(f[2], f[3]); ip[f[2]] = mib_s(f[2], f[4]); id[f[2]] = disk
  }
  for (i = 1; i <= npatch; i++) {
    split(patch[i], f, "\t")
    size = sprintf("%.0f MiB old, %.0f MiB new, %.1f MiB patch", f[3] / 1048576, f[4] / 1048576,
                   f[5] / 1048576)
    printf "| patch time, %s | %s | %s | %s | %.2fx | %.2fx | %.0f | |\n", f[2], size, ms(f[6]),
      ms(f[7]), f[6] / f[7], f[10] / f[11], mib_s(f[4] / 1048576, f[6])
    printf "| patch peak memory, %s | | %.1f MiB | %.1f MiB | %.2fx | | | |\n", f[2], f[8] / 1024,
      f[9] / 1024, f[8] / f[9]
  }
  for (s in ti) {
    print s, ti[s], tp[s], (s in ii ? ii[s] : "NaN"), (s in ip ? ip[s] : "NaN"),
      (s in id ? id[s] : "NaN") > dat
  }
}' "$BENCH_RESULTS"
echo
echo "Machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1)," \
  "$(free -g | awk '/^Mem:/ { print $2 " GiB" }') memory; scratch on $(findmnt -no FSTYPE -T "$scratch")" \
  "on $(findmnt -no SOURCE -T "$scratch")"
echo "Load: at the start $load_start; at the end $load_end"

sort -n "$scratch/scaling.dat" >"$scratch/scaling.sorted"
gnuplot <<EOF
set terminal svg size 640,400 dynamic font "sans,11"
set output "$chart"
set title "Throughput by archive size (medians of interleaved runs)"
set logscale x 2
set xlabel "archive size (MiB)"
set ylabel "MiB/s"
set key outside right
set grid
plot "$scratch/scaling.sorted" using 1:2 with linespoints title "integrity check, per CPU s", \
     "" using 1:3 with linespoints title "openssl dgst, per CPU s", \
     "" using 1:4 with linespoints title "install (CopyFile)", \
     "" using 1:5 with linespoints title "cp + sync", \
     "" using 1:6 with linespoints dashtype 3 title "storage write limit", \
     $sha_mibs with lines dashtype 2 title "SHA-256 limit"
EOF
echo "Chart: ${chart#"$here"/}"
