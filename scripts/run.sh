#!/usr/bin/env bash
# Builds the supervisor as needed, then runs it on the command given:
#   scripts/run.sh PROGRAM [ARG...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
{
  if [[ $(id -u) -eq 0 ]]; then bash "$root/scripts/install-deps.sh" --program; fi
  # A build directory made here leaves the tests out; scripts/test.sh turns them on in it.
  if [[ ! -f "$root/build/build.ninja" ]]; then
    cmake -S "$root" -B "$root/build" -G Ninja -DSUPERVISOR_WERROR=ON -DSUPERVISOR_TESTS=OFF
  fi
  # The supervisor alone: a first run takes its build only.
  cmake --build "$root/build" --target supervisor
} >&2
exec "$root/build/supervisor" "$@"
