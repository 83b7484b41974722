#!/usr/bin/env bash
# Checks that a release executable runs on the oldest C library the product supports: no
# dynamic symbol version above GLIBC_2.17, and nothing NEEDED but the C library's own objects;
# and that it is hardened.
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
  # Hardened as distributions build: position-independent, full RELRO (read-only relocations,
  # every symbol bound at start), the stack protector and the C library's checked functions,
  # the same properties hardening-check looks for.
  # (Read whole first: grep -q leaving a pipe early would fail the pipeline under pipefail.)
  missing=()
  header=$(readelf -h "$exe")
  segments=$(readelf -W -l "$exe")
  dynamic=$(readelf -W -d "$exe")
  symbols=$(readelf -W --dyn-syms "$exe")
  grep -q 'Type:[[:space:]]*DYN' <<<"$header" || missing+=(pie)
  grep -q 'GNU_RELRO' <<<"$segments" || missing+=(relro)
  grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || missing+=(bind-now)
  grep -q '__stack_chk_fail' <<<"$symbols" || missing+=(stack-protector)
  grep -Eq '__[a-z_]+_chk@' <<<"$symbols" || missing+=(fortify)
  if ((${#missing[@]} > 0)); then
    echo "FAIL: $exe is not hardened: ${missing[*]}" >&2
    failures=$((failures + 1))
  fi
  echo "$exe ($(file -b "$exe" | cut -d, -f2 | sed 's/^ //')): newest symbol version $newest; needs $(echo $needed); hardened"
done
exit $((failures > 0))
