#!/usr/bin/env bash
# Checks one architecture's .deb and .rpm that scripts/build-release.sh made: the package
# name, which no package of the configured Debian archive may share; the .deb's control fields
# and files, the program it installs (run from a scratch root, through RUNNER when it is
# another architecture's, e.g. a user-mode emulator), the .rpm's architecture, files and
# requirements; that each replaces our old "supervisor" package and installs beside the
# unrelated package of that name (both in scratch package databases); and lintian's verdict
# on the .deb when lintian is there.
#
# usage: package_test.sh PACKAGE_DIR SCRATCH_DIR VERSION DEB_ARCH RPM_ARCH [RUNNER...]
set -euo pipefail

packages=$1 scratch=$2 version=$3 deb_arch=$4 rpm_arch=$5
shift 5
runner=("$@")
root=$scratch/root
mkdir -p "$scratch"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Debian's archive and EPEL carry an unrelated "supervisor" (a process-control daemon), which
# package managers would take for a newer version of a package of ours by that name.
name=quorvalent-supervisor
deb=$packages/${name}_${version}_${deb_arch}.deb
rpm=$packages/${name}-${version}-1.${rpm_arch}.rpm
for f in "$deb" "$rpm"; do
  [[ -f $f ]] || { echo "FAIL: no package $f" >&2; ls "$packages" >&2; exit 1; }
done

# --- The .deb ---------------------------------------------------------------------------

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == "$name" ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', not $version"
[[ $(field Architecture) == "$deb_arch" ]] || fail "Architecture is '$(field Architecture)'"
[[ $(field Section) == admin ]] || fail "Section is '$(field Section)'"
[[ $(field Priority) == optional ]] || fail "Priority is '$(field Priority)'"
[[ $(field Maintainer) == *@* ]] || fail "Maintainer is '$(field Maintainer)'"
[[ $(field Description | wc -l) -gt 1 ]] || fail "the Description has no extended text"
depends=$(field Depends)
# The oldest C library the executable is built for, and libcurl, which is loaded at run time
# and so cannot be found by the tools: both named by hand.
[[ $depends == "libc6 (>= 2.17), libcurl4 | libcurl3" ]] || fail "Depends is '$depends'"
# The C++ runtime and the small libraries are linked in.
if grep -Eq 'libstdc\+\+|libyaml|libre2|libutf8proc' <<<"$depends"; then
  fail "Depends names a library that should be linked in: $depends"
fi
# Our own old package only, never the unrelated one; the installs below show what they do.
for relation in Conflicts Replaces; do
  [[ $(field $relation) == "supervisor (<= 1.0.0)" ]] || fail "$relation is '$(field $relation)'"
done
[[ -z $(field Provides) ]] || fail "Provides is '$(field Provides)'"

rm -rf "$root"
dpkg -x "$deb" "$root"
doc=usr/share/doc/$name
page=usr/share/man/man1/supervisor.1quorvalent.gz
expected_deb_files="usr/bin/supervisor
$doc/README.md
$doc/changelog.gz
$doc/copyright
usr/share/lintian/overrides/$name
$page"
actual_deb_files=$(cd "$root" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
if [[ $actual_deb_files != "$expected_deb_files" ]]; then
  fail "the .deb's files differ:"
  diff <(echo "$expected_deb_files") <(echo "$actual_deb_files") >&2 || true
fi

bin=$root/usr/bin/supervisor
[[ -x $bin ]] || fail "$bin is not executable"
if command -v file >/dev/null; then
  file -b "$bin" | grep -q ', stripped' || fail "the program is not stripped: $(file -b "$bin")"
  machine=$(file -b "$bin" | cut -d, -f2)
  case $rpm_arch in
    x86_64) [[ $machine == " x86-64" ]] || fail "the program is built for$machine" ;;
    aarch64) [[ $machine == " ARM aarch64" ]] || fail "the program is built for$machine" ;;
  esac
fi
grep -q '^Copyright (c) ' "$root/$doc/copyright" ||
  fail "the copyright file holds no copyright line"
if ! gzip -t "$root/$doc/changelog.gz"; then
  fail "changelog.gz is not gzip"
else
  zcat "$root/$doc/changelog.gz" | head -n 1 | grep -q "^$name ($version) " ||
    fail "the changelog's latest entry is not $name $version: $(zcat "$root/$doc/changelog.gz" | head -n 1)"
fi
if ! gzip -t "$root/$page"; then
  fail "the manual page is not gzip"
else
  zcat "$root/$page" | grep -q "^\.TH SUPERVISOR 1quorvalent .*\"supervisor $version\"" ||
    fail "the manual page does not name its section 1quorvalent and version $version"
  if command -v man >/dev/null; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l -Tutf8 "$root/$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "man warns about the page: $warnings"
    # man finds it by the program's name, in the suffixed section.
    found=$(MANPATH=$root/usr/share/man man -w supervisor 2>&1) || true
    [[ $found == "$root/$page" ]] || fail "man -w supervisor finds '$found'"
  fi
fi

# The failing runs below report to the built-in default DSN, whose host never resolves; the
# proxy variables point at a closed local port, so each attempt ends at once.
# Runs the installed program; sets status, out and err.
run_installed() {
  local out_file=$scratch/run.out err_file=$scratch/run.err
  status=0
  env -i PATH="$PATH" HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 \
    timeout -k 5 60 "${runner[@]}" "$bin" "$@" >"$out_file" 2>"$err_file" || status=$?
  out=$(<"$out_file")
  err=$(<"$err_file")
}

check_run() {
  local want=$1
  shift
  run_installed "$@"
  [[ $status == "$want" ]] || fail "supervisor $*: status $status, want $want (stderr: $err)"
}

check_run 1 false
check_run 0 true
check_run 3 sh -c 'exit 3'
check_run 143 sh -c 'kill -TERM $$'
# Under user-mode emulation the spawn's own failure cannot reach the supervisor: the emulator
# turns the C library's shared-memory spawn into a fork, so the child's failed exec shows as
# its exit status 127 instead of an error.
if ((${#runner[@]} == 0)); then check_run 1 /nonexistent/program; fi
check_run 1
[[ -z $out && -z $err ]] || fail "supervisor without a program printed: '$out' '$err'"
check_run 3 sh -c 'printf out; printf err >&2; exit 3'
[[ $out == out && $err == err ]] || fail "output not passed through: '$out' '$err'"

# --- The .rpm ---------------------------------------------------------------------------

name_version=$(rpm -qp --queryformat '%{NAME} %{VERSION}' "$rpm" 2>/dev/null)
[[ $name_version == "$name $version" ]] || fail "the .rpm is '$name_version'"
obsoletes=$(rpm -qp --obsoletes "$rpm" 2>/dev/null)
[[ $obsoletes == "supervisor <= 1.0.0" ]] || fail "the .rpm obsoletes '$obsoletes'"
rpm_arch_field=$(rpm -qp --queryformat '%{ARCH}' "$rpm" 2>/dev/null)
[[ $rpm_arch_field == "$rpm_arch" ]] || fail "the .rpm's architecture is '$rpm_arch_field'"
expected_rpm_files="/usr/bin/supervisor
/$doc
/$doc/LICENSE
/$doc/README.md
/$page"
actual_rpm_files=$(rpm -qlp "$rpm" 2>/dev/null | LC_ALL=C sort)
if [[ $actual_rpm_files != "$expected_rpm_files" ]]; then
  fail "the .rpm's files differ:"
  diff <(echo "$expected_rpm_files") <(echo "$actual_rpm_files") >&2 || true
fi
requires=$(rpm -qp --requires "$rpm" 2>/dev/null)
grep -q '^libcurl\.so\.4' <<<"$requires" || fail "the .rpm does not require libcurl: $requires"
# Found by rpm's automatic requirements, not named by hand, and no newer than the floor.
grep -q '^libc\.so\.6' <<<"$requires" || fail "the .rpm does not require the C library"
newest=$(grep -o 'GLIBC_[0-9.]*' <<<"$requires" | sort -V | tail -n 1)
[[ $(printf '%s\n' "$newest" GLIBC_2.17 | sort -V | tail -n 1) == GLIBC_2.17 ]] ||
  fail "the .rpm requires $newest, above GLIBC_2.17"
if grep -Eq '^(libstdc\+\+|libyaml|libre2|libutf8proc)' <<<"$requires"; then
  fail "the .rpm requires a library that should be linked in: $requires"
fi

# --- The name in the Debian archive ------------------------------------------------------

# apt would take a package of the configured archive by our name, or one providing it, for ours.
if ! command -v apt-cache >/dev/null; then
  echo "SKIP: apt is not installed: the name is not checked against a Debian archive"
else
  lists=()
  while IFS= read -r list; do
    [[ -f $list ]] && lists+=("$list")
  done < <(apt-get indextargets --format '$(FILENAME)' 'Identifier: Packages' 2>/dev/null)
  if ((${#lists[@]} == 0)); then
    echo "SKIP: this machine has no Debian package lists (apt-get update fetches them):" \
      "the name is not checked against the archive"
  elif [[ -z $(apt-cache madison dpkg 2>/dev/null) ]]; then
    # Every Debian archive has dpkg: if the lookup finds nothing, it cannot be trusted.
    echo "SKIP: apt-cache finds no dpkg in the package lists: the name is not checked against" \
      "the archive"
  else
    in_archive=$(apt-cache madison "$name" 2>/dev/null)
    [[ -z $in_archive ]] || fail "the archive has a package named $name: $in_archive"
    providers=$(apt-cache showpkg "$name" 2>/dev/null | sed '1,/^Reverse Provides:/d')
    [[ -z $providers ]] || fail "packages in the archive provide $name: $providers"
  fi
fi

# --- Our old package replaced, the unrelated one beside ----------------------------------

# Stand-ins, in scratch package databases and roots: our own old package, "supervisor" 1.0.0,
# and the unrelated "supervisor" 4.2.5 with the paths its Debian and EPEL packages install
# under /usr/bin, /usr/share/man and the documentation directories.
old_deb_files=(usr/bin/supervisor usr/share/doc/supervisor/README.md
  usr/share/doc/supervisor/changelog.gz usr/share/doc/supervisor/copyright
  usr/share/lintian/overrides/supervisor usr/share/man/man1/supervisor.1.gz)
other_deb_files=(usr/bin/echo_supervisord_conf usr/bin/pidproxy usr/bin/supervisorctl
  usr/bin/supervisord usr/share/doc/supervisor/README.Debian
  usr/share/doc/supervisor/changelog.Debian.gz usr/share/doc/supervisor/changelog.gz
  usr/share/doc/supervisor/copyright usr/share/man/man1/echo_supervisord_conf.1.gz
  usr/share/man/man1/pidproxy.1.gz usr/share/man/man1/supervisor.1.gz
  usr/share/man/man1/supervisorctl.1.gz usr/share/man/man1/supervisord.1.gz)
old_rpm_files=(usr/bin/supervisor usr/share/doc/supervisor/LICENSE
  usr/share/doc/supervisor/README.md usr/share/man/man1/supervisor.1.gz)
other_rpm_files=(usr/bin/echo_supervisord_conf usr/bin/pidproxy usr/bin/supervisorctl
  usr/bin/supervisord usr/share/doc/supervisor/CHANGES.rst usr/share/doc/supervisor/README.rst
  usr/share/licenses/supervisor/COPYRIGHT.txt usr/share/licenses/supervisor/LICENSES.txt
  etc/supervisord.conf etc/logrotate.d/supervisor)
stand_ins=$scratch/stand-ins
rm -rf "$stand_ins"
mkdir -p "$stand_ins"

# stand_in_deb VERSION ARCH FILE...: prints the path of a .deb named supervisor.
stand_in_deb() {
  local version=$1 arch=$2 tree=$stand_ins/deb-$1
  shift 2
  mkdir -p "$tree/DEBIAN"
  printf 'Package: supervisor\nVersion: %s\nArchitecture: %s\nMaintainer: %s\nDescription: %s\n' \
    "$version" "$arch" "Test <test@example.org>" "stand-in" >"$tree/DEBIAN/control"
  local file
  for file in "$@"; do
    mkdir -p "$tree/$(dirname "$file")"
    echo "supervisor $version" >"$tree/$file"
  done
  dpkg-deb --root-owner-group --build "$tree" "$stand_ins/supervisor_$version.deb" >/dev/null
  echo "$stand_ins/supervisor_$version.deb"
}

# stand_in_rpm VERSION FILE...: prints the path of an .rpm named supervisor.
stand_in_rpm() {
  local version=$1 top=$stand_ins/rpmbuild-$1
  shift
  mkdir -p "$top/SPECS"
  local spec=$top/SPECS/supervisor.spec file
  {
    printf 'Name: supervisor\nVersion: %s\nRelease: 1\nSummary: stand-in\nLicense: MIT\n' "$version"
    printf 'BuildArch: noarch\n%%description\nstand-in\n%%install\n'
    for file in "$@"; do
      printf 'mkdir -p "%%{buildroot}/%s"\necho %s >"%%{buildroot}/%s"\n' \
        "$(dirname "$file")" "$version" "$file"
    done
    printf '%%files\n'
    printf '/%s\n' "$@"
  } >"$spec"
  rpmbuild --quiet -bb --define "_topdir $top" "$spec" >"$stand_ins/rpmbuild-$version.log" 2>&1 ||
    { cat "$stand_ins/rpmbuild-$version.log" >&2; return 1; }
  echo "$top/RPMS/noarch/supervisor-$version-1.noarch.rpm"
}

# dpkg removes our old package when it installs ours (Conflicts and Replaces), and installs
# the unrelated one beside it: no file of either clashes with ours.
dpkg_root=$scratch/dpkg-root
rm -rf "$dpkg_root"
mkdir -p "$dpkg_root/var/lib/dpkg/info" "$dpkg_root/var/lib/dpkg/updates"
touch "$dpkg_root/var/lib/dpkg/status"
dpkg_log=$scratch/dpkg.log
: >"$dpkg_log"
in_dpkg_root() {
  dpkg --root="$dpkg_root" --force-depends --force-architecture --force-not-root "$@" \
    >>"$dpkg_log" 2>&1
}
dpkg_installed() {
  dpkg-query --admindir="$dpkg_root/var/lib/dpkg" -W \
    -f '${db:Status-Status} ${Package} ${Version}\n' | sed -n 's/^installed //p' | LC_ALL=C sort
}
if ! in_dpkg_root -i "$(stand_in_deb 1.0.0 "$deb_arch" "${old_deb_files[@]}")"; then
  fail "dpkg could not install the stand-in for our old package (see $dpkg_log)"
elif ! in_dpkg_root -i "$deb"; then
  fail "dpkg could not install $name over our old supervisor 1.0.0 (see $dpkg_log)"
else
  installed=$(dpkg_installed)
  [[ $installed == "$name $version" ]] ||
    fail "after installing $name over our old package, dpkg has: $installed"
  if ! in_dpkg_root -i "$(stand_in_deb 4.2.5-1 all "${other_deb_files[@]}")"; then
    fail "dpkg could not install the unrelated supervisor 4.2.5 beside $name (see $dpkg_log)"
  else
    installed=$(dpkg_installed)
    [[ $installed == "$name $version"$'\n'"supervisor 4.2.5-1" ]] ||
      fail "after installing the unrelated supervisor, dpkg has: $installed"
    # Qualified by the architecture where it is not the build host's.
    owner=$(dpkg-query --admindir="$dpkg_root/var/lib/dpkg" -S /usr/bin/supervisor 2>&1)
    [[ $owner == "$name: /usr/bin/supervisor" || $owner == "$name:$deb_arch: /usr/bin/supervisor" ]] ||
      fail "/usr/bin/supervisor belongs to: $owner"
  fi
fi

# The same with rpm (Obsoletes).
rpm_root=$scratch/rpm-root
rm -rf "$rpm_root"
mkdir -p "$rpm_root"
rpm_log=$scratch/rpm.log
: >"$rpm_log"
in_rpm_root() { rpm --root="$rpm_root" --dbpath=/var/lib/rpm "$@" >>"$rpm_log" 2>&1; }
rpm_installed() {
  rpm --root="$rpm_root" --dbpath=/var/lib/rpm -qa --queryformat '%{NAME} %{VERSION}\n' \
    2>/dev/null | LC_ALL=C sort
}
if ! old_rpm=$(stand_in_rpm 1.0.0 "${old_rpm_files[@]}") ||
  ! other_rpm=$(stand_in_rpm 4.2.5 "${other_rpm_files[@]}"); then
  fail "rpmbuild could not build the stand-ins"
elif ! in_rpm_root -i --nodeps "$old_rpm"; then
  fail "rpm could not install the stand-in for our old package (see $rpm_log)"
elif ! in_rpm_root -U --nodeps --ignorearch "$rpm"; then
  fail "rpm could not upgrade our old supervisor 1.0.0 to $name (see $rpm_log)"
else
  installed=$(rpm_installed)
  [[ $installed == "$name $version" ]] ||
    fail "after upgrading our old package to $name, rpm has: $installed"
  if ! in_rpm_root -i --nodeps "$other_rpm"; then
    fail "rpm could not install the unrelated supervisor 4.2.5 beside $name (see $rpm_log)"
  else
    installed=$(rpm_installed)
    [[ $installed == "$name $version"$'\n'"supervisor 4.2.5" ]] ||
      fail "after installing the unrelated supervisor, rpm has: $installed"
  fi
fi

# --- lintian ----------------------------------------------------------------------------

if command -v lintian >/dev/null; then
  lintian_status=0
  # Its standard error holds only remarks on how it runs (for example as root).
  report=$(lintian --tag-display-limit 0 "$deb" 2>"$scratch/lintian.err") || lintian_status=$?
  [[ -z $report ]] || echo "$report"
  if grep -q '^E:' <<<"$report"; then
    fail "lintian reports errors"
  elif [[ $lintian_status != 0 && $lintian_status != 2 ]]; then
    cat "$scratch/lintian.err" >&2
    fail "lintian failed with status $lintian_status"
  fi
else
  echo "lintian is not installed: the .deb is not checked against Debian policy"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "packages ok: $(basename "$deb"), $(basename "$rpm")"
