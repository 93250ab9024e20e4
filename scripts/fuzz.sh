#!/usr/bin/env bash
# Runs one libFuzzer target: scripts/fuzz.sh TARGET [SECONDS [LIBFUZZER_OPTION...]]
# Builds the `fuzz` preset, then fuzzes from the committed corpus
# (fuzz/corpus/TARGET) plus a working corpus that persists between runs in
# build/fuzz/work/TARGET, so a long campaign can be continued. Any crash,
# leak, timeout, out-of-memory report or broken property fails the run; the
# input that caused it is left in build/fuzz/crashes/TARGET.
#   FUZZ_JOBS=N   run N fuzzing processes in parallel (default 1)
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh TARGET [SECONDS]}
seconds=${2:-60}
shift $(( $# < 2 ? $# : 2 ))
[ -d "fuzz/corpus/$target" ] || { echo "no such fuzz target: $target" >&2; exit 2; }

if [ -z "${FUZZ_NO_BUILD:-}" ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz --target "$target" >/dev/null
fi

work=build/fuzz/work/$target
crashes=build/fuzz/crashes/$target
mkdir -p "$work" "$crashes"
dict=()
[ -f "fuzz/dict/$target.dict" ] && dict=(-dict="fuzz/dict/$target.dict")
jobs=${FUZZ_JOBS:-1}
parallel=()
[ "$jobs" -gt 1 ] && parallel=(-fork="$jobs" -ignore_crashes=0)

# Every target refuses sizes it cannot hold rather than allocating them, so
# a large allocation is a finding.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "build/fuzz/fuzz/$target" "${dict[@]}" "${parallel[@]}" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1100 \
  -print_final_stats=1 -artifact_prefix="$crashes/" "$@" "$work" "fuzz/corpus/$target"
