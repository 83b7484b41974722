#!/usr/bin/env bash
# Checks that a release executable runs on the oldest C library the product supports: no
# dynamic symbol version above GLIBC_2.17, and nothing NEEDED but the C library's own objects;
# and that it is hardened.
# The C++ runtime and the small libraries are linked in, and libcurl is loaded at run time.
# readelf, unlike objdump, reads every architecture's executables; objdump disassembles the
# x86-64 one, llvm-objdump the 64-bit ARM one.
#
# usage: check_floor.sh EXECUTABLE...
set -euo pipefail
floor=GLIBC_2.17
failures=0

# landing_pads EXE DISASSEMBLER PAD: the addresses the loader and the program's data lead to
# by an indirect branch (the entry point, DT_INIT and DT_FINI, and every address in the code
# that a relative relocation stores: init and fini arrays, vtables, tables of functions) that
# do not start with an instruction matching the regular expression PAD; on the first line,
# how many there are of each.
landing_pads() {
  python3 - "$@" <<'EOF'
import re, subprocess, sys
exe, disassembler, pad = sys.argv[1:]


def read(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def addresses(pattern, text):
    return {int(m[1], 16) for m in re.finditer(pattern, text, re.M)}


code = [(int(m[1], 16), int(m[1], 16) + int(m[2], 16))
        for m in re.finditer(r"^\s*\[\s*\d+\]\s+\S+\s+\S+\s+([0-9a-f]+)\s+\S+\s+([0-9a-f]+)"
                             r"\s+\S+\s+(\S*X\S*)", read("readelf", "-W", "-S", exe), re.M)]
targets = {a for a in addresses(r"R_\w+_RELATIVE\s+([0-9a-f]+)", read("readelf", "-W", "-r", exe))
           if any(start <= a < end for start, end in code)}
targets |= addresses(r"Entry point address:\s+0x([0-9a-f]+)", read("readelf", "-h", exe))
targets |= addresses(r"\((?:INIT|FINI)\)\s+0x([0-9a-f]+)", read("readelf", "-W", "-d", exe))
first = {int(m[1], 16): m[2] for m in re.finditer(
    r"^\s*([0-9a-f]+):\s+(\S.*)$", read(disassembler, "-d", "--no-show-raw-insn", exe), re.M)}
bare = sorted(a for a in targets if not re.match(pad, first.get(a, "")))
print(len(targets), len(bare))
for a in bare[:10]:
    print(f"{exe}: no landing pad at {a:#x}: {first.get(a, '(no instruction)')}", file=sys.stderr)
EOF
}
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
  # And the landing pads the mark promises are where indirect branches lead (landing_pads).
  notes=$(readelf -W -n "$exe")
  machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
  detail=""
  case $machine in
    *X86-64*)
      grep -q 'x86 feature: IBT, SHSTK' <<<"$notes" || missing+=(cet)
      targets="" bare=""
      read -r targets bare < <(landing_pads "$exe" objdump 'endbr64') || true
      if [[ $bare != 0 ]]; then
        missing+=("endbr64 (${bare:-?} of ${targets:-?} indirect branch targets lack it)")
      fi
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
      detail=", $targets indirect branch targets with endbr64, $probes stack probes"
      ;;
    *AArch64*)
      # No stack clash check: the toolchain (clang 16) has no such protection for 64-bit ARM.
      grep -q 'AArch64 feature: BTI, PAC' <<<"$notes" || missing+=(branch-protection)
      # bti c, j or jc, or paciasp/pacibsp, which are landing pads too (llvm-objdump 14
      # shows them as the hints they are encoded as).
      targets="" bare=""
      read -r targets bare < <(landing_pads "$exe" llvm-objdump-14 \
        '(hint\s+#(34|36|38|25|27)\b|bti|paci[ab]sp)') || true
      if [[ $bare != 0 ]]; then
        missing+=("bti (${bare:-?} of ${targets:-?} indirect branch targets lack it)")
      fi
      detail=", $targets indirect branch targets with BTI landing pads"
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
  echo "$exe ($(file -b "$exe" | cut -d, -f2 | sed 's/^ //')): newest symbol version $newest; needs $(echo $needed); hardened$detail"
done
exit $((failures > 0))
