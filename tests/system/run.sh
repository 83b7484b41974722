#!/usr/bin/env bash
# Boots the system test's machine (machine.sh: Debian 12, systemd, its journal, cron, cgroup
# v2) under qemu with the release package, the README's examples and the scenarios
# (guest.sh), and reports what they found. Without qemu's hardware acceleration the machine is
# emulated, which is slow but the same machine.
#
# usage: run.sh BUILD_DIR PACKAGE.deb
# Exits 77 (skipped) when the machine cannot be had here, or fails with the reason under
# SUPERVISOR_REQUIRE_E2E=1.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
deb=$2

cannot() {
  if [[ ${SUPERVISOR_REQUIRE_E2E:-} == 1 ]]; then
    echo "system test: $1" >&2
    exit 1
  fi
  echo "system test skipped: $1"
  exit 77
}
[[ $(id -u) -eq 0 ]] || cannot "making the machine's root (debootstrap) needs root"
command -v qemu-system-x86_64 >/dev/null || cannot "no qemu-system-x86_64 (Debian's qemu-system-x86)"
command -v debootstrap >/dev/null || cannot "no debootstrap"
[[ -f $deb ]] || cannot "no package at $deb"
parts=$(bash "$here/machine.sh" "${SUPERVISOR_SYSTEM_CACHE:-$HOME/.cache/supervisor-system}" |
  tail -n 1) || cannot "the machine's kernel or root could not be made"

work=$build/tests/system/run
rm -rf "$work"
mkdir -p "$work/overlay/opt/systest"
opt=$work/overlay/opt/systest
cp "$here/guest.sh" "$here/stopped.sh" "$build/tests/system/system_job" "$build/tests/system/system_collector" \
  "$deb" "$opt/"
bash "$here/examples.sh" "$source/README.md" "$opt/examples" crontab unit Dockerfile
# The end-to-end tests' memory-cgroup cases run there too, from their paths here (they name the
# programs they start by their absolute paths).
for f in "$build/tests/e2e/e2e_memory_cgroup_test" "$build/tests/e2e/ns_run" \
  "$build/supervisor" "$build/tests/support/child_helper" "$build/tests/support/start_in_state"; do
  mkdir -p "$work/overlay$(dirname "$f")"
  cp "$f" "$work/overlay$f"
done
echo "$build/tests/e2e/e2e_memory_cgroup_test" >"$opt/e2e-test"
# A second archive after the root's: the kernel unpacks both, this one over the other.
(cd "$work/overlay" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$work/overlay.cpio.gz"
cat "$parts/root.cpio.gz" "$work/overlay.cpio.gz" >"$work/initrd"

# SUPERVISOR_SYSTEM_ONLY=NAME,... runs only those scenarios (guest.sh names them).
only=${SUPERVISOR_SYSTEM_ONLY:+systest.only=$SUPERVISOR_SYSTEM_ONLY}
accel=tcg,thread=multi
if [[ -w /dev/kvm && ${SUPERVISOR_SYSTEM_KVM:-} == 1 ]]; then accel=kvm; fi
echo "system test: booting $(cat "$parts/kernel") with $accel; the console is in $work/console.log"
start=$(date +%s)
timeout 1200 qemu-system-x86_64 -accel "$accel" -smp 2 -m 3072 -display none -monitor none \
  -nic none -no-reboot -kernel "$parts/vmlinuz" -initrd "$work/initrd" \
  -append "console=ttyS0 panic=-1 systemd.unified_cgroup_hierarchy=1 loglevel=4 $only" \
  -serial "file:$work/console.log" -serial "file:$work/results.log" || true
tr -d '\r' <"$work/results.log" >"$work/results.txt"
cat "$work/results.txt"
echo "system test: $(($(date +%s) - start)) s in the machine"
if ! grep -qx 'systest: done, 0 failed' "$work/results.txt"; then
  grep -q '^systest: done' "$work/results.txt" ||
    { echo "system test: the machine ended before its scenarios did; its console's end:"; tail -n 60 "$work/console.log"; }
  exit 1
fi
