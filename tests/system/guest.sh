#!/bin/bash
# The system test's scenarios, run inside the machine once it is up (systest.service). Each
# runs the same job bare and under the supervisor, in the same place and the way the README
# shows, and compares what a user sees there. One line per scenario goes to the second serial
# port ("ok NAME: what was compared" or "not ok NAME: what differed"), then
# "systest: done, N failed"; then the machine powers off.
set -uo pipefail
here=/opt/systest
run=/run/systest
mkdir -p "$run/reports"
stty -F /dev/ttyS1 raw -echo
exec 3>/dev/ttyS1

failures=0
why=()
# systest.only=NAME,NAME on the kernel's command line runs only those scenarios (debugging).
only=$(sed -n 's/.*systest\.only=\([^ ]*\).*/\1/p' /proc/cmdline)
wanted() { [[ -z $only || ,$only, == *,$1,* ]]; }
log() { echo "systest: $*" >&2; }
# expect WHAT WANT GOT: one comparison of a scenario; a difference is kept for its verdict.
expect() {
  if [[ $2 != "$3" ]]; then why+=("$1: want \"${2//$'\n'/; }\", got \"${3//$'\n'/; }\""); fi
}
# verdict NAME WHAT-WAS-COMPARED
verdict() {
  if ((${#why[@]} == 0)); then
    echo "ok $1: $2" >&3
    log "ok $1"
  else
    local IFS=';'
    echo "not ok $1: ${why[*]}" >&3
    log "NOT OK $1: ${why[*]}"
    failures=$((failures + 1))
  fi
  why=()
}
finish() {
  echo "systest: done, $failures failed" >&3
  exec 3>&-
  sync
  systemctl poweroff --force --force
}

job() { echo "$*" >"$run/job"; }
reports() { find "$run/reports" -name '*.json' | wc -l; }
clear_reports() { rm -f "$run/reports/"*; }
# The message of the only report, or why there is not exactly one.
only_message() {
  local n
  for _ in $(seq 100); do
    n=$(reports)
    ((n >= 1)) && break
    sleep 0.2
  done
  if [[ $n != 1 || -n $(find "$run/reports" -name '*.413') ]]; then
    echo "<$n reports>"
  else
    cat "$run/reports/"*.message
  fi
}
# The message the supervisor sends for the job's whole output and status CODE.
whole_message() {
  printf 'Command ["/usr/local/sbin/nightly-scan" "--full"] returned non-zero code %s, \n\t\tStdout: ' "$1"
  cat "$run/want.out"
  printf ',\n\t\tStderr: '
  cat "$run/want.err"
  printf '\n'
}
# expect_whole_report VARIANT CODE: supervised, one report with the job's whole output and
# status CODE; bare, none.
expect_whole_report() {
  if [[ $1 == supervised ]]; then
    whole_message "$2" >"$run/want.message"
    only_message >"$run/got.message"
    expect "supervised: one report with the whole output" same "$(same_file "$run/want.message" "$run/got.message")"
  else
    expect "bare: no report" 0 "$(reports)"
  fi
}
# What the job writes, straight into files: what every reader must get.
job_output() {
  job "$@"
  (cd "$run" && /usr/local/sbin/nightly-scan --full >want.out 2>want.err)
}
# same_file WANT GOT: "same", or how GOT differs (and, on the console, the first lines that do).
same_file() {
  if cmp -s "$1" "$2"; then
    echo same
  else
    log "$2 differs from $1:"
    diff "$1" "$2" | head -n 8 | cut -c 1-200 >&2
    echo "differs ($(wc -c <"$2") bytes, $(cmp "$1" "$2" 2>&1 | sed 's/.*: //'))"
  fi
}

# --- Set up as a user would: the package, the job, the collector, the DSN. ---
for deb in "$here"/*.deb; do
  dpkg -i "$deb" >"$run/dpkg.log" 2>&1 || { cat "$run/dpkg.log"; echo "not ok install: dpkg -i failed" >&3; failures=1; finish; }
done
install -m 755 "$here/system_job" /usr/local/sbin/nightly-scan
"$here/system_collector" 9000 "$run/reports" &
mkdir -p /usr/share/quorvalent
printf 'http://0123456789abcdef0123456789abcdef@127.0.0.1:9000/42' >/usr/share/quorvalent/sentry
for _ in $(seq 50); do
  (: </dev/tcp/127.0.0.1/9000) 2>/dev/null && break
  sleep 0.2
done

# --- A systemd service, the README's unit. ---
install -m 644 "$here/examples/unit" /etc/systemd/system/nightly-scan.service
supervised_exec=$(sed -n 's/^ExecStart=//p' "$here/examples/unit")
bare_exec=${supervised_exec#/usr/bin/supervisor }
# run_unit UNIT VARIANT [SETTING...]: starts UNIT (bare or supervised) with the test's own
# settings laid over the README's and waits for it to end (or, with "stop", for the job to be
# ready, then stops it).
run_unit() {
  local unit=$1 variant=$2
  shift 2
  local stop=0
  if [[ ${1:-} == stop ]]; then stop=1; shift; fi
  mkdir -p "/etc/systemd/system/$unit.d"
  {
    echo '[Service]'
    if [[ $variant == bare ]]; then printf 'ExecStart=\nExecStart=%s\n' "$bare_exec"; fi
    echo "ExecStopPost=/bin/bash $here/stopped.sh %n"
    printf '%s\n' "$@"
  } >"/etc/systemd/system/$unit.d/systest.conf"
  systemctl daemon-reload
  systemctl reset-failed "$unit" 2>/dev/null
  rm -f "$run/ready" "$run/signals" "$run/$unit".*
  systemctl start "$unit"
  if ((stop)); then
    for _ in $(seq 300); do [[ -e $run/ready ]] && break; sleep 0.2; done
    systemctl stop "$unit"
  fi
  for _ in $(seq 1200); do
    case $(systemctl is-active "$unit") in inactive | failed) break ;; esac
    sleep 0.5
  done
}
# How UNIT's main process ended: "RESULT exited/STATUS" or "RESULT killed/SIGNAL".
status_of() {
  for _ in $(seq 50); do [[ -s $run/$1.status ]] && break; sleep 0.2; done
  cat "$run/$1.status" 2>/dev/null
}
# Who sent the job its signals, one per line: "Terminated from COMM".
senders() { sed 's/ from [0-9]* / from /' "$run/signals" 2>/dev/null; }

# Lines from both streams, one socket to the journal for both (systemd hands the service one
# stream connection as both its standard output and standard error). The journal files lines
# with "<3>" as errors: the stream each came from.
service-journal() {
  job_output lines 2500 3
  sed 's/^<3>//' "$run/want.err" >"$run/want.err.journal"
  for variant in bare supervised; do
    clear_reports
    # The journal's rate limit would drop lines of either run: not what is compared.
    run_unit nightly-scan.service "$variant" LogRateLimitIntervalSec=0
    journalctl --sync
    id=$(systemctl show -P InvocationID nightly-scan.service)
    journalctl -q _SYSTEMD_INVOCATION_ID="$id" -o cat -p 6..6 >"$run/$variant.info"
    journalctl -q _SYSTEMD_INVOCATION_ID="$id" -o cat -p 3..3 >"$run/$variant.err"
    expect "$variant: standard output in the journal (info)" same "$(same_file "$run/want.out" "$run/$variant.info")"
    expect "$variant: standard error in the journal (err)" same "$(same_file "$run/want.err.journal" "$run/$variant.err")"
    expect "$variant: the unit's result and status" "exit-code exited/3" "$(status_of nightly-scan.service)"
    expect_whole_report "$variant" 3
  done
  verdict service-journal "2 x 2500 lines of 160 bytes through the journal's stream socket; each stream's lines by priority, byte for byte and in order; Result and ExecMainStatus; the report"
}

# systemctl stop under the README's unit: the job records every SIGTERM it gets and from whom.
service-stop() {
  job wait
  for variant in bare supervised; do
    clear_reports
    run_unit nightly-scan.service "$variant" stop
    if [[ $variant == bare ]]; then
      expect "bare: the SIGTERMs the job got" "Terminated from systemd" "$(senders)"
      expect "bare: the unit's result and status" "success killed/TERM" "$(status_of nightly-scan.service)"
    else
      expect "supervised: the SIGTERMs the job got" "Terminated from supervisor" "$(senders)"
      expect "supervised: the unit's result and status" "success exited/143" "$(status_of nightly-scan.service)"
      expect "supervised: reports of the stopped job" 1 "$(reports)"
    fi
  done
  verdict service-stop "systemctl stop with the README's KillMode: the SIGTERMs the job received and their sender (exactly one); the unit's Result and ExecMainStatus"

  # What the README's KillMode is for: with systemd's default, the job also gets systemd's own.
  run_unit nightly-scan.service supervised stop KillMode=control-group
  log "KillMode=control-group: $(senders | tr '\n' ';')"
}

# Under MemoryMax=64M, 1 GB of output and a failure. Its output goes nowhere: the journal would
# take minutes to file 1 GB here, and what is measured is the supervisor's memory.
service-memorymax() {
  job flood $((1 << 30)) 5
  for variant in bare supervised; do
    clear_reports
    run_unit nightly-scan.service "$variant" MemoryMax=64M StandardOutput=null
    expect "$variant: the unit's result and status" "exit-code exited/5" "$(status_of nightly-scan.service)"
    expect "$variant: OOM kills" "oom_kill 0" "$(grep oom_kill "$run/nightly-scan.service.events")"
  done
  message=$(only_message)
  expect "supervised: the report's head" 'Command ["/usr/local/sbin/nightly-scan" "--full"] returned non-zero code 5, ' "${message%%$'\n'*}"
  expect "supervised: the report's cuts" 1 "$(grep -c '^\[\.\.\. [0-9]* bytes left out \.\.\.\]$' <<<"$message")"
  expect "supervised: the report's standard error" "Stderr: flood: the end" "$(grep -o 'Stderr: flood: the end' <<<"$message")"
  verdict service-memorymax "MemoryMax=64M, 1 GiB of output, exit 5: Result and ExecMainStatus, oom_kill in memory.events, one report with the beginning and end"
}

# Four such services in one slice under MemoryMax=128M, as instances of the README's unit.
service-slice() {
  install -m 644 "$here/examples/unit" /etc/systemd/system/nightly-scan@.service
  printf '[Slice]\nMemoryMax=128M\n' >/etc/systemd/system/systestflood.slice
  mkdir -p /etc/systemd/system/nightly-scan@.service.d
  printf '[Service]\nSlice=systestflood.slice\nMemoryMax=64M\nStandardOutput=null\n%s\n' \
    "ExecStopPost=/bin/bash $here/stopped.sh %n" >/etc/systemd/system/nightly-scan@.service.d/systest.conf
  systemctl daemon-reload
  clear_reports
  systemctl start nightly-scan@{1..4}.service
  for i in 1 2 3 4; do
    for _ in $(seq 1200); do
      case $(systemctl is-active "nightly-scan@$i.service") in inactive | failed) break ;; esac
      sleep 0.5
    done
    expect "instance $i: result and status" "exit-code exited/5" "$(status_of "nightly-scan@$i.service")"
    expect "instance $i: OOM kills in the slice" "oom_kill 0" "$(grep oom_kill "$run/nightly-scan@$i.service.parent-events")"
  done
  for _ in $(seq 100); do (($(reports) >= 4)) && break; sleep 0.2; done
  expect "reports from the four" 4 "$(reports)"
  verdict service-slice "four supervised services, 1 GiB each, MemoryMax=64M each in a slice of 128M: each Result and ExecMainStatus, oom_kill in the slice's memory.events, four reports"
}

# --- A cron job: the README's /etc/cron.d line, bare and supervised. The clock is set just
# before the line's time and cron started afresh, so that it runs the line once. ---
cron() {
  read -r minute hour _ <"$here/examples/crontab"
  job_output lines 500 4
  for variant in bare supervised; do
    clear_reports
    systemctl stop cron
    if [[ $variant == bare ]]; then
      sed 's|/usr/bin/supervisor ||' "$here/examples/crontab" >/etc/cron.d/nightly-scan
    else
      install -m 644 "$here/examples/crontab" /etc/cron.d/nightly-scan
    fi
    date -s "$(date -d "$hour:$minute today - 15 seconds" '+%F %T')" >/dev/null
    systemctl start cron
    # Each run's lines are told apart by the cron service's run they came from. Once they are
    # all in, nothing of the job may be left running.
    lines() {
      journalctl -q _SYSTEMD_INVOCATION_ID="$(systemctl show -P InvocationID cron)" \
        -t nightly-scan -o cat
    }
    for _ in $(seq 120); do (($(lines | wc -l) >= 1000)) && break; sleep 1; done
    for _ in $(seq 100); do pgrep -f nightly-scan >/dev/null || break; sleep 0.2; done
    expect "$variant: processes left running" "" "$(pgrep -af nightly-scan)"
    lines >"$run/$variant.cron"
    # One pipe for both streams: each stream's lines whole and in order; how the two interleave
    # is up to the scheduler, bare as well.
    grep -v '^<3>' "$run/$variant.cron" >"$run/$variant.cron.out"
    grep '^<3>' "$run/$variant.cron" >"$run/$variant.cron.err"
    expect "$variant: standard output through logger" same "$(same_file "$run/want.out" "$run/$variant.cron.out")"
    expect "$variant: standard error through logger" same "$(same_file "$run/want.err" "$run/$variant.cron.err")"
    expect_whole_report "$variant" 4
    rm -f /etc/cron.d/nightly-scan
  done
  systemctl stop cron
  verdict cron "the README's cron.d line, 2 x 500 lines of 160 bytes into logger: each stream's lines in the journal, byte for byte and in order; processes left; the report"
}

# --- A container's entry point: the README's ENTRYPOINT and CMD, run as process 1 of a new
# PID namespace as a container runtime runs them; SIGTERM from outside, as `docker stop`
# sends it. ---
container() {
  words() { python3 -c 'import ast, sys; sys.stdout.write("".join(w + "\0" for w in ast.literal_eval(sys.argv[1])))' "$1"; }
  mapfile -d '' entrypoint < <(words "$(sed -n 's/^ENTRYPOINT //p' "$here/examples/Dockerfile")")
  mapfile -d '' cmd < <(words "$(sed -n 's/^CMD //p' "$here/examples/Dockerfile")")
  for variant in bare supervised; do
    argv=("${entrypoint[@]}" "${cmd[@]}")
    if [[ $variant == bare ]]; then argv=("${argv[@]:1}"); fi
    clear_reports
    job orphans
    rm -f "$run/ready" "$run/signals"
    unshare --pid --fork --mount-proc "${argv[@]}" &
    outer=$!
    for _ in $(seq 300); do [[ -e $run/ready ]] && break; sleep 0.2; done
    init=$(pgrep -P "$outer")
    sleep 1  # the orphans end 0.2 s after they are left
    zombies=$(ps --ppid "$init" -o stat= | grep -c '^Z')
    kill -TERM "$init"
    wait "$outer"
    status=$?
    if [[ $variant == bare ]]; then
      expect "bare: orphans left as zombies" 3 "$zombies"
      expect "bare: the SIGTERMs the job got" "Terminated from 0 ?" "$(cat "$run/signals")"
    else
      expect "supervised: orphans left as zombies" 0 "$zombies"
      expect "supervised: the SIGTERMs the job got" "Terminated from 1 supervisor" "$(cat "$run/signals")"
    fi
    expect "$variant: status after SIGTERM" 143 "$status"
    job lines 10 7
    unshare --pid --fork --mount-proc "${argv[@]}" >/dev/null 2>&1
    expect "$variant: status of a failing job" 7 "$?"
  done
  verdict container "the README's ENTRYPOINT and CMD as process 1 of a PID namespace: status after SIGTERM from outside, the SIGTERMs the job got, orphans left unreaped, a failing job's status"
}

# --- The end-to-end memory-cgroup tests, on this machine's cgroup v2, against the package. ---
e2e-memory-cgroups() {
  if SUPERVISOR_REQUIRE_E2E=1 SUPERVISOR_E2E_COMMAND=/usr/bin/supervisor \
    "$(cat "$here/e2e-test")" --gtest_filter='MemoryCgroup.*' >"$run/e2e.log" 2>&1; then
    verdict e2e-memory-cgroups "$(grep -c '^\[       OK \]' "$run/e2e.log") end-to-end memory-cgroup tests against /usr/bin/supervisor on cgroup v2"
  else
    cat "$run/e2e.log"
    why+=("$(grep -E '^\[  FAILED  \]' "$run/e2e.log" | tr '\n' ' ')")
    verdict e2e-memory-cgroups "the end-to-end memory-cgroup tests"
  fi
}

for scenario in service-journal service-stop service-memorymax service-slice cron container \
  e2e-memory-cgroups; do
  if wanted "$scenario"; then "$scenario"; fi
done
finish
