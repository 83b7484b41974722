#!/usr/bin/env bash
# Measures the supervisor against its yardsticks in the same run and prints the ratios.
#   bench/run.sh [--quick]
# Needs root for the failure-path figures (the supervisor's DSN file is laid over its fixed
# path in a private mount namespace, pointing at a local collector).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

quick=0
[[ "${1:-}" == "--quick" ]] && quick=1

if [[ $(id -u) -eq 0 ]]; then bash scripts/install-deps.sh --bench; fi
build=build-bench
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build $build >/dev/null
sup="$root/$build/supervisor"
helper="$root/$build/tests/support/child_helper"
ns_run="$root/$build/tests/e2e/ns_run"

MiB=$((1024 * 1024))
N=$((256 * MiB))
runs=5
if ((quick)); then N=$((32 * MiB)); runs=3; fi
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$tmp"' EXIT

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
# Mean wall time in seconds of a shell command, from hyperfine's JSON export.
mean() {
  local name=$1
  shift
  hyperfine -N --style none --runs "$runs" --warmup 1 --export-json "$tmp/$name.json" "$@" >/dev/null
  python3 -c "import json; print(json.load(open('$tmp/$name.json'))['results'][0]['mean'])"
}
mean_sh() {
  local name=$1
  shift
  hyperfine --style none --runs "$runs" --warmup 1 --export-json "$tmp/$name.json" "$@" >/dev/null
  python3 -c "import json; print(json.load(open('$tmp/$name.json'))['results'][0]['mean'])"
}

# The timed child writes N bytes as cheaply as a program can, so that the figures show the
# cost of relaying and capturing them rather than of producing them.
fast_child="head -c $N /dev/zero"
# For the report: log lines, the kind of output the supervised jobs write.
child="yes 'scan: /var/lib/some/path/file-000123.dat OK (signature db 2026.12.15)' | head -c $N"

echo "== pass-through with capture, N = $((N / MiB)) MiB"
relay=$(mean_sh relay "$fast_child | cat | cat >/dev/null")
super=$(mean_sh super "$sup $fast_child | cat >/dev/null")
chron=$(mean_sh chronic "chronic $fast_child")
printf '  cat relay      %.3f s\n  supervisor     %.3f s  (%s x relay; target <= 3)\n  chronic        %.3f s  (chronic / supervisor = %s; target >= 3)\n' \
  "$relay" "$super" "$(ratio "$super" "$relay")" "$chron" "$(ratio "$chron" "$super")"

echo "== peak memory"
# /usr/bin/time measures the supervisor only when it is the timed process itself.
/usr/bin/time -f %M -o "$tmp/time" "$sup" sh -c "$child" >/dev/null 2>&1 || true
pass=$(tail -1 "$tmp/time")
limit=$(python3 -c "print(int((1.05 * $N + 8 * $MiB) / 1024))")
echo "  pass-through, success: ${pass} KiB (limit 1.05 N + 8 MiB = ${limit} KiB)"

if [[ $(id -u) -eq 0 ]]; then
  # A collector that takes the request and answers at once.
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  python3 - "$port" >/dev/null 2>&1 <<'PY' &
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get('Content-Length', 0))
        while n > 0:
            n -= len(self.rfile.read(min(n, 1 << 20)))
        self.send_response(200); self.end_headers()
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
  mkdir -p "$tmp/up/quorvalent" "$tmp/up.work"
  printf 'http://0123456789abcdef0123456789abcdef@127.0.0.1:%s/1' "$port" >"$tmp/up/quorvalent/sentry"
  sleep 0.3
  /usr/bin/time -f %M -o "$tmp/time" "$ns_run" --overlay "/usr/share=$tmp/up" -- \
    "$sup" sh -c "$child; exit 1" >/dev/null 2>&1 || true
  fail=$(tail -1 "$tmp/time")
  limit2=$(python3 -c "print(int((2.2 * $N + 16 * $MiB) / 1024))")
  echo "  failing child, message and request: ${fail} KiB (limit 2.2 N + 16 MiB = ${limit2} KiB)"
fi

echo "== start-up"
# The wrapper alone: no package manager on PATH, so the four lookups fail at once.
PATH=/nonexistent "$(command -v hyperfine)" -N --style none --runs 500 --warmup 50 --export-json "$tmp/start.json" \
  "$sup /bin/true" "$(command -v tini) -s -- /bin/true" "/bin/true" >/dev/null
# As on a customer's host: the real rpm (empty database) and dpkg-query, neither product
# package installed, so all four queries run.
mkdir -p "$tmp/home"
HOME="$tmp/home" hyperfine -N -i --style none --runs 100 --warmup 5 --export-json "$tmp/start2.json" \
  "$sup /bin/true" \
  "rpm -q --queryformat=%{VERSION}-%{RELEASE} quorvalent-firewall" \
  "dpkg-query --showformat=\${Version} --show quorvalent-firewall" \
  "rpm -q --queryformat=%{VERSION}-%{RELEASE} quorvex-antivirus" \
  "dpkg-query --showformat=\${Version} --show quorvex-antivirus" >/dev/null || true
python3 - "$tmp/start.json" "$tmp/start2.json" <<'PY'
import json, sys
a = [x['mean'] for x in json.load(open(sys.argv[1]))['results']]
sup, tini, true = a
print(f"  no package manager: supervisor {sup*1e3:.2f} ms, tini {tini*1e3:.2f} ms, true {true*1e3:.2f} ms:"
      f" {sup/tini:.2f} x tini (target <= 1.3)")
b = [x['mean'] for x in json.load(open(sys.argv[2]))['results']]
sup2, queries = b[0], sum(b[1:])
budget = true + queries + 1.3 * (tini - true)
print(f"  real rpm and dpkg-query: supervisor {sup2*1e3:.2f} ms; true + the four bare queries"
      f" ({queries*1e3:.2f} ms) + 1.3 x tini's overhead = {budget*1e3:.2f} ms:"
      f" {sup2/budget:.2f} of the budget (target <= 1)")
PY

echo "== signal forwarding latency (median / p90 over 1000 signals, three runs each)"
for run in 1 2 3; do
  read -r sm sp _ < <("$root/$build/bench/signal_latency" 1000 "$helper" "$sup")
  read -r tm tp _ < <("$root/$build/bench/signal_latency" 1000 "$helper" "$(command -v tini)" -s --)
  printf '  supervisor %s / %s us, tini %s / %s us: median %s x tini (target <= 1.2)\n' \
    "$sm" "$sp" "$tm" "$tp" "$(ratio "$sm" "$tm")"
done
