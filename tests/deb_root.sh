#!/bin/sh
# Installs the packages that deb_build.sh left (timers, and timers-time,
# built with its profile, which makes its time /usr/bin/time) into a copy of
# a bare root of this machine's Debian release (tools/bare-root makes it
# once and keeps it), with apt as a user would,
# runs the programs there by their full paths, and removes and purges them
# again; the root's files must then be those it had before, dpkg must have
# nothing to complain of, and none of the packages' diversions may be left.
# Four cases:
#   plain            nothing else has /usr/bin/time: timers alone leaves it
#                    absent, timers-time makes it this project's time; the
#                    package's autopkgtest passes with timers alone, and its
#                    script's checks with both installed
#   stand-in         a package of this test's own ships /usr/bin/time and its
#                    manual page, installed before these and after them:
#                    timers leaves its files alone, timers-time moves them
#                    aside to time.distrib, and they come back unchanged
#                    when it goes; an upgrade of timers-time says nothing of
#                    diversions; the autopkgtest of timers alone passes
#                    beside the stand-in
#   local-diversion  an administrator has diverted /usr/bin/time, or its
#                    page: installing timers-time is refused, changing
#                    nothing and naming the diversion, and dpkg is left with
#                    nothing half-installed; once it is gone the install works
#   upgrade          from timers 1.0 (a stand-in of the test's own with that
#                    release's files and maintainer scripts, which diverted
#                    /usr/bin/time itself): timers alone gives the stand-in's
#                    /usr/bin/time back; with timers-time, that takes the
#                    diversion over; dpkg unpacking it while 1.0 is still
#                    installed is refused, changing nothing; and back down
#                    to 1.0
# Never run on this machine itself, where /usr/bin/time may be another
# package's. Exits 77 (skipped) unless run as root, without debootstrap and no
# root made before, or when the build test was skipped.
#   deb_root.sh <source folder> <package work folder> <work folder> <case>
set -u
source=$1
packages=$2
work=$3
case=$4
fail() { echo "package in a bare root ($case): $*"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "not run as root, so there is no chroot into a bare root"; exit 77; }
[ -d "$packages/out" ] || { echo "no amd64 package was built: its build test was skipped"; exit 77; }
cache=/var/tmp/timers-fresh-root
ls -d "$cache"/base-* >/dev/null 2>&1 || command -v debootstrap >/dev/null 2>&1 ||
  { echo "debootstrap is not installed, so there is no bare root (Debian package debootstrap)"; exit 77; }
base=$("$source/tools/bare-root" "$cache") || fail "no bare root could be made"
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -SVersion) || fail "cannot read the changelog"
deb=timers_${version}_amd64.deb
time_deb=timers-time_${version}_all.deb
[ -f "$packages/out/$deb" ] && [ -f "$packages/out-profile/$time_deb" ] || fail "no packages: the build test failed"

root="$work/root"
rm -rf "$work" && mkdir -p "$work" && cp -a "$base" "$root" || fail "cannot copy $base"
trap 'rm -rf "$root"' EXIT
cp "$packages/out/$deb" "$packages/out-profile/$time_deb" "$root/tmp/" || fail "cannot copy the packages into the root"

# Runs a command in the root with a clean environment; its output goes to
# $work/log, and is kept in $said. Nothing is mounted there: the suite may run
# inside another root, where no private mount namespace can be made.
in_root() {
  said=$(chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@" 2>&1)
  status=$?
  printf '+ %s\n%s\n' "$*" "$said" >>"$work/log"
  return $status
}
# The root's files, less apt's and debconf's own state and caches and the
# backups dpkg keeps.
files() {
  (cd "$root" && find . -xdev ! -path './tmp/*' ! -path './var/cache/apt/*' ! -path './var/lib/apt/*' \
    ! -path './var/log/apt/*' ! -path './var/cache/debconf/*' ! -name '*-old' | sort)
}
same_files() { files | cmp -s "$work/before" - || fail "$1 changed the root's files: $(files | diff "$work/before" -)"; }
sum() { sha256sum <"$root$1" | cut -d' ' -f1; }
# <expected status> <what the output must match> <command ...>
runs() {
  wanted=$1 pattern=$2
  shift 2
  in_root "$@"
  [ "$status" -eq "$wanted" ] || fail "$* exited $status, not $wanted: $said"
  echo "$said" | grep -Eq "$pattern" || fail "$* wrote: $said"
}
# dpkg has nothing half-installed or unconfigured, and apt nothing broken.
sound() {
  in_root dpkg --audit || fail "dpkg --audit failed: $said"
  [ -z "$said" ] || fail "after $1, dpkg --audit says: $said"
  in_root apt-get check || fail "after $1, apt-get check says: $said"
}
# The diversions of /usr/bin/time and its page, as dpkg-divert lists them.
diversions() {
  in_root dpkg-divert --list || fail "dpkg-divert --list failed: $said"
  echo "$said" | grep -E ' /usr/(bin/time|share/man/man1/time\.1\.gz) ' | sort
}
# The diversions that a package holds: <package>
diversions_by() { diversions | grep " by $1\$"; }
no_diversions_of_ours() {
  ! diversions | grep -Eq ' by timers(-time)?$' || fail "the packages' diversions are left: $(diversions)"
}
state_of() { in_root dpkg-query --show --showformat='${db:Status-Status}' "$1"; echo "$said"; }

install_timers() {
  in_root apt-get install --yes "$@" || fail "apt-get install $* failed: $said"
  runs 0 '^real +[0-9]+\.[0-9]{2}$' /usr/lib/timers/bin/time -p true
  runs 127 '^nosuchprogram: No such file or directory$' /usr/lib/timers/bin/time nosuchprogram
  runs 0 '^ +[0-9]+\.[0-9]{2} real' /usr/bin/shtime 'exit 3'
  [ -f "$root/usr/lib/timers/share/man/man1/time.1.gz" ] || fail "time's page is not beside it"
}
# timers-time, with timers installed before or in the same call.
install_time() {
  in_root apt-get install --yes "$@" || fail "apt-get install $* failed: $said"
  echo "$said" | grep -qF "diversion of /usr/bin/time to /usr/bin/time.distrib by timers-time" ||
    fail "installing timers-time did not say that it moves /usr/bin/time aside: $said"
  runs 0 '^real +[0-9]+\.[0-9]{2}$' /usr/bin/time -p true
  [ "$(readlink -f "$root/usr/share/man/man1/time.1.gz")" = "$root/usr/lib/timers/share/man/man1/time.1.gz" ] ||
    fail "/usr/share/man/man1/time.1.gz is not time's page"
  [ "$(diversions_by timers-time | wc -l)" -eq 2 ] || fail "timers-time holds these diversions: $(diversions)"
}
purge() {
  in_root apt-get purge --yes "$@" || fail "apt-get purge $* failed: $said"
  sound "purging $*"
}

# A package of the test's own: <folder> <name> <version> <what its time says>
# [maintainer script ...]. It ships /usr/bin/time and its page, and for a
# stand-in of timers 1.0 also /usr/bin/shtime and its page.
make_package() {
  folder=$1 name=$2 package_version=$3 says=$4
  shift 4
  package_architecture=all
  [ "$name" != timers ] || package_architecture=amd64
  mkdir -p "$folder/DEBIAN" "$folder/usr/bin" "$folder/usr/share/man/man1" &&
    printf 'Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: t <t@invalid.example>\nDescription: a stand-in of the tests\n' \
      "$name" "$package_version" "$package_architecture" >"$folder/DEBIAN/control" &&
    printf '#!/bin/sh\necho "%s $*"\n' "$says" >"$folder/usr/bin/time" && chmod 755 "$folder/usr/bin/time" &&
    printf '.TH TIME 1\n.SH NAME\ntime \\- %s\n' "$says" | gzip -n >"$folder/usr/share/man/man1/time.1.gz" ||
    fail "test set-up: cannot make the package $name"
  if [ "$name" = timers ]; then
    cp "$folder/usr/bin/time" "$folder/usr/bin/shtime" &&
      cp "$folder/usr/share/man/man1/time.1.gz" "$folder/usr/share/man/man1/shtime.1.gz" ||
      fail "test set-up: cannot make the package $name"
  fi
  for script; do
    cp "$script" "$folder/DEBIAN/${script##*.}" && chmod 755 "$folder/DEBIAN/${script##*.}" ||
      fail "test set-up: cannot add $script"
  done
  dpkg-deb --root-owner-group --build "$folder" "$root/tmp/${name}_$package_version.deb" >/dev/null ||
    fail "test set-up: cannot build the package $name"
}
# The stand-in's files where they belong, or moved aside: <where the program is> <where the page is>
stand_in_at() {
  [ "$(sum "$1")" = "$program" ] && [ "$(sum "$2")" = "$page" ] || fail "the stand-in's files are not at $1 and $2"
  in_root "$1" x || fail "the stand-in's program at $1 does not run: $said"
  [ "$said" = "stand-in time x" ] || fail "$1 is not the stand-in: $said"
  in_root dpkg --verify timers-test-stand-in || fail "the stand-in does not verify: $said"
}
aside="/usr/bin/time.distrib /usr/share/man/man1/time.distrib.1.gz"
home="/usr/bin/time /usr/share/man/man1/time.1.gz"
nothing_aside() { for file in $aside; do [ ! -e "$root$file" ] || fail "$file is left"; done; }
with_stand_in() {
  make_package "$work/stand-in" timers-test-stand-in 1 "stand-in time"
  program=$(sha256sum <"$work/stand-in/usr/bin/time" | cut -d' ' -f1)
  page=$(sha256sum <"$work/stand-in/usr/share/man/man1/time.1.gz" | cut -d' ' -f1)
}
install_stand_in() {
  in_root dpkg --install /tmp/timers-test-stand-in_1.deb || fail "installing the stand-in failed: $said"
}

# Runs the package's autopkgtest whose command's argument is the one given,
# as autopkgtest runs a test of debian/tests/control: with what it depends
# on installed, in a folder of its own.
autopkgtest() {
  command=$(sed -n "s|^Test-Command: *debian/tests/\([^ ]*\) $1\$|\1|p" "$source/debian/tests/control")
  [ -n "$command" ] || fail "debian/tests/control has no test run with $1"
  mkdir -p "$root/tmp/autopkgtest-$1" && cp "$source/debian/tests/$command" "$root/tmp/$command" ||
    fail "test set-up: cannot copy the autopkgtest $command"
  in_root env AUTOPKGTEST_TMP="/tmp/autopkgtest-$1" "/tmp/$command" "$1" ||
    fail "the autopkgtest $command $1 failed: $said"
}

files >"$work/before"
case "$case" in
plain)
  install_timers "/tmp/$deb"
  [ ! -e "$root/usr/bin/time" ] || fail "timers alone installed /usr/bin/time"
  [ -z "$(diversions)" ] || fail "timers alone diverted: $(diversions)"
  autopkgtest alone
  install_time "/tmp/$time_deb"
  # The same checks with timers-time, which no autopkgtest names: Debian's
  # archive does not carry it.
  in_root env AUTOPKGTEST_TMP=/tmp/autopkgtest-alone /tmp/installed-programs with-timers-time ||
    fail "installed-programs with-timers-time failed: $said"
  purge timers-time
  [ ! -e "$root/usr/bin/time" ] && [ ! -e "$root/usr/share/man/man1/time.1.gz" ] ||
    fail "purging timers-time left /usr/bin/time or its page"
  no_diversions_of_ours
  runs 0 '^real' /usr/lib/timers/bin/time -p true
  purge timers
  same_files "installing and purging the packages"
  ;;
stand-in)
  with_stand_in
  for order in before after; do
    if [ "$order" = before ]; then
      install_stand_in
      install_timers "/tmp/$deb"
      stand_in_at $home
      autopkgtest alone
      install_time "/tmp/$time_deb"
    else
      install_time "/tmp/$deb" "/tmp/$time_deb"
      install_stand_in
    fi
    stand_in_at $aside
    # An upgrade (here the same version again) leaves the diversions alone, quietly.
    in_root apt-get install --yes --reinstall "/tmp/$time_deb" || fail "reinstalling timers-time failed: $said"
    ! echo "$said" | grep -qi diversion || fail "reinstalling timers-time spoke of diversions: $said"
    stand_in_at $aside
    purge timers-time
    stand_in_at $home
    nothing_aside
    no_diversions_of_ours
    purge timers
    stand_in_at $home
    in_root dpkg --purge timers-test-stand-in || fail "purging the stand-in failed: $said"
    same_files "the stand-in installed $order these packages, then all purged,"
  done
  ;;
local-diversion)
  with_stand_in
  install_stand_in
  install_timers "/tmp/$deb"
  for pair in /usr/bin/time:/usr/bin/time.local \
    /usr/share/man/man1/time.1.gz:/usr/share/man/man1/time.local.1.gz; do
    file=${pair%%:*} local=${pair#*:}
    in_root dpkg-divert --local --rename --divert "$local" "$file" || fail "test set-up: dpkg-divert: $said"
    before=$(diversions)
    in_root apt-get install --yes "/tmp/$time_deb" && fail "timers-time was installed over a local diversion of $file"
    echo "$said" | grep -qF "timers-time: $file is diverted locally, by an administrator" ||
      fail "the refusal does not name the local diversion of $file: $said"
    [ "$(diversions)" = "$before" ] || fail "the refused install changed the diversions: $(diversions)"
    [ "$(state_of timers-time)" = not-installed ] || fail "timers-time is left $(state_of timers-time)"
    sound "the refused install"
    [ -z "$(diversions_by timers-time)" ] || fail "the refused install left diversions"
    in_root dpkg-divert --local --rename --remove "$file" || fail "test set-up: dpkg-divert --remove: $said"
    stand_in_at $home
  done
  install_time "/tmp/$time_deb"
  stand_in_at $aside
  purge timers-time timers
  stand_in_at $home
  in_root dpkg --purge timers-test-stand-in || fail "purging the stand-in failed: $said"
  same_files "the refused installs, the install and the purges"
  ;;
upgrade)
  with_stand_in
  install_stand_in
  make_package "$work/old" timers 1.0 "timers 1.0 time" \
    "$source/tests/fixtures/timers-1.0.preinst" "$source/tests/fixtures/timers-1.0.postrm"
  install_old() {
    in_root apt-get install --yes --allow-downgrades /tmp/timers_1.0.deb || fail "installing timers 1.0 failed: $said"
    stand_in_at $aside
    [ "$(diversions_by timers | wc -l)" -eq 2 ] || fail "timers 1.0 holds these diversions: $(diversions)"
    runs 0 '^timers 1.0 time x$' /usr/bin/time x
  }
  # timers alone: the stand-in comes back.
  install_old
  install_timers "/tmp/$deb"
  stand_in_at $home
  nothing_aside
  no_diversions_of_ours
  sound "the upgrade of timers alone"
  # With timers-time in the same call: it takes the diversions over.
  purge timers
  install_old
  install_time "/tmp/$deb" "/tmp/$time_deb"
  [ -z "$(diversions_by timers)" ] || fail "timers 1.0's diversions are left: $(diversions)"
  stand_in_at $aside
  sound "the upgrade to timers and timers-time"
  # timers-time unpacked by dpkg while timers 1.0 is still installed (which
  # its Breaks deconfigures): refused, changing nothing; installing both
  # then works.
  for way in --unpack --install; do
    purge timers timers-time
    install_old
    before=$(diversions)
    in_root dpkg --auto-deconfigure "$way" "/tmp/$time_deb" &&
      fail "dpkg --auto-deconfigure $way installed timers-time beside timers 1.0: $said"
    echo "$said" | grep -qF "timers-time: timers 1.0 is still installed and holds /usr/bin/time" ||
      fail "the refusal beside timers 1.0 does not say why: $said"
    [ "$(state_of timers-time)" = not-installed ] || fail "timers-time is left $(state_of timers-time)"
    [ "$(diversions)" = "$before" ] || fail "the refused install changed the diversions: $(diversions)"
    stand_in_at $aside
    # Then both at once, as the refusal says: with apt, or with dpkg, timers first.
    if [ "$way" = --unpack ]; then
      install_time "/tmp/$deb" "/tmp/$time_deb"
    else
      in_root dpkg --install "/tmp/$deb" "/tmp/$time_deb" || fail "dpkg --install of both failed: $said"
      [ "$(diversions_by timers-time | wc -l)" -eq 2 ] || fail "timers-time holds these diversions: $(diversions)"
    fi
    [ -z "$(diversions_by timers)" ] || fail "timers 1.0's diversions are left: $(diversions)"
    stand_in_at $aside
    sound "dpkg --auto-deconfigure $way of timers-time beside timers 1.0, refused, and the upgrade"
  done
  # Back down to 1.0, which timers-time cannot go with.
  install_old
  [ "$(state_of timers-time)" = not-installed ] || [ "$(state_of timers-time)" = config-files ] ||
    fail "timers-time is $(state_of timers-time) beside timers 1.0"
  sound "the downgrade"
  purge timers timers-time
  stand_in_at $home
  nothing_aside
  no_diversions_of_ours
  in_root dpkg --purge timers-test-stand-in || fail "purging the stand-in failed: $said"
  same_files "the upgrades, the downgrade and the purges"
  ;;
*) fail "no such case" ;;
esac
rm -rf "$work"
echo "installed $deb and $time_deb in a bare root ($case), ran them, and purged them without a trace"
