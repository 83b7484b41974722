#!/usr/bin/env bash
# Builds as needed and runs every test. Installs the Debian packages the build needs first
# (as root). SANITIZE=address,undefined or SANITIZE=thread builds into its own directory.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -eq 0 ]]; then
  bash scripts/install-deps.sh
fi

build=build
# Tests on, also in a build directory scripts/run.sh made without them.
args=(-DSUPERVISOR_WERROR=ON -DSUPERVISOR_TESTS=ON)
if [[ -n "${SANITIZE:-}" ]]; then
  build="build-${SANITIZE//,/-}"
  args+=("-DSUPERVISOR_SANITIZE=${SANITIZE}" -DCMAKE_BUILD_TYPE=Debug)
  if [[ "${SANITIZE}" == *address* ]]; then
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  fi
  if [[ "${SANITIZE}" == thread ]]; then
    export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
  fi
fi

# Configured every time, so that a changed option reaches a build directory made before.
cmake -S . -B "$build" -G Ninja "${args[@]}"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
