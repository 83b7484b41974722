# Sourced by the scripts that fetch what the release build and its test runtimes are made of:
# Debian source packages and pinned npm packages, each checked before it is used.

# Prints "URI SUITE": the Debian archive and suite that the system's apt sources name.
debian_archive() {
  local uri suite
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
    suite=$(awk '/^Suites:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  else
    read -r uri suite < <(awk '$1 == "deb" && $2 !~ /^\[/ {print $2, $3; exit}' /etc/apt/sources.list)
  fi
  if [[ -z $uri || -z $suite ]]; then
    echo "cannot find the Debian archive in apt's sources" >&2
    return 1
  fi
  echo "$uri $suite"
}

# apt_private KIND STATE URI SUITE: a private sources list ("deb" or "deb-src" lines) and apt
# state in STATE, so that the system's apt configuration and package lists are left alone,
# brought up to date; sets apt_opts to the options that use it. apt checks each download
# against the archive's signed index.
apt_private() {
  local kind=$1 state=$2 uri=$3 suite=$4
  rm -rf "$state"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
  echo "$kind $uri $suite main" >"$state/sources.list"
  apt_opts=(-o "Dir::Etc::SourceList=$state/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache" -o Debug::NoLocking=1
    -o APT::Sandbox::User=root)
  apt-get "${apt_opts[@]}" -q update
}

# apt_source STATE URI SUITE DEST PACKAGE...: unpacks Debian source packages into DEST through
# a private apt state in STATE (apt_private).
apt_source() {
  local state=$1 uri=$2 suite=$3 dest=$4
  shift 4
  mkdir -p "$dest"
  apt_private deb-src "$state" "$uri" "$suite" && (cd "$dest" && apt-get "${apt_opts[@]}" -q source "$@")
}

# npm_pack_verified PACKAGE INTEGRITY DIR: packs PACKAGE (name@version) from the npm registry
# into DIR and checks the tarball against INTEGRITY (npm's "sha512-<base64>") before anything
# in it is used. Prints the tarball's path; fails, saying what it got, when the hash differs.
npm_pack_verified() {
  local package=$1 integrity=$2 dir=$3
  (cd "$dir" && npm pack --silent "$package" >/dev/null) || return 1
  local tarball=("$dir"/*.tgz)
  local got
  got="sha512-$(openssl dgst -sha512 -binary "${tarball[0]}" | base64 -w0)"
  if [[ $got != "$integrity" ]]; then
    echo "$package: the hash does not match: got $got" >&2
    return 1
  fi
  echo "${tarball[0]}"
}
