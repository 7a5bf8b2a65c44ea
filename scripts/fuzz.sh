#!/usr/bin/env bash
# Builds the libFuzzer targets (Clang, ASan + UBSan) in build-fuzz and runs
# each one for a bounded time, several at once, starting from the seed
# corpus in fuzz/corpus/<target>.
#   bash scripts/fuzz.sh [seconds per target] [target ...]
# Environment: FUZZ_JOBS (targets at once, default 4), FUZZ_RUNS (stop a
# target after this many executions as well, default unlimited), FUZZ_NICE
# (niceness, default 10), FUZZ_BUILD_JOBS (build jobs, default all cores),
# FUZZ_BUILD_DIR (build directory, default build-fuzz).
# New inputs go to build-fuzz/corpus/<target>, findings and logs to
# build-fuzz/findings/<target>; the script fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-30}
shift || true
jobs=${FUZZ_JOBS:-4}
runs=${FUZZ_RUNS:--1}
niceness=${FUZZ_NICE:-10}
build_dir=$root/${FUZZ_BUILD_DIR:-build-fuzz}

bash scripts/install-deps.sh --ci
cxx=clang++-16
cc=clang-16
source scripts/build-env.sh
# A build directory already configured with the fuzz targets (CI's ASan
# suite build) is used as it stands; otherwise build-fuzz gets the targets only.
if ! grep -qs '^NIRV_FUZZ:BOOL=ON$' "$build_dir/CMakeCache.txt"; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIRV_FUZZ=ON -DNIRV_TESTS=OFF \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" >/dev/null
fi

if [ $# -eq 0 ]; then
  set -- $(cd fuzz/corpus && ls)
fi
targets=()
for t in "$@"; do
  [ -d "fuzz/corpus/$t" ] || { echo "fuzz: unknown target $t"; exit 1; }
  targets+=("fuzz_$t")
done
cmake --build "$build_dir" -j"${FUZZ_BUILD_JOBS:-$nirv_jobs}" --target "${targets[@]}" >/dev/null
symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"

run_one() {
  local t=$1 work="$build_dir/corpus/$1" out="$build_dir/findings/$1"
  mkdir -p "$work" "$out"
  # The target's own log lines are noise here (-close_fd_mask); sanitizer
  # reports still reach the log file.
  local status=0
  (cd "$out" && nice -n "$niceness" "$build_dir/fuzz/fuzz_$t" -max_total_time="$seconds" \
    -runs="$runs" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
    "$work" "$root/fuzz/corpus/$t") >"$build_dir/findings/$t.log" 2>&1 || status=$?
  echo "$status" >"$build_dir/findings/$t.status"
}

for t in "$@"; do
  rm -f "$build_dir/findings/$t.status"
done
for t in "$@"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_one "$t" &
done
# Exit statuses come from files: `wait PID` cannot be trusted for jobs that
# `jobs` has already reported finished.
wait

failed=0
for t in "$@"; do
  log="$build_dir/findings/$t.log"
  status=$(cat "$build_dir/findings/$t.status" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "fuzz: $t FAILED after ${execs:-?} executions (see $log)"
    grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$log" | head -5 || true
  else
    echo "fuzz: $t ${execs:-?} executions in ${secs:-?} s, no finding"
  fi
done
exit "$failed"
