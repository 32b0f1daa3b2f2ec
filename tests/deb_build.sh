#!/bin/sh
# Builds the Debian packages from copies of the sources with Debian's own
# tools (dpkg-buildpackage, debhelper), without tests: by default timers and
# its debug symbols, as they are uploaded; with the build profile
# pkg.timers.usr-bin-time also timers-time. For amd64 it builds with the
# profile twice, from two copies in different folders (one with a blank in
# its path), at different moments, with different umasks and time zones,
# once with DEB_BUILD_OPTIONS=nocheck and once with the nocheck profile, and
# checks that the two give the same bytes; then once more without the
# profile, which must build no timers-time and the same timers. For arm64 it
# cross-builds once, as
#   dpkg-buildpackage -aarm64 -Pnocheck
# Leaves the default build's output (the .deb files, .changes, .buildinfo,
# .dsc and source archive) in <work>/out, and for amd64 the profile's in
# <work>/out-profile, for the checks that follow. Exits 77 (skipped) where a
# tool is missing.
#   deb_build.sh <source folder> <work folder> amd64|arm64
set -u
source=$1
work=$2
architecture=$3
fail() { echo "package build ($architecture): $*"; exit 1; }
skip() { echo "$1 is not installed, so the $architecture package is not built: install the Debian package $2"; exit 77; }
command -v dpkg-buildpackage >/dev/null 2>&1 || skip dpkg-buildpackage dpkg-dev
command -v dh >/dev/null 2>&1 || skip dh debhelper
case "$architecture" in
amd64) ;;
arm64)
  command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || skip aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
  # The programs load the C library, and dpkg-shlibdeps finds the package
  # that holds it among the installed packages of that architecture, as in
  # every Debian cross build.
  [ "$(dpkg-query --show --showformat='${db:Status-Status}' libc6-dev:arm64 2>/dev/null)" = installed ] || {
    echo "libc6-dev:arm64 is not installed, so the arm64 package is not cross-built: it needs the arm64 C library"
    echo "as Debian cross-builds have it (dpkg --add-architecture arm64; apt-get update; apt-get install libc6-dev:arm64)"
    exit 77
  }
  ;;
*) fail "no such architecture" ;;
esac
. "$(dirname "$0")/copy_sources.sh"

rm -rf "$work"
copies="$work/a/timers"
[ "$architecture" = arm64 ] || copies="$copies
$work/b/elsewhere with space/timers
$work/c/timers"
echo "$copies" | while IFS= read -r copy; do
  mkdir -p "$copy" && copy_sources "$source" "$copy" "$work/excluded" || fail "cannot copy the sources into $copy"
done || exit 1

# Builds the source package and the binary packages in a copy, with the
# package build's options; what they make lands beside it:
# <copy> <umask> <time zone> <DEB_BUILD_OPTIONS> [dpkg-buildpackage option ...]
build() {
  copy=$1 mask=$2 zone=$3 build_options=$4
  shift 4
  (cd "$copy" && umask "$mask" && env TZ="$zone" DEB_BUILD_OPTIONS="$build_options" \
    dpkg-buildpackage -us -uc "$@" >../build.log 2>&1) ||
    { tail -n 20 "$copy/../build.log"; fail "dpkg-buildpackage $* failed in $copy"; }
}
# What a build left beside its copy, kept for the checks: <build folder> <kept folder>
keep() {
  mkdir -p "$2" && cp "$1"/*.deb "$1"/*.changes "$1"/*.buildinfo "$1"/*.dsc "$1"/*.tar.* "$2" ||
    fail "cannot keep what was built"
}
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -SVersion)
deb=timers_${version}_$architecture.deb
time_deb=timers-time_${version}_all.deb
if [ "$architecture" = amd64 ]; then
  build "$work/a/timers" 022 UTC nocheck -Ppkg.timers.usr-bin-time
  [ -f "$work/a/$deb" ] && [ -f "$work/a/$time_deb" ] || fail "the build with the profile made no $deb and $time_deb"
  sleep 1
  second="$work/b/elsewhere with space"
  build "$second/timers" 077 America/New_York "" -Pnocheck,pkg.timers.usr-bin-time
  for package in "$deb" "timers-dbgsym_${version}_$architecture.deb" "$time_deb"; do
    cmp "$work/a/$package" "$second/$package" || fail "the two builds of $package differ"
  done
  build "$work/c/timers" 022 UTC nocheck
  [ ! -e "$work/c/$time_deb" ] || fail "the build without the profile made $time_deb"
  cmp "$work/a/$deb" "$work/c/$deb" || fail "the profile changed $deb"
  keep "$work/a" "$work/out-profile"
  first="$work/c"
else
  build "$work/a/timers" 022 UTC "" -aarm64 -Pnocheck
  [ ! -e "$work/a/$time_deb" ] || fail "the build without the profile made $time_deb"
  first="$work/a"
fi
[ -f "$first/$deb" ] || fail "no $deb was built"
keep "$first" "$work/out"
rm -rf "$work/a" "$work/b" "$work/c" "$work/excluded"
[ "$architecture" = arm64 ] && echo "cross-built $deb" ||
  echo "built $deb three times, in three folders, twice with timers-time: the same $(wc -c <"$work/out/$deb") bytes"
