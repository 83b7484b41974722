#!/usr/bin/env bash
# Builds as needed, then runs the supervisor on the command given: scripts/run.sh PROGRAM [ARG...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
{
  if [[ $(id -u) -eq 0 ]]; then bash "$root/scripts/install-deps.sh"; fi
  if [[ ! -f "$root/build/build.ninja" ]]; then
    cmake -S "$root" -B "$root/build" -G Ninja -DSUPERVISOR_WERROR=ON
  fi
  cmake --build "$root/build"
} >&2
exec "$root/build/supervisor" "$@"
