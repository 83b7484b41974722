#!/usr/bin/env bash
# Checks that a release executable runs on the oldest C library the product supports: no
# dynamic symbol version above GLIBC_2.17, and nothing NEEDED but the C library's own objects;
# and that it is hardened.
# The C++ runtime and the small libraries are linked in, and libcurl is loaded at run time.
# readelf, unlike objdump, reads every architecture's executables; objdump disassembles only
# the x86-64 one, which is all it is asked to.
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
  # Control-flow protection, as the linker marks it in the GNU property note: only when every
  # object linked in was compiled for it (the build forces no mark). x86-64: IBT (endbr64
  # landing pads) and SHSTK (shadow-stack compatible), the note hardening-check looks for.
  # 64-bit ARM: BTI landing pads and PAC (return addresses signed).
  notes=$(readelf -W -n "$exe")
  machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
  probes=""
  case $machine in
    *X86-64*)
      grep -q 'x86 feature: IBT, SHSTK' <<<"$notes" || missing+=(cet)
      # Stack clash protection, judged by the code (hardening-check's test looks for GCC's
      # probing sequence, which clang's is not): a frame or alloca of more than a page is
      # allocated a page at a time, each page touched as it is (sub rsp,0x1000 next to a
      # write of 0 at [rsp]); so there are such probes, and no single allocation of more than
      # a page (sub rsp with a larger immediate) anywhere. Small frames need no probes.
      read -r probes unprobed < <(objdump -d --no-show-raw-insn -M intel "$exe" | awk '
        function above_page(hex) {
          sub(/^0x0*/, "", hex)
          return length(hex) > 4 || (length(hex) == 4 && hex > "1000")
        }
        { sub(/^ *[0-9a-f]+:[ \t]*/, ""); sub(/ +#.*/, "") }
        /^(mov|or|xor) +QWORD PTR \[rsp(\+0x[0-9a-f]+)?\],0x0$/ && prev ~ /^sub +rsp,0x1000$/ { n++ }
        /^sub +rsp,0x1000$/ && prev ~ /^(mov|or|xor) +QWORD PTR \[rsp\],0x0$/ { n++ }
        /^sub +rsp,0x[0-9a-f]+$/ { hex = $0; sub(/^.*,/, "", hex); if (above_page(hex)) big++ }
        { prev = $0 }
        END { print n + 0, big + 0 }')
      if ((probes == 0 || unprobed > 0)); then missing+=(stack-clash); fi
      probes=", $probes stack probes"
      ;;
    *AArch64*)
      # No stack clash check: the toolchain (clang 16) has no such protection for 64-bit ARM.
      grep -q 'AArch64 feature: BTI, PAC' <<<"$notes" || missing+=(branch-protection)
      ;;
    *) missing+=(unknown-architecture) ;;
  esac
  # And Debian's own judge, hardening-check, finds nothing missing on any line it can judge.
  # Its stack clash test knows GCC's probes only, so that line says "unknown" for these
  # (which it does not count as a failure); its control-flow test knows x86-64's note only, so
  # for 64-bit ARM it is left out (BTI and PAC are checked above).
  judge=(hardening-check)
  if [[ $machine != *X86-64* ]]; then judge+=(--nocfprotection); fi
  if ! command -v hardening-check >/dev/null; then
    missing+=("hardening-check (package devscripts) not installed")
  elif ! verdict=$("${judge[@]}" "$exe" 2>/dev/null); then
    echo "$verdict" >&2
    missing+=(hardening-check)
  fi
  if ((${#missing[@]} > 0)); then
    echo "FAIL: $exe is not hardened: ${missing[*]}" >&2
    failures=$((failures + 1))
  fi
  echo "$exe ($(file -b "$exe" | cut -d, -f2 | sed 's/^ //')): newest symbol version $newest; needs $(echo $needed); hardened$probes"
done
exit $((failures > 0))
