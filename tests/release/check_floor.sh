#!/usr/bin/env bash
# Checks that a release executable runs on the oldest C library the product supports: no
# dynamic symbol version above GLIBC_2.17, and nothing NEEDED but the C library's own objects.
# The C++ runtime and the small libraries are linked in, and libcurl is loaded at run time.
# readelf, unlike objdump, reads every architecture's executables.
#
# usage: check_floor.sh EXECUTABLE...
set -euo pipefail
floor=GLIBC_2.17
failures=0
for exe in "$@"; do
  if [[ ! -x $exe ]]; then
    echo "FAIL: $exe is missing" >&2
    failures=$((failures + 1))
    continue
  fi
  newest=$(readelf -W --dyn-syms "$exe" | grep -o 'GLIBC_[0-9][0-9.]*' | sort -uV | tail -n 1)
  if [[ $(printf '%s\n' "$newest" "$floor" | sort -V | tail -n 1) != "$floor" ]]; then
    echo "FAIL: $exe needs $newest:" >&2
    readelf -W --dyn-syms "$exe" | grep -F "@$newest" >&2 || true
    failures=$((failures + 1))
  fi
  needed=$(readelf -d "$exe" | awk '$2 == "(NEEDED)" {gsub(/[][]/, "", $5); print $5}')
  extra=$(echo "$needed" |
    grep -Ev '^(libc|libm|libpthread|libdl)\.so\.[0-9]+$|^ld-linux-(x86-64|aarch64)\.so\.[0-9]+$' || true)
  if [[ -n $extra ]]; then
    echo "FAIL: $exe needs libraries beyond the C library: $extra" >&2
    failures=$((failures + 1))
  fi
  echo "$exe ($(file -b "$exe" | cut -d, -f2 | sed 's/^ //')): newest symbol version $newest; needs $(echo $needed)"
done
exit $((failures > 0))
