# Sourced by the benchmark scripts (after they set root): the set-up they share.
#   bench_setup DIR [CMAKE_ARG...]
# Installs the yardsticks (as root) and builds the supervisor, its test helpers and the
# benchmark programs as a Release build in DIR, configured every time so that the switches
# given are the ones it has; the build's output goes to logs in DIR, shown on failure.
source "$root/scripts/lib/logged.sh"

bench_setup() {
  local dir=$1
  shift
  if [[ $(id -u) -eq 0 ]]; then bash "$root/scripts/install-deps.sh" --bench; fi
  logged "$root/$dir/logs/configure.log" cmake -S "$root" -B "$root/$dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release "$@"
  logged "$root/$dir/logs/build.log" cmake --build "$root/$dir"
}
