#!/usr/bin/env bash
# Checks that build-release/ holds what the release tests run and install: both executables and
# this version's packages. It builds nothing: a release build takes minutes with the release
# cache and most of an hour without it, so it is a step of its own (scripts/test.sh announces
# and runs it before the tests that need it), never a side effect of a test run.
#
# usage: check_outputs.sh RELEASE_DIR VERSION
set -euo pipefail
dir=$1
version=$2

missing=()
for exe in x86_64/supervisor aarch64/supervisor supervisor; do
  [[ -x $dir/$exe ]] || missing+=("$exe")
done
for package in "quorvalent-supervisor_${version}_"{amd64,arm64}.deb \
  "quorvalent-supervisor-${version}-1."{x86_64,aarch64}.rpm; do
  [[ -f $dir/$package ]] || missing+=("$package")
done

if ((${#missing[@]})); then
  echo "$dir lacks ${missing[*]}" >&2
  echo "Build the release first: scripts/build-release.sh" \
    "(scripts/test.sh runs it before the tests that need it)" >&2
  exit 1
fi
echo "release outputs of $version in $dir"
