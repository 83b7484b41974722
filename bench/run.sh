#!/usr/bin/env bash
# Measures the supervisor against its yardsticks in the same run and prints the ratios.
#   bench/run.sh [--quick] [--rounds R] [--vs OTHER_SUPERVISOR]
# --vs times another build of the supervisor (the one from before a change, say) in the same
# turns as this one and measures its peak memory too, so that before and after come from one
# run on the same load. Needs root for the failure-path figures (the supervisor's DSN file is
# laid over its fixed path in a private mount namespace, pointing at a local collector).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

quick=0
rounds=15
other=""
while (($#)); do
  case $1 in
    --quick) quick=1 ;;
    --rounds) rounds=$2; shift ;;
    --vs) other=$(realpath "$2"); shift ;;
    *) echo "usage: bench/run.sh [--quick] [--rounds R] [--vs OTHER_SUPERVISOR]" >&2; exit 2 ;;
  esac
  shift
done
if [[ -n $other && ! -x $other ]]; then echo "bench/run.sh: $other is not executable" >&2; exit 2; fi

source bench/setup.sh
build=build-bench
# The release executable and its tests are measured by bench/release.sh, not here.
bench_setup $build -DSUPERVISOR_RELEASE_TESTS=OFF
sup="$root/$build/supervisor"
helper="$root/$build/tests/support/child_helper"
ns_run="$root/$build/tests/e2e/ns_run"

MiB=$((1024 * 1024))
N=$((1024 * MiB))
# Peak memory: the smallest output, then two large ones; the other build is measured up to
# the middle one only, since a build whose copy grows with the output would need the last
# one's worth of memory.
sizes=(1000 1000000000 10000000000)
labels=("1 KB" "1 GB" "10 GB")
if ((quick)); then
  N=$((128 * MiB))
  sizes=(1000 256000000 1000000000)
  labels=("1 KB" "256 MB" "1 GB")
fi
max_event=1048576
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$tmp"' EXIT

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "== machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)," \
  "load average $(load)"
echo "  this build: $sup"
[[ -n $other ]] && echo "  other build: $other"

# Times shell commands in turns: one run of each per round, the order reversed every other
# round, so that a change in the machine's load falls on all of them alike and none always
# runs just after the same neighbour (which has just freed its memory, or warmed the cache).
# Wall time, and the CPU time of the whole pipeline: every process the shell waited for is in
# the children's usage once the shell itself has been waited for. After a warm-up round.
# Writes every round's figures to the JSON file given.
turns() {
  python3 - "$@" <<'PY'
import json, os, resource, subprocess, sys, time
rounds, out, cmds = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
def cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime
def once(c):
    c0, t0 = cpu(), time.perf_counter()
    subprocess.run(c, shell=True)
    return time.perf_counter() - t0, cpu() - c0
for c in cmds:
    once(c)
wall = [[] for _ in cmds]
proc = [[] for _ in cmds]
for r in range(rounds):
    order = range(len(cmds)) if r % 2 == 0 else reversed(range(len(cmds)))
    for i in order:
        w, p = once(cmds[i])
        wall[i].append(w)
        proc[i].append(p)
json.dump({"wall": wall, "cpu": proc}, open(out, "w"))
PY
}

# The timed child writes N bytes as cheaply as a program can, so that the figures show the
# cost of relaying and copying them rather than of producing them. The supervisor runs with
# no package manager on PATH, so that its four package queries (start-up, below) are not in
# the figure. Its output goes into a pipe, as in a customer's `supervisor ... | logger`:
# that is where the command's pipe buffers are passed on whole.
fast_child="/usr/bin/head -c $N /dev/zero"
cmds=("$fast_child | cat | cat >/dev/null"
  "PATH=/nonexistent $sup $fast_child | cat >/dev/null"
  "chronic $fast_child")
[[ -n $other ]] && cmds+=("PATH=/nonexistent $other $fast_child | cat >/dev/null")
echo "== pass-through of N = $((N / MiB)) MiB into | cat >/dev/null, $rounds rounds in turns" \
  "(load average $(load))"
turns "$rounds" "$tmp/turns.json" "${cmds[@]}"
python3 - "$tmp/turns.json" "${other:+yes}" <<'PY'
import json, statistics as st, sys
d = json.load(open(sys.argv[1]))
wall, cpu = d["wall"], d["cpu"]
med = lambda x: st.median(x)
names = ["cat relay", "supervisor", "chronic"] + (["other build"] if sys.argv[2] else [])
print("  seconds, median / min / max of the rounds; wall, and CPU (user + system) of the whole"
      " pipeline; ratios of the medians")
for i, name in enumerate(names):
    w, c = wall[i], cpu[i]
    print(f"  {name:12} wall {med(w):.3f} / {min(w):.3f} / {max(w):.3f}"
          f"   CPU {med(c):.3f} / {min(c):.3f} / {max(c):.3f}")
relay_w, relay_c = med(wall[0]), med(cpu[0])
def against_relay(i, name):
    print(f"  {name}: wall {med(wall[i]) / relay_w:.2f} x relay (target <= 1.1),"
          f" CPU {med(cpu[i]) / relay_c:.2f} x relay (target <= 1.2)")
against_relay(1, "supervisor")
print(f"  chronic: {med(wall[2]) / med(wall[1]):.2f} x slower than the supervisor (target >= 3)")
if sys.argv[2]:
    against_relay(3, "other build")
    print(f"  chronic: {med(wall[2]) / med(wall[3]):.2f} x slower than the other build")
    # The rounds' own ratios too: the two builds ran next to each other in every round.
    rw = med([a / b for a, b in zip(wall[1], wall[3])])
    rc = med([a / b for a, b in zip(cpu[1], cpu[3])])
    print(f"  this build / the other: wall {med(wall[1]) / med(wall[3]):.2f}, CPU"
          f" {med(cpu[1]) / med(cpu[3]):.2f} (medians); median of the rounds' ratios:"
          f" wall {rw:.2f}, CPU {rc:.2f}")
PY

# Peak resident memory of the supervisor (/usr/bin/time measures it when it is the timed
# process itself, or ns_run that becomes it), its output into a pipe as above. The copy is
# of a fixed size, so the peak should not grow with the output: target, within 8 MiB of the
# peak for 1 KB, whether the command succeeds or fails (and a report is sent).
# /usr/bin/time gives the largest of the processes it waited for, and rpm's query is larger
# than the supervisor: the supervisor runs with no package manager on PATH, and the command
# is given its own.
log_line='scan: /var/lib/some/path/file-000123.dat OK (signature db 2026.12.15)'
path='PATH=/usr/bin:/bin'
peak() {
  /usr/bin/time -f %M -o "$tmp/time" "$@" 2>/dev/null | cat >/dev/null || true
  tail -1 "$tmp/time"
}
if [[ $(id -u) -eq 0 ]]; then
  # A collector that reads the whole body and, like the real one, refuses a body over the
  # event limit with 413; it notes the length announced, the length read and its answer.
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  python3 - "$port" "$tmp/received" "$max_event" >/dev/null 2>&1 <<'PY' &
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
        status = 413 if n > int(sys.argv[3]) else 200
        with open(sys.argv[2], 'a') as f:
            f.write(f"{n} {got} {status}\n")
        self.send_response(status)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
  mkdir -p "$tmp/up/quorvalent" "$tmp/up.work"
  printf 'http://0123456789abcdef0123456789abcdef@127.0.0.1:%s/1' "$port" >"$tmp/up/quorvalent/sentry"
  for _ in $(seq 100); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $port))" 2>/dev/null && break; sleep 0.1; done
fi
# failing SUPERVISOR COMMAND: the peak of a run of COMMAND that then exits 1, and in
# $received what the collector got ("none" when it got nothing).
failing() {
  rm -f "$tmp/received"
  fail=$(peak env PATH=/nonexistent "$ns_run" --overlay "/usr/share=$tmp/up" -- \
    "$1" /bin/sh -c "$path; $2; exit 1")
  received=none
  [[ -s $tmp/received ]] && received=$(awk '{printf "%sbody %d bytes, read %d, answered %d", (NR > 1 ? "; " : ""), $1, $2, $3}' "$tmp/received")
  return 0
}
mib() { python3 -c "print(f'{($1) / 1024:+.1f}')"; }

echo "== peak memory, KiB; the difference from the 1 KB peak in MiB, target <= +8 (load average $(load))"
for which in this other; do
  s=$sup
  last=$((${#sizes[@]} - 1))
  if [[ $which == other ]]; then
    [[ -n $other ]] || break
    s=$other
    last=1
  fi
  echo "  $which build:"
  for i in $(seq 0 "$last"); do
    child="yes '$log_line' | head -c ${sizes[$i]}"
    ok=$(peak env PATH=/nonexistent "$s" /bin/sh -c "$path; $child")
    ((i == 0)) && ok0=$ok
    line="$(printf '    %-6s succeeding %9s (%s)' "${labels[$i]}" "$ok" "$(mib "$ok - $ok0")")"
    if [[ $(id -u) -eq 0 ]]; then
      failing "$s" "$child"
      ((i == 0)) && fail0=$fail
      line+="$(printf ', failing %9s (%s; %s over the succeeding 1 KB); %s' "$fail" \
        "$(mib "$fail - $fail0")" "$(mib "$fail - $ok0")" "$received")"
    fi
    echo "$line"
  done
  [[ $which == this ]] && this_fail0=${fail0:-}
done

# The failure path with output whose JSON encoding is larger than itself (3 bytes for an
# invalid byte, 6 for a control character): the report must still fit the event limit.
if [[ $(id -u) -eq 0 ]]; then
  big=${sizes[1]}
  echo "== failure path, ${labels[1]} of output, this build (load average $(load))"
  for kind in "random bytes|head -c $big /dev/urandom" \
    "control characters (ESC)|head -c $big /dev/zero | tr '\\0' '\\033'"; do
    name=${kind%%|*}
    start=$(date +%s.%N)
    failing "$sup" "${kind#*|}"
    took=$(python3 -c "import time; print(f'{time.time() - $start:.1f}')")
    echo "  $name: peak $fail KiB ($(mib "$fail - $this_fail0") MiB over the failing 1 KB); $received; ${took} s in all"
  done

  # The bound on the report: a collector that accepts the connection and never reads. The
  # command writes the time it ends on descriptor 3.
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
  /usr/bin/time -f %M -o "$tmp/time" env PATH=/nonexistent "$ns_run" --overlay "/usr/share=$tmp/silent" -- \
    "$sup" /bin/sh -c "$path; head -c $big /dev/zero; date +%s.%N >&3; exit 1" >/dev/null 2>&1 3>"$tmp/end" || true
  done_at=$(date +%s.%N)
  echo "  ${labels[1]} of NUL bytes to a collector that never reads: exit" \
    "$(python3 -c "print(f'{$done_at - $(cat "$tmp/end"):.1f}')") s after the command ended" \
    "(bound about 30 s), peak $(tail -1 "$tmp/time") KiB"
else
  echo "== failure path: needs root, left out"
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
