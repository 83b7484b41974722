# Sourced by scripts/build-release.sh and the scripts that run it: where the release build
# keeps what it fetches, and what a run of it costs, said before it starts so that nobody is
# left wondering why a test run has gone quiet for half an hour.

# The release cache: the toolchain, the libraries' sources and the toolchain's own compile
# cache (SUPERVISOR_RELEASE_CACHE, by default ~/.cache/supervisor-release).
release_cache_dir() {
  echo "${SUPERVISOR_RELEASE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/supervisor-release}"
}

# One line: what scripts/build-release.sh builds and about how long it will take here. The
# figures are CI's on two shared cores: 212 s with the cache from an empty build-release/, and
# 50 minutes for the one build measured without it, which compiles the C++ runtime, the
# libraries and the program for both architectures with a cold toolchain cache.
release_build_summary() {
  local cache estimate
  cache=$(release_cache_dir)
  if [[ -x $cache/zig-0.11.0/zig && -f $cache/src/.done && -d $cache/zig-cache ]]; then
    estimate="a few minutes with the release cache in $cache (about 4 from an empty build-release/)"
  else
    estimate="most of an hour: there is no release cache in $cache yet, so it fetches"
    estimate+=" the toolchain and the libraries' sources and compiles everything from scratch"
    estimate+=" (later builds take a few minutes)"
  fi
  echo "the release executables and their .deb and .rpm for x86-64 and 64-bit ARM, for glibc 2.17," \
    "into build-release/; $estimate"
}
