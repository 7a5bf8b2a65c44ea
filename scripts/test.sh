#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/build-env.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIRV_TESTS=ON "${launcher[@]}"
cmake --build "$build_dir" -j"$nirv_jobs"
ctest --test-dir "$build_dir" --output-on-failure -j"$nirv_jobs"
