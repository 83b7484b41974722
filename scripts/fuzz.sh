#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with ASan and UBSan; the first finding stops a run) and
# runs each on its seed corpus in fuzz/corpus/, for a while or for a number of executions.
# What a run finds new goes to a scratch corpus, never into the repository.
#
# usage: scripts/fuzz.sh [SECONDS [RUNS [TARGET...]]]
#   SECONDS  how long each target runs at most (default 20, the CI smoke run)
#   RUNS     how many executions each target runs at most (default: no bound)
#   TARGET   e.g. sentry_dsn_fuzz (default: every target)
# Prints each target's executions and speed; fails on the first target with a finding.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
runs=${2:--1}
shift $(($# > 2 ? 2 : $#))
build=build-fuzz
source scripts/lib/logged.sh
if [[ ! -f $build/build.ninja ]]; then
  logged "$build/configure.log" cmake -S . -B "$build" -G Ninja -DSUPERVISOR_FUZZ=ON \
    -DSUPERVISOR_TESTS=OFF -DSUPERVISOR_WERROR=ON -DCMAKE_CXX_COMPILER=clang++
fi
logged "$build/build.log" cmake --build "$build"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target"
  log=$scratch/$target.log
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -runs="$runs" -print_final_stats=1 \
    -artifact_prefix="$scratch/" "$scratch/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    crash=("$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-*)
    for f in "${crash[@]}"; do [[ -f $f ]] && { echo "input: $f" >&2; base64 -w0 "$f" >&2; echo >&2; }; done
    echo "fuzz: $target found a fault" >&2
    exit 1
  fi
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  speed=$(awk '/stat::average_exec_per_sec/ {print $2}' "$log")
  echo "fuzz: $target: $execs executions, $speed per second, no finding"
done
