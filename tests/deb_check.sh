#!/bin/sh
# Checks the Debian packages that deb_build.sh left: exactly the files each
# must hold, owned by root, with the programs executable (timers: shtime in
# /usr/bin, time in /usr/lib/timers/bin beside another package's
# /usr/bin/time; timers-time, built with its profile for amd64: the links
# that make it /usr/bin/time); their control fields, with the C library as
# timers' one dependency and no Built-Using; the copyright files' license,
# which must be the project's; hardened PIEs of that architecture that load
# the system's C library and no other shared library, which run (the arm64
# ones under emulation, over the cross compiler's C library) by their path in
# the unpacked packages, never by /usr/bin, where this machine may have
# another program; in a git checkout, the changelog's date; that the rules
# configure the tests unless told nocheck. Exits 77 (skipped) when the build
# test was skipped, or for arm64 without the emulator.
#   deb_check.sh <work folder> <source folder> amd64|arm64
set -u
work=$1
source=$2
architecture=$3
fail() { echo "package check ($architecture): $*"; exit 1; }
[ -d "$work/out" ] || { echo "no $architecture package was built: its build test was skipped"; exit 77; }
case "$architecture" in
amd64) elf=x86_64 emulator="" ;;
arm64)
  elf=aarch64
  emulator=$(command -v qemu-aarch64-static) ||
    { echo "qemu-aarch64-static is not installed (Debian package qemu-user-static)"; exit 77; }
  # The package was built against the arm64 C library that a cross build
  # installs (libc6-dev:arm64), and runs on it. The cross compiler's own copy
  # may be older: bookworm's (2.36-8cross1) hangs in pthread_create under
  # the emulator.
  library_root=/usr/aarch64-linux-gnu
  [ ! -e /lib/ld-linux-aarch64.so.1 ] || library_root=/
  ;;
*) fail "no such architecture" ;;
esac
deb=$(ls "$work/out"/timers_*_"$architecture".deb) || fail "no package: the build test failed"
time_deb=""
if [ "$architecture" = amd64 ]; then
  time_deb=$(ls "$work/out-profile"/timers-time_*_all.deb) || fail "no timers-time package: the build test failed"
fi
! ls "$work/out"/timers-time_* >/dev/null 2>&1 || fail "the default build made timers-time"

# <package> <the files it must hold, in order>
holds() {
  contents=$(dpkg-deb --contents "$1") || fail "dpkg-deb cannot read $1"
  listed=$(echo "$contents" | awk '{print $6}')
  [ "$listed" = "$2" ] || fail "$(basename "$1") holds, in this order:
$listed"
  owners=$(echo "$contents" | awk '{print $2}' | sort -u)
  [ "$owners" = root/root ] || fail "$(basename "$1") has entries not owned by root/root: $owners"
}
holds "$deb" "./
./usr/
./usr/bin/
./usr/bin/shtime
./usr/lib/
./usr/lib/timers/
./usr/lib/timers/bin/
./usr/lib/timers/bin/time
./usr/lib/timers/share/
./usr/lib/timers/share/man/
./usr/lib/timers/share/man/man1/
./usr/lib/timers/share/man/man1/time.1.gz
./usr/share/
./usr/share/doc/
./usr/share/doc/timers/
./usr/share/doc/timers/NEWS.Debian.gz
./usr/share/doc/timers/README.md.gz
./usr/share/doc/timers/changelog.gz
./usr/share/doc/timers/copyright
./usr/share/lintian/
./usr/share/lintian/overrides/
./usr/share/lintian/overrides/timers
./usr/share/man/
./usr/share/man/man1/
./usr/share/man/man1/shtime.1.gz"
modes=$(dpkg-deb --contents "$deb" | awk '$6 ~ /^\.\/usr\/(bin|lib\/timers\/bin)\/./ {print $1}' | sort -u)
[ "$modes" = -rwxr-xr-x ] || fail "the programs have modes $modes, not -rwxr-xr-x"
# timers-time: nothing but the links that make the program and its page the
# system's time, and its documents.
if [ -n "$time_deb" ]; then
  holds "$time_deb" "./
./usr/
./usr/bin/
./usr/share/
./usr/share/doc/
./usr/share/doc/timers-time/
./usr/share/doc/timers-time/NEWS.Debian.gz
./usr/share/doc/timers-time/changelog.gz
./usr/share/doc/timers-time/copyright
./usr/share/man/
./usr/share/man/man1/
./usr/bin/time
./usr/share/man/man1/time.1.gz"
  links=$(dpkg-deb --contents "$time_deb" | awk '$1 ~ /^l/ {print $6, $8}')
  [ "$links" = "./usr/bin/time ../lib/timers/bin/time
./usr/share/man/man1/time.1.gz ../../../lib/timers/share/man/man1/time.1.gz" ] ||
    fail "timers-time's links are: $links"
fi

version=$(dpkg-parsechangelog -l "$source/debian/changelog" -SVersion)
# <package> <field> <value it must have>
field_is() {
  got=$(dpkg-deb --field "$1" "$2")
  [ "$got" = "$3" ] || fail "$(basename "$1"): $2 is \"$got\", not \"$3\""
}
field_is "$deb" Package timers
field_is "$deb" Architecture "$architecture"
field_is "$deb" Multi-Arch foreign
field_is "$deb" Built-Using ""
# The C library alone, at the version that dpkg-shlibdeps found the programs need.
depends=$(dpkg-deb --field "$deb" Depends)
echo "$depends" | grep -Eqx 'libc6 \(>= [0-9][0-9.]*\)' || fail "$(basename "$deb"): Depends is \"$depends\""
if [ -n "$time_deb" ]; then
  field_is "$time_deb" Package timers-time
  field_is "$time_deb" Architecture all
  field_is "$time_deb" Multi-Arch foreign
  field_is "$time_deb" Depends "timers (>= $version), timers (<< $version.1~)"
  field_is "$time_deb" Breaks "timers (<< 1.1~)"
  field_is "$time_deb" Replaces "timers (<< 1.1~)"
fi

unpacked="$work/unpacked"
rm -rf "$unpacked" && dpkg-deb --extract "$deb" "$unpacked" &&
  { [ -z "$time_deb" ] || dpkg-deb --extract "$time_deb" "$unpacked"; } || fail "cannot unpack the packages"
packages=timers
[ -z "$time_deb" ] || packages="timers timers-time"
for package in $packages; do
  copyright="$unpacked/usr/share/doc/$package/copyright"
  # The license's own paragraph, the last one, without its first line.
  awk '/^$/ { text = ""; next } { text = text $0 "\n" } END { printf "%s", text }' "$copyright" |
    sed '1d; s/^ //; s/^\.$//' >"$work/license" && sed '1,4d' "$source/LICENSE" | cmp -s - "$work/license" ||
    fail "$package's copyright file's license is not the text of LICENSE"
  [ "$(sed -n 's/^Copyright: //p' "$copyright")" = "$(sed -n 's/^Copyright (c) //p' "$source/LICENSE")" ] ||
    fail "$package's copyright file names other holders than LICENSE"
done
sh "$source/tools/elf-check" --package "$elf" "$unpacked/usr/lib/timers/bin/time" "$unpacked/usr/bin/shtime" ||
  fail "the packaged programs are not the PIEs a package holds"
# timers-time's links lead to timers' files.
if [ -n "$time_deb" ]; then
  for link in usr/bin/time usr/share/man/man1/time.1.gz; do
    [ -f "$unpacked/$link" ] || fail "timers-time's $link leads nowhere in the two packages"
  done
fi

# <expected status> <what standard error must match> <program> [argument ...]
runs() {
  status=$1 pattern=$2
  shift 2
  program=$unpacked/$1
  shift
  err=$(${emulator:+"$emulator" -L "$library_root"} "$program" "$@" 2>&1 >/dev/null) && got=0 || got=$?
  [ "$got" -eq "$status" ] || fail "$* under $program exited $got, not $status: $err"
  echo "$err" | grep -Eq "$pattern" || fail "$* under $program wrote: $err"
}
report='^ *[0-9]+\.[0-9]{2} real +[0-9]+\.[0-9]{2} user +[0-9]+\.[0-9]{2} sys$'
timers=usr/lib/timers/bin/time
[ -z "$time_deb" ] || timers="$timers usr/bin/time"
for timer in $timers; do
  runs 0 '^real +[0-9]+\.[0-9]{2}$' "$timer" -p true
  runs 127 '^nosuchprogram: No such file or directory$' "$timer" nosuchprogram
done
runs 0 "$report" usr/bin/shtime 'exit 3'

# The changelog's date, which dates every file in the package, is that of the
# commit that wrote its newest entry.
if [ "$architecture" = amd64 ] && command -v git >/dev/null 2>&1 &&
  [ "$(git -C "$source" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$source" && pwd -P)" ]; then
  committed=$(git -C "$source" log -1 --format=%ct -- debian/changelog)
  dated=$(dpkg-parsechangelog -l "$source/debian/changelog" -STimestamp)
  [ -z "$committed" ] || [ "$committed" = "$dated" ] ||
    fail "the changelog is dated $dated, but the commit that wrote it $committed"
fi

# The rules: tests configured unless told nocheck, in either way, and never the
# package's own tests inside a package build.
if [ "$architecture" = amd64 ]; then
  for case in "nocheck||-DBUILD_TESTING=OFF" "|nocheck|-DBUILD_TESTING=OFF" "||-DBUILD_TESTING=ON -DTIMERS_PACKAGE_TESTS=OFF"; do
    options=${case%%|*} rest=${case#*|} profiles=${rest%%|*} wanted=${rest#*|}
    planned=$(cd "$source" && env DEB_BUILD_OPTIONS="$options" DEB_BUILD_PROFILES="$profiles" \
      make --silent --dry-run -f debian/rules override_dh_auto_configure)
    [ "$planned" = "dh_auto_configure -- -DTIMERS_STATIC=OFF $wanted" ] ||
      fail "with DEB_BUILD_OPTIONS=$options DEB_BUILD_PROFILES=$profiles the rules configure: $planned"
  done
fi
rm -rf "$unpacked" "$work/license"
echo "checked $(basename "$deb") ${time_deb:+and $(basename "$time_deb")}: their files, their fields, their programs"
