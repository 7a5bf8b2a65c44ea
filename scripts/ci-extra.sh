#!/usr/bin/env bash
# The checks CI runs besides the README test command: the whole test suite
# under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer, then every fuzz target for a bounded time (FUZZ_SECONDS,
# default 30). The suites run with loopback only, as in scripts/test.sh.
#
# Sized for a 2-core machine:
# - one Clang build (build-asan) serves both the ASan + UBSan suite and the
#   fuzz targets: its libraries carry the fuzzer's coverage hooks, which the
#   suite does not mind, so the libraries are compiled once for both;
# - the sanitizer builds use -O1 with line tables only (-g1: reports still
#   name file and line), and test code is compiled at -O0 (tests/CMakeLists.txt);
# - builds and test runs use every available core, and ccache serves
#   unchanged objects on later runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh --ci
source scripts/build-env.sh

# Every part runs even when an earlier one failed; the script fails at the
# end if any did.
failed=()
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIRV_TESTS=ON \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" "${launcher[@]}" "$@" &&
    cmake --build "$dir" -j"$nirv_jobs" &&
    run_loopback_only ctest --test-dir "$dir" --output-on-failure -j"$nirv_jobs" ||
    failed+=("$dir")
}

# Sanitizer reports fail the test that raised them.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run_suite build-asan -DNIRV_SANITIZE=ON -DNIRV_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}
run_suite build-tsan -DNIRV_TSAN=ON

# The fuzz targets were built with the ASan suite.
FUZZ_BUILD_DIR=build-asan FUZZ_JOBS=${FUZZ_JOBS:-$nirv_jobs} \
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}" || failed+=(fuzz)

if [ ${#failed[@]} -gt 0 ]; then
  echo "ci-extra: failed: ${failed[*]}" >&2
  exit 1
fi
