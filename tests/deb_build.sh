#!/bin/sh
# Builds the Debian packages (timers, its debug symbols, and timers-time)
# from copies of the sources with Debian's own tools (dpkg-buildpackage,
# debhelper), without tests. For amd64 it builds
# twice, from two copies in different folders (one with a blank in its path),
# at different moments, with different umasks and time zones, once with
# DEB_BUILD_OPTIONS=nocheck and once with the nocheck profile, and checks
# that the two give the same bytes; for arm64 it cross-builds once, as
#   dpkg-buildpackage -aarm64 -Pnocheck
# Leaves the first build's output (the .deb files, .changes, .buildinfo, .dsc
# and source archive) in <work>/out for the checks that follow. Exits 77
# (skipped) where a tool is missing.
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
arm64) command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || skip aarch64-linux-gnu-g++ g++-aarch64-linux-gnu ;;
*) fail "no such architecture" ;;
esac
. "$(dirname "$0")/copy_sources.sh"

rm -rf "$work"
copies="$work/a/timers"
[ "$architecture" = arm64 ] || copies="$copies
$work/b/elsewhere with space/timers"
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
first="$work/a"
if [ "$architecture" = amd64 ]; then
  build "$first/timers" 022 UTC nocheck
else
  build "$first/timers" 022 UTC "" -aarm64 -Pnocheck
fi
deb=timers_$(dpkg-parsechangelog -l "$source/debian/changelog" -SVersion)_$architecture.deb
[ -f "$first/$deb" ] || fail "no $deb was built"
if [ "$architecture" = amd64 ]; then
  sleep 1
  second="$work/b/elsewhere with space"
  build "$second/timers" 077 America/New_York "" -Pnocheck
  version=$(dpkg-parsechangelog -l "$source/debian/changelog" -SVersion)
  for package in "$deb" "timers-dbgsym_${version}_$architecture.deb" "timers-time_${version}_all.deb"; do
    cmp "$first/$package" "$second/$package" || fail "the two builds of $package differ"
  done
fi
mkdir "$work/out" && cp "$first"/*.deb "$first"/*.changes "$first"/*.buildinfo "$first"/*.dsc "$first"/*.tar.* "$work/out" ||
  fail "cannot keep what was built"
rm -rf "$work/a" "$work/b" "$work/excluded"
[ "$architecture" = arm64 ] && echo "cross-built $deb" ||
  echo "built $deb twice, in two folders: the same $(wc -c <"$work/out/$deb") bytes"
