#!/usr/bin/env bash
# The ordinary pipeline that once lost output: a command writing 64 KiB alternately to its
# standard output and standard error, 300 times each, under the supervisor into `2>&1 |` a
# reader that takes 512 bytes per read. Runs it RUNS times and counts the runs in which every
# byte arrived and the status was the command's own (0). Not part of the suite: a check to
# run by hand against any build or launcher of one.
#   tests/stress/shared_pipe.sh RUNS SUPERVISOR_COMMAND...
# e.g. tests/stress/shared_pipe.sh 100 build/supervisor
#      tests/stress/shared_pipe.sh 100 build/tests/release/glibc217-aarch64/run build-release/aarch64/supervisor
set -euo pipefail
runs=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/writer.py" <<'PY'
import sys
out, err = b"o" * 65536, b"e" * 65536
for _ in range(300):
    sys.stdout.buffer.write(out); sys.stdout.buffer.flush()
    sys.stderr.buffer.write(err); sys.stderr.buffer.flush()
PY
cat >"$tmp/reader.py" <<'PY'
import os, sys
n = 0
while True:
    b = os.read(0, 512)
    if not b:
        break
    n += len(b)
print(n)
PY
want=$((2 * 300 * 65536))
whole=0
for ((i = 1; i <= runs; i++)); do
  set +e
  got=$("$@" python3 "$tmp/writer.py" 2>&1 | python3 "$tmp/reader.py")
  status=${PIPESTATUS[0]}
  set -e
  if [[ $got == "$want" && $status == 0 ]]; then
    whole=$((whole + 1))
  else
    echo "run $i: $got of $want bytes, status $status" >&2
  fi
done
echo "$whole of $runs runs whole with the command's status"
((whole == runs))
