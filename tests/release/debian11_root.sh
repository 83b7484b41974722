#!/usr/bin/env bash
# Makes a minimal Debian 11 root (glibc 2.31, libcurl 7.74: no CURLOPT_QUICK_EXIT) and, beside
# it, a launcher that runs a program with that root's loader and libraries while everything
# else (files, the programs it starts) stays the host's:
#   DEST/run PROGRAM [ARG...]
# The archive is the one the system's apt sources name. Kept once made.
#
# usage: debian11_root.sh DEST
set -euo pipefail
dest=$1
root=$dest/root
if [[ -x $dest/run ]]; then exit 0; fi

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/fetch.sh"
read -r uri _ < <(debian_archive) || exit 1

rm -rf "$dest"
mkdir -p "$dest"
debootstrap --variant=minbase --include=libcurl4,ca-certificates bullseye "$root" "$uri" \
  >"$dest/debootstrap.log" 2>&1 || { tail -n 30 "$dest/debootstrap.log" >&2; exit 1; }

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# The loader by its real path: the root's own /lib64 link points at an absolute path, which
# outside the root is the host's loader.
loader=$(find "$root/lib/$multiarch" "$root/usr/lib/$multiarch" -maxdepth 1 -name 'ld-2.*.so' \
  -print -quit)
[[ -n $loader ]] || { echo "debian11_root: no loader in $root" >&2; exit 1; }
cat >"$dest/run" <<RUN
#!/bin/sh
exec "$loader" --library-path "$root/lib/$multiarch:$root/usr/lib/$multiarch" "\$@"
RUN
chmod +x "$dest/run"
echo "Debian 11 root in $root, loader $loader"
