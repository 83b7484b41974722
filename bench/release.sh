#!/usr/bin/env bash
# Measures the release executable (scripts/build-release.sh: Zig's clang, libc++, glibc 2.17
# symbols) beside a development Release build of the same source (the host's g++ and
# libstdc++) in the same run: start-up, pass-through throughput and peak memory.
#   bench/release.sh [--quick]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

quick=0
[[ "${1:-}" == "--quick" ]] && quick=1

source bench/setup.sh
build=build-bench
bench_setup $build -DSUPERVISOR_RELEASE_TESTS=OFF
logged "$root/$build/logs/build-release.log" bash scripts/build-release.sh
# The development build stripped too, so that both are compared as they would ship.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
strip -o "$tmp/dev" "$build/supervisor"
dev="$tmp/dev"
rel="$root/build-release/supervisor"
printf '  sizes: development %s bytes, release %s bytes (both stripped)\n' \
  "$(stat -c %s "$dev")" "$(stat -c %s "$rel")"

MiB=$((1024 * 1024))
N=$((256 * MiB))
runs=10
if ((quick)); then N=$((32 * MiB)); runs=3; fi

compare() {
  local what=$1 target=$2
  python3 - "$tmp/$what.json" "$what" "$target" <<'PY'
import json, sys
d, r = [x for x in json.load(open(sys.argv[1]))['results']]
ratio = r['mean'] / d['mean']
print(f"  {sys.argv[2]}: development {d['mean']*1e3:.2f} ms (sd {d['stddev']*1e3:.2f}),"
      f" release {r['mean']*1e3:.2f} ms (sd {r['stddev']*1e3:.2f}):"
      f" release / development = {ratio:.3f} (target {sys.argv[3]})")
PY
}

echo "== start-up (no package manager on PATH)"
PATH=/nonexistent "$(command -v hyperfine)" -N --style none --runs 500 --warmup 50 \
  --export-json "$tmp/start.json" "$dev /bin/true" "$rel /bin/true" >/dev/null
compare start "<= 1.05"

echo "== pass-through with capture, N = $((N / MiB)) MiB"
hyperfine --style none --runs "$runs" --warmup 1 --export-json "$tmp/pass.json" \
  "$dev head -c $N /dev/zero | cat >/dev/null" "$rel head -c $N /dev/zero | cat >/dev/null" >/dev/null
compare pass "<= 1.05"

echo "== peak memory, pass-through of $((N / MiB)) MiB of log lines"
child="yes 'scan: /var/lib/some/path/file-000123.dat OK (signature db 2026.12.15)' | head -c $N"
for name in dev rel; do
  exe=$dev
  [[ $name == rel ]] && exe=$rel
  /usr/bin/time -f %M -o "$tmp/$name.time" "$exe" sh -c "$child" >/dev/null 2>&1 || true
done
python3 - "$(tail -1 "$tmp/dev.time")" "$(tail -1 "$tmp/rel.time")" <<'PY'
import sys
d, r = int(sys.argv[1]), int(sys.argv[2])
print(f"  development {d} KiB, release {r} KiB: release / development = {r/d:.3f} (target <= 1.05)")
PY
