# Sourced by the build scripts. Sets
#   nirv_jobs build jobs: the cores this process may run on (nproc follows
#             taskset and cgroup limits)
#   launcher  CMake arguments that put ccache in front of the compilers when
#             it is installed (a rebuild of an unchanged tree costs seconds)
# Both can be overridden: NIRV_JOBS, NIRV_CCACHE=0.
nirv_jobs=${NIRV_JOBS:-$(nproc)}
launcher=()
if [ "${NIRV_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths inside the repository are hashed relative to it, so that another
  # clone hits the same entries.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
fi
