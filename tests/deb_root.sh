#!/bin/sh
# Installs the amd64 package that deb_build.sh left into a copy of a bare
# Debian 12 root (tools/bare-root makes it once and keeps it), with apt as a
# user would, runs the programs there by their full paths, and removes and
# purges it again; the root's files must then be those it had before. Two
# cases:
#   plain      nothing else has /usr/bin/time
#   stand-in   a package of this test's own ships /usr/bin/time and its
#              manual page, installed before this one and after it: its
#              files are moved aside to time.distrib while this package is
#              installed, and come back unchanged when it goes.
# Never run on this machine itself, where /usr/bin/time may be another
# package's. Exits 77 (skipped) unless run as root, without debootstrap and no
# root made before, or when the build test was skipped.
#   deb_root.sh <source folder> <package work folder> <work folder> plain|stand-in
set -u
source=$1
packages=$2
work=$3
case=$4
fail() { echo "package in a bare root ($case): $*"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "not run as root, so there is no chroot into a bare root"; exit 77; }
[ -d "$packages/out" ] || { echo "no amd64 package was built: its build test was skipped"; exit 77; }
cache=/var/tmp/timers-fresh-root
[ -d "$cache/base" ] || command -v debootstrap >/dev/null 2>&1 ||
  { echo "debootstrap is not installed, so there is no bare root (Debian package debootstrap)"; exit 77; }
base=$("$source/tools/bare-root" "$cache") || fail "no bare root could be made"
deb=$(cd "$packages/out" && ls timers_*_amd64.deb) || fail "no package: the build test failed"

root="$work/root"
rm -rf "$work" && mkdir -p "$work" && cp -a "$base" "$root" || fail "cannot copy $base"
trap 'rm -rf "$root"' EXIT
cp "$packages/out/$deb" "$root/tmp/" || fail "cannot copy the package into the root"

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
# The root's files, less apt's own state and the backups dpkg keeps.
files() {
  (cd "$root" && find . -xdev ! -path './tmp/*' ! -path './var/cache/apt/*' ! -path './var/lib/apt/*' \
    ! -path './var/log/apt/*' ! -name '*-old' | sort)
}
sum() { sha256sum <"$root$1" | cut -d' ' -f1; }
no_diversions() {
  in_root dpkg-divert --list || fail "dpkg-divert --list failed: $said"
  ! echo "$said" | grep -q ' by timers$' || fail "the package's diversions are left: $said"
}
install_ours() {
  in_root apt-get install --yes "/tmp/$deb" || fail "apt-get install failed: $said"
  echo "$said" | grep -qF "Adding 'diversion of /usr/bin/time to /usr/bin/time.distrib by timers'" ||
    fail "installing did not say that it moves /usr/bin/time aside: $said"
  in_root dpkg --listfiles timers || fail "dpkg --listfiles timers failed: $said"
  for file in /usr/bin/time /usr/bin/shtime /usr/share/man/man1/time.1.gz /usr/share/man/man1/shtime.1.gz; do
    echo "$said" | grep -qx "$file" || fail "dpkg --listfiles timers does not show $file: $said"
  done
  runs 0 '^real +[0-9]+\.[0-9]{2}$' /usr/bin/time -p true
  runs 127 '^nosuchprogram: No such file or directory$' /usr/bin/time nosuchprogram
  runs 0 '^ +[0-9]+\.[0-9]{2} real' /usr/bin/shtime 'exit 3'
}
# <expected status> <what the output must match> <command ...>
runs() {
  wanted=$1 pattern=$2
  shift 2
  in_root "$@"
  [ "$status" -eq "$wanted" ] || fail "$* exited $status, not $wanted: $said"
  echo "$said" | grep -Eq "$pattern" || fail "$* wrote: $said"
}
purge_ours() {
  in_root apt-get remove --yes timers || fail "apt-get remove failed: $said"
  for file in /usr/bin/shtime /usr/share/man/man1/shtime.1.gz /usr/share/doc/timers; do
    [ ! -e "$root$file" ] || fail "apt-get remove left $file"
  done
  [ -n "${1-}" ] || [ ! -e "$root/usr/bin/time" ] || fail "apt-get remove left /usr/bin/time"
  in_root apt-get purge --yes timers || fail "apt-get purge failed: $said"
  no_diversions
}
same_files() { files | cmp -s "$work/before" - || fail "$1 changed the root's files: $(files | diff "$work/before" -)"; }

files >"$work/before"
if [ "$case" = plain ]; then
  install_ours
  purge_ours
  same_files "installing and purging the package"
else
  # A package of the test's own that ships /usr/bin/time and its page.
  stand_in="$work/stand-in"
  mkdir -p "$stand_in/DEBIAN" "$stand_in/usr/bin" "$stand_in/usr/share/man/man1" &&
    printf 'Package: timers-test-stand-in\nVersion: 1\nArchitecture: all\nMaintainer: t <t@invalid.example>\nDescription: a stand-in of the tests\n' \
      >"$stand_in/DEBIAN/control" &&
    printf '#!/bin/sh\necho "stand-in time $*"\n' >"$stand_in/usr/bin/time" && chmod 755 "$stand_in/usr/bin/time" &&
    printf '.TH TIME 1\n.SH NAME\ntime \\- a stand-in\n' | gzip -n >"$stand_in/usr/share/man/man1/time.1.gz" &&
    dpkg-deb --root-owner-group --build "$stand_in" "$root/tmp/stand-in.deb" >/dev/null ||
    fail "test set-up: cannot build the stand-in package"
  program=$(sha256sum <"$stand_in/usr/bin/time" | cut -d' ' -f1)
  page=$(sha256sum <"$stand_in/usr/share/man/man1/time.1.gz" | cut -d' ' -f1)
  # The stand-in's files where they belong, or moved aside: <where the program is> <where the page is>
  stand_in_at() {
    [ "$(sum "$1")" = "$program" ] && [ "$(sum "$2")" = "$page" ] || fail "the stand-in's files are not at $1 and $2"
    in_root "$1" x || fail "the stand-in's program at $1 does not run: $said"
    [ "$said" = "stand-in time x" ] || fail "$1 is not the stand-in: $said"
  }
  aside="/usr/bin/time.distrib /usr/share/man/man1/time.distrib.1.gz"
  home="/usr/bin/time /usr/share/man/man1/time.1.gz"
  for order in before after; do
    if [ "$order" = before ]; then
      in_root dpkg --install /tmp/stand-in.deb || fail "installing the stand-in failed: $said"
      install_ours
    else
      install_ours
      in_root dpkg --install /tmp/stand-in.deb || fail "installing the stand-in after this package failed: $said"
    fi
    stand_in_at $aside
    in_root dpkg --verify timers-test-stand-in || fail "the stand-in does not verify beside this package: $said"
    purge_ours stand-in-stays
    stand_in_at $home
    for file in $aside; do [ ! -e "$root$file" ] || fail "purging left $file"; done
    in_root dpkg --verify timers-test-stand-in || fail "the stand-in does not verify after this package: $said"
    in_root dpkg --purge timers-test-stand-in || fail "purging the stand-in failed: $said"
    same_files "the stand-in installed $order this package, then both purged,"
  done
fi
rm -rf "$work"
echo "installed $deb in a bare root ($case), ran it, and purged it without a trace"
