# shellcheck shell=bash
# Shared by the benchmark scripts (sourced, not run).

# require_programs BUILD PROGRAM...: ends the benchmark, naming the build
# targets, unless every program is built.
require_programs() {
  local build=$1 f
  shift
  for f in "$@"; do
    if [ ! -x "$f" ]; then
      echo "no $f: cmake --build $build --target $(for t in "$@"; do basename "$t"; done | tr '\n' ' ')" >&2
      exit 1
    fi
  done
}

# measure NAME CMD...: runs CMD once with its standard output discarded and
# appends "<wall ms> <CPU ms>" to res-NAME.txt in the current folder. Wall
# time and CPU time (user + system, the command's children included) come
# from bash's clock at millisecond resolution. A failing command ends the
# benchmark with its standard error.
measure() {
  local name=$1
  shift
  local TIMEFORMAT='%3R %3U %3S' status=0
  { time "$@" >/dev/null 2>err.txt; } 2>clock.txt || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$* failed with status $status: $(cat err.txt)" >&2
    exit 1
  fi
  local wall user sys
  read -r wall user sys <clock.txt
  awk -v w="$wall" -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f %.0f\n", w * 1000, (u + s) * 1000 }' \
    >>"res-$name.txt"
}

# median FIELD FILE: the median of one column (1: wall, 2: CPU).
median() {
  cut -d' ' -f"$1" "$2" | sort -g | awk '{a[NR] = $1} END {
    if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# report BASE LABEL NAME: one line with NAME's medians and their ratios to
# BASE's.
report() {
  local base=$1 label=$2 name=$3
  awk -v n="$label" -v w="$(median 1 "res-$name.txt")" -v c="$(median 2 "res-$name.txt")" \
    -v bw="$(median 1 "res-$base.txt")" -v bc="$(median 2 "res-$base.txt")" 'BEGIN {
    printf "  %-44s wall %7.0f ms (%.2fx)   cpu %7.0f ms (%.2fx)\n", n, w, w / bw, c, \
      (bc > 0 ? c / bc : 0) }'
}

# The load on the machine, which the figures depend on.
load_note() { echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"; }

# install_bench_tools: what the benchmarks need beyond the build: Debian's
# bsdiff and bspatch, GNU time for peak memory, gnuplot for run.sh's chart.
install_bench_tools() {
  local need=() p
  for p in bsdiff time gnuplot-nox; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || need+=("$p")
  done
  if [ "${#need[@]}" -gt 0 ]; then
    echo "installing ${need[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" \
      >/dev/null
  fi
}

# emit KIND FIELD...: one tab-separated result line for run.sh, appended to
# the file named by BENCH_RESULTS when that is set.
emit() {
  [ -n "${BENCH_RESULTS:-}" ] || return 0
  local IFS=$'\t'
  echo "$*" >>"$BENCH_RESULTS"
}
