#!/usr/bin/env bash
# Builds as needed and runs every test, or those the ctest arguments select:
#   scripts/test.sh [CTEST_ARG...]     e.g. -L unit, -L 'unit|e2e', -L release, -L system
# Installs the Debian packages the build needs first (as root). SANITIZE=address,undefined or
# SANITIZE=thread builds into its own directory.
#
# The release tests (labels release and system) test what scripts/build-release.sh puts into
# build-release/, and that build takes minutes, or most of an hour the first time. So when the
# tests about to run include any of them (every test does, in a build that has them), this
# says so before it starts and runs scripts/build-release.sh as a step of its own after the
# development build. Otherwise it never builds the release: -L 'unit|e2e' or
# -LE 'release|system' (every other test), and the sanitizer builds, which have no release
# tests. SUPERVISOR_RELEASE_BUILT=1 takes build-release/ as it stands (.ci/run builds it in a
# stage of its own before).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/release.sh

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

# Whether the tests the arguments select include one of the release's. Each of those requires
# the fixture that release.outputs sets up, and ctest's listing of a selection names the
# fixtures' setup tests too; so this follows whatever selects them (-L, -R, -LE, ...). A run
# that only lists tests builds nothing.
needs_release() {
  local arg listing
  for arg in "$@"; do
    case $arg in -N | --show-only | --show-only=*) return 1 ;; esac
  done
  listing=$(ctest --test-dir "$build" -N "$@")
  grep -qE '^ *Test +#[0-9]+: release\.outputs$' <<<"$listing"
}

# Configured every time, so that a changed option reaches a build directory made before.
cmake -S . -B "$build" -G Ninja "${args[@]}"
release=
# Said before the development build starts, as the release build comes on top of it.
announce_release() {
  release=1
  if [[ ${SUPERVISOR_RELEASE_BUILT:-} == 1 ]]; then
    echo "test.sh: the tests selected include the release's; they test build-release/ as it" \
      "stands (SUPERVISOR_RELEASE_BUILT=1)"
  else
    echo "test.sh: the tests selected include the release's, so after the development build," \
      "scripts/build-release.sh builds $(release_build_summary)"
    echo "test.sh: to leave them out: scripts/test.sh -LE 'release|system'"
  fi
}
if needs_release "$@"; then announce_release; fi
cmake --build "$build"
# The end-to-end tests against the release executables are discovered by the build: a first
# build of this directory may find a selection of them only now.
if [[ -z $release ]] && needs_release "$@"; then announce_release; fi
if [[ -n $release && ${SUPERVISOR_RELEASE_BUILT:-} != 1 ]]; then
  echo "test.sh: release build (scripts/build-release.sh)"
  bash scripts/build-release.sh
fi
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
