#!/usr/bin/env bash
# Makes the parts of the system test's machine, once, into DEST:
#   DEST/vmlinuz        Debian 12's cloud kernel, from its package
#   DEST/root.cpio.gz   a Debian 12 root (systemd as init, the journal, cron, D-Bus, libcurl,
#                       Python for the collector, the end-to-end tests' libraries), packed as
#                       an initramfs so that booting it needs no disk image and no loop mount
# Both come from the archive the system's apt sources name; apt checks each download against
# its signed index, debootstrap against the release's keyring. The parts are kept under a name
# made from this script's hash, so a change here makes them again.
#
# usage: machine.sh DEST     (prints DEST's subdirectory that holds the parts)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/lib/fetch.sh"

version=$(sha256sum "${BASH_SOURCE[0]}" | cut -c1-12)
dest=$1/$version
if [[ -f $dest/root.cpio.gz && -f $dest/vmlinuz ]]; then
  echo "$dest"
  exit 0
fi
read -r uri suite < <(debian_archive) || exit 1
work=$1/making
rm -rf "$work"
mkdir -p "$work"

# The kernel: the package the meta-package names, unpacked, never installed on this host.
apt_private deb "$work/apt" "$uri" "$suite" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
kernel_package=$(apt-cache "${apt_opts[@]}" depends linux-image-cloud-amd64 |
  awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[[ -n $kernel_package ]] || { echo "machine: no cloud kernel package in $uri $suite" >&2; exit 1; }
(cd "$work" && apt-get "${apt_opts[@]}" download -q "$kernel_package" >/dev/null)
dpkg-deb -x "$work"/linux-image-*.deb "$work/kernel"
vmlinuz=$(find "$work/kernel/boot" -name 'vmlinuz-*' -print -quit)
[[ -n $vmlinuz ]] || { echo "machine: no vmlinuz in $kernel_package" >&2; exit 1; }

packages=(
  systemd systemd-sysv dbus cron procps kmod libcurl4 ca-certificates python3-minimal
  # What the end-to-end tests built on this host load, to run their memory-cgroup cases there.
  libcpp-httplib0.11 libbrotli1 libssl3 zlib1g libstdc++6
)
root=$work/root
debootstrap --variant=minbase --include="$(IFS=,; echo "${packages[*]}")" bookworm "$root" \
  "$uri" >"$work/debootstrap.log" 2>&1 || { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }

# The one module the tests need that the kernel does not have built in: overlayfs, for the
# end-to-end tests' private views of /etc, /usr and /var. The kernel loads it on first use.
release=$(basename "$(dirname "$(find "$work/kernel/lib/modules" -name modules.order -print -quit)")")
overlay_dir=lib/modules/$release/kernel/fs/overlayfs
mkdir -p "$root/$overlay_dir"
cp "$work/kernel/$overlay_dir"/* "$root/$overlay_dir/"
cp "$work/kernel/lib/modules/$release"/modules.{order,builtin,builtin.modinfo} "$root/lib/modules/$release/"
chroot "$root" depmod "$release"

# A machine that boots straight to its tests: no login prompts, no password, a name of its own,
# nothing to mount.
echo systest >"$root/etc/hostname"
: >"$root/etc/fstab"
chroot "$root" passwd -d root >/dev/null
chroot "$root" systemctl mask -q serial-getty@ttyS0.service serial-getty@ttyS1.service \
  getty@tty1.service systemd-timesyncd.service apt-daily.timer apt-daily-upgrade.timer \
  e2scrub_all.timer fstrim.timer 2>/dev/null || true
# The tests' runner, started once the machine is up; what it runs comes in the second
# initramfs that run.sh lays over this one.
cat >"$root/etc/systemd/system/systest.service" <<'UNIT'
[Unit]
Description=The supervisor's system test
After=multi-user.target
ConditionPathExists=/opt/systest/guest.sh

[Service]
Type=oneshot
ExecStart=/bin/bash /opt/systest/guest.sh
StandardOutput=tty
StandardError=tty
TTYPath=/dev/ttyS0
UNIT
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -s /etc/systemd/system/systest.service "$root/etc/systemd/system/multi-user.target.wants/"
ln -s /sbin/init "$root/init"
rm -rf "$root/var/cache/apt/archives/"*.deb "$root/var/lib/apt/lists/"*

(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$work/root.cpio.gz"
# The parts of earlier versions of this script go.
find "$1" -mindepth 1 -maxdepth 1 ! -name making -exec rm -rf {} +
mkdir -p "$dest"
mv "$work/root.cpio.gz" "$dest/"
cp "$vmlinuz" "$dest/vmlinuz"
echo "$kernel_package" >"$dest/kernel"
rm -rf "$work"
echo "$dest"
