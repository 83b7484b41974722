# Sourced by the build scripts. logged LOG COMMAND [ARG...] runs the command with its output
# going to LOG; when it fails, the log's tail is shown on standard error (ninja writes a
# compiler's errors on standard output, so a build sent to /dev/null would fail silently)
# and the command's status is returned.
logged() {
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  local rc=0
  "$@" >"$log" 2>&1 || rc=$?
  if ((rc != 0)); then
    echo "failed: $* (last lines of $log):" >&2
    tail -n 40 "$log" >&2
  fi
  return "$rc"
}
