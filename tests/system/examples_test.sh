#!/usr/bin/env bash
# The manual page shows the README's examples, the very same, and the packages the README
# names are this version's.
#
# usage: examples_test.sh SOURCE_DIR VERSION
set -euo pipefail
source_dir=$1 version=$2
here=$(dirname "${BASH_SOURCE[0]}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
names=(crontab unit Dockerfile)
bash "$here/examples.sh" "$source_dir/README.md" "$work/readme" "${names[@]}"
bash "$here/examples.sh" --man "$source_dir/man/supervisor.1" "$work/man" "${names[@]}"
diff -r "$work/readme" "$work/man" || { echo "the manual page's examples differ from the README's" >&2; exit 1; }
grep -q "quorvalent-supervisor_${version}_amd64.deb" "$work/readme/Dockerfile" ||
  { echo "the Dockerfile example does not install version $version's package" >&2; exit 1; }
stale=$(grep -oE 'quorvalent-supervisor[_-][0-9]+\.[0-9]+\.[0-9]+' "$source_dir/README.md" |
  grep -v -- "[_-]$version\$" || true)
[[ -z $stale ]] || { echo "the README names packages of another version: $stale" >&2; exit 1; }
