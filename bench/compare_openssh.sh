#!/usr/bin/env bash
# nirv against OpenSSH on this machine, side by side in one run (see
# bench/compare_openssh.py for what is measured). Run as root from the
# repository root:
#   bash bench/compare_openssh.sh [--bulk-mib N] [--rounds N] [--idle-seconds S]
# Installs OpenSSH's server and client if they are missing (the benchmark's
# own needs; the build and the tests do not use them), builds the daemon,
# the client and the set-up helper in build-bench/ (a Release build unless
# BUILD_TYPE says otherwise), then measures.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
[ -x /usr/sbin/sshd ] || need+=(openssh-server)
command -v ssh >/dev/null || need+=(openssh-client)
command -v ss >/dev/null || need+=(iproute2)
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${need[@]}"
fi

source scripts/build-env.sh
build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DNIRV_BENCH=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j"${JOBS:-$nirv_jobs}" --target nirv-server nirv-client compare_setup >/dev/null
exec python3 bench/compare_openssh.py --build "$build" "$@"
