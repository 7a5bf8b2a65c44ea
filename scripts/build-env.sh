# Sourced by the build scripts. Sets
#   nirv_jobs build jobs: the cores this process may run on (nproc follows
#             taskset and cgroup limits)
#   launcher  CMake arguments that put ccache in front of the compilers when
#             it is installed (a rebuild of an unchanged tree costs seconds)
# Both can be overridden: NIRV_JOBS, NIRV_CCACHE=0. Also defines
# run_loopback_only, which the test scripts run ctest with, and
# run_unprivileged, which scripts/test.sh runs the suite with once more
# when it runs as root.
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
# ip), the command runs in the host's network. Either way one line says
# which.
run_loopback_only() {
  if unshare --net sh -c 'ip link set lo up' >/dev/null 2>&1; then
    echo "note: the tests run in a network namespace of their own with only loopback up" >&2
    unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    echo "note: cannot make a loopback-only network namespace here (needs root, unshare and ip): the tests run in the host's network" >&2
    "$@"
  fi
}

# run_unprivileged BUILD_DIR CMD...: as root, runs a test command once more
# as an unprivileged user, in a loopback-only network namespace: root reads
# and writes files whatever their modes, so a test (or code) that relies on
# that passes as root only. The user is NIRV_TEST_USER (default nirv-ci, a
# system user made when missing). Nothing in the tree changes owner or mode;
# in a mount namespace of the command's own,
# - BUILD_DIR/Testing, where ctest writes its logs, is a scratch directory
#   of the user's (with a copy of the root run's test times);
# - when a directory above the repository is closed to the user (a clone in
#   /root), an empty directory is laid over it and the repository shown
#   again at its own path, which the tests name (they find their data and
#   binaries by absolute paths fixed at build time).
# BUILD_DIR must lie inside the repository. One line says that the command
# runs, or why it cannot (then the status is 0: the run as root stands);
# otherwise the status is the command's.
run_unprivileged() {
  local build=$1
  shift
  local user=${NIRV_TEST_USER:-nirv-ci}
  local top
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=$(cd "$build" && pwd)
  local cannot="note: the tests cannot run once more as an unprivileged user here"
  case "$build/" in
  "$top"/*) ;;
  *)
    echo "$cannot: $build is not inside $top" >&2
    return 0
    ;;
  esac
  if ! unshare --net --mount true >/dev/null 2>&1; then
    echo "$cannot: no network and mount namespace can be made (needs root and unshare)" >&2
    return 0
  fi
  if ! id -u "$user" >/dev/null 2>&1 &&
    ! useradd --system --user-group --create-home --home-dir "/var/lib/$user" \
      --shell /usr/sbin/nologin "$user"; then
    echo "$cannot: the user $user cannot be made" >&2
    return 0
  fi
  mkdir -p "$build/Testing"
  local scratch status=0
  scratch=$(mktemp -d /tmp/nirv-unprivileged.XXXXXX)
  mkdir -p "$scratch/testing/Temporary" "$scratch/tree"
  # The root run's test times, so that ctest starts the longest tests first
  # in this run too.
  cp "$build/Testing/Temporary/CTestCostData.txt" "$scratch/testing/Temporary/" 2>/dev/null || true
  chown -R "$user:" "$scratch/testing"
  unshare --net --mount bash -c "$(declare -f _nirv_unprivileged_inside)"'
    _nirv_unprivileged_inside "$@"' bash "$user" "$top" "$build" "$scratch" "$cannot" "$@" ||
    status=$?
  rm -rf -- "$scratch"
  # 125: could not be set up (said so); the run as root stands.
  [ "$status" -eq 125 ] && status=0
  return "$status"
}

# The part of run_unprivileged that runs inside the new namespaces, as root
# until the exec.
_nirv_unprivileged_inside() {
  local user=$1 top=$2 build=$3 scratch=$4 cannot=$5
  shift 5
  ip link set lo up || return 1
  local parts p="" part blocked=""
  IFS=/ read -ra parts <<<"${top#/}"
  for part in "${parts[@]}"; do
    p=$p/$part
    if ! runuser -u "$user" -- test -x "$p"; then
      blocked=$p
      break
    fi
  done
  if [ -n "$blocked" ]; then
    mount --bind "$top" "$scratch/tree" &&
      mount -t tmpfs -o mode=0755,size=1m nirv-unprivileged "$blocked" &&
      (umask 022 && mkdir -p "$top") &&
      mount --bind "$scratch/tree" "$top" || return 1
  fi
  mount --bind "$scratch/testing" "$build/Testing" || return 1
  if ! runuser -u "$user" -- test -r "$build/CTestTestfile.cmake" -a -r "$top/tests/data"; then
    echo "$cannot: $user cannot read the tree (made under a mask that closes it to others?)" >&2
    return 125
  fi
  echo "note: the tests run once more as the unprivileged user $user, with only loopback up" >&2
  cd "$top" || return 1
  exec runuser -u "$user" -- "$@"
}
