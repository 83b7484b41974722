#!/usr/bin/env bash
# The pass-through of a large output in memory cgroups with and without a limit, for one or
# two builds of the supervisor, all in turns:
#   bench/limits.sh [--rounds N] [--mib N] SUPERVISOR [OTHER_SUPERVISOR]
# As root, where this process's cgroup has the memory controller (version 1, or version 2
# handing it down to its children). Three cgroups are made under this process's own: one
# without a limit, one whose limit the output never reaches (1 GiB: the copy is whole, and
# under a limit the limits are read before every chunk), one smaller than the output
# (128 MiB: the copy stops). The child writes N MiB (256) with `head -c N /dev/zero` into the
# supervisor, whose standard output goes to `cat >/dev/null`; the supervisor and its child
# are in the cgroup, `cat` is not. Each round runs every build in every cgroup once, after a
# warm-up round; printed are each command's median, min and max, and the median of the
# rounds' ratios: with two builds the second's time over the first's, with one each limit's
# over no limit's. Then, under strace, how often each build read the limits in one run (a
# reading reads /proc/meminfo once).
set -euo pipefail
rounds=15
mib=256
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --rounds) rounds=$2 ;;
    --mib) mib=$2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
if [[ $# -lt 1 ]]; then
  echo "usage: $0 [--rounds N] [--mib N] SUPERVISOR [OTHER_SUPERVISOR]" >&2
  exit 2
fi
sups=("$@")

# This process's memory cgroup: a version 1 hierarchy with the controller, else version 2.
own=""
v2=0
v1_path=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ {print $3}' /proc/self/cgroup)
v1_mount=$(awk '$(NF-2) == "cgroup" && $NF ~ /(^|,)memory(,|$)/ {print $5; exit}' /proc/self/mountinfo)
if [[ -n $v1_path && -n $v1_mount ]]; then
  own=$v1_mount${v1_path%/}
else
  v2_path=$(awk -F: '$1 == "0" {print $3}' /proc/self/cgroup)
  v2_mount=$(awk '$(NF-2) == "cgroup2" {print $5; exit}' /proc/self/mountinfo)
  if [[ -n $v2_mount ]] && grep -qw memory "$v2_mount${v2_path%/}/cgroup.subtree_control" 2>/dev/null; then
    own=$v2_mount${v2_path%/}
    v2=1
  fi
fi
if [[ -z $own ]]; then
  echo "no memory controller for this process's cgroup" >&2
  exit 1
fi
limit_file=memory.limit_in_bytes
((v2)) && limit_file=memory.max

tmp=$(mktemp -d)
groups=()
cleanup() {
  for g in "${groups[@]}"; do
    for _ in $(seq 100); do rmdir "$g" 2>/dev/null && break; sleep 0.1; done
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
declare -A limits=([none]="" [1GiB]=$((1 << 30)) [128MiB]=$((128 << 20)))
settings=(none 1GiB 128MiB)
for s in "${settings[@]}"; do
  g=$own/bench-limits-$$-$s
  mkdir "$g"
  groups+=("$g")
  [[ -n ${limits[$s]} ]] && echo "${limits[$s]}" >"$g/$limit_file"
done

n=$((mib << 20))
cmds=()
names=()
for s in "${settings[@]}"; do
  for i in "${!sups[@]}"; do
    g=$own/bench-limits-$$-$s
    cmds+=("sh -c 'echo \$\$ >$g/cgroup.procs && exec ${sups[$i]} /usr/bin/head -c $n /dev/zero' | cat >/dev/null")
    names+=("build $((i + 1)), cgroup limit $s")
  done
done

echo "== pass-through of $mib MiB, $rounds rounds in turns (load average $(cut -d' ' -f1-3 /proc/loadavg))"
python3 - "$rounds" "${#sups[@]}" "${names[@]}" -- "${cmds[@]}" <<'PY'
import statistics, subprocess, sys, time
rounds, builds = int(sys.argv[1]), int(sys.argv[2])
rest = sys.argv[3:]
split = rest.index("--")
names, cmds = rest[:split], rest[split + 1:]
for c in cmds:
    subprocess.run(c, shell=True, check=True)
times = [[] for _ in cmds]
for _ in range(rounds):
    for i, c in enumerate(cmds):
        t = time.perf_counter()
        subprocess.run(c, shell=True, check=True)
        times[i].append(time.perf_counter() - t)
for name, t in zip(names, times):
    print(f"  {name:<36} median {statistics.median(t):.3f} s, min {min(t):.3f}, max {max(t):.3f}")
if builds == 1:
    for i in range(1, len(cmds)):
        r = [b / a for a, b in zip(times[0], times[i])]
        print(f"  {names[i].split(', ', 1)[1]} / no limit, median of the rounds' ratios "
              f"{statistics.median(r):.3f} (min {min(r):.3f}, max {max(r):.3f})")
if builds == 2:
    for i in range(0, len(cmds), 2):
        r = [b / a for a, b in zip(times[i], times[i + 1])]
        print(f"  {names[i + 1].split(', ', 1)[1]}: build 2 / build 1, median of the rounds' ratios "
              f"{statistics.median(r):.3f} (min {min(r):.3f}, max {max(r):.3f})")
PY

if command -v strace >/dev/null; then
  echo "== readings of the limits in one run"
  for s in "${settings[@]}"; do
    for i in "${!sups[@]}"; do
      g=$own/bench-limits-$$-$s
      sh -c "echo \$\$ >$g/cgroup.procs && exec strace -f -qq -e trace=openat -o $tmp/trace \
        ${sups[$i]} /usr/bin/head -c $n /dev/zero" | cat >/dev/null
      printf '  build %d, cgroup limit %s: %d readings\n' $((i + 1)) "$s" \
        "$(grep -c '"/proc/meminfo"' "$tmp/trace" || true)"
    done
  done
fi
