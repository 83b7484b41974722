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

source bench/setup.sh
build=build-bench
# SUPERVISOR_BENCH_SWITCHES lets the environment force the capture's kind of memory
# (SUPERVISOR_CAPTURE_MEMORY) and print what the measured choice took
# (SUPERVISOR_CAPTURE_STATS); release builds have neither.
bench_setup $build -DSUPERVISOR_BENCH_SWITCHES=ON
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
load() { cut -d' ' -f1-3 /proc/loadavg; }
mean() {
  local name=$1
  shift
  hyperfine -N --style none --runs "$runs" --warmup 1 --export-json "$tmp/$name.json" "$@" >/dev/null
  python3 -c "import json; print(json.load(open('$tmp/$name.json'))['results'][0]['mean'])"
}

# Times shell commands in turns (one run of each, then the next round), so that a change in
# the machine's load between rounds falls on all of them alike. Prints "median min max" in
# seconds per command, one line each, after a warm-up round.
turns() {
  python3 - "$runs" "$@" <<'PY'
import subprocess, sys, time, statistics
runs, cmds = int(sys.argv[1]), sys.argv[2:]
times = [[] for _ in cmds]
for c in cmds:
    subprocess.run(c, shell=True)
for _ in range(runs):
    for i, c in enumerate(cmds):
        t = time.perf_counter()
        subprocess.run(c, shell=True)
        times[i].append(time.perf_counter() - t)
for t in times:
    print(f"{statistics.median(t):.4f} {min(t):.4f} {max(t):.4f}")
PY
}

echo "== machine: $(nproc) cores, load average $(load)"
echo "  first-touch cost of fresh memory (bench/page_cost):"
"$root/$build/bench/page_cost" | tee "$tmp/page_cost"
cheapest=$(awk '/cheapest kind/ {print $(NF-4)}' "$tmp/page_cost")

# The timed child writes N bytes as cheaply as a program can, so that the figures show the
# cost of relaying and capturing them rather than of producing them. The supervisor runs
# with no package manager on PATH, so that its four package queries (start-up, below) are
# not part of the figure; the last line has them, as a customer's host would.
fast_child="/usr/bin/head -c $N /dev/zero"
echo "== pass-through with capture, N = $((N / MiB)) MiB ($runs rounds in turns; load average $(load))"
mapfile -t t < <(turns \
  "$fast_child | cat | cat >/dev/null" \
  "PATH=/nonexistent $sup $fast_child | cat >/dev/null" \
  "PATH=/nonexistent SUPERVISOR_CAPTURE_MEMORY=small $sup $fast_child | cat >/dev/null" \
  "PATH=/nonexistent SUPERVISOR_CAPTURE_MEMORY=huge $sup $fast_child | cat >/dev/null" \
  "PATH=/nonexistent SUPERVISOR_CAPTURE_MEMORY=lazy $sup $fast_child | cat >/dev/null" \
  "chronic $fast_child" \
  "$sup $fast_child | cat >/dev/null")
read -r relay relay_min _ <<<"${t[0]}"
read -r chron _ _ <<<"${t[5]}"
# The capture touches each of its N/4 KiB pages once at least; at the machine's cheapest
# first-touch cost that alone is a floor under any capture that is not handed recycled memory.
# The target is a relay plus that floor.
floor=$(python3 -c "print(f'{$N / 4096 * $cheapest / 1e6:.3f}')")
bound=$(python3 -c "print(f'{$relay + $floor:.4f}')")
echo "  median / min / max of the rounds, in seconds; ratios of the medians"
printf '  %-44s %s\n' "cat relay" "${t[0]}"
printf '  %-44s %s s = %s x relay (%s us per 4 KiB)\n' "first touches of N at the cheapest kind" \
  "$floor" "$(ratio "$floor" "$relay")" "$cheapest"
i=1
for what in "supervisor (memory chosen by measurement)" "  forced: small pages, filled in bulk" \
  "  forced: huge pages" "  forced: small pages, faulted as written"; do
  read -r med min _ <<<"${t[$i]}"
  printf '  %-44s %s  %s x (relay + floor) (target <= 1.15), %s x relay, chronic %s x slower (target >= 1.5)\n' \
    "$what" "${t[$i]}" "$(ratio "$med" "$bound")" "$(ratio "$med" "$relay")" "$(ratio "$chron" "$med")"
  i=$((i + 1))
done
printf '  %-44s %s\n' "chronic" "${t[5]}"
read -r med _ _ <<<"${t[6]}"
printf '  %-44s %s  %s x (relay + floor), %s x relay\n' "supervisor with the package queries" "${t[6]}" \
  "$(ratio "$med" "$bound")" "$(ratio "$med" "$relay")"
PATH=/nonexistent SUPERVISOR_CAPTURE_STATS=1 "$sup" $fast_child 2>&1 >/dev/null | sed 's/^/  one more run: /'

# Under a memory cgroup's limit the copy reads the limits before every chunk: the same
# pass-through in cgroups without a limit and with one, and how often each run read them.
# bench/limits.sh with two builds compares them in turns.
if [[ $(id -u) -eq 0 ]]; then
  bash bench/limits.sh --rounds "$runs" --mib $((N / MiB)) "env PATH=/nonexistent $sup" ||
    echo "  (no memory cgroup to measure in here)"
fi

echo "== peak memory (load average $(load))"
child="yes 'scan: /var/lib/some/path/file-000123.dat OK (signature db 2026.12.15)' | head -c $N"
# /usr/bin/time measures the supervisor only when it is the timed process itself.
/usr/bin/time -f %M -o "$tmp/time" "$sup" sh -c "$child" >/dev/null 2>&1 || true
pass=$(tail -1 "$tmp/time")
limit=$(python3 -c "print(int((1.05 * $N + 8 * $MiB) / 1024))")
echo "  pass-through, success: ${pass} KiB (limit 1.05 N + 8 MiB = ${limit} KiB)"

if [[ $(id -u) -eq 0 ]]; then
  # A collector that takes the request, notes the length of the body it read, and answers.
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  python3 - "$port" "$tmp/received" >/dev/null 2>&1 <<'PY' &
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get('Content-Length', 0))
        got = 0
        while got < n:
            chunk = self.rfile.read(min(n - got, 1 << 20))
            if not chunk:
                break
            got += len(chunk)
        open(sys.argv[2], 'w').write(f"{n} {got}\n")
        self.send_response(200); self.end_headers()
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
  mkdir -p "$tmp/up/quorvalent" "$tmp/up.work"
  printf 'http://0123456789abcdef0123456789abcdef@127.0.0.1:%s/1' "$port" >"$tmp/up/quorvalent/sentry"
  for _ in $(seq 100); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $port))" 2>/dev/null && break; sleep 0.1; done
  limit2=$(python3 -c "print(int((1.1 * $N + 16 * $MiB) / 1024))")
  for kind in "log lines|$child" "random bytes|head -c $N /dev/urandom" \
    "control characters (ESC)|head -c $N /dev/zero | tr '\\0' '\\033'"; do
    name=${kind%%|*}
    cmd=${kind#*|}
    rm -f "$tmp/received"
    start=$(date +%s.%N)
    /usr/bin/time -f %M -o "$tmp/time" "$ns_run" --overlay "/usr/share=$tmp/up" -- \
      "$sup" sh -c "$cmd; exit 1" >/dev/null 2>&1 || true
    took=$(python3 -c "import time; print(f'{time.time() - $start:.1f}')")
    fail=$(tail -1 "$tmp/time")
    read -r length got <"$tmp/received" || length="none"
    echo "  failing child, $name: ${fail} KiB = $(python3 -c "print(f'{$fail * 1024 / $N:.2f}')") N" \
      "(limit 1.1 N + 16 MiB = ${limit2} KiB: $(ratio "$fail" "$limit2") of it);" \
      "body ${length} bytes, collector read ${got:-0}; ${took} s in all"
  done

  # The bound on the report: a collector that accepts the connection and never reads. The
  # command writes the time it ends on descriptor 3.
  big=$((4 * N))
  if ((quick)); then big=$((8 * N)); fi
  python3 - "$tmp/silent-port" >/dev/null 2>&1 <<'PY' &
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
conns = []
while True:
    c, _ = s.accept(); conns.append(c)
PY
  for _ in $(seq 100); do [[ -s $tmp/silent-port ]] && break; sleep 0.1; done
  mkdir -p "$tmp/silent/quorvalent" "$tmp/silent.work"
  printf 'http://0123456789abcdef0123456789abcdef@127.0.0.1:%s/1' "$(cat "$tmp/silent-port")" \
    >"$tmp/silent/quorvalent/sentry"
  /usr/bin/time -f %M -o "$tmp/time" "$ns_run" --overlay "/usr/share=$tmp/silent" -- \
    "$sup" sh -c "head -c $big /dev/zero; date +%s.%N >&3; exit 1" >/dev/null 2>&1 3>"$tmp/end" || true
  done_at=$(date +%s.%N)
  echo "  $((big / MiB)) MiB of NUL bytes to a collector that never reads: exit" \
    "$(python3 -c "print(f'{$done_at - $(cat "$tmp/end"):.1f}')") s after the command ended" \
    "(bound about 30 s), peak $(tail -1 "$tmp/time") KiB"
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

# A large environment: 40,000 variables, which the supervisor reads (PATH and its own
# settings) and passes on to the command; bench/env_startup hands the same environment to each
# command (env(1) would set them one at a time, in time growing with the square of their
# number, charged to the process that then becomes the supervisor). With none beside PATH for
# comparison, measured the same way.
for count in 0 40000; do
  mapfile -t lines < <("$root/$build/bench/env_startup" "$count" 300 "$sup /bin/true" \
    "$(command -v tini) -s -- /bin/true" /bin/true)
  read -r sm sp sc <<<"${lines[0]}"
  read -r tm _ tc <<<"${lines[1]}"
  read -r bm _ _ <<<"${lines[2]}"
  printf '  %s more environment variables: supervisor %s ms (p90 %s, CPU %s ms), tini %s ms' \
    "$count" "$sm" "$sp" "$sc" "$tm"
  printf ' (CPU %s ms), true %s ms: %s x tini\n' "$tc" "$bm" "$(ratio "$sm" "$tm")"
done

echo "== signal forwarding latency (median / p90 over 1000 signals, three runs each)"
for run in 1 2 3; do
  read -r sm sp _ < <("$root/$build/bench/signal_latency" 1000 "$helper" "$sup")
  read -r tm tp _ < <("$root/$build/bench/signal_latency" 1000 "$helper" "$(command -v tini)" -s --)
  printf '  supervisor %s / %s us, tini %s / %s us: median %s x tini (target <= 1.2)\n' \
    "$sm" "$sp" "$tm" "$tp" "$(ratio "$sm" "$tm")"
done
