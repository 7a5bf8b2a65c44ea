#!/usr/bin/env bash
# Installs what is needed, builds the daemon and starts it in a working
# directory (default: ./run). Further arguments go to nirv-server, e.g.
#   bash scripts/run.sh /srv/nirv -index 1000
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# A first argument that is an option belongs to nirv-server: the working
# directory is then the default.
workdir=run
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  workdir=$1
  shift
fi
bash "$repo/scripts/install-deps.sh"
# Same build settings as scripts/test.sh: ccache when installed, NIRV_JOBS
# (default: the usable cores) jobs; NIRV_CCACHE=0 turns ccache off.
source "$repo/scripts/build-env.sh"
cmake -S "$repo" -B "$repo/build-release" -DCMAKE_BUILD_TYPE=Release -DNIRV_TESTS=OFF \
  "${launcher[@]}"
cmake --build "$repo/build-release" -j"$nirv_jobs" --target nirv-server nirv-client
mkdir -p -- "$workdir"
cd -- "$workdir"
if [ $# -eq 0 ]; then set -- -index 1000; fi
exec "$repo/build-release/src/nirv-server" "$@"
