#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already installed.
#   bash scripts/install-deps.sh        build, tests, benchmarks
#   bash scripts/install-deps.sh --ci   also the CI-only tools: Clang 16 with
#                                       its libFuzzer/sanitizer runtimes
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libssl-dev libargon2-dev libutf8proc-dev nlohmann-json3-dev
  libtss2-dev swtpm swtpm-tools
  libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography python3-argon2
  procps less vim-tiny iproute2 ccache
)
if [ "${1:-}" = "--ci" ]; then
  # Clang 14, Debian's default, cannot compile libstdc++ 12's <expected>.
  packages+=(clang-16 libclang-rt-16-dev llvm-16)
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
