#!/usr/bin/env bash
# Installs the Debian packages that building (development and release), testing and
# benchmarking need.
#   install-deps.sh            everything but the benchmarks' yardsticks
#   install-deps.sh --program  only what building the program itself needs (scripts/run.sh)
#   install-deps.sh --bench    everything, the yardsticks too
# Idempotent; run as root (CI does). Packages already present are left alone.
set -euo pipefail

# .ci/run installs once for the whole run and says so: the scripts it runs (test.sh, the
# release build) call this again, each for itself.
if [[ -n "${SUPERVISOR_DEPS_INSTALLED:-}" && "${1:-}" != "--bench" ]]; then exit 0; fi

# The development build of the program: the compiler, and the headers and libraries it is
# built from (libcurl's headers only; the library is loaded at run time).
program=(
  cmake ninja-build g++ pkg-config
  libcurl4-openssl-dev libyaml-dev nlohmann-json3-dev libutf8proc-dev libre2-dev
  libfast-float-dev
)
build=(
  "${program[@]}" clang clang-format
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libssl-dev
)
# Real peers and tools the end-to-end tests drive: a proxy, a CA, package managers,
# a schema validator, the packaging tools; and the release floor check's hardening-check
# (devscripts) and objdump (binutils; llvm-14's disassembles the ARM executable).
test=(
  util-linux openssl ca-certificates tinyproxy python3 python3-jsonschema
  rpm dpkg-dev file lintian groff-base man-db libclang-rt-14-dev
  libseccomp-dev debootstrap patchelf devscripts binutils
)
# The release build (scripts/build-release.sh): Debian's sources of the libraries it
# compiles, what RE2's generated tables are made from, a strip for any target, npm for the
# pinned toolchain.
release=(dpkg-dev rpm make python3 python3-six unicode-data llvm-14 openssl ca-certificates)
if ! command -v npm >/dev/null 2>&1; then release+=(npm); fi
# The 64-bit ARM release executable runs in the tests under user-mode emulation, on Debian's
# arm64 C library and libcurl (a second architecture of the package system).
emulation=(qemu-user-static libc6:arm64 libcurl4:arm64)
# The glibc 2.17 runtimes the release executables are tested on (tests/release/
# glibc217_root.sh): curl's sources are patched back to Debian's OpenSSL flavour and
# regenerated with the autotools, as Debian's build does; OpenSSL is configured by Perl.
glibc217=(autoconf automake libtool patch perl make xz-utils util-linux)
# The system test's machine (tests/system/): qemu to boot it, debootstrap and cpio to make
# its root (the kernel is unpacked from its package, never installed here).
system=(qemu-system-x86 debootstrap cpio)
# Yardsticks for the benchmarks only.
bench=(tini moreutils hyperfine time)

want=("${build[@]}" "${test[@]}" "${release[@]}" "${emulation[@]}" "${glibc217[@]}" "${system[@]}")
case "${1:-}" in
  --bench) want+=("${bench[@]}") ;;
  --program) want=("${program[@]}") ;;
esac

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then exit 0; fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: need root to install: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if [[ "${1:-}" != --program ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
