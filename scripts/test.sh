#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test suite (in a
# network namespace with only loopback up, where one can be made); as root,
# runs it once more as an unprivileged user.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/build-env.sh
build_dir=${BUILD_DIR:-build}
# Line tables only (-g1): failures and sanitizer reports still name file and
# line, and the build takes about a third less than with full debug info.
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIRV_TESTS=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "${launcher[@]}"
cmake --build "$build_dir" -j"$nirv_jobs"
# No test needs the network: they run with loopback only where that can be
# arranged (run_loopback_only in build-env.sh). As root, the suite then runs
# once more as an unprivileged user (run_unprivileged), since every suite
# must pass for any user; NIRV_UNPRIVILEGED=0 leaves that pass out. Both
# runs happen even when the first fails.
status=0
run_loopback_only ctest --test-dir "$build_dir" --output-on-failure -j"$nirv_jobs" || status=1
if [ "$(id -u)" -eq 0 ] && [ "${NIRV_UNPRIVILEGED:-1}" != 0 ]; then
  run_unprivileged "$build_dir" ctest --test-dir "$build_dir" --output-on-failure \
    -j"$nirv_jobs" || status=1
fi
exit $status
