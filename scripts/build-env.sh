# Sourced by the build scripts. Sets
#   nirv_jobs build jobs: the cores this process may run on (nproc follows
#             taskset and cgroup limits)
#   launcher  CMake arguments that put ccache in front of the compilers when
#             it is installed (a rebuild of an unchanged tree costs seconds)
# Both can be overridden: NIRV_JOBS, NIRV_CCACHE=0. Also defines
# run_loopback_only, which the test scripts run ctest with.
nirv_jobs=${NIRV_JOBS:-$(nproc)}
launcher=()
if [ "${NIRV_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths inside the repository are hashed relative to it, so that another
  # clone hits the same entries.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
fi

# run_loopback_only CMD...: runs a test command in a network namespace of its
# own in which only loopback is up, so that no test can depend on the host's
# network. Where no such namespace can be made (it needs root, unshare and
# ip), the command runs in the host's network, with a line saying so.
run_loopback_only() {
  if unshare --net sh -c 'ip link set lo up' >/dev/null 2>&1; then
    unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    echo "note: cannot make a loopback-only network namespace here (needs root, unshare and ip): the tests run in the host's network" >&2
    "$@"
  fi
}
